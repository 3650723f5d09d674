// The nl80211 event receiver against the simulated kernel: events reach it
// through the event loop's watch of its socket, never inside a send.
#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_nl80211_events.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_wrapper.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"

#include <linux/nl80211.h>
#include <netlink/errno.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
using qor::sim::message;

namespace {

class nl80211_events_test : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset();
        root_ = std::make_unique<qor::sim::board_root>("/bin/true");
        set_filesystem_root(root_->path());
        set_kernel(&kernel_);
        state_.transition(global_state::module_initialized);
        hardware_ = std::make_unique<hardware_context>(*infos_.get(), state_);
        rt::clear_logs();
    }
    void TearDown() override {
        hardware_.reset();
        set_kernel(nullptr);
        set_filesystem_root("/");
    }

    void deliver(message event, char const* group = "config") {
        kernel_.queue_event(group, std::move(event));
        rt::run_until_idle();
    }
    radio& radio_named(std::string const& name) {
        for (auto const& [id, r] : hardware_->config().get_radios())
            if (r->get_name() == name) return *r;
        throw std::out_of_range(name);
    }

    qor::sim::sim_kernel kernel_;
    std::unique_ptr<qor::sim::board_root> root_;
    qor::sim::hw_infos infos_{qor::sim::default_board()};
    global_state_machine state_;
    std::unique_ptr<hardware_context> hardware_;
};

TEST_F(nl80211_events_test, joins_the_five_groups_and_watches_its_socket) {
    std::set<int> expected;
    for (char const* group : {"config", "scan", "regulatory", "mlme", "vendor"}) {
        ASSERT_GE(kernel_.group_id(group), 0) << group;
        expected.insert(kernel_.group_id(group));
    }
    auto const& sockets = kernel_.sockets();
    auto const receiver = std::find_if(sockets.begin(), sockets.end(),
                                       [](auto const& s) { return s.open && !s.groups.empty(); });
    ASSERT_NE(receiver, sockets.end());
    EXPECT_EQ(receiver->groups, expected);
    EXPECT_EQ(receiver->protocol, 16);
    EXPECT_EQ(receiver->rcvbuf, 655360);
    EXPECT_EQ(rt::watched_descriptors(), 1u);
    hardware_.reset();
    EXPECT_EQ(rt::watched_descriptors(), 0u) << "the watch ends with the receiver";
}

TEST_F(nl80211_events_test, construction_failures_pass_on_and_leave_no_watch) {
    // Only the fixture's own receiver is watched throughout.
    struct row {
        char const* name;
        std::function<void()> arrange;
        int32_t status;
        char const* logged;
    } const rows[] = {
        {"group membership refused", [&] { kernel_.fail_next_membership(-NLE_NOMEM); }, -12,
         "Failed to attach membership to socket: "},
        {"descriptor not watched", [] { rt::fail_next_fd_mgr_add(); }, int32_t(0x80000001),
         "Failed to register fd"},
    };
    for (auto const& r : rows) {
        rt::clear_logs();
        r.arrange();
        try {
            nl80211_event_handler receiver(state_, *hardware_);
            ADD_FAILURE() << r.name << ": constructed";
        } catch (kestrix_status_exception const& e) {
            EXPECT_EQ(e.status(), r.status) << r.name;
        }
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.logged)) << r.name;
        EXPECT_EQ(rt::watched_descriptors(), 1u) << r.name;
    }
}

TEST_F(nl80211_events_test, new_interface_updates_the_radio_of_that_name) {
    deliver(message(NL80211_CMD_NEW_INTERFACE)
                .put_u32(NL80211_ATTR_IFINDEX, 17)
                .put_u32(NL80211_ATTR_WIPHY, 1)
                .put_string(NL80211_ATTR_IFNAME, "rai0"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "new interface rai0 with ifindex 17 on wiphy 1"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "update radio rai0 with ifindex 17"));
    EXPECT_EQ(radio_named("rai0").get_ifindex(), 17u);
}

TEST_F(nl80211_events_test, malformed_or_incomplete_events_are_logged_and_contained) {
    struct row {
        char const* name;
        message event;
        char const* logged;
    } const rows[] = {
        {"no ifindex", message(NL80211_CMD_NEW_INTERFACE).put_u32(NL80211_ATTR_WIPHY, 1),
         "Missing interface ifindex"},
        {"short wiphy", message(NL80211_CMD_NEW_WIPHY).put_u8(NL80211_ATTR_WIPHY, 1), "Missing wiphy ID"},
        {"no wiphy name", message(NL80211_CMD_NEW_WIPHY).put_u32(NL80211_ATTR_WIPHY, 1),
         "Missing wiphy name"},
        {"unknown command", message(50), "unknown nl80211 standard event 50"},
    };
    for (auto const& r : rows) {
        rt::clear_logs();
        deliver(r.event);
        EXPECT_TRUE(rt::logged(
            r.name == std::string("unknown command") ? CLOG_LEVEL_WARNING : CLOG_LEVEL_ERROR, r.logged))
            << r.name;
    }
    int const fd = hardware_->events().get_fd();
    rt::clear_logs();
    nl80211_event_handler::fd_mgr_event_cb(fd + 100, &hardware_->events());
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "fd_mgr called handle_events with invalid fd: " +
                                                 std::to_string(fd + 100) + " != " + std::to_string(fd)));
    kernel_.inject_event_bytes("config", {1, 2, 3});
    rt::run_until_idle();
    deliver(message(NL80211_CMD_NEW_WIPHY)
                .put_u32(NL80211_ATTR_WIPHY, 0)
                .put_string(NL80211_ATTR_WIPHY_NAME, "phy0"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "new wiphy phy0 with ID 0")) << "the next event is processed";
}

TEST_F(nl80211_events_test, commands_without_action_are_silent) {
    for (int cmd :
         {NL80211_CMD_GET_WIPHY, NL80211_CMD_NEW_STATION, NL80211_CMD_DEL_STATION, NL80211_CMD_GET_SCAN,
          NL80211_CMD_TRIGGER_SCAN, NL80211_CMD_FRAME_TX_STATUS, NL80211_CMD_RADAR_DETECT}) {
        bool reached = false;
        hardware_->events().register_standard_event_cb(cmd, [&](auto const&) { return reached = true; });
        rt::clear_logs();
        deliver(message(cmd).put_u32(NL80211_ATTR_IFINDEX, 17), "mlme");
        EXPECT_TRUE(reached) << "command " << cmd;
        ASSERT_EQ(rt::logs().size(), 1u) << "command " << cmd << ": only the temporary handlers' count";
        EXPECT_EQ(rt::logs()[0].level, CLOG_LEVEL_INFO) << "command " << cmd;
    }
}

TEST_F(nl80211_events_test, temporary_handlers_run_once_in_order) {
    std::vector<std::string> calls;
    auto& events = hardware_->events();
    events.register_standard_event_cb(50, [&](auto const&) {
        calls.push_back("first");
        return false;
    });
    auto const* second = events.register_standard_event_cb(50, [&](auto const&) {
        calls.push_back("second");
        return true;
    });
    events.register_standard_event_cb(50, [&](auto const&) -> bool {
        calls.push_back("throws");
        throw std::runtime_error("bad handler");
    });
    events.unregister_standard_event_cb(50, *second);
    deliver(message(50));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "throws"}));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "number of temporary standard event 50 handlers: 2"));
    EXPECT_TRUE(
        rt::logged(CLOG_LEVEL_WARNING, "Exception in temporary handler of standard event 50: bad handler"));
    deliver(message(50));
    EXPECT_EQ(calls.size(), 2u) << "a standard temporary handler waits for one event only";
}

TEST_F(nl80211_events_test, scan_aborted_reports_the_failure_and_drops_scan_waiters) {
    bool waited = false;
    hardware_->events().register_standard_event_cb(NL80211_CMD_NEW_SCAN_RESULTS, [&](auto const&) {
        waited = true;
        return true;
    });
    rt::clear_events();
    deliver(message(NL80211_CMD_SCAN_ABORTED).put_u32(NL80211_ATTR_WIPHY, 1), "scan");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "rai0: scan was aborted"));
    ASSERT_EQ(rt::events().size(), 1u);
    EXPECT_EQ(rt::events()[0].channel, "scan_fail");
    int32_t radio_id = -1, status = 0;
    std::memcpy(&radio_id, rt::events()[0].data.data(), 4);
    std::memcpy(&status, rt::events()[0].data.data() + 4, 4);
    EXPECT_EQ(radio_id, 1);
    EXPECT_EQ(status, static_cast<int32_t>(0x80000001));
    deliver(message(NL80211_CMD_NEW_SCAN_RESULTS).put_u32(NL80211_ATTR_WIPHY, 1), "scan");
    EXPECT_FALSE(waited);
}

TEST_F(nl80211_events_test, events_before_module_start_are_dropped) {
    state_.transition(global_state::uninitialized);
    bool called = false;
    hardware_->events().register_standard_event_cb(50, [&](auto const&) { return called = true; });
    deliver(message(50));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "HAL module not initialised"));
    EXPECT_FALSE(called);
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_WARNING, "unknown nl80211 standard event"));
}

}  // namespace
