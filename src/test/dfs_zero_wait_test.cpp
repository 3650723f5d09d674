// The zero-wait antenna clears the 5 GHz radio's DFS channels while it keeps
// serving on 36-48: the preferred block first, 80 MHz at a time, weather
// channels for ten minutes, radar during its CAC, the 5-second debounce of
// the trigger and the out-of-band answers the driver gives about it.
#include "dfs_fixture.hpp"

using namespace ostra_test::dfs_test;

namespace {

// Lets simulated time run while the antenna works through the DFS blocks, and compares the CACs
// started in the driver with the state flags of the channels. Going up queues an out-of-band
// request; an idle answer queues a trigger; the trigger picks a block and starts its CAC five
// seconds later. Radar, unexpected answers and some ACS results lead back to the trigger, while
// the last role going down cancels both timers. Several tests set the CAC flags directly to reach
// a state without waiting for the antenna.
class dfs_zero_wait_test : public ostra_test::dfs_test::dfs_fixture {
protected:
    // The parameter settings the driver accepted.
    std::vector<std::string> settings() {
        std::vector<std::string> lines;
        for (auto const& p : qor::sim::channel_commands(kernel).parameters)
            lines.push_back(p.key + "=" + p.value);
        return lines;
    }
    // True when each channel has at least one bit of flag set; an empty list also gives true.
    bool all_in(std::vector<unsigned> const& mhz, uint32_t flag) {
        for (unsigned f : mhz)
            if ((state_of(f) & flag) == 0) return false;
        return true;
    }
};

TEST_F(dfs_zero_wait_test, cycle_clears_the_preferred_block_first_and_parks_the_antenna_when_done) {
    start(100, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    // Up: one out-of-band request a second later, answered idle; the trigger 5 s after that.
    wait(1 * second);
    EXPECT_EQ(outband_requests(), 1u);
    // Five seconds after going up the trigger is still pending: one second went to the request and
    // five more belong to the trigger, so the CAC starts at the sixth.
    wait(4 * second);
    EXPECT_TRUE(dfs_starts(kernel).empty());
    wait(1 * second);
    ASSERT_EQ(dfs_starts(kernel), std::vector<std::string>{"2 100 2"})
        << "160 MHz preferred block, 80 MHz at a time";
    EXPECT_EQ(channels5().get_zwdfs_request(), 100u);
    EXPECT_TRUE(all_in(mhz_range(5500, 5560), channel_state::clearing));
    // 5580 belongs to the upper half of the 160 MHz block, 5500 to 5640, which must wait until the
    // lower half is done.
    EXPECT_EQ(state_of(5580) & channel_state::clearing, 0u);
    // The preferred channel's CAC tells the daemon where it will be able to go.
    auto const precac = channel_change_events();
    ASSERT_EQ(precac.size(), 1u);
    EXPECT_EQ(precac[0].reason, 4u);
    // No move takes place here: channel_prev holds the channel under CAC, 5500, and channel_new
    // the one the radio serves on, 5180.
    EXPECT_EQ(precac[0].channel_prev.primary_frequency, 5500000u);
    EXPECT_EQ(precac[0].channel_prev.channel_width, KESTRIX_CHANNEL_WIDTH_80);
    EXPECT_EQ(precac[0].channel_new.primary_frequency, 5180000u);

    // An ordinary CAC takes 60 seconds. After 59 the block is still clearing and the driver still
    // calls it usable; the next second makes it available on both sides.
    wait(59 * second);
    EXPECT_TRUE(all_in(mhz_range(5500, 5560), channel_state::clearing));
    EXPECT_EQ(driver_state_of(5500), NL80211_DFS_USABLE);
    mark();
    wait(1 * second);
    EXPECT_TRUE(all_in(mhz_range(5500, 5560), channel_state::available));
    for (unsigned mhz : mhz_range(5500, 5560)) EXPECT_EQ(driver_state_of(mhz), NL80211_DFS_AVAILABLE) << mhz;

    // Then the upper half of the same 160 MHz block, whose weather channels need ten minutes.
    wait(6 * second);
    ASSERT_EQ(dfs_starts(kernel), std::vector<std::string>{"2 116 2"});
    EXPECT_TRUE(all_in(mhz_range(5580, 5640), channel_state::clearing));
    // 599 + 1 = 600 seconds, the ten minutes of a block with weather channels. Checking one second
    // before the end shows that the 60 seconds of other blocks are not applied here.
    wait(599 * second);
    EXPECT_TRUE(all_in(mhz_range(5580, 5640), channel_state::clearing)) << "still clearing after 599 s";
    wait(1 * second);
    EXPECT_TRUE(all_in(mhz_range(5580, 5640), channel_state::available));
    EXPECT_EQ(driver_state_of(5640), NL80211_DFS_AVAILABLE);

    // Every other DFS block in turn, then the antenna is parked and the request dropped.
    mark();
    // Long enough for both remaining CACs and the pauses between them. The starts are compared as
    // a whole list, so a repeated or additional CAC would fail too.
    wait(30 * 60 * second);
    EXPECT_EQ(dfs_starts(kernel), (std::vector<std::string>{"2 52 2", "2 132 2"}));
    EXPECT_TRUE(all_in(mhz_range(5260, 5320), channel_state::available));
    EXPECT_TRUE(all_in(mhz_range(5660, 5720), channel_state::available));
    auto const parked = settings();
    // back() on an empty vector is undefined, so the list has to be checked first. The last
    // setting counts, as it is the one the antenna is left with.
    ASSERT_FALSE(parked.empty());
    EXPECT_EQ(parked.back(), "DfsDedicatedBwCh=2:0:0:1");
    EXPECT_EQ(channels5().get_zwdfs_request(), std::nullopt);

    // With nothing requested, a CAC the driver starts is a sanity finding.
    mark();
    deliver(qor::sim::message::vendor(28)
                .put_u32(NL80211_ATTR_WIPHY, wiphy_5g)
                .begin_nest(NL80211_ATTR_VENDOR_DATA)
                .put_u8(1, 5)
                .put_u32(3, 5500)
                .put_u32(4, 5530)
                .put_u32(6, NL80211_CHAN_WIDTH_80)
                .end_nest());
    EXPECT_EQ(logged(CLOG_LEVEL_ERROR, "; without request"), 1u);
    EXPECT_EQ(sanity_findings(), std::vector<std::string>{"ZWDFS started on wrong channel"});
}

TEST_F(dfs_zero_wait_test, the_widening_after_a_weather_cac_is_told_once_and_remembered) {
    // Serving 100-112 at 80 MHz of a configured 160; the weather half 116-128 is still to clear.
    start(100, mhz_range(5500, 5560), 5500);
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    wait(6 * second);
    ASSERT_EQ(dfs_starts(kernel), std::vector<std::string>{"2 116 2"});
    mark();
    wait(600 * second);
    ASSERT_TRUE(all_in(mhz_range(5580, 5640), channel_state::available));

    std::vector<event_mgr_ev_channel_change> moves;
    for (auto const& change : channel_change_events())
        if (change.reason != KESTRIX_CHANNEL_CHANGE_REASON_PRECAC) moves.push_back(change);
    ASSERT_EQ(moves.size(), 1u) << "the library's move and the driver's notification of it are one move";
    EXPECT_EQ(moves[0].reason, KESTRIX_CHANNEL_CHANGE_REASON_CAC_FINISHED);
    EXPECT_EQ(moves[0].channel_prev.channel_width, KESTRIX_CHANNEL_WIDTH_80);
    EXPECT_EQ(moves[0].channel_new.primary_frequency, 5500000u);
    EXPECT_EQ(moves[0].channel_new.center_frequency, 5570000u);
    EXPECT_EQ(moves[0].channel_new.channel_width, KESTRIX_CHANNEL_WIDTH_160);
    EXPECT_EQ(channels5().get_kestrix_channel_info().channel_width, KESTRIX_CHANNEL_WIDTH_160);
    ASSERT_EQ(qor::sim::channel_commands(kernel).set_channel.size(), 1u);

    // The radio knows it is wide already: nothing is sent again.
    mark();
    radio5().apply_best_channel(std::nullopt, std::nullopt);
    EXPECT_TRUE(qor::sim::channel_commands(kernel).set_channel.empty());
    EXPECT_TRUE(channel_change_events().empty());
}

TEST_F(dfs_zero_wait_test, radar_during_the_zero_wait_cac_blocks_its_block_and_clears_the_next) {
    start(100, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    wait(6 * second);
    ASSERT_EQ(dfs_starts(kernel), std::vector<std::string>{"2 100 2"});
    mark();
    int64_t const radar_s = static_cast<int64_t>(rt::now_ms() / 1000);

    // The radar hits the block the antenna is clearing, not the channel the radio serves on. The
    // block is marked and reported as usual, but there is no move to check and so no radar
    // context.
    ASSERT_TRUE(qor::sim::inject_radar(kernel, wlan1_index, 5540));
    rt::run_until_idle();
    EXPECT_TRUE(all_in(mhz_range(5500, 5560), channel_state::radar));
    EXPECT_FALSE(channels5().is_cac_running());
    auto const blocked = radar_blocked_events();
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].lowest_frequency_khz, 5500000u);
    EXPECT_EQ(blocked[0].highest_frequency_khz, 5560000u);
    EXPECT_EQ(blocked[0].end_time_s, radar_s + 1800);
    EXPECT_EQ(channels5().get_radar_context(), nullptr) << "the radio still serves on 36";
    EXPECT_TRUE(channels5().is_zwdfs_trigger_queued());

    // The five seconds are the delay of the trigger that the radar queued.
    wait(5 * second);
    // 100-128 holds a radar channel now: the next block is 52-64.
    EXPECT_EQ(dfs_starts(kernel), std::vector<std::string>{"2 52 2"});
    EXPECT_TRUE(all_in(mhz_range(5260, 5320), channel_state::clearing));
    EXPECT_TRUE(all_in(mhz_range(5500, 5560), channel_state::radar));
    // A second radar on channels already blocked changes nothing.
    mark();
    // The antenna is now on 52, but this radar names a channel of the block already marked. It
    // must give a warning and no second record for the daemon.
    ASSERT_TRUE(qor::sim::inject_radar(kernel, wlan1_index, 5500));
    rt::run_until_idle();
    EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "RADAR detected but no channel could be updated: "), 1u);
    EXPECT_TRUE(radar_blocked_events().empty());
}

TEST_F(dfs_zero_wait_test, triggers_within_five_seconds_run_once_and_a_running_cac_is_left_alone) {
    start(0, {});
    ASSERT_FALSE(HasFatalFailure());
    // Triggers at 0, 2 and 4 seconds. The first one runs at 5 and takes the others with it, so a
    // single line is logged by the sixth second.
    for (int i = 0; i < 3; ++i) {
        channels5().queue_zwdfs_trigger();
        wait(2 * second);
    }
    EXPECT_EQ(logged(CLOG_LEVEL_INFO, "Queue ZWDFS trigger"), 1u);
    EXPECT_TRUE(dfs_starts(kernel).empty()) << "no role is up yet";

    bring_up();
    mark();
    for (int i = 0; i < 3; ++i) {
        channels5().queue_zwdfs_trigger();
        wait(1 * second);
    }
    // Triggers came at 0, 1 and 2 seconds and it is now 5. The CAC has started, which shows that
    // later triggers do not push back the first; otherwise it would have waited until 7.
    wait(2 * second);
    // Without a preferred channel the plain block order: 52-64 first.
    EXPECT_EQ(dfs_starts(kernel), std::vector<std::string>{"2 52 2"});
    EXPECT_EQ(logged(CLOG_LEVEL_INFO, "Trigger ZWDFS with preferred channel 0"), 1u);

    // The 2.4 GHz radio has no zero-wait antenna.
    mark();
    channel_info& other = registry().get_radio(0).get_channels();
    // Both calls must have no effect on this radio: nothing is queued, no CAC starts and not even
    // the trigger's log line appears.
    other.request_outband_info();
    other.trigger_zwdfs();
    EXPECT_FALSE(other.is_outband_info_queued());
    EXPECT_TRUE(dfs_starts(kernel).empty());
    EXPECT_EQ(logged(CLOG_LEVEL_INFO, "Trigger ZWDFS"), 0u);

    // A CAC on 52 alone: the block 52-64 still needs clearing, but its primary is busy.
    channels5().clear_cac_running();
    // With a width of 20 MHz the centre equals the primary, so just 5260 is marked as clearing
    // while 5280 to 5320 stay untouched.
    channels5().set_dfs_flags_from_info({5260000, 5260000, KESTRIX_CHANNEL_WIDTH_20, 0},
                                        MTK_NL80211_DFS_CAC_STARTED);
    mark();
    // Called directly, without the five-second delay, so the result can be checked at once.
    channels5().trigger_zwdfs();
    EXPECT_TRUE(dfs_starts(kernel).empty());
    EXPECT_EQ(logged(CLOG_LEVEL_INFO, "ZWDFS is still running:"), 1u);
}

// An answer that agrees with the expected CAC changes nothing. Any other ends that CAC and queues
// a new trigger.
TEST_F(dfs_zero_wait_test, out_of_band_answers_are_reconciled_with_the_running_cac) {
    start(100, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    wait(6 * second);
    ASSERT_EQ(dfs_starts(kernel), std::vector<std::string>{"2 100 2"});
    struct answer_case {
        char const* name;
        uint8_t channel, width, cac_count;
        bool retriggered;
        std::size_t mismatch_warnings;
    };
    // Channel 104 lies inside the block being cleared but still counts as a mismatch. An idle
    // antenna also leads to a new trigger, but without a warning.
    answer_case const cases[] = {
        {"the antenna clears what was asked", 100, 2, 1, false, 0},
        {"another channel of the block at another width", 104, 1, 1, true, 1},
        {"a channel outside the block", 52, 2, 1, true, 1},
        {"the antenna is idle", 0, 0, 0, true, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The CAC of 100-112 as the system expects it.
        channels5().clear_cac_running();
        // The flags are set by kHz, hence the factor: 5500 becomes 5500000. Setting 0 wipes the
        // state left by the previous case before the CAC is marked anew.
        for (unsigned mhz : mhz_range(5500, 5560)) channels5().set_channel_state_flag(mhz * 1000, 0);
        kestrix_channel_info_t cac{5500000, 5530000, KESTRIX_CHANNEL_WIDTH_80, 0};
        channels5().set_dfs_flags_from_info(cac, MTK_NL80211_DFS_CAC_STARTED);
        ASSERT_TRUE(channels5().is_cac_running());
        // A trigger left from the previous case would look like a reaction to this answer, so the
        // queue is emptied first.
        channels5().stop_pending_zwdfs();
        mark();
        deliver(wapp_message(
            wapp_record(95, wlan1_index, 13, {{7, c.channel}, {8, c.width}, {9, c.cac_count}, {11, 60}})));
        EXPECT_EQ(
            logged(CLOG_LEVEL_INFO, "Driver outband info was requested: ch=" + std::to_string(c.channel)),
            1u);
        // The two results are opposites: either the CAC is kept and nothing is queued, or it is
        // dropped and a trigger waits.
        EXPECT_EQ(channels5().is_cac_running(), !c.retriggered);
        EXPECT_EQ(channels5().is_zwdfs_trigger_queued(), c.retriggered);
        EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "does not match HAL expectation:"), c.mismatch_warnings);
    }

    // A late answer after the last role went down starts nothing.
    channels5().stop_pending_zwdfs();
    bring_down(wlan1_index);
    mark();
    // The same idle answer queued a trigger in the last case above. With no role up it must not,
    // and ten seconds leave ample room for the five-second delay to show otherwise.
    deliver(wapp_message(wapp_record(95, wlan1_index, 13, {{7, 0}, {8, 0}, {9, 0}})));
    wait(10 * second);
    EXPECT_FALSE(channels5().is_zwdfs_trigger_queued());
    EXPECT_TRUE(dfs_starts(kernel).empty());
}

TEST_F(dfs_zero_wait_test, the_last_role_going_down_stops_the_trigger_and_the_out_of_band_request) {
    start(100, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    EXPECT_TRUE(channels5().is_outband_info_queued());
    // Going up has queued just the request. Queuing the trigger by hand makes both timers pending,
    // so that both can be seen to stop.
    channels5().queue_zwdfs_trigger();
    bring_down(wlan1_index);
    EXPECT_FALSE(channels5().is_outband_info_queued());
    EXPECT_FALSE(channels5().is_zwdfs_trigger_queued());
    mark();
    // Ten seconds go past both the one-second request and the five-second trigger; a timer that
    // was merely hidden would act within them.
    wait(10 * second);
    EXPECT_EQ(outband_requests(), 0u);
    EXPECT_TRUE(dfs_starts(kernel).empty());
}

// 5260 still needs its CAC, so the running one is given up and the antenna is triggered again.
// 5745 needs none, so the CAC goes on and the driver is merely asked for the antenna's state.
TEST_F(dfs_zero_wait_test, an_acs_result_still_to_be_cleared_restarts_the_antenna_else_asks_its_state) {
    struct acs_case {
        char const* name;
        unsigned result_mhz;
        bool triggered;
    };
    acs_case const cases[] = {
        {"a radar channel before its CAC", 5260, true},
        {"a channel without radar", 5745, false},
    };
    start(0, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the trigger or request of the previous case; the second case expects no trigger
        // although the first one queued it.
        channels5().stop_pending_zwdfs();
        // Marks 5500 to 5560 as under CAC without starting the antenna, which gives the ACS result
        // a running CAC to drop or keep.
        channels5().set_dfs_flags_from_info({5500000, 5530000, KESTRIX_CHANNEL_WIDTH_80, 0},
                                            MTK_NL80211_DFS_CAC_STARTED);
        ASSERT_TRUE(channels5().is_cac_running());
        mark();
        radio5().acs_completed(frequency::in_MHz(c.result_mhz));
        EXPECT_EQ(channels5().is_zwdfs_trigger_queued(), c.triggered);
        EXPECT_EQ(channels5().is_cac_running(), !c.triggered);
        EXPECT_EQ(channels5().is_outband_info_queued(), !c.triggered);
    }
}

}  // namespace
