// The nl80211 event receiver against the simulated kernel: events reach it
// through the event loop's watch of its socket, never inside a send.
#include "ap_params.hpp"
#include "event_decoder.hpp"
#include "hardware_fixture.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_lifetest.hpp"
#include "ostra_hal_nl80211_events.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "registry_roles.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "wapp_events.hpp"

#include <linux/nl80211.h>
#include <netlink/errno.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
using ostra_test::wapp_message;
using ostra_test::wapp_record;
using qor::sim::message;

namespace {

class nl80211_events_test : public ostra_test::hardware_fixture {
protected:
    void SetUp() override {
        hardware_fixture::SetUp();
        start_hardware();
        rt::clear_logs();
    }

    // Queuing alone runs no handler. The loop then sees the socket readable and dispatches until
    // nothing is left, so logs, events and handler effects can be checked as soon as this returns.
    // Scan, mlme and vendor events pass their own group.
    void deliver(message event, char const* group = "config") {
        kernel_.queue_event(group, std::move(event));
        rt::run_until_idle();
    }
    // Linear search over the configured radios. An unknown name throws, which fails the test at
    // once instead of handing back a null. The reference stays usable no longer than hardware_.
    radio& radio_named(std::string const& name) {
        for (auto const& [id, r] : hardware_->config().get_radios())
            if (r->get_name() == name) return *r;
        throw std::out_of_range(name);
    }
};

TEST_F(nl80211_events_test, joins_the_five_groups_and_watches_its_socket) {
    // The expected IDs are asked from the kernel by group name, because generic netlink assigns
    // multicast group numbers at run time.
    std::set<int> expected;
    for (char const* group : {"config", "scan", "regulatory", "mlme", "vendor"}) {
        // A negative ID means the kernel has no such group; stopping here keeps that value out of
        // the expected set.
        ASSERT_GE(kernel_.group_id(group), 0) << group;
        expected.insert(kernel_.group_id(group));
    }
    auto const& sockets = kernel_.sockets();
    // The receiver is recognised as the open socket that has joined groups; sockets without
    // memberships are passed over.
    auto const receiver = std::find_if(sockets.begin(), sockets.end(),
                                       [](auto const& s) { return s.open && !s.groups.empty(); });
    ASSERT_NE(receiver, sockets.end());
    EXPECT_EQ(receiver->groups, expected);
    // Generic netlink, which carries nl80211, is netlink protocol 16.
    EXPECT_EQ(receiver->protocol, 16);
    EXPECT_EQ(receiver->rcvbuf, 655360);
    EXPECT_EQ(rt::watched_descriptors(), 1u);
    // Dropping the context early makes the end of the watch observable: the count goes from 1 to
    // 0.
    hardware_.reset();
    EXPECT_EQ(rt::watched_descriptors(), 0u) << "the watch ends with the receiver";
}

// Builds a second receiver beside the fixture's and makes one step of its constructor fail. C++
// runs no destructor for an object whose constructor throws, so the constructor has to give back
// what it had already acquired.
TEST_F(nl80211_events_test, construction_failures_pass_on_and_leave_no_watch) {
    // Only the fixture's own receiver is watched throughout.
    struct row {
        char const* name;
        // Arms one failure just before the construction that should meet it.
        std::function<void()> arrange;
        // The status the exception has to carry. A libnl error comes out as a negative errno:
        // -NLE_NOMEM goes in and -12, which is -ENOMEM, is expected. The refused watch gives
        // 0x80000001, the status the scan and timeout tests expect too.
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
        // A count of 2 would mean that the failed receiver left its descriptor watched, with a
        // callback pointing at an object that no longer exists.
        EXPECT_EQ(rt::watched_descriptors(), 1u) << r.name;
    }
}

TEST_F(nl80211_events_test, new_interface_updates_the_radio_of_that_name) {
    // No interface is added to kernel_ here, so the index 17 read back from the radio has to come
    // from this event.
    deliver(message(NL80211_CMD_NEW_INTERFACE)
                .put_u32(NL80211_ATTR_IFINDEX, 17)
                .put_u32(NL80211_ATTR_WIPHY, 1)
                .put_string(NL80211_ATTR_IFNAME, "rai0"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "new interface rai0 with ifindex 17 on wiphy 1"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "update radio rai0 with ifindex 17"));
    EXPECT_EQ(radio_named("rai0").get_ifindex(), 17u);
}

// Each bad event has to end in one recognisable log line and must not stop the receiver. An
// attribute of the wrong size counts as absent: a one-byte NL80211_ATTR_WIPHY, where four bytes
// are needed, gives "Missing wiphy ID".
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
        // A command without a handler is a warning, while a known command lacking an attribute is
        // an error. Wrapping the literal in std::string compares the text; two char pointers would
        // compare addresses.
        EXPECT_TRUE(rt::logged(
            r.name == std::string("unknown command") ? CLOG_LEVEL_WARNING : CLOG_LEVEL_ERROR, r.logged))
            << r.name;
    }
    int const fd = hardware_->events().get_fd();
    rt::clear_logs();
    // Calls the callback the way the event loop does, with the receiver as its user pointer but a
    // descriptor that is not its own. The mismatch is logged with both numbers.
    nl80211_event_handler::fd_mgr_event_cb(fd + 100, &hardware_->events());
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "fd_mgr called handle_events with invalid fd: " +
                                                 std::to_string(fd + 100) + " != " + std::to_string(fd)));
    // Three bytes cannot hold even a netlink message header, which takes 16. No log line is
    // demanded for them; what counts is that the well-formed event after them still gets through.
    kernel_.inject_event_bytes("config", {1, 2, 3});
    rt::run_until_idle();
    deliver(message(NL80211_CMD_NEW_WIPHY)
                .put_u32(NL80211_ATTR_WIPHY, 0)
                .put_string(NL80211_ATTR_WIPHY_NAME, "phy0"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "new wiphy phy0 with ID 0")) << "the next event is processed";
}

// These commands are known to the receiver but trigger nothing, so they must not end in the
// "unknown nl80211 standard event" warning.
TEST_F(nl80211_events_test, commands_without_action_are_silent) {
    for (int cmd :
         {NL80211_CMD_GET_WIPHY, NL80211_CMD_NEW_STATION, NL80211_CMD_DEL_STATION, NL80211_CMD_GET_SCAN,
          NL80211_CMD_TRIGGER_SCAN, NL80211_CMD_FRAME_TX_STATUS, NL80211_CMD_RADAR_DETECT}) {
        bool reached = false;
        // The assignment yields true, so the handler notes that the event arrived and is removed
        // after this one call. Without it, a silent command could not be told from an event that
        // was never dispatched.
        hardware_->events().register_standard_event_cb(cmd, [&](auto const&) { return reached = true; });
        rt::clear_logs();
        deliver(message(cmd).put_u32(NL80211_ATTR_IFINDEX, 17), "mlme");
        EXPECT_TRUE(reached) << "command " << cmd;
        // Exactly one line is allowed: the count of temporary handlers, which appears because one
        // was registered above. A second line would be a complaint from the standard dispatch.
        ASSERT_EQ(rt::logs().size(), 1u) << "command " << cmd << ": only the temporary handlers' count";
        EXPECT_EQ(rt::logs()[0].level, CLOG_LEVEL_INFO) << "command " << cmd;
    }
}

// Traces the handler list over two events. The first runs "waits", "throws" and "registers"; the
// second runs "waits" and "late". So returning false keeps a handler, while returning true or
// throwing removes it, and a throw does not keep the handlers behind it from running.
TEST_F(nl80211_events_test, temporary_handlers_stay_until_they_return_true) {
    std::vector<std::string> calls;
    auto& events = hardware_->events();
    events.register_standard_event_cb(50, [&](auto const&) {
        calls.push_back("waits");
        return false;
    });
    // The returned token is what identifies this one handler among several for the same command.
    auto const second = events.register_standard_event_cb(50, [&](auto const&) {
        calls.push_back("unregistered");
        return true;
    });
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    events.register_standard_event_cb(50, [&](auto const&) -> bool {
        calls.push_back("throws");
        throw std::runtime_error("bad handler");
    });
    // Registered inside the walk: waits for the next event.
    events.register_standard_event_cb(50, [&](auto const&) {
        calls.push_back("registers");
        events.register_standard_event_cb(50, [&](auto const&) {
            calls.push_back("late");
            return true;
        });
        return true;
    });
    events.unregister_standard_event_cb(50, second);
    deliver(message(50));
    EXPECT_EQ(calls, (std::vector<std::string>{"waits", "throws", "registers"}));
    // Four handlers were registered and one was unregistered before delivery, so 3 are counted.
    // "late" joins during the walk and is not in this number.
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "number of temporary standard event 50 handlers: 3"));
    EXPECT_TRUE(
        rt::logged(CLOG_LEVEL_WARNING, "Exception in temporary handler of standard event 50: bad handler"));
    calls.clear();
    deliver(message(50));
    // "late" was added during the previous walk and gets its first turn now.
    EXPECT_EQ(calls, (std::vector<std::string>{"waits", "late"}));
}

// The first handler removes the second while the list is being walked. The walk must notice the
// removal before it reaches that entry, or it would call a handler whose owner has already
// withdrawn it.
TEST_F(nl80211_events_test, a_handler_unregistered_during_the_walk_does_not_run) {
    auto& events = hardware_->events();
    bool ran = false;
    // Captured by reference, since the token does not exist until the second registration below;
    // the first handler reads it when the event arrives.
    handler_token later = 0;
    events.register_standard_event_cb(50, [&](auto const&) {
        events.unregister_standard_event_cb(50, later);
        return true;
    });
    later = events.register_standard_event_cb(50, [&](auto const&) { return ran = true; });
    deliver(message(50));
    EXPECT_FALSE(ran);
}

// An aborted scan yields no results, so those waiting for NEW_SCAN_RESULTS are removed without
// being called. A later, unrelated result must not wake them.
TEST_F(nl80211_events_test, scan_aborted_reports_the_failure_and_drops_scan_waiters) {
    bool waited = false;
    hardware_->events().register_standard_event_cb(NL80211_CMD_NEW_SCAN_RESULTS, [&](auto const&) {
        waited = true;
        return true;
    });
    rt::clear_events();
    // Wiphy 1 is the radio rai0, and the same 1 comes back as the radio ID in the event.
    deliver(message(NL80211_CMD_SCAN_ABORTED).put_u32(NL80211_ATTR_WIPHY, 1), "scan");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "rai0: scan was aborted"));
    ASSERT_EQ(rt::events().size(), 1u);
    EXPECT_EQ(rt::events()[0].channel, "scan_fail");
    // Starting values differ from the expected ones, so a copy that changed nothing cannot pass.
    int32_t radio_id = -1, status = 0;
    // The payload is raw bytes: radio ID in bytes 0 to 3, status in bytes 4 to 7. memcpy avoids
    // reading an int32_t through a byte pointer.
    std::memcpy(&radio_id, rt::events()[0].data.data(), 4);
    std::memcpy(&status, rt::events()[0].data.data() + 4, 4);
    EXPECT_EQ(radio_id, 1);
    EXPECT_EQ(status, static_cast<int32_t>(0x80000001));
    deliver(message(NL80211_CMD_NEW_SCAN_RESULTS).put_u32(NL80211_ATTR_WIPHY, 1), "scan");
    EXPECT_FALSE(waited);
}

// The state check comes before all dispatch: the temporary handler is not called, and command 50
// does not get its usual "unknown" warning either.
TEST_F(nl80211_events_test, events_before_module_start_are_dropped) {
    state_.transition(global_state::uninitialized);
    bool called = false;
    hardware_->events().register_standard_event_cb(50, [&](auto const&) { return called = true; });
    deliver(message(50));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "HAL module not initialised"));
    EXPECT_FALSE(called);
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_WARNING, "unknown nl80211 standard event"));
}

// One signed byte per antenna chain in offsets 13 to 16, which makes 17 bytes the shortest record
// that holds all four. The cast keeps the bit pattern: -40 is sent as 216 and read back as -40.
std::vector<uint8_t> rssi_record(uint32_t ifindex, std::array<int8_t, 4> samples) {
    std::vector<std::pair<std::size_t, uint8_t>> bytes;
    for (std::size_t chain = 0; chain < 4; ++chain) bytes.emplace_back(13 + chain, uint8_t(samples[chain]));
    return wapp_record(89, ifindex, 17, bytes);
}

// Dispatch narrows step by step: vendor ID, sub-command, then for sub-command 2 the WAPP ID and
// the record length. Sub-command 99 shows the order: it is silent under another vendor's ID but
// gives a warning under 0x000CE7. For event 89, 3 bytes fail the header check and 16 fail the
// handler's own minimum of 17.
TEST_F(nl80211_events_test, vendor_dispatch_by_oui_and_sub_command) {
    struct row {
        char const* name;
        message event;
        std::vector<std::pair<clog_level, std::string>> logged;  // every line, in order
    } const rows[] = {
        {"another vendor",
         message(NL80211_CMD_VENDOR)
             .put_u32(NL80211_ATTR_VENDOR_ID, 0x001374)
             .put_u32(NL80211_ATTR_VENDOR_SUBCMD, 99),
         {}},
        {"only temporary handlers", message::vendor(3), {}},
        {"unknown sub-command",
         message::vendor(99),
         {{CLOG_LEVEL_WARNING, "unknown nl80211 vendor event 99"}}},
        {"no sub-command",
         message(NL80211_CMD_VENDOR).put_u32(NL80211_ATTR_VENDOR_ID, 0x000CE7),
         {{CLOG_LEVEL_ERROR, "Missing vendor subcmd of vendor event"}}},
        {"wapp without vendor data",
         message::vendor(2),
         {{CLOG_LEVEL_ERROR, "received vendor wapp event without vendor data"}}},
        {"wapp without its record",
         message::vendor(2).begin_nest(NL80211_ATTR_VENDOR_DATA).put_u8(0, 1).end_nest(),
         {{CLOG_LEVEL_WARNING, "received vendor wapp event without wapp event data"}}},
        {"wapp shorter than its header",
         wapp_message({0, 0, 89}),
         {{CLOG_LEVEL_WARNING, "received vendor wapp event shorter than its header: 3 bytes"}}},
        {"wapp shorter than its handler reads",
         wapp_message(wapp_record(89, 17, 16)),
         {{CLOG_LEVEL_WARNING, "received vendor wapp event 89 too short: 16 bytes"}}},
        {"unknown wapp event",
         wapp_message(wapp_record(200, 17, 7)),
         {{CLOG_LEVEL_WARNING, "unknown nl80211 vendor wapp event 200"}}},
        {"wapp event for temporary handlers only", wapp_message(wapp_record(24, 17, 7)), {}},
        {"ACS complete reaches the radio of the wiphy",
         message::vendor(10)
             .put_u32(NL80211_ATTR_WIPHY, 1)
             .begin_nest(NL80211_ATTR_VENDOR_DATA)
             .put_u32(1, 5180)
             .end_nest(),
         {{CLOG_LEVEL_WARNING, "rai0: received ACS complete event on uninitialized radio!"}}},
        {"ACS complete without vendor data",
         message::vendor(10).put_u32(NL80211_ATTR_WIPHY, 1),
         {{CLOG_LEVEL_ERROR, "Missing vendor data of ACS complete event"},
          {CLOG_LEVEL_WARNING, "Exception while processing vendor event 10: -22"}}},
    };
    for (auto const& r : rows) {
        rt::clear_logs();
        deliver(r.event, "vendor");
        // The count is compared before any index is used, and exactly, so an extra line fails the
        // row as surely as an absent one. The ACS row without vendor data expects two: the error
        // itself, then the exception's -22, which is -EINVAL.
        ASSERT_EQ(rt::logs().size(), r.logged.size()) << r.name;
        for (std::size_t i = 0; i < r.logged.size(); ++i) {
            EXPECT_EQ(rt::logs()[i].level, r.logged[i].first) << r.name;
            EXPECT_EQ(rt::logs()[i].text, r.logged[i].second) << r.name;
        }
    }
}

// Vendor and WAPP handlers follow the same rule as the standard ones: false keeps them, true
// removes them.
TEST_F(nl80211_events_test, vendor_and_wapp_temporary_handlers) {
    auto& events = hardware_->events();
    int vendor_calls = 0;
    int wapp_calls = 0;
    events.register_vendor_event_cb(3, [&](std::vector<nlattr*>) {
        ++vendor_calls;
        return false;
    });
    events.register_vendor_wapp_event_cb(24, [&](wapp_event const& e) {
        EXPECT_EQ(e.get_ifindex(), 17u);
        // False on the first call, true on the second, so the third of the three deliveries below
        // finds no handler and the count stays at 2.
        return ++wapp_calls == 2;
    });
    rt::clear_logs();
    deliver(message::vendor(3), "vendor");
    EXPECT_EQ(vendor_calls, 1);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "number of temporary vendor event 3 handlers: 1"));
    deliver(message::vendor(3), "vendor");
    EXPECT_EQ(vendor_calls, 2) << "a handler that returned false waits on";
    for (int i = 0; i < 3; ++i) deliver(wapp_message(wapp_record(24, 17, 7)), "vendor");
    EXPECT_EQ(wapp_calls, 2) << "removed once it returned true";
}

// Follows a lifetest through three records: one before it exists, one with an invalid sample, and
// one that starts it.
TEST_F(nl80211_events_test, beacon_rssi_feeds_a_running_antenna_test) {
    // The record names its radio by interface index, so the kernel must know 17 as rai0 for it to
    // be matched.
    kernel_.add_interface("rai0", 17);
    radio& r = radio_named("rai0");
    deliver(wapp_message(rssi_record(17, {-40, -41, -42, -43})), "vendor");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "Beacon RSSI received for radio rai0 not in lifetest"));

    r.perform_lifetest(root_->path() / "rssi.txt", 2, 500, "factory");
    rt::clear_logs();
    // A single -128 invalidates the whole record. The good samples 10, 20 and 30 are not stored
    // either, so the readings keep their initial values and the test does not start.
    deliver(wapp_message(rssi_record(17, {10, 20, -128, 30})), "vendor");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "Invalid sample (chain 2) detected; ignore"));
    ASSERT_NE(r.get_lifetest(), nullptr);
    EXPECT_FALSE(r.get_lifetest()->started);
    EXPECT_EQ(r.get_lifetest()->readings, (std::array<int8_t, 4>{-128, 0, 0, 0}));

    deliver(wapp_message(rssi_record(17, {-40, -41, -42, -43})), "vendor");
    // This line shows the readings held before the new record is stored, hence the initial values;
    // the assertions below see the new ones.
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "rai0: -128 / 0 / 0 / 0"));
    EXPECT_TRUE(r.get_lifetest()->started);
    EXPECT_EQ(r.get_lifetest()->readings, (std::array<int8_t, 4>{-40, -41, -42, -43}));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "rai0: Starting writing periodic rssi readings, T=500"));
}

// Both radios receive the same record, and only the 5 GHz one may keep the bitmap; ra0 stays at 0.
TEST_F(nl80211_events_test, punctured_bitmap_reaches_only_radios_beyond_2g4) {
    kernel_.add_interface("ra0", 16);
    kernel_.add_interface("rai0", 17);
    for (uint32_t ifindex : {16u, 17u})
        deliver(wapp_message(wapp_record(84, ifindex, 24, {{22, 0x0c}, {23, 0x00}})), "vendor");
    // Bytes 22 and 23 form a 16-bit little-endian value: 0x0c then 0x00 gives 0x000c. Read the
    // other way round it would be 0x0c00.
    EXPECT_EQ(radio_named("rai0").get_channels().get_kestrix_channel_info().puncture_map, 0x0c);
    EXPECT_EQ(radio_named("ra0").get_channels().get_kestrix_channel_info().puncture_map, 0);
}

// The event is sent only when there is a dump to report, so an absent directory and an empty one
// both stay quiet.
TEST_F(nl80211_events_test, firmware_assert_reports_the_oldest_dump) {
    namespace fs = std::filesystem;
    // The right-hand path has no leading slash on purpose: joining an absolute path would replace
    // the test root and reach the real filesystem.
    fs::path const dumps = root_->path() / "var/tmp/wireless/debug";
    rt::clear_events();
    deliver(wapp_message(wapp_record(91, 17, 7)), "vendor");
    EXPECT_TRUE(rt::events().empty()) << "no dump directory";

    fs::create_directories(dumps);
    deliver(wapp_message(wapp_record(91, 17, 7)), "vendor");
    EXPECT_TRUE(rt::events().empty()) << "an empty dump directory";

    std::ofstream(dumps / "fw_dump_wmcpu.cmm") << "dump";
    std::ofstream(dumps / "wfdma_dump.log") << "dump";
    auto const now = fs::file_time_type::clock::now();
    // The times are set after both files are written and closed, since a later write would renew
    // them. The two lie an hour apart, so the wrong choice misses the 5 second tolerance below by
    // far.
    fs::last_write_time(dumps / "fw_dump_wmcpu.cmm", now - std::chrono::hours(2));
    fs::last_write_time(dumps / "wfdma_dump.log", now - std::chrono::hours(1));
    deliver(wapp_message(wapp_record(91, 17, 7)), "vendor");
    ASSERT_EQ(rt::events().size(), 1u);
    auto const& event = rt::events()[0];
    // Size is checked first because the bytes are copied over a whole structure next.
    ASSERT_EQ(event.data.size(), sizeof(ostra_hal_event_sanity_t));
    ostra_hal_event_sanity_t record{};
    std::memcpy(&record, event.data.data(), sizeof record);
    ASSERT_NE(record.attachment, nullptr);
    // The event carries a raw pointer that the recipient has to free, so ownership is taken here
    // before the remaining checks can leave the test.
    std::unique_ptr<sanity_attachment> attachment(record.attachment);
    auto const* info = std::get_if<fw_reset_info>(attachment.get());
    ASSERT_NE(info, nullptr);
    // Two hours before now, in seconds: the age given to fw_dump_wmcpu.cmm. The tolerance covers
    // the time the test takes and the rounding to whole seconds.
    long const expected = static_cast<long>(std::time(nullptr)) - 2 * 3600;
    EXPECT_NEAR(static_cast<double>(info->time), static_cast<double>(expected), 5.0);
}

// An access point "wl1" on the 5 GHz radio, known to the kernel as index 21.
class nl80211_client_events_test : public nl80211_events_test {
protected:
    void SetUp() override {
        // The base comes first because it creates hardware_, to which the role is added below.
        nl80211_events_test::SetUp();
        kernel_.add_interface("rai0", 17);
        kernel_.add_interface("wl1", 21);
        ostra_test::ap_settings settings;
        settings.links = {5};  // a multi-link device of its own
        // Held as a member because the configuration is given its address; a local list would be
        // gone once SetUp returns.
        params_ = ostra_test::ap_param_list(settings);
        ostra_test::configuration_builder configuration;
        configuration.role(5, 1, KESTRIX_ROLE_OPMODE_AP, "wl1", &params_);
        ostra_test::add_roles(hardware_->config(), configuration.get());
        // Adding the role may log and send events of its own; the tests count from here.
        rt::clear_logs();
        rt::clear_events();
    }

    // The client events' records, in order.
    std::vector<event_mgr_ev_client_connect_info> client_records() const {
        std::vector<event_mgr_ev_client_connect_info> found;
        for (auto const& e : rt::events()) {
            // Other events are skipped, and so is a record of another size, which the copy below
            // could otherwise read past.
            if (e.id != event_id::client_connect_info ||
                e.data.size() != sizeof(event_mgr_ev_client_connect_info))
                continue;
            event_mgr_ev_client_connect_info record{};
            std::memcpy(&record, e.data.data(), sizeof record);
            found.push_back(record);
        }
        return found;
    }

    ostra_test::param_list_builder params_;
};

// The client's address fills offsets 7 to 12, giving 02:33:00:00:00 plus the last byte. With 23
// bytes the record is just long enough; 22 are refused in the malformed-event test.
std::vector<uint8_t> new_sta_record(uint32_t ifindex, uint8_t last) {
    return wapp_record(90, ifindex, 23, {{7, 0x02}, {8, 0x33}, {12, last}});
}

// Builds the same address as new_sta_record for the same last byte, so the two describe one
// client. Attribute 1 carries the address, attribute 2 the 16-bit reason.
message disconnect(uint32_t ifindex, uint8_t last, uint16_t reason) {
    std::vector<uint8_t> const client{0x02, 0x33, 0, 0, 0, last};
    return message::vendor(7)
        .put_u32(NL80211_ATTR_IFINDEX, ifindex)
        .begin_nest(NL80211_ATTR_VENDOR_DATA)
        .put_data(1, client)
        .put_u16(2, reason)
        .end_nest();
}

// The initiator is derived from the reason code alone: 3 and 8 mean in 802.11 that the station
// itself is leaving, so they give CLIENT, while 1 gives DRIVER.
TEST_F(nl80211_client_events_test, driver_disconnections_name_who_left) {
    struct row {
        char const* name;
        uint16_t reason;
        char const* initiator;
    } const rows[] = {
        {"the client left the BSS", 8, "CLIENT"},
        {"the client deauthenticated itself", 3, "CLIENT"},
        {"the driver removed it", 1, "DRIVER"},
    };
    // Each row uses a new address, so a record left from an earlier client cannot satisfy the
    // check on mac[5].
    uint8_t last = 1;
    for (auto const& r : rows) {
        rt::clear_events();
        deliver(wapp_message(new_sta_record(21, last)), "vendor");
        deliver(disconnect(21, last, r.reason), "vendor");
        auto const records = client_records();
        ASSERT_GE(records.size(), 2u) << r.name << ": associated, then disconnected";
        auto const& left = records.back();
        EXPECT_EQ(left.mac[5], last) << r.name;
        // The field is a fixed-size array that may be filled to the end, so the length is bounded
        // instead of relying on a closing zero.
        EXPECT_EQ(std::string(left.initiator, strnlen(left.initiator, sizeof left.initiator)), r.initiator)
            << r.name;
        EXPECT_TRUE(hardware_->config().get_role_ap(5).get_clients().empty()) << r.name;
        ++last;
    }
}

// An event that lacks its interface, its nested data or the reason, or a record one byte too
// short, must be rejected before a client record is sent.
TEST_F(nl80211_client_events_test, malformed_client_events_change_nothing) {
    struct row {
        char const* name;
        message event;
        char const* logged;
    } const rows[] = {
        {"no interface", message::vendor(7), "Missing ifindex of role"},
        {"no vendor data", message::vendor(7).put_u32(NL80211_ATTR_IFINDEX, 21),
         "Failed to parse nested disc complete event attributes"},
        {"no reason",
         message::vendor(7)
             .put_u32(NL80211_ATTR_IFINDEX, 21)
             .begin_nest(NL80211_ATTR_VENDOR_DATA)
             .put_data(1, std::vector<uint8_t>{2, 0x33, 0, 0, 0, 1})
             .end_nest(),
         "Missing station disconnect parameters"},
        {"short new-client record", wapp_message(wapp_record(90, 21, 22)),
         "received vendor wapp event 90 too short: 22 bytes"},
    };
    for (auto const& r : rows) {
        rt::clear_logs();
        rt::clear_events();
        deliver(r.event, "vendor");
        // Accepts either level, because the disconnect handler and the WAPP length check do not
        // report alike: a short record is a warning.
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.logged) || rt::logged(CLOG_LEVEL_WARNING, r.logged))
            << r.name;
        EXPECT_TRUE(client_records().empty()) << r.name;
    }
}

TEST_F(nl80211_client_events_test, client_query_updates_a_known_client_only) {
    // Capability byte 0x06: bits 2 and 1 give capabilities 19 and 21.
    auto const query = [](uint8_t last) {
        return wapp_message(
            wapp_record(6, 21, 76, {{7, 0x02}, {8, 0x33}, {12, last}, {35, 7}, {39, 9}, {71, 0x06}}));
    };
    // The client has not joined yet. Its counters from offsets 35 and 39 are logged all the same,
    // but no client is created.
    deliver(query(9), "vendor");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "5: client unknown: 02:33:00:00:00:09"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "TX: 7 / RX: 9"));

    // After the same address has joined, an identical query takes the update path.
    deliver(wapp_message(new_sta_record(21, 9)), "vendor");
    deliver(query(9), "vendor");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "5: update client info: 02:33:00:00:00:09"));
    auto const& clients = hardware_->config().get_role_ap(5).get_clients();
    auto const known = clients.find(mac_addr(std::string("02:33:00:00:00:09")));
    ASSERT_NE(known, clients.end());
    EXPECT_EQ(known->second.get_station_capabilities(), (1u << 19) + (1u << 21));
}

// The address sits at offsets 11 to 16 here and the reason at 24. Reason 1 is logged and goes no
// further; reason 2 also sends a client record.
TEST_F(nl80211_client_events_test, rejected_client_reports_only_the_mac_filter) {
    deliver(wapp_message(wapp_record(33, 21, 26, {{11, 0x02}, {16, 0x07}, {24, 1}})), "vendor");
    EXPECT_TRUE(
        rt::logged(CLOG_LEVEL_INFO, "wl1: Station 02:00:00:00:00:07 got rejected with reason code: 1"));
    EXPECT_TRUE(client_records().empty());
    deliver(wapp_message(wapp_record(33, 21, 26, {{11, 0x02}, {16, 0x07}, {24, 2}})), "vendor");
    // The first rejection left no record, so this single one belongs to the second.
    ASSERT_EQ(client_records().size(), 1u);
    EXPECT_EQ(client_records()[0].mac[5], 0x07);
}

// Bringing a BSS up involves several steps, and one that fails must not keep the radio from
// getting its context. The role still counts as up.
TEST_F(nl80211_client_events_test, bss_up_creates_the_radio_context_whatever_its_role_steps_do) {
    radio& r = radio_named("rai0");
    ASSERT_EQ(r.get_context(), nullptr);
    // Gives the kernel a channel to report for wl1, which is where the radio's primary frequency
    // has to come from.
    qor::sim::operate_interface(kernel_, "wl1", 21, 1, 5180, NL80211_CHAN_WIDTH_80);
    // The driver knows no multi-link device here: that step fails.
    kernel_.fail_next(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_AP_MLD), EIO);
    // Offset 11 holds the new state: 1 for up here, 0 for down further below.
    deliver(wapp_message(wapp_record(25, 21, 15, {{11, 1}})), "vendor");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Role wl1 goes from stopped to started"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "wl1: failed to apply multi-link information: "));
    EXPECT_TRUE(hardware_->config().get_role_ap(5).is_up());
    EXPECT_NE(r.get_context(), nullptr);
    // Stored in kHz: 5180 MHz times 1000.
    EXPECT_EQ(r.get_channels().get_kestrix_channel_info().primary_frequency, 5180000u)
        << "the channel the BSS started on, without a channel switch";
    // wl1 is the sole role configured, so its going down leaves the radio without any that is up.
    deliver(wapp_message(wapp_record(25, 21, 15, {{11, 0}})), "vendor");
    EXPECT_EQ(r.get_context(), nullptr) << "the last role down ends the context";
}

TEST_F(nl80211_client_events_test, a_restarted_bss_reads_the_channel_it_came_up_on) {
    radio& r = radio_named("rai0");
    qor::sim::operate_interface(kernel_, "wl1", 21, 1, 5180, NL80211_CHAN_WIDTH_80);
    deliver(wapp_message(wapp_record(25, 21, 15, {{11, 1}})), "vendor");
    ASSERT_NE(r.get_context(), nullptr);
    // hostapd restarted the BSS elsewhere; the driver reports only the start.
    qor::sim::operate_interface(kernel_, "wl1", 21, 1, 5500, NL80211_CHAN_WIDTH_80);
    deliver(wapp_message(wapp_record(25, 21, 15, {{11, 1}})), "vendor");
    EXPECT_EQ(r.get_channels().get_kestrix_channel_info().primary_frequency, 5500000u);
}

}  // namespace

namespace {

// The report is not compared at once; a check runs ten seconds later and corrects the driver if it
// disagrees with the radio's own setting.
TEST_F(nl80211_events_test, greenap_report_is_checked_against_the_radio_ten_seconds_later) {
    kernel_.add_interface("rai0", 17);
    radio& r = radio_named("rai0");
    std::vector<uint8_t> const report_on = wapp_record(93, 17, 8, {{7, 1}});
    // Without a context the handler throws, and the dispatcher logs that as a warning. No check is
    // scheduled, as the single command at the end confirms.
    deliver(wapp_message(report_on), "vendor");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING,
                           "vendor_wapp_event_greenap: radio context is null when receiving green ap event"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "Exception while processing vendor wapp event 93: "));

    r.create_context();
    deliver(wapp_message(report_on), "vendor");
    // One second short of the delay, so nothing may have been sent.
    rt::advance(9000);
    // A reference, so the command sent after this line shows up in it.
    auto const& sent = qor::sim::channel_commands(kernel_).parameters;
    EXPECT_TRUE(sent.empty());
    rt::advance(1000);
    ASSERT_EQ(sent.size(), 1u);
    // The driver reported 1 while the radio wants it off, so the correction writes 0.
    EXPECT_EQ(sent[0].key + "=" + sent[0].value, "GreenAP=0");
    EXPECT_EQ(sent[0].ifindex, 17u);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING,
                           "rai0: GreenAP mismatch - Driver enabled GreenAP, but should be disabled"));
}

}  // namespace

namespace {

// Leaves the closing zero to the caller, which makes unterminated names possible.
std::vector<uint8_t> text_bytes(std::string const& text, bool terminated) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (terminated) bytes.push_back(0);
    return bytes;
}

// A name counts only if it is not empty and its zero lies within the bound. IFNAMSIZ is 16
// including the zero: 15 characters fit exactly, 16 do not. A refused name is reported as if the
// attribute were absent.
TEST_F(nl80211_events_test, names_must_end_within_the_kernels_bound) {
    struct row {
        char const* name;
        int cmd;
        int attribute;
        std::vector<uint8_t> text;
        char const* logged;  // null: accepted
    } const rows[] = {
        {"interface name without its zero", NL80211_CMD_NEW_INTERFACE, NL80211_ATTR_IFNAME,
         text_bytes("rai0", false), "Missing interface name"},
        {"interface name of IFNAMSIZ bytes", NL80211_CMD_NEW_INTERFACE, NL80211_ATTR_IFNAME,
         text_bytes("rai0rai0rai0rai0", true), "Missing interface name"},
        {"empty interface name", NL80211_CMD_NEW_INTERFACE, NL80211_ATTR_IFNAME, text_bytes("", true),
         "Missing interface name"},
        {"interface name of 15 bytes", NL80211_CMD_NEW_INTERFACE, NL80211_ATTR_IFNAME,
         text_bytes("rai0rai0rai0rai", true), nullptr},
        {"wiphy name without its zero", NL80211_CMD_NEW_WIPHY, NL80211_ATTR_WIPHY_NAME,
         text_bytes("phy0", false), "Missing wiphy name"},
        {"wiphy name of 19 bytes", NL80211_CMD_NEW_WIPHY, NL80211_ATTR_WIPHY_NAME,
         text_bytes("phy0phy0phy0phy0phy", true), nullptr},
    };
    for (auto const& r : rows) {
        rt::clear_logs();
        // Index and wiphy are both present in every row, so the name is the one thing that can be
        // refused.
        deliver(message(static_cast<uint8_t>(r.cmd))
                    .put_u32(NL80211_ATTR_IFINDEX, 17)
                    .put_u32(NL80211_ATTR_WIPHY, 1)
                    .put_data(r.attribute, r.text));
        if (r.logged) {
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.logged)) << r.name;
        } else {
            // Matches the complaint about either name, just as "new " below matches both success
            // messages.
            EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "Missing")) << r.name;
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "new ")) << r.name;
        }
    }
}

// When an interface disappears, its clients can no longer sign off themselves, so the handler has
// to report each of them and empty the role's list.
TEST_F(nl80211_events_test, deleted_interface_reports_each_client_gone) {
    kernel_.add_interface("rai0.1", 30);
    ostra_test::param_list_builder list = ostra_test::ap_param_list();
    ostra_test::configuration_builder roles;
    roles.role(4, 1, KESTRIX_ROLE_OPMODE_AP, "rai0.1", &list);
    ostra_test::add_roles(hardware_->config(), roles.get());
    // Used again after the event, so the role itself must stay configured when its interface is
    // deleted.
    role_ap& ap = radio_named("rai0").get_roles().at(4);
    ap.client_connected(mac_addr(std::string("02:00:00:00:00:01")));
    ap.client_connected(mac_addr(std::string("02:00:00:00:00:02")));
    // The two connections sent records with the same addresses; without this they would satisfy
    // the check by themselves.
    rt::clear_events();
    deliver(message(NL80211_CMD_DEL_INTERFACE)
                .put_u32(NL80211_ATTR_IFINDEX, 30)
                .put_string(NL80211_ATTR_IFNAME, "rai0.1"),
            "mlme");
    // A set, because the order in which the clients are reported does not matter.
    std::set<std::string> gone;
    for (auto const& record : rt::events()) {
        auto const e = qor::sim::decode_event(record);
        if (e.name == "client_connect_info") gone.insert(e.field("mac"));
    }
    EXPECT_EQ(gone, (std::set<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:02"}));
    EXPECT_TRUE(ap.get_clients().empty());
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Deleted interface rai0.1"));
}

// Covers the synchronous way to receive events: the caller passes a status that a handler changes,
// and listen_until reads the socket itself until that happens or the time is up.
TEST_F(nl80211_events_test, listen_until_waits_in_bounded_rounds) {
    auto& events = hardware_->events();
    // Nonzero means still pending; the handler sets 0 when the event arrives.
    processing_status status = 1;
    events.register_vendor_event_cb(3, [&](std::vector<nlattr*>) {
        status = 0;
        return true;
    });
    // Queued without running the loop, so the event is still unread when listen_until begins.
    kernel_.queue_event("vendor", message::vendor(3));
    events.listen_until(status, 5);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(kernel_.waits().empty()) << "the event was there in the first round";

    // Nothing comes: 2 rounds a second, then the failure.
    status = 1;
    rt::clear_logs();
    try {
        events.listen_until(status, 3);
        ADD_FAILURE() << "returned without the event";
    } catch (kestrix_status_exception const& e) {
        EXPECT_EQ(e.status(), int32_t(0x80000001));
    }
    // Three seconds at two rounds each give six waits of 500 ms. The first call added none, so all
    // six belong to this one.
    EXPECT_EQ(kernel_.waits(), std::vector<std::chrono::milliseconds>(6, std::chrono::milliseconds(500)));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Synchronous event processing timed out after 3 seconds"));
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_WARNING, "Error receiving nl80211 events")) << "no data is no error";
}

}  // namespace
