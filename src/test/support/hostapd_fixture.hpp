// A test that runs the library's hostapd against the simulated one: a
// private network namespace (hostapd binds fixed abstract names), the
// simulated kernel behind the seam, a temporary root, and hostapd started
// and ready on its global interface.
#pragma once

#include "ostra_hal_hapd.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_wrapper.hpp"
#include "sim_kernel.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace ostra_test {

class hostapd_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        qor::sim::hostapd::private_network_namespace();
        qor::runtime::reset(qor::runtime::clock_mode::virtual_time);
        qor::ostra_hal::set_kernel(&kernel);
        root_ = std::make_unique<qor::sim::hostapd::test_root>();
        qor::ostra_hal::set_filesystem_root(root_->path());
    }
    // Subclasses drop what uses hostapd first, then call this.
    void TearDown() override {
        hostapd_.reset();
        qor::ostra_hal::set_filesystem_root("/");
        root_.reset();
        qor::ostra_hal::set_kernel(nullptr);
        qor::runtime::reset(qor::runtime::clock_mode::virtual_time);
    }

    // hostapd running the script, connected once its global interface is bound.
    void start_hostapd(qor::sim::hostapd::script const& script) {
        script.install(*root_ / "script", *root_ / "report");
        hostapd_ = std::make_unique<qor::ostra_hal::hal_hostapd>();
        ASSERT_TRUE(qor::sim::hostapd::wait_for(
            [] { return qor::sim::hostapd::bound(qor::ostra_hal::target_path("/var/run/hostapd/global")); }));
        qor::runtime::advance(1000);
        ASSERT_TRUE(hostapd_->global_control().is_ready());
    }
    qor::sim::hostapd::report report() const { return qor::sim::hostapd::report::read(*root_ / "report"); }

    qor::sim::sim_kernel kernel;
    std::unique_ptr<qor::sim::hostapd::test_root> root_;
    std::unique_ptr<qor::ostra_hal::hal_hostapd> hostapd_;
};

}  // namespace ostra_test
