// The client entry points through the built library: until a configuration
// is in force every one of them is refused by state, before it reads its
// arguments, and the push-button ones send no event.
#include "hal_fixture.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"

#include <kestrix/kestrix_types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace rt = qor::runtime;
namespace hapd = qor::sim::hostapd;

namespace {

constexpr int32_t failure = static_cast<int32_t>(0x80000001);

class clients : public ostra_test::hal_test {
protected:
    void SetUp() override {
        hapd::private_network_namespace();
        ostra_test::hal_test::SetUp();
        root_ = std::make_unique<qor::sim::board_root>(SIM_HOSTAPD_PROGRAM);
        hal().function<void(char const*)>("ostra_hal_sim_set_root")(root_->path().c_str());
        hal().function<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(&kernel_);
        hapd::script().install(root_->path() / "hostapd.script", root_->path() / "hostapd.report");
    }
    void TearDown() override {
        if (hal().state() >= 2) hal().function<void()>("lib_hal_hardware_deinit")();
        if (hal().state() >= 1) hal().deinit();
        hal().function<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(nullptr);
        hal().function<void(char const*)>("ostra_hal_sim_set_root")(nullptr);
        ostra_test::hal_test::TearDown();
        root_.reset();
    }

    // The library with its hardware started and hostapd ready.
    void start_hardware() {
        ASSERT_EQ(hal().init(), 0);
        qor::sim::hw_infos infos(qor::sim::default_board());
        hal().function<void(kestrix_hw_infos const*)>("lib_hal_hardware_init")(infos.get());
        ASSERT_TRUE(hapd::wait_for(
            [&] { return std::filesystem::exists(root_->path() / "var/run/hostapd/global"); }));
        rt::advance(1000);
        ASSERT_EQ(hal().state(), 2u);
    }

    // Each status entry point called for role 7 with null pointers.
    std::vector<std::pair<char const*, std::function<int32_t()>>> status_calls() {
        auto& h = hal();
        return {
            {"lib_hal_get_station_info_by_mac",
             [&h] {
                 return h.function<int32_t(int, unsigned char const*, kestrix_station_entry_t*)>(
                     "lib_hal_get_station_info_by_mac")(7, nullptr, nullptr);
             }},
            {"lib_hal_get_client_list_by_id",
             [&h] {
                 return h.function<int32_t(int, kestrix_station_table_t**)>("lib_hal_get_client_list_by_id")(
                     7, nullptr);
             }},
            {"lib_hal_set_station_state",
             [&h] { return h.function<int32_t(int, ...)>("lib_hal_set_station_state")(7); }},
            {"lib_hal_set_access_control",
             [&h] { return h.function<int32_t(int, ...)>("lib_hal_set_access_control")(7); }},
            {"lib_hal_request_radio_measurement",
             [&h] {
                 return h.function<int32_t(int, kestrix_radio_measurement_req const*)>(
                     "lib_hal_request_radio_measurement")(7, nullptr);
             }},
            {"lib_hal_request_bss_transition_wnm",
             [&h] {
                 return h.function<int32_t(int, kestrix_wnm_req const*)>(
                     "lib_hal_request_bss_transition_wnm")(7, nullptr);
             }},
        };
    }

    void expect_every_client_call_refused(char const* state) {
        for (auto const& [name, call] : status_calls()) {
            SCOPED_TRACE(std::string(state) + " " + name);
            rt::clear_logs();
            EXPECT_EQ(call(), failure);
            EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "7: HAL HW not configured"), 1u);
        }
        for (char const* name : {"lib_hal_pbc_start", "lib_hal_pbc_stop"}) {
            SCOPED_TRACE(std::string(state) + " " + name);
            rt::clear_logs();
            rt::clear_events();
            hal().function<void(int)>(name)(7);
            EXPECT_TRUE(rt::events().empty());
            EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "7: HAL HW not configured"), 1u);
        }
    }

    qor::sim::sim_kernel kernel_;
    std::unique_ptr<qor::sim::board_root> root_;
};

TEST_F(clients, every_client_entry_point_is_refused_until_configured) {
    expect_every_client_call_refused("uninitialized");
    ASSERT_EQ(hal().init(), 0);
    expect_every_client_call_refused("module_initialized");
    hal().deinit();
    start_hardware();
    expect_every_client_call_refused("hardware_initialized");
}

}  // namespace
