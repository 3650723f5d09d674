// hostapd sends its events blocking: a monitor that leaves its queue full
// stops the whole process, every socket, until it reads. Measured against
// Debian's hostapd and required of the simulated one.
#include "real_hostapd.hpp"

#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace sim = qor::sim::hostapd;
using namespace std::chrono_literals;

namespace {

struct blocking_case {
    char const* peer;
    bool debian;
    bool connected_monitor;
};

std::string case_name(::testing::TestParamInfo<blocking_case> const& info) {
    return std::string(info.param.peer) + (info.param.connected_monitor ? "_connected" : "_unconnected");
}

int max_dgram_qlen() {
    std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
    int value = -1;
    in >> value;
    return value;
}

class blocking_peer_test : public ostra_test::real_hostapd_fixture,
                           public ::testing::WithParamInterface<blocking_case> {
protected:
    void SetUp() override { start(GetParam().debian ? ostra_test::debian_hostapd : sim::program()); }
};

TEST_P(blocking_peer_test, a_full_monitor_queue_stops_hostapd_until_it_is_read) {
    ostra_test::ctrl_client global(global_path());
    ostra_test::ctrl_client control(bss_path());
    ostra_test::ctrl_client monitor(bss_path(), GetParam().connected_monitor);
    ASSERT_EQ(monitor.request("ATTACH"), "OK\n");

    // Each ENABLE or DISABLE sends one event; the monitor reads none. A
    // stopped hostapd is one that has not answered for well over what a
    // busy machine takes for one such command.
    int answered = 0;
    for (; answered < 2000; ++answered) {
        auto const reply = control.request(answered % 2 == 0 ? "ENABLE" : "DISABLE", 1500ms);
        if (!reply) break;
        ASSERT_EQ(reply, "OK\n") << "command " << answered;
    }
    ASSERT_LT(answered, 2000) << "hostapd never stopped";
    EXPECT_EQ(global.request("PING", 300ms), std::nullopt) << "the global interface waits too";
    RecordProperty("events_before_the_stop", answered);
    std::cout << GetParam().peer << ": stopped after " << answered << " unread events\n";
    if (GetParam().connected_monitor) {
        // A connected monitor is bounded by the sender's buffer, not by the queue length.
        EXPECT_GT(answered, max_dgram_qlen() + 1);
    } else {
        EXPECT_EQ(answered, max_dgram_qlen() + 1);
    }

    // Reading lets hostapd go on: every event arrives, in order, then the replies it owed.
    std::vector<std::string> heard;
    while (auto line = monitor.receive(300ms)) heard.push_back(*line);
    ASSERT_EQ(heard.size(), static_cast<size_t>(answered) + 1);
    for (size_t i = 0; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], i % 2 == 0 ? "<3>AP-ENABLED " : "<3>AP-DISABLED ") << "event " << i;
    EXPECT_EQ(control.receive(), "OK\n");
    EXPECT_EQ(global.receive(), "PONG\n");
    EXPECT_EQ(global.request("PING"), "PONG\n");
}

INSTANTIATE_TEST_SUITE_P(peers, blocking_peer_test,
                         ::testing::Values(blocking_case{"debian_hostapd", true, true},
                                           blocking_case{"debian_hostapd", true, false},
                                           blocking_case{"simulated", false, true},
                                           blocking_case{"simulated", false, false}),
                         case_name);

}  // namespace
