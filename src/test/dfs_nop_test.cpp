// The end of the non-occupancy period: per channel, half an hour after its
// radar, in whatever order the driver reports it across several radar
// records; the daemon hears of a record when its last channel is free.
#include "dfs_fixture.hpp"

using namespace ostra_test::dfs_test;

namespace {

// A NOP-finished record's frequencies, in kHz.
struct range {
    // Both ends are channel centres and belong to the range: an 80 MHz block on channel 100 gives
    // 5500000 to 5560000, not the block's outer edges.
    uint32_t lowest, highest;
    bool operator==(range const& o) const { return lowest == o.lowest && highest == o.highest; }
};
// Lets the test framework print a readable range when a comparison fails. It has to live in the
// same namespace as range to be found.
std::ostream& operator<<(std::ostream& os, range const& r) {
    return os << r.lowest << "-" << r.highest;
}

// Reduces the daemon's NOP events to their ranges in order of arrival, so that one vector
// comparison checks the ranges, their number and their order.
class dfs_nop_test : public ostra_test::dfs_test::dfs_fixture {
protected:
    static std::vector<range> nop_ranges() {
        std::vector<range> found;
        for (auto const& e : nop_finished_events())
            found.push_back({e.lowest_frequency_khz, e.highest_frequency_khz});
        return found;
    }
};

// Two radars 30 seconds apart give two records whose ends must also come 30 seconds apart. Counted
// from the first radar, the checks fall at 1799, 1800 and 1830 seconds.
TEST_F(dfs_nop_test, the_driver_ends_each_channel_half_an_hour_after_its_radar) {
    start(100, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    wait(6 * second);
    ASSERT_EQ(dfs_starts(kernel), std::vector<std::string>{"2 100 2"});
    ASSERT_TRUE(qor::sim::inject_radar(kernel, wlan1_index, 5500));
    rt::run_until_idle();
    int64_t const first_s = static_cast<int64_t>(rt::now_ms() / 1000);
    // Within these 30 seconds the antenna turns to the next block, 5260 to 5320. The second radar,
    // on 5300, therefore hits a CAC that is running.
    wait(30 * second);
    ASSERT_EQ(channels5().get_zwdfs_request(), 52u);
    ASSERT_TRUE(qor::sim::inject_radar(kernel, wlan1_index, 5300));
    rt::run_until_idle();
    ASSERT_EQ(channels5().get_radar_history().size(), 2u);
    mark();

    // 30 + 1769 = 1799 seconds after the first radar, one second short of the half hour, so
    // nothing may have ended yet.
    wait(1769 * second);
    EXPECT_TRUE(nop_finished_events().empty());
    EXPECT_NE(state_of(5500) & channel_state::radar, 0u);
    wait(1 * second);
    auto const first = nop_finished_events();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].lowest_frequency_khz, 5500000u);
    EXPECT_EQ(first[0].highest_frequency_khz, 5560000u);
    EXPECT_EQ(first[0].end_time_s, first_s + 1800) << "the record the daemon was sent at the radar";
    EXPECT_EQ(first[0].radar_code, 10u);
    for (unsigned mhz : mhz_range(5500, 5560)) {
        EXPECT_EQ(state_of(mhz) & channel_state::radar, 0u) << mhz;
        // A channel whose non-occupancy period is over is merely usable; it needs a new CAC before
        // it is available again.
        EXPECT_EQ(driver_state_of(mhz), NL80211_DFS_USABLE) << mhz;
    }
    EXPECT_EQ(logged(CLOG_LEVEL_INFO, "NOP finished on 5560 MHz (CH: 112) (fully cleared)"), 1u);
    // The first record goes away with its last channel, while the second stays until its own half
    // hour is over.
    EXPECT_EQ(channels5().get_radar_history().size(), 1u);
    wait(30 * second);
    EXPECT_EQ(nop_ranges(), (std::vector<range>{{5500000, 5560000}, {5260000, 5320000}}));
    EXPECT_TRUE(channels5().get_radar_history().empty());
    EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "NOP finished without"), 0u);
}

TEST_F(dfs_nop_test, ends_in_any_order_are_matched_against_every_record) {
    struct order_case {
        // The events are listed in the order in which the records become empty, which is set by
        // the last channel of each record and not by the first. In the interleaved case 5500 comes
        // seventh and 5260 eighth, so the record of 5500 is reported first.
        char const* name;
        std::vector<unsigned> order_mhz;
        std::vector<range> events;
    };
    order_case const cases[] = {
        {"the newer record first",
         {5500, 5520, 5540, 5560, 5260, 5280, 5300, 5320},
         {{5500000, 5560000}, {5260000, 5320000}}},
        {"interleaved, from the top",
         {5560, 5320, 5540, 5300, 5520, 5280, 5500, 5260},
         {{5500000, 5560000}, {5260000, 5320000}}},
        {"the older record first",
         {5260, 5500, 5280, 5300, 5320, 5520, 5540, 5560},
         {{5260000, 5320000}, {5500000, 5560000}}},
    };
    start(0, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one system, so each must start without records. A leftover would take
        // part in the matching and spoil the count of two.
        ASSERT_TRUE(channels5().get_radar_history().empty());
        deliver(dfs_event(1, 5260, 5290, NL80211_CHAN_WIDTH_80));
        deliver(dfs_event(1, 5500, 5530, NL80211_CHAN_WIDTH_80));
        ASSERT_EQ(channels5().get_radar_history().size(), 2u);
        mark();
        for (std::size_t i = 0; i < c.order_mhz.size(); ++i) {
            // Each channel becomes usable with its own event, even while other channels keep its
            // record open.
            deliver(nop_event(c.order_mhz[i]));
            EXPECT_EQ(state_of(c.order_mhz[i]) & (channel_state::radar | channel_state::usable),
                      channel_state::usable);
        }
        EXPECT_EQ(nop_ranges(), c.events);
        EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "NOP finished without"), 0u);
    }
}

TEST_F(dfs_nop_test, a_channel_in_no_record_gets_its_own_and_stale_records_expire) {
    start(0, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    // Blocked by the driver before this system knew of it: no record.
    qor::sim::regulatory(kernel).set_dfs_state(wiphy_5g, 5660, NL80211_DFS_UNAVAILABLE);
    // 5680 is blocked together with 5660 but kept for later, when an end is needed that fits no
    // record although one exists.
    qor::sim::regulatory(kernel).set_dfs_state(wiphy_5g, 5680, NL80211_DFS_UNAVAILABLE);
    channels5().update_channel_list_from_get_wiphy();
    ASSERT_NE(state_of(5660) & channel_state::radar, 0u);
    mark();
    deliver(nop_event(5660));
    EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "NOP finished without known RADAR history: 5660 MHz"), 1u);
    // With no record to go by, the daemon gets one made for this channel alone: both ends are
    // 5660, it ends now, and radar code and mask are 0.
    auto events = nop_finished_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].lowest_frequency_khz, 5660000u);
    EXPECT_EQ(events[0].highest_frequency_khz, 5660000u);
    EXPECT_EQ(events[0].end_time_s, static_cast<int64_t>(rt::now_ms() / 1000));
    EXPECT_EQ(events[0].radar_code, 0u);
    EXPECT_EQ(events[0].radar_mask, 0u);

    // A record whose ends never came is dropped ten minutes after its end.
    deliver(dfs_event(1, 5500, 5530, NL80211_CHAN_WIDTH_80));
    // Frees one of four channels. 5520, 5540 and 5560 are still missing, so the record stays open.
    deliver(nop_event(5500));
    mark();
    // 2400 seconds is 1800 for the period itself plus exactly 600. The record is dropped only when
    // more than ten minutes have passed, so it must survive the next event.
    wait((1800 + 600) * second);
    deliver(nop_event(5680));
    EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "NOP finished without matching RADAR history: 5680 MHz"), 1u);
    EXPECT_EQ(channels5().get_radar_history().size(), 1u) << "not yet more than ten minutes";
    // The event before has freed 5680. It has to be blocked again, or the next end would be turned
    // away as one on a channel without radar.
    qor::sim::regulatory(kernel).set_dfs_state(wiphy_5g, 5680, NL80211_DFS_UNAVAILABLE);
    channels5().update_channel_list_from_get_wiphy();
    // One second past the ten minutes, the next NOP event removes the stale record.
    wait(1 * second);
    deliver(nop_event(5680));
    EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "Removing RADAR event that should have expired 10 minutes ago"), 1u);
    EXPECT_TRUE(channels5().get_radar_history().empty());

    struct rejected_case {
        unsigned mhz;
        char const* warning;
    };
    for (auto const& r : {rejected_case{5950, "NOP finished on invalid frequency 5950 MHz"},
                          rejected_case{5180, "NOP finished on non RADAR-blocked frequency 5180 MHz"}}) {
        mark();
        deliver(nop_event(r.mhz));
        EXPECT_EQ(logged(CLOG_LEVEL_WARNING, r.warning), 1u) << r.mhz;
        EXPECT_TRUE(nop_finished_events().empty()) << r.mhz;
    }
}

}  // namespace
