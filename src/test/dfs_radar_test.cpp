// Radar on the channel the 5 GHz radio serves on: what the daemon is told,
// the driver's move and the check 10 seconds later, and the end of the
// non-occupancy period half an hour on.
#include "dfs_fixture.hpp"

using namespace ostra_test::dfs_test;

namespace {

// Sends the same radar twice to a radio serving on channel 100 at 80 MHz, once with a driver that
// moves away and once with one that stays. Each round follows the radar through three stages: the
// block is marked and reported to the daemon, a radar context is held while the move time runs,
// and a verdict is logged after which the context is gone. The rounds share one system, so each
// first restores the driver's DFS states, then the interface, then the channel list that is read
// from them.
class dfs_radar_test : public ostra_test::dfs_test::dfs_fixture {};

TEST_F(dfs_radar_test, radar_on_the_operating_channel_is_blocked_moved_and_checked) {
    struct radar_case {
        char const* name;
        // Without a value the driver stays on the blocked channel. The daemon is then told of the
        // radar but not of any channel change.
        std::optional<unsigned> move_to_mhz;
        std::vector<std::string> sanity;
        char const* check_log;
    };
    radar_case const cases[] = {
        {"the driver moves to 36", 5180, {}, "Successfully vacated channels within channel move time"},
        {"the driver stays",
         std::nullopt,
         {"Active on RADAR blocked channel"},
         "Failed to vacate channels within channel move time:"},
    };
    start(0, mhz_range(5500, 5560), 5500);
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    wait(10 * second);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto& reg = qor::sim::regulatory(kernel);
        for (unsigned mhz : mhz_range(5500, 5560)) reg.set_dfs_state(wiphy_5g, mhz, NL80211_DFS_AVAILABLE);
        qor::sim::operate_interface(kernel, "wlan1", wlan1_index, wiphy_5g, 5500, NL80211_CHAN_WIDTH_80);
        // The first round has left radar flags in the list, so it is invalidated and read anew
        // before the current channel and its active state are derived from it.
        channels5().invalidate_channel_list();
        channels5().update_channel_list_from_get_wiphy();
        channels5().update_current_info();
        channels5().update_channel_states_from_info(true);
        mark();
        // Taken before the injection. No simulated time passes until the checks, so the end must
        // be exactly 1800 seconds after this value.
        int64_t const radar_s = static_cast<int64_t>(rt::now_ms() / 1000);

        // 5520 is neither the primary nor the edge of the block, yet the record must span all of
        // 5500 to 5560.
        ASSERT_TRUE(qor::sim::inject_radar(kernel, wlan1_index, 5520, c.move_to_mhz));
        rt::run_until_idle();
        for (unsigned mhz : mhz_range(5500, 5560)) {
            EXPECT_NE(state_of(mhz) & channel_state::radar, 0u) << mhz;
            EXPECT_EQ(driver_state_of(mhz), NL80211_DFS_UNAVAILABLE) << mhz;
        }
        auto const blocked = radar_blocked_events();
        ASSERT_EQ(blocked.size(), 1u);
        EXPECT_EQ(blocked[0].radio_id, 1);
        EXPECT_EQ(blocked[0].end_time_s, radar_s + 1800);
        EXPECT_EQ(blocked[0].lowest_frequency_khz, 5500000u);
        EXPECT_EQ(blocked[0].highest_frequency_khz, 5560000u);
        EXPECT_EQ(blocked[0].radar_code, 10u);
        EXPECT_EQ(blocked[0].radar_mask, 0x7FFF);
        ASSERT_NE(channels5().get_radar_context(), nullptr);
        // While the move is checked, the daemon's lists do not show the old channel as active.
        auto const list = channels5().get_kestrix_channel_list(true);
        for (uint32_t i = 0; i < list->count; ++i)
            EXPECT_EQ(list->entries[i].state & channel_state::active, 0u) << list->entries[i].frequency;

        auto const changes = channel_change_events();
        if (c.move_to_mhz) {
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_EQ(changes[0].reason, 2u) << "radar";
            EXPECT_EQ(changes[0].channel_prev.primary_frequency, 5500000u);
            EXPECT_EQ(changes[0].channel_new.primary_frequency, 5180000u);
            EXPECT_EQ(changes[0].time_s, radar_s);
        } else {
            EXPECT_TRUE(changes.empty());
        }

        wait(9 * second);
        EXPECT_NE(channels5().get_radar_context(), nullptr) << "the check waits the whole move time";
        // Neither verdict may appear after 9 seconds, whichever way the case will end.
        EXPECT_EQ(
            logged(CLOG_LEVEL_INFO, "Successfully vacated") + logged(CLOG_LEVEL_ERROR, "Failed to vacate"),
            0u);
        wait(1 * second);
        // Success is logged as information and failure as an error, so the level depends on the
        // case as well as the text.
        EXPECT_EQ(logged(c.move_to_mhz ? CLOG_LEVEL_INFO : CLOG_LEVEL_ERROR, c.check_log), 1u);
        EXPECT_EQ(sanity_findings(), c.sanity);
        EXPECT_EQ(channels5().get_radar_context(), nullptr);
        wait(0);
        EXPECT_EQ(channels5().get_radar_context(), nullptr);
    }
}

}  // namespace
