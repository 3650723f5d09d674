// A radio's load sampling against the simulated driver's survey counters,
// on the virtual clock: airtime events, the histories and the load queries.
#include "ostra_hal_config.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_radio_load.hpp"
#include "param_list_builder.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_survey.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/msg.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace rt = qor::runtime;
using ostra_test::hw_description;
using qor::ostra_hal::frequency;
using qor::ostra_hal::global_config;
using qor::ostra_hal::radio;
using qor::ostra_hal::radio_load;
using qor::ostra_hal::survey_entry;
using qor::sim::command;
using qor::sim::sim_kernel;
using qor::sim::survey;
using qor::sim::survey_counters;
using qor::sim::survey_load;

constexpr unsigned ifindex = 7;
// The simulated survey takes its channels in MHz, the radio's channel info takes kHz, and the
// histories are keyed by a frequency object, so the same channel appears in three forms: 5180,
// 5180000 and operating.
constexpr unsigned operating_mhz = 5180;
frequency const operating = frequency::in_MHz(operating_mhz);

struct airtime {
    int32_t radio_id;
    kestrix_channel_info_t channel;
    int64_t time_ms;
    uint8_t busy, rx, tx;
    int16_t noise;
};

// Decodes the airtime events logged since the last clear_events(), oldest first, and passes over
// other event ids. Reading does not consume them, so the counts in the tests are running totals.
std::vector<airtime> airtime_events() {
    std::vector<airtime> found;
    for (auto const& e : rt::events()) {
        if (e.id != qor::ostra_hal::event_id::airtime_data) continue;
        EXPECT_EQ(e.data.size(), 32u);
        airtime a{};
        // Fields are copied out at fixed byte offsets: radio id at 0, channel at 4, time at 16,
        // the three shares at 24 to 26, noise at 28. Byte 27 and the last two bytes are not looked
        // at. A change to the event's layout has to be followed here.
        std::memcpy(&a.radio_id, e.data.data(), 4);
        std::memcpy(&a.channel, e.data.data() + 4, 12);
        std::memcpy(&a.time_ms, e.data.data() + 16, 8);
        a.busy = e.data[24];
        a.rx = e.data[25];
        a.tx = e.data[26];
        std::memcpy(&a.noise, e.data.data() + 28, 2);
        found.push_back(a);
    }
    return found;
}

class load_test : public ::testing::Test {
protected:
    // Builds one 5 GHz radio on wlan1 with the simulated kernel behind it. The kernel is installed
    // and has its interface before the registry is built on them. The survey clock follows the
    // virtual clock, so channel time grows in step with seconds().
    void SetUp() override {
        rt::reset();
        qor::ostra_hal::set_kernel(&kernel);
        kernel.add_interface("wlan1", ifindex);
        survey(kernel).set_clock([] { return rt::now_ms(); });
        hw_description board(295, 276);
        board.radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry = std::make_unique<global_config>(board.get());
        // Borrowed from the registry, so r is valid until TearDown resets it.
        r = registry->get_radios().begin()->second.get();
        r->get_channels().set_current_info({operating.as_kHz(), 5210000, KESTRIX_CHANNEL_WIDTH_80, 0});
        // Drops whatever requests and events the setup caused, so that a test counts from zero.
        kernel.clear_requests();
        rt::clear_events();
    }
    // Takes things down in reverse order of use: the load refers to a radio owned by the registry,
    // and the pending work must run before the kernel is uninstalled.
    void TearDown() override {
        load.reset();
        registry.reset();
        rt::run_until_idle();  // the stopped timer is deleted by a work item
        qor::ostra_hal::set_kernel(nullptr);
    }

    // Starts sampling on the fixture's radio. The first survey goes out one second later, not
    // here, so a test may still set channels or script failures after this call. A test that
    // starts again first resets the old load and lets its work items run.
    radio_load& start() {
        load = std::make_unique<radio_load>(*r);
        return *load;
    }
    void seconds(unsigned count) { rt::advance(1000ull * count); }
    // Number of entries held for a channel in the history of one interval. A channel that was
    // never stored counts as 0, while an interval without a history throws from at().
    std::size_t samples(int interval, frequency f = operating) const {
        auto const& lists = load->get_survey_lists().at(interval).entries;
        auto const found = lists.find(f);
        return found == lists.end() ? 0 : found->second.size();
    }

    sim_kernel kernel;
    std::unique_ptr<global_config> registry;
    radio* r = nullptr;
    std::unique_ptr<radio_load> load;
};

// Counters are listed as noise, time, busy, rx, tx, and the load as busy, rx, tx in percent. Five
// seconds give five samples but three events, because the first two samples emit none. The second
// channel, at 90 % busy, shows that survey entries off the primary are not stored.
TEST_F(load_test, airtime_event_from_the_third_sample_each_second) {
    survey(kernel).set_channel(ifindex, operating_mhz, {-92, 10000, 4000, 2500, 1000}, {40, 25, 10});
    survey(kernel).set_channel(ifindex, 5200, {-80, 0, 0, 0, 0}, {90, 90, 0});
    start();
    seconds(2);
    EXPECT_TRUE(airtime_events().empty());
    EXPECT_EQ(samples(1), 2u);
    seconds(1);
    auto events = airtime_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].radio_id, 1);
    EXPECT_EQ(events[0].channel.primary_frequency, operating.as_kHz());
    EXPECT_EQ(events[0].channel.center_frequency, 5210000u);
    EXPECT_EQ(events[0].busy, 40);
    EXPECT_EQ(events[0].rx, 25);
    EXPECT_EQ(events[0].tx, 10);
    EXPECT_EQ(events[0].noise, -92);
    seconds(2);
    EXPECT_EQ(airtime_events().size(), 3u);
    EXPECT_EQ(samples(1, frequency::in_MHz(5200)), 0u) << "another channel's entry is not the operating one";

    auto const requests = kernel.requests_of(command::standard(NL80211_CMD_GET_SURVEY));
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_TRUE(requests[0].is_dump());
    EXPECT_EQ(requests[0].ifindex, ifindex);
}

// Feeds three hand-set samples per row and checks the event that the third one emits, which
// compares it with the second. In the steady row time grows by 1000 and busy by 400, rx by 200 and
// tx by 100, giving 40, 20 and 10.
TEST_F(load_test, counters_that_do_not_grow_or_run_backwards_report_no_load) {
    struct row {
        char const* name;
        survey_counters third;
        uint8_t busy, rx, tx;
        bool same_time_logged;
    };
    survey_counters const second{-90, 2000, 1000, 500, 200};
    // Time that stands still or runs backwards zeroes all three shares, but only the standstill is
    // logged. A single counter that falls zeroes its own share alone. In the last row busy grows
    // by 2600 in 1000, which would be 260 % and is capped at 100.
    for (row const& c : std::vector<row>{
             {"steady", {-90, 3000, 1400, 700, 300}, 40, 20, 10, false},
             {"same timestamp", {-90, 2000, 1000, 500, 200}, 0, 0, 0, true},
             {"driver reset", {-90, 500, 100, 50, 20}, 0, 0, 0, false},
             {"busy counter reset only", {-90, 3000, 100, 700, 300}, 0, 20, 10, false},
             {"shares over 100 clamped", {-90, 3000, 3600, 1500, 200}, 100, 100, 0, false},
         }) {
        SCOPED_TRACE(c.name);
        rt::clear_events();
        // Without this, the timestamp error of one row would still be found in the rows after it.
        rt::clear_logs();
        // With no clock the counters stay exactly as set_channel leaves them, so each sample is
        // chosen by the test.
        survey(kernel).set_clock(nullptr);
        start();
        survey(kernel).set_channel(ifindex, operating_mhz, {-90, 1000, 500, 250, 100});
        seconds(1);
        survey(kernel).set_channel(ifindex, operating_mhz, second);
        seconds(1);
        survey(kernel).set_channel(ifindex, operating_mhz, c.third);
        seconds(1);
        auto const events = airtime_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].busy, c.busy);
        EXPECT_EQ(events[0].rx, c.rx);
        EXPECT_EQ(events[0].tx, c.tx);
        EXPECT_EQ(rt::logged(CLOG_LEVEL_ERROR,
                             "wlan1: Two consecutive survey measurements have the same timestamp."),
                  c.same_time_logged);
        load.reset();
        rt::run_until_idle();
    }
}

TEST(load_metrics, shares_between_two_samples) {
    struct row {
        char const* name;
        survey_entry older, newer;
        // The expected shares are listed as tx, rx, busy here, whereas the counters in
        // survey_entry run time, busy, rx, tx.
        uint8_t tx, rx, busy;
    };
    uint64_t const huge = ~uint64_t{0};
    // Shares are rounded down: 2 of 3 gives 66. Near the top of the range, busy grows by 1000 in
    // 2000, so 50, and tx by 1 in 2000, so 0. In the last row multiplying the delta by 100 in 64
    // bits would wrap, yet half the time must still come out as 49.
    for (row const& c : std::vector<row>{
             {"truncated", {0, 0, 0, 0, 0}, {0, 3, 2, 1, 1}, 33, 33, 66},
             {"whole time", {0, 0, 0, 0, 0}, {0, 1000, 1000, 1000, 1000}, 100, 100, 100},
             {"no time", {0, 5, 0, 0, 0}, {0, 5, 9, 9, 9}, 0, 0, 0},
             {"time backwards", {0, 9, 0, 0, 0}, {0, 5, 9, 9, 9}, 0, 0, 0},
             {"counters near the top",
              {0, huge - 2000, huge - 2000, 0, 0},
              {0, huge, huge - 1000, 0, 1},
              0,
              0,
              50},
             {"delta times 100 beyond 64 bits", {0, 0, 0, 0, 0}, {0, huge, huge / 2, huge - 1, 0}, 0, 99, 49},
         }) {
        auto const m = qor::ostra_hal::calculate_channel_metrics(c.older, c.newer);
        EXPECT_EQ(m.tx, c.tx) << c.name;
        EXPECT_EQ(m.rx, c.rx) << c.name;
        EXPECT_EQ(m.busy, c.busy) << c.name;
    }
}

// Leaves out one survey attribute per pass and expects that nothing is stored, then sends a reply
// that has no survey info at all, which must also be logged as an error.
TEST_F(load_test, an_entry_without_a_needed_field_is_skipped) {
    for (int attribute :
         {NL80211_SURVEY_INFO_FREQUENCY, NL80211_SURVEY_INFO_NOISE, NL80211_SURVEY_INFO_TIME,
          NL80211_SURVEY_INFO_TIME_BUSY, NL80211_SURVEY_INFO_TIME_RX, NL80211_SURVEY_INFO_TIME_TX}) {
        // A fresh model forgets the attribute omitted in the previous pass. It also loses the
        // clock and the channel, so both are set again.
        kernel.state<qor::sim::survey_model>() = qor::sim::survey_model();
        survey(kernel).set_clock([] { return rt::now_ms(); });
        survey(kernel).set_channel(ifindex, operating_mhz, {}, {10, 10, 10});
        survey(kernel).omit(ifindex, operating_mhz, attribute);
        start();
        seconds(3);
        EXPECT_EQ(samples(1), 0u) << attribute;
        load.reset();
        rt::run_until_idle();
    }

    rt::clear_logs();
    start();
    qor::sim::message bare(NL80211_CMD_NEW_SURVEY_RESULTS);
    bare.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    // Replaces the answer to the next survey request with the bare message, in place of the
    // model's own entry.
    kernel.script_next(command::standard(NL80211_CMD_GET_SURVEY), qor::sim::outcome::reply(bare));
    seconds(1);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Survey entry is missing"));
    EXPECT_EQ(samples(1), 0u);
}

// A failed request costs one sample and does not stop the sampling: there is no retry within the
// second, and the next tick stores the first entry.
TEST_F(load_test, a_refused_survey_waits_for_the_next_second) {
    survey(kernel).set_channel(ifindex, operating_mhz, {}, {20, 10, 5});
    start();
    kernel.fail_next(command::standard(NL80211_CMD_GET_SURVEY), EBUSY);
    seconds(1);
    EXPECT_EQ(samples(1), 0u);
    seconds(1);
    EXPECT_EQ(samples(1), 1u);
}

// The mean is taken over pairs of neighbouring samples, as many as exist up to the number of
// seconds asked for. Two pairs at 20 % and 60 % give 40 even when five seconds are requested. A
// channel without any sample throws, while one lone sample gives 0.
TEST_F(load_test, mean_utilization_over_the_last_seconds) {
    survey(kernel).set_clock(nullptr);
    start();
    EXPECT_THROW(load->get_mean_channel_utilization_seconds(5, operating), std::out_of_range);
    survey(kernel).set_channel(ifindex, operating_mhz, {-90, 1000, 0, 0, 0});
    seconds(1);
    EXPECT_EQ(load->get_mean_channel_utilization_seconds(5, operating), 0u) << "one sample, no pair";
    survey(kernel).set_channel(ifindex, operating_mhz, {-90, 2000, 200, 0, 0});  // 20 %
    seconds(1);
    survey(kernel).set_channel(ifindex, operating_mhz, {-90, 3000, 800, 0, 0});  // 60 %
    seconds(1);
    EXPECT_EQ(load->get_mean_channel_utilization_seconds(5, operating), 40u) << "two pairs of three samples";
    EXPECT_EQ(load->get_mean_channel_utilization_seconds(1, operating), 60u) << "the newest pair";
    EXPECT_EQ(load->get_mean_channel_utilization_seconds(0, operating), 0u);
    EXPECT_THROW(load->get_mean_channel_utilization_seconds(5, frequency::in_MHz(5200)), std::out_of_range);
}

// The 2, 60 and 600 second histories each get a first entry at the third sample, and later ones
// when their interval comes round: the 2 second one at 4 s, the 60 second one at 60 s.
TEST_F(load_test, coarser_histories_start_at_the_third_sample_then_follow_their_interval) {
    survey(kernel).set_channel(ifindex, operating_mhz, {-90, 0, 0, 0, 0}, {30, 10, 10});
    start();
    seconds(2);
    for (int interval : {2, 60, 600}) EXPECT_EQ(samples(interval), 0u) << interval;
    seconds(1);
    for (int interval : {2, 60, 600}) EXPECT_EQ(samples(interval), 1u) << interval;
    seconds(1);
    EXPECT_EQ(samples(2), 2u);
    EXPECT_EQ(samples(60), 1u);
    // The first aggregate is the mean of the three samples it had: 1, 2 and 3 s of channel time.
    EXPECT_EQ(load->get_survey_lists().at(60).entries.at(operating).back().time, 2000u);
    seconds(56);
    EXPECT_EQ(samples(60), 2u);
    // The newest entry is at the front and the oldest at the back. This one averages the samples
    // of seconds 1 to 60, so its time is 30500 ms.
    EXPECT_EQ(load->get_survey_lists().at(60).entries.at(operating).front().time, (1 + 60) * 1000u / 2);
}

// A table always has the requested number of entries, and those beyond the available pairs are
// zero. After 600 s the 2 second history holds entries from 3, 4, 6 and so on to 600 s, which is
// 300 entries and so 299 pairs.
TEST_F(load_test, load_tables_after_ten_minutes) {
    survey(kernel).set_channel(ifindex, operating_mhz, {-90, 0, 0, 0, 0}, {40, 20, 10});
    start();
    seconds(600);
    EXPECT_EQ(airtime_events().size(), 598u);

    struct row {
        int interval;
        int count;
        uint32_t filled;
    };
    for (row const& c :
         std::vector<row>{{1, 700, 599}, {2, 400, 299}, {60, 24, 10}, {600, 5, 1}, {1, 3, 3}}) {
        auto const table = load->calculate_load_table(c.interval, c.count, operating);
        ASSERT_EQ(table->count, static_cast<uint32_t>(c.count));
        for (uint32_t i = 0; i < table->count; ++i) {
            // Averaged entries keep the share under a steady load. Between the first two 60 second
            // entries, time goes from 2000 to 30500 and busy from 800 to 12200, which is 11400 of
            // 28500, or 40 %.
            bool const filled = i < c.filled;
            EXPECT_EQ(table->entries[i].busy, filled ? 40 : 0) << c.interval << " entry " << i;
            EXPECT_EQ(table->entries[i].tx, filled ? 10 : 0) << c.interval << " entry " << i;
        }
    }
    EXPECT_EQ(samples(1), 600u) << "ten minutes at most";
    EXPECT_THROW(load->calculate_load_table(5, 4, operating), std::out_of_range);
    EXPECT_THROW(load->calculate_load_table(60, 4, frequency::in_MHz(5200)), std::out_of_range);
}

// Both channels are in the survey throughout, but samples go to whichever is the primary at the
// time. After the switch the old history keeps its 3 entries, and no event comes until the new
// channel has 3 of its own.
TEST_F(load_test, a_new_primary_starts_its_own_history) {
    survey(kernel).set_channel(ifindex, operating_mhz, {}, {10, 0, 0});
    survey(kernel).set_channel(ifindex, 5500, {}, {70, 0, 0});
    start();
    seconds(3);
    r->get_channels().set_current_info({5500000, 5500000, KESTRIX_CHANNEL_WIDTH_20, 0});
    seconds(2);
    EXPECT_EQ(samples(1), 3u);
    EXPECT_EQ(samples(1, frequency::in_MHz(5500)), 2u);
    EXPECT_EQ(airtime_events().size(), 1u) << "the new queue waits for its own third sample";
    seconds(1);
    ASSERT_EQ(airtime_events().size(), 2u);
    EXPECT_EQ(airtime_events().back().busy, 70);
}

// Here the radio's context owns the load, and the fixture's own pointer stays empty. Destroying
// the context must end the sampling: five more seconds add no request, and no timer is left
// pending.
TEST_F(load_test, the_context_samples_while_it_exists) {
    survey(kernel).set_channel(ifindex, operating_mhz, {}, {10, 0, 0});
    r->create_context();
    seconds(3);
    EXPECT_EQ(kernel.requests_of(command::standard(NL80211_CMD_GET_SURVEY)).size(), 3u);
    EXPECT_EQ(r->get_context()->load.get_survey_lists().at(1).entries.at(operating).size(), 3u);
    r->destroy_context();
    rt::run_until_idle();
    seconds(5);
    EXPECT_EQ(kernel.requests_of(command::standard(NL80211_CMD_GET_SURVEY)).size(), 3u);
    EXPECT_EQ(rt::pending_timers(), 0u);
}

// The driver's survey command as the kernel takes it: only a dump is
// accepted, and a dump whose interface is missing or unknown ends at once
// with the error in its NLMSG_DONE, which libnl passes over.
TEST_F(load_test, simulated_survey_answers_as_nl80211_does) {
    survey(kernel).set_channel(ifindex, operating_mhz, {});
    struct row {
        char const* name;
        bool dump;
        // An empty value leaves the interface attribute out of the message altogether.
        std::optional<unsigned> index;
        int32_t status;
        std::size_t entries;
    };
    for (row const& c : std::vector<row>{{"not a dump", false, ifindex, EOPNOTSUPP, 0},
                                         {"no interface", true, std::nullopt, 0, 0},
                                         {"unknown interface", true, 99, 0, 0},
                                         {"dump of the interface", true, ifindex, 0, 1}}) {
        qor::ostra_hal::netlink_socket socket(NETLINK_GENERIC);
        auto msg = socket.prepare_standard_cmd(NL80211_CMD_GET_SURVEY);
        if (c.dump) nlmsg_hdr(msg.get())->nlmsg_flags |= NLM_F_DUMP;
        if (c.index) msg.put_u32(NL80211_ATTR_IFINDEX, *c.index);
        std::size_t entries = 0;
        // The lambda captures nothing so that it can serve as a plain C callback, and the counter
        // therefore travels through the context pointer.
        auto count = [](nl_msg*, void* context) -> int {
            ++*static_cast<std::size_t*>(context);
            return NL_SKIP;
        };
        EXPECT_EQ(ostra_test::status_of([&] { socket.send_sync(std::move(msg), count, &entries); }), c.status)
            << c.name;
        EXPECT_EQ(entries, c.entries) << c.name;
    }
}

}  // namespace
