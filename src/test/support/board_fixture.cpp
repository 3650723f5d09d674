#include "board_fixture.hpp"

#include <runtime/runtime_sim.hpp>

namespace ostra_test {

namespace hapd = qor::sim::hostapd;

void board_test::SetUp() {
    // The library binds fixed abstract socket names: one namespace per test program.
    hapd::private_network_namespace();
    hal_test::SetUp();
    root_ = std::make_unique<qor::sim::board_root>(SIM_HOSTAPD_PROGRAM);
    hal().function<void(char const*)>("ostra_hal_sim_set_root")(root_->path().c_str());
    hal().function<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(&kernel_);
    kernel_.add_interface("ra0", ra0_index);
    kernel_.add_interface("rai0", rai0_index);
}

void board_test::TearDown() {
    // State is read again for each step: at 1 only the module is shut down, below 1 neither call
    // is made.
    if (hal().state() >= 2) hal().function<void()>("lib_hal_hardware_deinit")();
    if (hal().state() >= 1) hal().deinit();
    // Both hooks are cleared while kernel_ and root_ still exist.
    hal().function<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(nullptr);
    hal().function<void(char const*)>("ostra_hal_sim_set_root")(nullptr);
    hal_test::TearDown();
    root_.reset();
}

void board_test::start_hardware(hapd::script const& script) {
    script.install(root() / "hostapd.script", root() / "hostapd.report");
    ASSERT_EQ(hal().init(), 0);
    qor::sim::hw_infos infos(qor::sim::default_board());
    hal().function<void(kestrix_hw_infos const*)>("lib_hal_hardware_init")(infos.get());
    // hostapd is a real child: let it bind before virtual time moves on.
    ASSERT_TRUE(hapd::wait_for([&] { return hapd::bound(root() / "var/run/hostapd/global"); }));
    qor::runtime::advance(1000);
    ASSERT_EQ(hal().state(), 2u);
}

}  // namespace ostra_test
