// Interference on a radio's channel: the block, the daemon's events, the ACS
// that moves the radio away, and the release on the virtual clock.
#include "fake_channel_owner.hpp"
#include "hardware_fixture.hpp"
#include "ostra_hal_channel_info.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_nl80211_events.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_types.hpp"
#include "ostra_hal_wrapper.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_interference.hpp"
#include "sim_kernel_survey.hpp"
#include "status_of.hpp"
#include "wapp_events.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace qor::ostra_hal {
namespace {

namespace rt = qor::runtime;

// Interference handling is tested on virtual time, first on a channel_info with a fake owner, then
// through a hardware_context on a simulated kernel. A report sets a flag on the channel, records
// an event and asks the radio for an ACS. A timer later clears the flag and records the release.
// The tests move the clock with rt::advance and then compare events, logs and recorded requests.
// Those events, logs and timers are shared runtime state, so the two fixtures begin with
// rt::reset, and pending work has to run before the simulated kernel is taken away.
constexpr uint64_t minute_ms = 60'000;

// Uses the 5 GHz numbering, where channel n lies at 5000 + 5n MHz: 36 gives 5180 and 149 gives
// 5745. Numbers from the 2.4 or 6 GHz bands would come out wrong.
frequency ch5(unsigned channel) {
    return frequency::in_MHz(5000 + 5 * channel);
}

// A complete GET_WIPHY dump holding these 5 GHz channels, all non-DFS.
void load(channel_info& info, std::vector<unsigned> const& channels) {
    // The smart pointer returns the message to libnl on leaving the function, so the message must
    // not be kept by the code that parses it.
    std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(nlmsg_alloc(), &nlmsg_free);
    genlmsg_put(msg.get(), 0, 0, 0x1c, 0, NLM_F_MULTI, NL80211_CMD_NEW_WIPHY, 1);
    nlattr* bands = nla_nest_start(msg.get(), NL80211_ATTR_WIPHY_BANDS);
    nlattr* band = nla_nest_start(msg.get(), NL80211_BAND_5GHZ);
    nlattr* freqs = nla_nest_start(msg.get(), NL80211_BAND_ATTR_FREQS);
    // The entries of a nested list carry their index as attribute type, counting from 0.
    int index = 0;
    for (unsigned c : channels) {
        nlattr* entry = nla_nest_start(msg.get(), index++);
        nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_FREQ, ch5(c).as_MHz());
        nla_nest_end(msg.get(), entry);
    }
    nla_nest_end(msg.get(), freqs);
    nla_nest_end(msg.get(), band);
    nla_nest_end(msg.get(), bands);
    // Parsing collects the frequencies seen in the dump, and drop_unreported then removes the
    // channels that are not among them. A second load with a shorter list therefore takes channels
    // away, which the reload tests use.
    channel_info::reported_frequencies reported;
    info.process_wiphy_message(msg.get(), reported);
    info.drop_unreported(reported);
}

// A comparable copy of the daemon's event record, printable so that a failed comparison shows both
// lists in readable form.
struct interference_event {
    int32_t radio_id;
    unsigned detected, second_flag;
    uint32_t khz;
    bool operator==(interference_event const& o) const {
        return radio_id == o.radio_id && detected == o.detected && second_flag == o.second_flag &&
               khz == o.khz;
    }
};
std::ostream& operator<<(std::ostream& os, interference_event const& e) {
    return os << "{radio " << e.radio_id << ", " << e.detected << "/" << e.second_flag << ", " << e.khz
              << "}";
}

// Returns the interference events in the order they were recorded since the last reset or clear,
// skipping events with other ids. Tests can thus compare the whole history and catch a duplicate
// or a missing release.
std::vector<interference_event> interference_events() {
    std::vector<interference_event> found;
    for (auto const& e : rt::events()) {
        if (e.id != event_id::interference) continue;
        event_mgr_ev_interference record{};
        EXPECT_EQ(e.data.size(), sizeof record);
        // The size check above does not stop the test, so the copy is limited to the smaller size.
        // A short event leaves the rest of the record zero and a long one cannot overrun it.
        std::memcpy(&record, e.data.data(), std::min(e.data.size(), sizeof record));
        found.push_back({record.radio_id, record.detected, record.second_flag, record.frequency_khz});
    }
    return found;
}

// Expected record at the start of a block: radio id 1, both flags set and the frequency in kHz, so
// ch5(36) gives {1, 1, 1, 5180000}. The fixture with rai0 uses the same helper and so expects id 1
// too.
interference_event detected(frequency f) {
    return {1, 1, 1, f.as_kHz()};
}
// The end of a block has the same radio and frequency with both flags at 0.
interference_event released(frequency f) {
    return {1, 0, 0, f.as_kHz()};
}

// The state is a bit mask, so only the interference bit is tested and other flags on the channel
// do not disturb the result.
bool blocked(channel_info const& info, frequency f) {
    return (info.get_channel_state(f) & channel_state::interference) != 0;
}

// A radio whose driver refuses every ACS as busy.
struct busy_radio : ostra_test::fake_channel_owner {
    // The request is recorded before the exception leaves, so a test can still count the refused
    // attempt in acs_triggers.
    void trigger_acs(ACS_TRIGGER trigger, kestrix_priv_acs_settings const* settings) override {
        fake_channel_owner::trigger_acs(trigger, settings);
        throw kestrix_status_exception(-16);
    }
};

class interference_test : public ::testing::Test {
protected:
    // The reset comes before the load so that nothing recorded by an earlier test is counted in
    // this one.
    void SetUp() override {
        rt::reset();
        load(*info, {36, 40, 44, 48, 149});
    }
    // The list goes first because its destruction stops the timers, and the work item that deletes
    // them can run only afterwards.
    void TearDown() override {
        info.reset();
        rt::run_until_idle();  // stopped timers are deleted by a work item
    }

    // The owner is declared before the list that is built on it. Members are initialised in this
    // order and destroyed in reverse, so the owner outlives the list. The list reads the owner's
    // settings while it runs, as the test that changes the timeout shows.
    ostra_test::fake_channel_owner radio;
    std::unique_ptr<channel_info> info = std::make_unique<channel_info>(radio);
};

// Follows one block of a minute from report to release. The two rows differ in what the radio does
// at the end: with no preferred channel nothing more is asked, with channel 36 preferred one
// search for the best channel is expected.
TEST_F(interference_test, interfered_channel_is_blocked_until_the_timeout_and_then_released) {
    struct row {
        char const* name;
        unsigned preferred;  // radio parameter 10
        std::size_t best_channel_calls;
    } const rows[] = {
        {"automatic channel: the ACS result stays", 0, 0},
        {"preferred channel: the radio may return to it", 36, 1},
    };
    for (auto const& r : rows) {
        // Each row starts from a fresh runtime, owner and list, since the assertions compare
        // complete event and call histories.
        rt::reset();
        radio = {};
        radio.interference_timeout_minutes = 1;
        radio.preferred = r.preferred;
        info = std::make_unique<channel_info>(radio);
        load(*info, {36, 40, 149});

        info->handle_interference_detected(ch5(36));
        EXPECT_TRUE(blocked(*info, ch5(36))) << r.name;
        // The skip list holds channel numbers, not frequencies: 36 rather than 5180.
        EXPECT_EQ(info->get_interference_skip_list(), std::set<int>{36}) << r.name;
        EXPECT_EQ(radio.acs_triggers, std::vector<ACS_TRIGGER>{ACS_TRIGGER_AVOID_INTERFERENCE}) << r.name;
        EXPECT_EQ(interference_events(), std::vector<interference_event>{detected(ch5(36))}) << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "wl1: Interference detected on 5180 MHz(CH:36)")) << r.name;

        // The clock stops at 59 000 ms, so a release that comes too early is seen here. The next
        // 1000 ms reach exactly 60 000.
        rt::advance(minute_ms - 1000);
        EXPECT_TRUE(blocked(*info, ch5(36))) << r.name << ": one second before the end";
        EXPECT_TRUE(radio.best_channel_calls.empty()) << r.name;

        rt::advance(1000);
        EXPECT_FALSE(blocked(*info, ch5(36))) << r.name;
        EXPECT_TRUE(info->get_interference_frequencies().empty()) << r.name;
        EXPECT_EQ(interference_events(),
                  (std::vector<interference_event>{detected(ch5(36)), released(ch5(36))}))
            << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO,
                               "wl1: Interference timeout - channel 5180 MHz(CH:36) is available again"))
            << r.name;
        ASSERT_EQ(radio.best_channel_calls.size(), r.best_channel_calls) << r.name;
        // The search is requested with neither a channel nor a reason. In the automatic row the
        // loop has nothing to visit.
        for (auto const& call : radio.best_channel_calls) {
            EXPECT_FALSE(call.channel) << r.name;
            EXPECT_FALSE(call.reason) << r.name;
        }
        // The stopped timers of this row must be deleted before the next row resets the runtime.
        // TearDown later finds the pointer null or resets the last list, and both are fine.
        info.reset();
        rt::run_until_idle();
    }
}

// Two reports that must not open a block: channel 36 is blocked already, and channel 64 (5320 MHz)
// is not in the loaded list and gives just a warning. One ACS and one event remain from the first
// report.
TEST_F(interference_test, reports_during_a_block_or_off_the_list_start_nothing_new) {
    info->handle_interference_detected(ch5(36));
    rt::advance(10 * minute_ms);
    info->handle_interference_detected(ch5(36));
    info->handle_interference_detected(ch5(64));

    EXPECT_EQ(info->get_interference_frequencies(), std::vector<frequency>{ch5(36)});
    EXPECT_EQ(radio.acs_triggers.size(), 1u);
    EXPECT_EQ(interference_events(), std::vector<interference_event>{detected(ch5(36))});
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "Interference detected on non-available frequency 5320 MHz"));
    // The repeat does not extend the block.
    rt::advance(50 * minute_ms);
    // 10 + 50 minutes make the 60 of the first report. Had the repeat at minute 10 restarted the
    // timer, the block would last until minute 70.
    EXPECT_FALSE(blocked(*info, ch5(36)));
}

// A block takes its timeout when it starts. Channel 36 starts at 0 with 60 minutes and ends at 60;
// channel 149 starts at 5 with 1 minute and ends at 6. Releases therefore come in order of their
// end, not of their start.
TEST_F(interference_test, blocks_release_on_time_after_a_configuration_change) {
    info->handle_interference_detected(ch5(36));  // 60 minutes
    rt::advance(5 * minute_ms);
    radio.interference_timeout_minutes = 1;  // the new configuration's timeout
    info->handle_interference_detected(ch5(149));
    // The list is in order of detection, so the block that ends last stands in front.
    EXPECT_EQ(info->get_interference_frequencies(), (std::vector<frequency>{ch5(36), ch5(149)}));

    // The later, shorter block ends first although the older one is in front.
    rt::advance(minute_ms);
    EXPECT_FALSE(blocked(*info, ch5(149)));
    EXPECT_TRUE(blocked(*info, ch5(36)));
    EXPECT_EQ(info->get_interference_frequencies(), std::vector<frequency>{ch5(36)});

    // The clock is at minute 6 here; 54 minutes less one second lead to 59:59, and the last second
    // completes the 60.
    rt::advance(54 * minute_ms - 1000);
    EXPECT_TRUE(blocked(*info, ch5(36)));
    rt::advance(1000);
    EXPECT_FALSE(blocked(*info, ch5(36)));
    EXPECT_TRUE(info->get_interference_frequencies().empty());
    EXPECT_EQ(interference_events(),
              (std::vector<interference_event>{detected(ch5(36)), detected(ch5(149)), released(ch5(149)),
                                               released(ch5(36))}));
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "interference"));
}

// The channel vanishes from the list while its block is running. The timer must still end the
// block and report the release, so that the daemon is not left with a detection that has no end.
TEST_F(interference_test, frequency_lost_by_a_reload_is_still_released_and_reported) {
    // With a preferred channel a normal release asks for the best channel once, as the first test
    // shows. Setting it here gives the empty call list at the end its meaning.
    radio.preferred = 36;
    info->handle_interference_detected(ch5(36));
    load(*info, {40, 44, 48, 149});

    rt::advance(60 * minute_ms);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Interference timeout for non-available frequency 5180 MHz"));
    EXPECT_TRUE(info->get_interference_frequencies().empty());
    EXPECT_EQ(interference_events(), (std::vector<interference_event>{detected(ch5(36)), released(ch5(36))}));
    // Nothing became available, so there is nothing to return to.
    EXPECT_TRUE(radio.best_channel_calls.empty());
}

// A reload drops the flag but not the old timer. The first block would end at minute 60, the
// second starts at 30 and ends at 90, so the first one's end must not release the second.
TEST_F(interference_test, block_after_a_reload_keeps_its_own_timeout) {
    info->handle_interference_detected(ch5(36));  // 60 minutes
    load(*info, {40, 44, 48, 149});
    load(*info, {36, 40, 44, 48, 149});  // back, without its flag
    rt::advance(30 * minute_ms);
    info->handle_interference_detected(ch5(36));  // 60 minutes from here
    // The frequency is listed once although two blocks were started: the new block takes the place
    // of the old one.
    EXPECT_EQ(info->get_interference_frequencies(), std::vector<frequency>{ch5(36)});

    rt::advance(30 * minute_ms);  // the first block's end
    EXPECT_TRUE(blocked(*info, ch5(36)));
    rt::advance(30 * minute_ms);
    EXPECT_FALSE(blocked(*info, ch5(36)));
    // Two detections are followed by a single release, because the replaced block ends without an
    // event of its own.
    EXPECT_EQ(interference_events(),
              (std::vector<interference_event>{detected(ch5(36)), detected(ch5(36)), released(ch5(36))}));
}

// The owner's exception reaches the caller of handle_interference_detected, but flag, event and
// timer must already be in place by then. Otherwise a busy driver would leave the channel
// unblocked, or blocked without an end.
TEST_F(interference_test, refused_acs_passes_on_and_the_block_still_ends) {
    busy_radio busy;
    busy.interference_timeout_minutes = 1;
    // This list is separate from the fixture's and is destroyed at the end of the test body,
    // before TearDown runs the remaining work.
    channel_info channels(busy);
    load(channels, {36, 40});

    EXPECT_THROW(channels.handle_interference_detected(ch5(36)), kestrix_status_exception);
    EXPECT_TRUE(blocked(channels, ch5(36)));
    EXPECT_EQ(busy.acs_triggers.size(), 1u);
    rt::advance(minute_ms);
    EXPECT_FALSE(blocked(channels, ch5(36)));
    EXPECT_EQ(interference_events(), (std::vector<interference_event>{detected(ch5(36)), released(ch5(36))}));
}

// A timer that outlived its list would call into freed memory. Two blocks are open when the list
// is destroyed, so more than one timer has to be stopped.
TEST_F(interference_test, destroying_the_channel_list_stops_its_release_timers) {
    info->handle_interference_detected(ch5(36));
    info->handle_interference_detected(ch5(149));
    info.reset();
    rt::run_until_idle();
    EXPECT_EQ(rt::pending_timers(), 0u);
    // Both blocks would have ended after 60 minutes. The two events counted below are the
    // detections.
    rt::advance(120 * minute_ms);
    EXPECT_EQ(interference_events().size(), 2u) << "no release after the list is gone";
}

// The driver's interference report (WAPP event 92) on radio rai0, which
// operates on 36 at 80 MHz.
class interference_report_test : public ostra_test::hardware_fixture {
protected:
    // The same index registers the interface in the simulated kernel and names the radio in the
    // report, which is how the report finds rai0.
    static constexpr unsigned rai0_index = 17;

    void SetUp() override {
        hardware_fixture::SetUp();
        kernel_.add_interface("rai0", rai0_index);
        qor::sim::survey(kernel_).set_clock([] { return rt::now_ms(); });
        start_hardware();
        for (auto const& [id, r] : hardware_->config().get_radios())
            if (r->get_name() == "rai0") rai0_ = r.get();
        load(rai0_->get_channels(), {36, 40, 44, 48, 149});
        rai0_->get_channels().set_current_info({ch5(36).as_kHz(), 5210000, KESTRIX_CHANNEL_WIDTH_80, 0});
        rt::clear_logs();
    }

    void report(uint32_t type) {
        std::vector<uint8_t> record = ostra_test::wapp_record(92, rai0_index, 11);
        std::memcpy(record.data() + 7, &type, 4);
        kernel_.queue_event("vendor", ostra_test::wapp_message(record));
        rt::run_until_idle();
    }

    radio* rai0_ = nullptr;
};

// A type 2 report counts only when the channel is busy enough: 50 and 89 percent are ignored, 95
// blocks. Type 1 blocks even at 10 percent. Without a radio context the report is dropped whatever
// its type, so that check comes before the filter.
TEST_F(interference_report_test, report_blocks_the_primary_channel_unless_filtered_by_load) {
    struct row {
        char const* name;
        uint32_t type;
        std::optional<unsigned> busy_percent;  // empty: the radio has no context
        bool blocks;
    } const rows[] = {
        {"no radio context", 1, std::nullopt, false},   {"load type on a quiet channel", 2, 50, false},
        {"load type just below the bar", 2, 89, false}, {"load type on a busy channel", 2, 95, true},
        {"other type, whatever the load", 1, 10, true},
    };
    for (auto const& r : rows) {
        // The first row uses the fixture's own SetUp. Later rows rebuild the hardware so that no
        // block or context is left from the row before.
        if (&r != rows) {
            TearDown();
            SetUp();
        }
        if (r.busy_percent) {
            // The load is set before the context starts sampling, otherwise the mean would mix in
            // older figures.
            qor::sim::survey(kernel_).set_channel(rai0_index, 5180, {-90, 0, 0, 0, 0},
                                                  {*r.busy_percent, 0, 0});
            rai0_->create_context();
            rt::advance(6000);  // samples for the 5-second mean
        }
        // Creating the context and running six seconds may leave commands and events behind. They
        // are cleared so that the counts below belong to the report alone.
        qor::sim::channel_commands(kernel_) = {};
        rt::clear_events();
        report(r.type);

        channel_info const& channels = rai0_->get_channels();
        EXPECT_EQ(blocked(channels, ch5(36)), r.blocks) << r.name;
        EXPECT_EQ(interference_events().size(), r.blocks ? 1u : 0u) << r.name;
        auto const& acs = qor::sim::channel_commands(kernel_).acs;
        // This must stop the test on failure, because acs[0] is read next.
        ASSERT_EQ(acs.size(), r.blocks ? 1u : 0u) << r.name;
        if (r.blocks) {
            EXPECT_EQ(acs[0].ifindex, rai0_index) << r.name;
            EXPECT_EQ(acs[0].trigger, ACS_TRIGGER_AVOID_INTERFERENCE) << r.name;
            ASSERT_TRUE(acs[0].skipped) << r.name;
            EXPECT_EQ(acs[0].skipped->at(0), 36) << r.name << ": the interfered channel is skipped";
        }
        // The error is expected in the row without a context and must be absent from the others.
        EXPECT_EQ(rt::logged(CLOG_LEVEL_ERROR, "Radio context does not exist!"), !r.busy_percent) << r.name;
    }
}

TEST_F(interference_report_test, blocks_take_the_registry_timeout_of_their_start_and_release_on_time) {
    qor::sim::survey(kernel_).set_channel(rai0_index, 5180, {-90, 0, 0, 0, 0}, {10, 0, 0});
    rai0_->create_context();
    report(1);  // 60 minutes, the registry's default
    ASSERT_TRUE(blocked(rai0_->get_channels(), ch5(36)));

    // A new configuration shortens the timeout; the radio has moved to 149
    // meanwhile and its first ACS is still running (within the library's
    // bound on it), so the driver is not asked again.
    hardware_->config().set_interference_timeout(1);
    rai0_->get_channels().set_current_info({ch5(149).as_kHz(), 5775000, KESTRIX_CHANNEL_WIDTH_80, 0});
    rt::advance(30'000);
    report(1);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "Exception while processing vendor wapp event 92: -16"));
    ASSERT_TRUE(blocked(rai0_->get_channels(), ch5(149)));

    rt::advance(minute_ms);
    EXPECT_FALSE(blocked(rai0_->get_channels(), ch5(149)));
    EXPECT_TRUE(blocked(rai0_->get_channels(), ch5(36)));
    rt::advance(59 * minute_ms);
    EXPECT_FALSE(blocked(rai0_->get_channels(), ch5(36)));
    EXPECT_EQ(interference_events(),
              (std::vector<interference_event>{detected(ch5(36)), detected(ch5(149)), released(ch5(149)),
                                               released(ch5(36))}));
}

// The radio sends a request, the simulated kernel answers with a report, and that report takes the
// usual path, load filter included. The request itself blocks nothing, which the type 2 row shows
// at 10 percent load.
TEST_F(interference_report_test, simulated_interference_comes_back_as_the_drivers_report) {
    qor::sim::survey(kernel_).set_channel(rai0_index, 5180, {-90, 0, 0, 0, 0}, {10, 0, 0});
    rai0_->create_context();
    rt::advance(6000);
    struct row {
        char const* name;
        uint32_t type;
        bool blocks;
    } const rows[] = {
        {"a load report on a quiet channel", 2, false},
        {"a plain report", 1, true},
    };
    // Both rows share one radio, so the row that must not block comes first. A block left from the
    // other would spoil its check.
    for (auto const& r : rows) {
        qor::sim::interference(kernel_).simulated_type = r.type;
        rai0_->simulate_interference(ch5(36));
        // The answer arrives as an event, so the outcome can be read only after pending work has
        // run.
        rt::run_until_idle();
        EXPECT_EQ(qor::sim::interference(kernel_).requests.back(), rai0_index) << r.name;
        EXPECT_EQ(blocked(rai0_->get_channels(), ch5(36)), r.blocks) << r.name;
    }
    EXPECT_THROW(rai0_->simulate_interference(ch5(40)), kestrix_status_exception)
        << "not the primary channel";
}

// Sends the raw vendor command without a radio object. The interface is named twice, in the
// command and in the record, and an unknown index in either gives ENODEV. A record one byte short
// gives EINVAL.
TEST(simulated_interference_request, is_refused_as_the_driver_refuses_it) {
    qor::sim::sim_kernel kernel;
    set_kernel(&kernel);
    kernel.add_interface("rai0", 17);
    struct row {
        char const* name;
        unsigned ifindex;         // the command's interface
        uint32_t radio;           // the record's interface
        std::size_t record_size;  // the WAPP record
        int32_t status;
    } const rows[] = {
        {"the radio's own request", 17, 17, sizeof(wapp_req), 0},
        {"unknown interface", 18, 17, sizeof(wapp_req), ENODEV},
        {"record for an unknown radio", 17, 18, sizeof(wapp_req), ENODEV},
        {"short record", 17, 17, sizeof(wapp_req) - 1, EINVAL},
    };
    for (auto const& r : rows) {
        // The count before the command is kept because the kernel serves all rows: an accepted
        // request adds one, a refused one must add nothing.
        std::size_t const reports = qor::sim::interference(kernel).requests.size();
        int32_t const status = ostra_test::status_of([&] {
            netlink_socket socket(NETLINK_GENERIC);
            nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_WAPP_REQUEST, r.ifindex);
            wapp_req const request(WAPP_REQ_SIMULATE_INTERFERENCE, r.radio);
            nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
            // The record is built in full and the attribute length alone is shortened, so nla_put
            // does not read past the object.
            nla_put(msg.get(), mtk_vendor_attr_wapp_req, static_cast<int>(r.record_size), &request);
            nla_nest_end(msg.get(), nest);
            socket.send_sync(std::move(msg));
        });
        EXPECT_EQ(status, r.status) << r.name;
        EXPECT_EQ(qor::sim::interference(kernel).requests.size(), reports + (r.status == 0 ? 1 : 0))
            << r.name;
    }
    // The installed pointer refers to a local object and must be cleared before that object goes
    // out of scope.
    set_kernel(nullptr);
}

}  // namespace
}  // namespace qor::ostra_hal
