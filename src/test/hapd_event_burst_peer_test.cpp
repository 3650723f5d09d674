// Events that pile up on the library's attached event connection while it
// waits for a command's reply. hostapd sends them blocking: past what the
// BSS socket's buffer holds it stops, and the reply comes only once the
// library reads. Against Debian's hostapd and the simulated one.
#include "ostra_hal_hapd_control.hpp"
#include "real_hostapd.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
using namespace qor::ostra_hal;
using namespace std::chrono_literals;

namespace {

struct burst_case {
    char const* name;
    bool debian;
    int events;  // 0: until hostapd stops
};

std::string case_name(::testing::TestParamInfo<burst_case> const& info) {
    return info.param.name;
}

class event_burst_peer_test : public ostra_test::real_hostapd_fixture,
                              public ::testing::WithParamInterface<burst_case> {
protected:
    void SetUp() override { start(GetParam().debian ? ostra_test::debian_hostapd : sim::program()); }
    void TearDown() override {
        hal_hapd_socket::set_reply_timeout(saved_timeout_);
        real_hostapd_fixture::TearDown();
    }
    std::chrono::milliseconds const saved_timeout_ = hal_hapd_socket::reply_timeout();
};

TEST_P(event_burst_peer_test, events_pending_during_a_command_are_all_dispatched_after_its_reply) {
    hal_hapd_role_control& control = open_access_point();
    std::vector<std::string> dispatched;
    for (char const* name : {"AP-ENABLED", "AP-DISABLED"}) {
        control.register_hapd_event_cb(name, [&dispatched](std::string const& line) {
            dispatched.push_back(line);
            return false;
        });
    }

    // Another client makes hostapd send events that the library does not
    // read while it is not asked to: a burst of the given size, or until
    // hostapd stops on the full buffer.
    ostra_test::ctrl_client other(bss_path());
    int sent = 0;
    bool stopped = false;  // no answer for well over what one command takes
    while (GetParam().events == 0 || sent < GetParam().events) {
        auto const reply = other.request(sent++ % 2 == 0 ? "ENABLE" : "DISABLE", 1500ms);
        if (!reply) {
            stopped = true;
            break;
        }
        ASSERT_EQ(reply, "OK\n");
        ASSERT_LT(sent, 2000) << "hostapd never stopped";
    }
    EXPECT_EQ(stopped, GetParam().events == 0);

    // Well under the 30 s: a wait that never reads the events meets it.
    hal_hapd_socket::set_reply_timeout(5s);
    EXPECT_NO_THROW(control.reload());
    if (stopped) {
        EXPECT_EQ(other.receive(), "OK\n") << "the command hostapd stopped on is answered";
    }

    rt::run_until_idle();
    ASSERT_EQ(dispatched.size(), static_cast<size_t>(sent));
    for (size_t i = 0; i < dispatched.size(); ++i)
        ASSERT_EQ(dispatched[i], i % 2 == 0 ? "<3>AP-ENABLED " : "<3>AP-DISABLED ") << "event " << i;
}

INSTANTIATE_TEST_SUITE_P(peers, event_burst_peer_test,
                         ::testing::Values(burst_case{"debian_hostapd_50_events", true, 50},
                                           burst_case{"debian_hostapd_full_buffer", true, 0},
                                           burst_case{"simulated_50_events", false, 50},
                                           burst_case{"simulated_full_buffer", false, 0}),
                         case_name);

}  // namespace
