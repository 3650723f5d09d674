// Scans against the simulated kernel: the request a radio sends, and the
// results announcement read through the event receiver into the daemon's
// scan records, with the driver's dump of seen BSSes scripted per test.
#include "hardware_fixture.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_nl80211_events.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_timer.hpp"
#include "ostra_hal_wrapper.hpp"
#include "regulatory.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_scan.hpp"

#include <kestrix/kestrix_types.h>
#include <linux/nl80211.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
using qor::sim::command;
using qor::sim::message;
using qor::sim::outcome;
using qor::sim::request;

namespace {

// Starts scans on two simulated radios and checks the request they send, then plays the driver's
// announcement and checks the event that reaches the daemon. An announcement makes the code under
// test ask for a dump of BSSes, which comes either from scripted bss entries or from the simulated
// air. The fixture queues the announcement, runs the loop until idle, and results() picks up the
// published record. Logs and events pile up in the runtime, so tests with several cases clear them
// before each one.
constexpr unsigned ra0_index = 20;   // radio 0, 2.4 GHz, wiphy 0
constexpr unsigned rai0_index = 21;  // radio 1, 5 GHz, wiphy 1

// One BSS as the driver dumps it; unset fields are left out of the message.
struct bss {
    // The defaults form an entry that is kept as it stands, so a case changes just the field it is
    // about.
    std::vector<uint8_t> bssid{0x02, 0xaa, 0, 0, 0, 1};
    std::optional<uint32_t> mhz = 5180;
    std::optional<std::vector<uint8_t>> elements = ssid_element("home");
    std::optional<uint16_t> capability = 0x0001;
    // In hundredths of a dBm: -4250 is -42.5 dBm, and the record is expected to hold -42, the
    // fraction cut off towards zero.
    std::optional<int32_t> signal_mbm = -4250;
    // Compared with scan_start to find stale entries; with either one unset there is nothing to
    // compare.
    std::optional<uint64_t> last_seen;
    std::optional<uint64_t> scan_start;  // of the dump message
    bool without_container = false;

    // Builds an information element: ID 0 for SSID, one length byte, then the name. "home" becomes
    // 0, 4, 'h', 'o', 'm', 'e'.
    static std::vector<uint8_t> ssid_element(std::string const& ssid) {
        std::vector<uint8_t> ie{0, static_cast<uint8_t>(ssid.size())};
        ie.insert(ie.end(), ssid.begin(), ssid.end());
        return ie;
    }
    // Writes one dump part. Message-level attributes go first, because everything after begin_nest
    // lands inside the BSS container.
    message to_message(unsigned ifindex) const {
        message m(NL80211_CMD_NEW_SCAN_RESULTS);
        m.put_u32(NL80211_ATTR_GENERATION, 1).put_u32(NL80211_ATTR_IFINDEX, ifindex);
        if (scan_start) m.put_u64(NL80211_ATTR_SCAN_START_TIME_TSF, *scan_start);
        // Leaves a valid message that has its interface but no BSS container.
        if (without_container) return m;
        m.begin_nest(NL80211_ATTR_BSS).put_data(NL80211_BSS_BSSID, bssid);
        if (mhz) m.put_u32(NL80211_BSS_FREQUENCY, *mhz);
        if (elements) m.put_data(NL80211_BSS_INFORMATION_ELEMENTS, *elements);
        if (capability) m.put_u16(NL80211_BSS_CAPABILITY, *capability);
        // Netlink carries the signed value as its 32-bit pattern, so -4250 travels as 4294963046.
        if (signal_mbm) m.put_u32(NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(*signal_mbm));
        if (last_seen) m.put_u64(NL80211_BSS_LAST_SEEN_BOOTTIME, *last_seen);
        return m.end_nest();
    }
};

// What the driver says it scanned. An empty list leaves its attribute out of the message, whereas
// a list holding one empty string names the wildcard SSID.
struct announced {
    std::vector<unsigned> mhz;
    std::vector<std::string> ssids;
};

class scan_test : public ostra_test::hardware_fixture {
protected:
    void SetUp() override {
        hardware_fixture::SetUp();
        kernel_.add_interface("ra0", ra0_index);
        kernel_.add_interface("rai0", rai0_index);
        qor::sim::operate_interface(kernel_, "ra0", ra0_index, 0, 2412, NL80211_CHAN_WIDTH_20);
        qor::sim::operate_interface(kernel_, "rai0", rai0_index, 1, 5180, NL80211_CHAN_WIDTH_80);
        start_hardware();
        for (int id : {0, 1}) radio_of(id).get_channels().update_channel_list_from_get_wiphy();
        rt::clear_logs();
        rt::clear_events();
    }

    // The driver's dump, scripted to the entry: GET_SCAN has only a dump form in nl80211.
    void script_dump(std::vector<bss> entries) {
        // The entries are captured by value because the handler runs later, during announce(),
        // when the argument is gone.
        kernel_.on(command::standard(NL80211_CMD_GET_SCAN), [entries](request const& req, auto&) {
            // A request in the wrong form or for another interface gets an error instead of
            // entries, so such a mistake shows up as missing results.
            if (!req.is_dump()) return outcome::error(EOPNOTSUPP);
            if (req.ifindex != rai0_index) return outcome::error(ENODEV);
            std::vector<message> parts;
            for (auto const& b : entries) parts.push_back(b.to_message(rai0_index));
            return outcome::reply(parts);
        });
    }
    radio& radio_of(int id) { return hardware_->config().get_radio(id); }
    // Lists the radio's channels in the order of the channel list, which is also the order in
    // which a partial scan's frequencies are expected back.
    std::vector<unsigned> channel_mhz(int id) {
        std::vector<unsigned> all;
        for (auto const& [f, entry] : radio_of(id).get_channels().get_channel_list())
            all.push_back(f.as_MHz());
        return all;
    }

    // The driver's end-of-scan announcement for the 5 GHz radio's wiphy.
    void announce(announced const& a) {
        message m(NL80211_CMD_NEW_SCAN_RESULTS);
        // The wiphy selects the radio that the results belong to.
        m.put_u32(NL80211_ATTR_WIPHY, 1).put_u32(NL80211_ATTR_IFINDEX, rai0_index);
        if (!a.mhz.empty()) {
            m.begin_nest(NL80211_ATTR_SCAN_FREQUENCIES);
            // Inside the nest the attribute type is just the position, counted from 0.
            for (std::size_t i = 0; i < a.mhz.size(); ++i) m.put_u32(static_cast<int>(i), a.mhz[i]);
            m.end_nest();
        }
        if (!a.ssids.empty()) {
            m.begin_nest(NL80211_ATTR_SCAN_SSIDS);
            for (std::size_t i = 0; i < a.ssids.size(); ++i)
                m.put_data(static_cast<int>(i), a.ssids[i].data(), a.ssids[i].size());
            m.end_nest();
        }
        // The event is queued and then handled to the end, dump included, so the published events
        // can be checked as soon as this returns.
        kernel_.queue_event("scan", std::move(m));
        rt::run_until_idle();
    }
    // Finds the published scan record, or null if there is none. The object belongs to the
    // recorded event, so it has to be read before the next clear_events(). A second results event
    // fails the test here.
    kestrix_event_scan_results_t const* results() const {
        kestrix_event_scan_results_t const* found = nullptr;
        for (auto const& e : rt::events())
            if (e.channel == "scan_results") {
                EXPECT_EQ(found, nullptr) << "one results event per announcement";
                found = static_cast<kestrix_event_scan_results_t const*>(e.object.get());
            }
        return found;
    }
    std::size_t events_on(std::string const& channel) const {
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (auto const& e : rt::events()) n += e.channel == channel;
        return n;
    }
};

TEST_F(scan_test, request_probes_with_the_wildcard_ssid_only_where_every_channel_may_transmit) {
    struct dfs_case {
        char const* name;
        int radio_id;
        uint32_t dfs_state;                  // of every 5 GHz radar channel
        std::optional<unsigned> usable_mhz;  // one radar channel left to clear
        bool active;
    };
    // A single radar channel in the USABLE state, still waiting for its check, makes the scan
    // passive. Channels blocked by a radar do not.
    std::vector<dfs_case> const cases{
        {"2.4 GHz has no radar channels", 0, NL80211_DFS_USABLE, std::nullopt, true},
        {"every radar channel cleared", 1, NL80211_DFS_AVAILABLE, std::nullopt, true},
        {"every radar channel blocked by a radar", 1, NL80211_DFS_UNAVAILABLE, std::nullopt, true},
        {"one radar channel still to clear", 1, NL80211_DFS_AVAILABLE, 5500, false},
        {"no radar channel cleared", 1, NL80211_DFS_USABLE, std::nullopt, false},
    };
    for (auto const& c : cases) {
        auto& reg = qor::sim::regulatory(kernel_);
        // The states are kept by the simulated kernel, so those of the previous case have to go
        // first.
        reg.dfs_states.clear();
        // Steps through 24 frequencies from 5260 to 5720 MHz. An empty usable_mhz equals no
        // frequency, so then each one gets dfs_state; with 5500 set, that one alone stays USABLE.
        for (unsigned mhz = 5260; mhz <= 5720; mhz += 20)
            reg.set_dfs_state(1, mhz, mhz == c.usable_mhz ? uint32_t(NL80211_DFS_USABLE) : c.dfs_state);
        channel_info& channels = radio_of(c.radio_id).get_channels();
        // The list was loaded during setup with other radar states. It is thrown away, read again,
        // and then its channel states are refreshed, all before the request log is cleared so that
        // just the trigger is counted.
        channels.invalidate_channel_list();
        channels.update_channel_list_from_get_wiphy();
        channels.update_channel_states_from_info(true);
        kernel_.clear_requests();

        radio_of(c.radio_id).start_scan();
        // Ends the scan on the simulated side, so the next case does not start while one is
        // running.
        qor::sim::abort_scan(kernel_, static_cast<uint32_t>(c.radio_id));

        auto const sent = kernel_.requests_of(command::standard(NL80211_CMD_TRIGGER_SCAN));
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].ifindex, c.radio_id == 0 ? ra0_index : rai0_index) << c.name;
        // FLUSH drops old cached results, and AP allows the scan on an interface that is already
        // beaconing.
        EXPECT_EQ(sent[0].attrs.u32(NL80211_ATTR_SCAN_FLAGS),
                  uint32_t(NL80211_SCAN_FLAG_FLUSH | NL80211_SCAN_FLAG_AP))
            << c.name;
        // Without a frequency list the kernel scans every channel the wiphy supports.
        EXPECT_FALSE(sent[0].attrs.has(NL80211_ATTR_SCAN_FREQUENCIES)) << c.name;
        // In nl80211 a trigger without SSIDs is a passive scan, so a passive case must leave the
        // attribute out rather than send an empty list.
        ASSERT_EQ(sent[0].attrs.has(NL80211_ATTR_SCAN_SSIDS), c.active) << c.name;
        if (c.active) {
            auto const nested = sent[0].attrs.nested(NL80211_ATTR_SCAN_SSIDS);
            auto const& ssids = nested.all();
            ASSERT_EQ(ssids.size(), 1u) << c.name;
            // The one SSID is numbered 1 here, unlike the announcement's entries, which count from
            // 0.
            EXPECT_EQ(ssids.begin()->first, 1) << c.name;
            // cfg80211 takes the payload length as the SSID's: the wildcard is empty.
            EXPECT_TRUE(ssids.begin()->second.empty()) << c.name;
        }
    }
}

TEST_F(scan_test, channels_without_initiating_radiation_leave_the_scan_active) {
    // In the US, 169-177 allow no initiating radiation; the driver scans them passively itself.
    hardware_.reset();
    qor::sim::board_description board = qor::sim::default_board();
    board.country = 840;
    qor::sim::hw_infos const us(board);
    hardware_ = std::make_unique<hardware_context>(*us.get(), state_);
    auto& reg = qor::sim::regulatory(kernel_);
    for (unsigned mhz = 5260; mhz <= 5720; mhz += 20) reg.set_dfs_state(1, mhz, NL80211_DFS_AVAILABLE);
    channel_info& channels = radio_of(1).get_channels();
    channels.update_channel_list_from_get_wiphy();
    ASSERT_TRUE(channels.get_channel_list().at(frequency::in_MHz(5865)).is_no_ir());
    kernel_.clear_requests();

    radio_of(1).start_scan();
    qor::sim::abort_scan(kernel_, 1);

    auto const sent = kernel_.requests_of(command::standard(NL80211_CMD_TRIGGER_SCAN));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].attrs.has(NL80211_ATTR_SCAN_SSIDS));
}

TEST_F(scan_test, scan_started_by_the_radio_reports_what_the_driver_heard) {
    auto& air = qor::sim::scans(kernel_);
    air.add_bss(1, qor::sim::sim_bss({0x02, 0xaa, 0, 0, 0, 1}, 5180).with_ssid("home").signal(-4200));
    air.add_bss(1, qor::sim::sim_bss({0x02, 0xaa, 0, 0, 0, 2}, 5500).with_ssid("guest").signal(-7100));
    // Heard by the other radio's wiphy, so it must not appear among the two results below.
    air.add_bss(0, qor::sim::sim_bss({0x02, 0xbb, 0, 0, 0, 3}, 2412).with_ssid("other"));
    radio_of(1).start_scan();
    // Ends the scan on the simulated side; running the loop then lets the announcement and the
    // dump be handled.
    ASSERT_TRUE(qor::sim::finish_scan(kernel_, 1));
    rt::run_until_idle();

    auto const* event = results();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->params, nullptr) << "the driver scanned every channel of the radio";
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "rai0: Full scan finished with 2 scan results"));
    kestrix_scan_table_t const& table = event->results->table;
    // Guards the loop below, which indexes expected by the table's position.
    ASSERT_EQ(table.count, 2u);
    struct seen_bss {
        uint8_t last_byte;
        uint32_t khz;
        int16_t dbm;
        std::string ssid;
    };
    // MHz become kHz and hundredths of a dBm become whole dBm: 5180 gives 5180000 and -4200 gives
    // -42.
    std::vector<seen_bss> const expected{{1, 5180000, -42, "home"}, {2, 5500000, -71, "guest"}};
    for (uint32_t i = 0; i < table.count; ++i) {
        kestrix_scan_entry_t const& e = table.entries[i];
        EXPECT_EQ(e.bssid[5], expected[i].last_byte) << i;
        EXPECT_EQ(e.frequency, expected[i].khz) << i;
        EXPECT_EQ(e.signal, expected[i].dbm) << i;
        EXPECT_EQ(kestrix_ssid_to_string(e.ssid), expected[i].ssid) << i;
    }
}

TEST_F(scan_test, refused_request_throws_the_drivers_cause) {
    kernel_.fail_next(command::standard(NL80211_CMD_TRIGGER_SCAN), EBUSY);
    try {
        radio_of(1).start_scan();
        // Reached only if start_scan() returns normally, which would hide the refusal from the
        // caller.
        FAIL() << "a refused scan returned";
    } catch (kestrix_status_exception const& e) {
        // The driver's errno, as every rejected command reports it.
        EXPECT_EQ(e.status(), EBUSY);
    }
}

TEST_F(scan_test, announcement_decides_full_or_partial_and_hands_over_what_it_named) {
    // Taken from the radio itself, so "every channel" stays correct if the simulated board's
    // channels change.
    std::vector<unsigned> const all = channel_mhz(1);
    // The case that names two frequencies needs a radio with more channels than that to count as
    // partial.
    ASSERT_GT(all.size(), 3u);
    struct parameter_case {
        char const* name;
        announced announcement;
        bool partial;
        std::vector<uint32_t> khz;
        std::vector<std::string> ssids;
    };
    // A scan is full if its frequencies are absent or cover every channel, and its SSIDs are
    // absent or just the wildcard. Anything narrower is partial and carries parameters.
    // Frequencies named as 5500, 5180 come back in ascending order and in kHz.
    std::vector<parameter_case> const cases{
        {"every channel with the echoed wildcard", {all, {""}}, false, {}, {}},
        {"nothing named", {{}, {}}, false, {}, {}},
        {"fewer frequencies than channels", {{5500, 5180}, {""}}, true, {5180000, 5500000}, {""}},
        {"one named SSID, no frequencies", {{}, {"home"}}, true, {}, {"home"}},
        {"two SSIDs, one of them the wildcard", {{}, {"", "home"}}, true, {}, {"", "home"}},
        {"every channel, a named SSID", {all, {"guest"}}, true, {}, {"guest"}},
    };
    for (auto const& c : cases) {
        rt::clear_events();
        rt::clear_logs();
        announce(c.announcement);
        auto const* event = results();
        ASSERT_NE(event, nullptr) << c.name;
        EXPECT_EQ(event->radio_index, 1u) << c.name;
        // Null parameters are the sign of a full scan, so a partial one must have them even if it
        // named nothing but an SSID.
        ASSERT_EQ(event->params != nullptr, c.partial) << c.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, std::string("rai0: ") + (c.partial ? "Partial" : "Full") +
                                                    " scan finished with 0 scan results"))
            << c.name;
        // A full scan has no parameters to look into, and the pointer is null.
        if (!c.partial) continue;
        std::vector<uint32_t> khz;
        std::vector<uint32_t> expected_khz = c.khz;
        // Fills in the expectation for the last case, whose channels are not known when the table
        // is written: each MHz value times 1000.
        if (c.announcement.mhz == all)
            for (unsigned mhz : all) expected_khz.push_back(mhz * 1000);
        for (uint32_t i = 0; i < event->params->frequencies.count; ++i)
            khz.push_back(event->params->frequencies.entries[i]);
        EXPECT_EQ(khz, expected_khz) << c.name;
        std::vector<std::string> ssids;
        for (uint32_t i = 0; i < event->params->ssids.count; ++i)
            ssids.push_back(kestrix_ssid_to_string(event->params->ssids.entries[i]));
        EXPECT_EQ(ssids, c.ssids) << c.name;
        // The announcement names no BSSID, so none may turn up in the parameters.
        EXPECT_EQ(event->params->bssids.count, 0u) << c.name;
    }
}

TEST_F(scan_test, each_bss_becomes_an_entry_unless_it_is_incomplete_stale_or_unreadable) {
    // Returns a default entry after one change. The parameter is generic because each case passes
    // a lambda of its own type.
    auto with = [](auto change) {
        bss b;
        change(b);
        return b;
    };
    struct entry_case {
        char const* name;
        bss entry;
        bool kept;
        std::string log;  // "" when dropped silently
    };
    // Missing fields drop an entry silently, while a missing container, a stale entry or
    // unreadable elements leave a log line. Age is a strict comparison: last seen at 5000 with a
    // start at 5000 is kept, 4999 is too old. Without a start time even 10 is kept.
    std::vector<entry_case> const cases{
        {"complete", bss{}, true, ""},
        {"seen when the scan started", with([](bss& b) { b.last_seen = b.scan_start = 5000; }), true, ""},
        {"without a start time", with([](bss& b) { b.last_seen = 10; }), true, ""},
        {"no BSS container", with([](bss& b) { b.without_container = true; }), false,
         "Scan entry is missing BSS info"},
        {"no frequency", with([](bss& b) { b.mhz.reset(); }), false, ""},
        {"no elements", with([](bss& b) { b.elements.reset(); }), false, ""},
        {"no capability", with([](bss& b) { b.capability.reset(); }), false, ""},
        {"no signal", with([](bss& b) { b.signal_mbm.reset(); }), false, ""},
        {"short BSSID", with([](bss& b) { b.bssid.pop_back(); }), false, ""},
        {"seen before the scan started", with([](bss& b) {
             b.last_seen = 4999;
             b.scan_start = 5000;
         }),
         false, "Scan entry too old: 4999 < 5000"},
        {"element running past the end", with([](bss& b) {
             // The element claims 9 bytes but one follows, so parsing must stop at the end of the
             // data; -22 is negative EINVAL.
             b.elements = std::vector<uint8_t>{0, 9, 'h'};
         }),
         false, "Error extracting IEs: -22"},
    };
    for (auto const& c : cases) {
        // The case between two good entries: a bad one costs only itself.
        // Byte 4 tells them apart; a short BSSID has no byte 5.
        bss first;
        first.bssid[4] = 0x10;
        bss last;
        last.bssid[4] = 0x30;
        // Frequency and signal differ from the first entry, so the checks on the table's tail
        // cannot pass on the wrong one.
        last.mhz = 5500;
        last.signal_mbm = -7000;
        bss middle = c.entry;
        middle.bssid[4] = 0x20;
        script_dump({first, middle, last});
        rt::clear_events();
        rt::clear_logs();

        // Names nothing, so each case is a full scan and the log line below has a fixed start.
        announce({});

        auto const* event = results();
        ASSERT_NE(event, nullptr) << c.name;
        kestrix_scan_table_t const& table = event->results->table;
        std::vector<uint8_t> seen;
        for (uint32_t i = 0; i < table.count; ++i) seen.push_back(table.entries[i].bssid[4]);
        // Either 0x10, 0x30 or, for a kept case, 0x10, 0x20, 0x30. The order of the dump has to
        // survive a dropped entry.
        std::vector<uint8_t> expected{0x10};
        if (c.kept) expected.push_back(0x20);
        expected.push_back(0x30);
        EXPECT_EQ(seen, expected) << c.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "rai0: Full scan finished with " +
                                                    std::to_string(expected.size()) + " scan results"))
            << c.name;
        if (!c.log.empty()) {
            // The level differs between the cases, so either one is accepted.
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.log) || rt::logged(CLOG_LEVEL_INFO, c.log)) << c.name;
        }
        // Stops before count - 1 is used as an index; with an empty table that unsigned value
        // would wrap round.
        ASSERT_GE(table.count, 2u) << c.name;
        // The entry after the doubtful one must be complete, which shows that nothing of its
        // neighbour leaked into it.
        kestrix_scan_entry_t const& tail = table.entries[table.count - 1];
        EXPECT_EQ(tail.frequency, 5500000u) << c.name;
        EXPECT_EQ(tail.signal, -70) << c.name;
        EXPECT_EQ(kestrix_ssid_to_string(tail.ssid), "home") << c.name;
        EXPECT_EQ(table.entries[0].signal, -42) << c.name;
    }
}

TEST_F(scan_test, results_carry_the_loops_time_in_milliseconds) {
    set_loop_clock(&rt::now_ms);
    rt::advance(123456);
    announce({});
    // The loop clock is set back before the assertions, because a failing ASSERT leaves the test
    // at once and would pass the simulated clock on to later tests.
    set_loop_clock(nullptr);
    auto const* event = results();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->results->timestamp, static_cast<int64_t>(rt::now_ms()));
    EXPECT_GE(rt::now_ms(), 123456u);
}

TEST_F(scan_test, rejected_dump_reports_the_scan_as_failed_with_its_parameters) {
    struct row {
        char const* name;
        int refusal;
        int32_t status;  // as the daemon gets it
    } const rows[] = {
        {"busy driver, as the entry point reports it", EBUSY, -16},
        {"any other refusal", EIO, static_cast<int32_t>(0x80000001)},
    };
    for (auto const& r : rows) {
        rt::clear_events();
        rt::clear_logs();
        kernel_.fail_next(command::standard(NL80211_CMD_GET_SCAN), r.refusal);
        announce({{}, {"home"}});
        EXPECT_EQ(events_on("scan_results"), 0u) << r.name;
        ASSERT_EQ(events_on("scan_fail"), 1u) << r.name;
        auto const& failure = rt::events().back();
        int32_t radio_id = -1, status = 0;
        std::memcpy(&radio_id, failure.data.data(), 4);
        std::memcpy(&status, failure.data.data() + 4, 4);
        EXPECT_EQ(radio_id, 1) << r.name;
        EXPECT_EQ(status, r.status) << r.name;
        auto const* params = static_cast<kestrix_scan_parameter_t const*>(failure.object.get());
        ASSERT_NE(params, nullptr) << r.name;
        ASSERT_EQ(params->ssids.count, 1u) << r.name;
        EXPECT_EQ(kestrix_ssid_to_string(params->ssids.entries[0]), "home") << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING,
                               "Exception while processing standard event 34: " + std::to_string(r.refusal)))
            << r.name;
    }
}

TEST_F(scan_test, announcement_without_wiphy_or_of_an_unknown_one_sends_nothing) {
    // The interface index alone is not enough to find the radio, although it belongs to a known
    // interface.
    kernel_.queue_event("scan",
                        message(NL80211_CMD_NEW_SCAN_RESULTS).put_u32(NL80211_ATTR_IFINDEX, rai0_index));
    // The board has wiphys 0 and 1, so 7 matches no radio.
    kernel_.queue_event("scan", message(NL80211_CMD_NEW_SCAN_RESULTS).put_u32(NL80211_ATTR_WIPHY, 7));
    rt::run_until_idle();
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Missing wiphy of scanning radio"));
    EXPECT_TRUE(rt::events().empty());
    // Both announcements are given up before any dump is requested.
    EXPECT_TRUE(kernel_.requests_of(command::standard(NL80211_CMD_GET_SCAN)).empty());
}

}  // namespace
