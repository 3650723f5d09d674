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
#include <ostream>
#include <string>
#include <vector>

namespace ostra_test {

// A command one of hostapd's sockets received.
struct sent_command {
    std::string socket;
    std::string text;
    bool operator==(sent_command const& other) const { return socket == other.socket && text == other.text; }
};
inline std::ostream& operator<<(std::ostream& os, sent_command const& c) {
    return os << c.socket << ": " << c.text;
}
using sent_commands = std::vector<sent_command>;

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
    // The commands hostapd receives from now on are those bss_commands gives.
    void mark_commands() { marked_commands_ = report().commands.size(); }
    // What the BSS sockets received since the mark, STATUS left out.
    sent_commands bss_commands() const {
        sent_commands texts;
        auto const all = report().commands;
        for (std::size_t i = marked_commands_; i < all.size(); ++i)
            if (all[i].socket != "global" && all[i].text != "STATUS")
                texts.push_back({all[i].socket, all[i].text});
        return texts;
    }

    qor::sim::sim_kernel kernel;
    std::unique_ptr<qor::sim::hostapd::test_root> root_;
    std::unique_ptr<qor::ostra_hal::hal_hostapd> hostapd_;
    std::size_t marked_commands_ = 0;
};

}  // namespace ostra_test
