// The driver's DFS and channel-switch events as the library's receiver
// hands them to the channel list: a switch for each of the driver's
// reasons, radar during an in-band CAC, CAC starts that were not asked for
// or cannot be read, pre-CAC expiry, and events that lack what they need.
#include "dfs_fixture.hpp"

using namespace ostra_test::dfs_test;

namespace {

// Feeds hand-built netlink messages, or radar injected into the simulated driver, to the channel
// list and compares three results: the state flags of the channels, the log lines and the events
// sent to the daemon. The tests share one pattern: start() sets up the system, bring_up() follows
// where roles must be up, mark() begins a new count, an event is delivered, and logged() and the
// event getters report what came after the mark. Cases in a loop share one running system, so each
// round has to undo or overwrite what the round before left.
class dfs_events_test : public ostra_test::dfs_test::dfs_fixture {
protected:
    // Builds the notification for a switch to primary mhz in a block centred on center_mhz. The
    // reason is optional because a message without that attribute has to be refused, which is not
    // the same as a message carrying an unknown value.
    qor::sim::message channel_switch(unsigned ifindex, unsigned mhz, unsigned center_mhz, uint32_t width,
                                     std::optional<uint32_t> reason) {
        qor::sim::message m(NL80211_CMD_CH_SWITCH_NOTIFY);
        m.put_u32(NL80211_ATTR_IFINDEX, ifindex)
            .put_u32(NL80211_ATTR_WIPHY_FREQ, mhz)
            .put_u32(NL80211_ATTR_CHANNEL_WIDTH, width)
            .put_u32(NL80211_ATTR_CENTER_FREQ1, center_mhz);
        if (reason) m.put_u32(qor::sim::chan_switch_reason_attr, *reason);
        return m;
    }
};

TEST_F(dfs_events_test, channel_switch_follows_each_driver_reason) {
    struct switch_case {
        uint32_t reason;
        char const* text;        // "" when the switch is ignored
        uint32_t daemon_reason;  // with which the daemon is told of the move
    };
    switch_case const cases[] = {
        {1, "RADAR", KESTRIX_CHANNEL_CHANGE_REASON_RADAR},
        {2, "CAC_FINISH", KESTRIX_CHANNEL_CHANGE_REASON_CAC_FINISHED},
        {3, "USER", KESTRIX_CHANNEL_CHANGE_REASON_NONE},
        {4, "", 0},
        {5, "", 0},
        {6, "ACS", KESTRIX_CHANNEL_CHANGE_REASON_ACS},
        {7, "COEX", KESTRIX_CHANNEL_CHANGE_REASON_COEX},
        {8, "INIT", KESTRIX_CHANNEL_CHANGE_REASON_NONE},
    };
    start(0, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    channel_info& channels = registry().get_radio(0).get_channels();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reason);
        qor::sim::operate_interface(kernel, "wlan0", wlan0_index, 0, 2412, NL80211_CHAN_WIDTH_20);
        channels.update_current_info();
        channels.set_puncture_map(0x2);
        mark();
        deliver(channel_switch(wlan0_index, 2437, 2437, NL80211_CHAN_WIDTH_20, c.reason), "mlme");
        kestrix_channel_info_t const now = channels.get_kestrix_channel_info();
        EXPECT_EQ(now.puncture_map, 0u);
        bool const ignored = std::string(c.text).empty();
        EXPECT_EQ(now.primary_frequency, ignored ? 2412000u : 2437000u);
        EXPECT_EQ(logged(CLOG_LEVEL_INFO, std::string("wlan0: Channel change due to (driver) channel switch "
                                                      "reason code: ") +
                                              c.text),
                  ignored ? 0u : 1u);
        auto const told = channel_change_events();
        ASSERT_EQ(told.size(), ignored ? 0u : 1u) << "every move the driver makes, once";
        if (!told.empty()) {
            EXPECT_EQ(told[0].reason, c.daemon_reason);
            EXPECT_EQ(told[0].radio_id, 0);
            EXPECT_EQ(told[0].channel_prev.primary_frequency, 2412000u);
            EXPECT_EQ(told[0].channel_new.primary_frequency, 2437000u);
        }
        EXPECT_EQ(outband_requests(), 0u) << "2.4 GHz has no zero-wait antenna";
    }

    // Without the driver's reason the event is refused and nothing changes.
    mark();
    deliver(channel_switch(wlan0_index, 2462, 2462, NL80211_CHAN_WIDTH_20, std::nullopt), "mlme");
    EXPECT_EQ(logged(CLOG_LEVEL_ERROR, "Missing netlink attributes for channel switch event"), 1u);
    EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "Exception while processing standard event 88"), 0u);
    EXPECT_EQ(channels.get_kestrix_channel_info().primary_frequency, 2437000u);

    // On 5 GHz a move asks for the antenna's state and re-applies the best channel.
    mark();
    qor::sim::operate_interface(kernel, "wlan1", wlan1_index, wiphy_5g, 5745, NL80211_CHAN_WIDTH_80);
    deliver(channel_switch(wlan1_index, 5745, 5775, NL80211_CHAN_WIDTH_80, 7), "mlme");
    EXPECT_TRUE(channels5().is_outband_info_queued());
    ASSERT_FALSE(qor::sim::channel_commands(kernel).set_channel.empty());
    EXPECT_EQ(qor::sim::channel_commands(kernel).set_channel[0].channel, 36u)
        << "the biggest available block";
    // Two moves, each told once: the driver's, then the library's back to the best block.
    auto const moves = channel_change_events();
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].channel_new.primary_frequency, 5745000u);
    EXPECT_EQ(moves[0].reason, KESTRIX_CHANNEL_CHANGE_REASON_COEX);
    EXPECT_EQ(moves[1].channel_prev.primary_frequency, 5745000u);
    EXPECT_EQ(moves[1].channel_new.primary_frequency, 5180000u);
    EXPECT_EQ(moves[1].reason, KESTRIX_CHANNEL_CHANGE_REASON_NONE);
    EXPECT_EQ(channels5().get_kestrix_channel_info().primary_frequency, 5180000u);
}

TEST_F(dfs_events_test, radar_during_an_in_band_cac_aborts_it_and_moves_the_radio) {
    start(0, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    radio5().start_dfs(DFS_MODE_CAC, 100, BW_80);
    rt::run_until_idle();
    EXPECT_EQ(logged(CLOG_LEVEL_INFO, "CAC started on PF: 5500 MHz (CH: 100)"), 1u);
    EXPECT_TRUE(sanity_findings().empty()) << "the radio's own CAC on its channel";
    for (unsigned mhz : mhz_range(5500, 5560)) EXPECT_NE(state_of(mhz) & channel_state::clearing, 0u) << mhz;
    EXPECT_TRUE(channels5().is_operating_channel_in_cac()) << "the radio does not serve meanwhile";
    mark();

    ASSERT_TRUE(qor::sim::inject_radar(kernel, wlan1_index, 5540, 5180));
    rt::run_until_idle();
    EXPECT_EQ(logged(CLOG_LEVEL_INFO, "CAC aborted on PF: 5500 MHz (CH: 100)"), 1u);
    for (unsigned mhz : mhz_range(5500, 5560)) {
        EXPECT_EQ(state_of(mhz) & (channel_state::radar | channel_state::clearing), channel_state::radar)
            << mhz;
        EXPECT_EQ(driver_state_of(mhz), NL80211_DFS_UNAVAILABLE) << mhz;
    }
    ASSERT_EQ(radar_blocked_events().size(), 1u);
    EXPECT_EQ(radar_blocked_events()[0].lowest_frequency_khz, 5500000u);
    EXPECT_NE(channels5().get_radar_context(), nullptr);
    ASSERT_EQ(channel_change_events().size(), 1u);
    EXPECT_EQ(channel_change_events()[0].reason, KESTRIX_CHANNEL_CHANGE_REASON_RADAR);
    EXPECT_FALSE(channels5().is_operating_channel_in_cac());
    wait(10 * second);
    EXPECT_EQ(logged(CLOG_LEVEL_INFO, "Successfully vacated channels within channel move time"), 1u);
    EXPECT_TRUE(sanity_findings().empty());
}

TEST_F(dfs_events_test, cac_starts_that_were_not_asked_for_or_cannot_be_read) {
    start(100, {});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    wait(6 * second);
    ASSERT_EQ(channels5().get_zwdfs_request(), 100u);
    // Drops what is still queued so that no timer adds events of its own. The request for channel
    // 100 outlives this call, as the error expected further down names it.
    channels5().stop_pending_zwdfs();
    mark();

    // A width the system cannot read leaves no range: a warning and no change.
    deliver(dfs_event(5, 5260, 5290, 99));
    EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "wlan1: Could not get channel range for CAC started on"), 1u);
    EXPECT_TRUE(sanity_findings().empty());
    EXPECT_EQ(state_of(5260) & channel_state::clearing, 0u);
    EXPECT_NE(state_of(5500) & channel_state::clearing, 0u) << "the requested CAC goes on";

    mark();
    // This range can be read, 5260 to 5320, but it is not the block that was requested. The start
    // is reported as an error, a sanity finding and an exception, and 5260 must still not be
    // marked as clearing.
    deliver(dfs_event(5, 5260, 5290, NL80211_CHAN_WIDTH_80));
    EXPECT_EQ(logged(CLOG_LEVEL_ERROR, "CAC started on PF: 5260 MHz (CH: 52)"), 1u);
    EXPECT_EQ(logged(CLOG_LEVEL_ERROR, "; requested was channel 100"), 1u);
    EXPECT_EQ(sanity_findings(), std::vector<std::string>{"ZWDFS started on wrong channel"});
    EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "Exception while processing vendor event 28: -2147483647"), 1u);
    EXPECT_EQ(state_of(5260) & channel_state::clearing, 0u);
}

TEST_F(dfs_events_test, pre_cac_expiry_needs_a_new_cac_except_on_the_active_channel) {
    // The expected result for 5500, available and active, rests on this start: the block 5500 to
    // 5560 is already cleared and the radio serves on 5500.
    start(0, mhz_range(5500, 5560), 5500);
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    qor::sim::regulatory(kernel).set_dfs_state(wiphy_5g, 5260, NL80211_DFS_AVAILABLE);
    // The channel list learns of the new driver state just through this update, so it has to come
    // after set_dfs_state(). Without it 5260 would be handled like 5580, as a channel that was not
    // available.
    channels5().update_channel_list_from_get_wiphy();
    struct expiry_case {
        unsigned mhz;
        // 0 means that the state is not compared, as for 5180 and the invalid 5950.
        uint32_t state_after;  // of usable, available, active
        bool asks_driver;
        char const* log;
    };
    expiry_case const cases[] = {
        {5260, channel_state::usable, true, "PRECAC expired on 5260 MHz"},
        {5500, channel_state::available | channel_state::active, false,
         "PRECAC expired on active frequency 5500 MHz"},
        {5580, channel_state::usable, false, "PRECAC expired of non-available frequency 5580 MHz"},
        {5180, 0, false, "PRECAC expired of non-available frequency 5180 MHz"},
        {5950, 0, false, "PRECAC expired on invalid frequency 5950 MHz"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mhz);
        // The case of 5260 queues a request to the driver. If it stayed queued, the cases after it
        // would seem to have asked as well.
        channels5().stop_pending_zwdfs();
        mark();
        channels5().handle_pre_cac_expired(frequency::in_MHz(c.mhz));
        // Some of these lines are information and some are warnings. The sum accepts either level
        // but still demands exactly one line.
        EXPECT_EQ(logged(CLOG_LEVEL_INFO, c.log) + logged(CLOG_LEVEL_WARNING, c.log), 1u);
        if (c.state_after != 0) {
            EXPECT_EQ(
                state_of(c.mhz) & (channel_state::usable | channel_state::available | channel_state::active),
                c.state_after);
        }
        EXPECT_EQ(channels5().is_outband_info_queued(), c.asks_driver);
    }
}

TEST_F(dfs_events_test, dfs_events_without_what_they_need_are_refused) {
    start(0, {});
    ASSERT_FALSE(HasFatalFailure());
    using qor::sim::message;
    // Each case lacks or spoils one thing the handler needs: the wiphy, a 5 GHz radio, the event
    // type, a known type or the frequency. In the vendor data, attribute 1 holds the event type,
    // so a message with attribute 3 alone still has none.
    struct refused_case {
        char const* name;
        message event;
        char const* error;
    };
    refused_case const cases[] = {
        {"no wiphy", message::vendor(28).begin_nest(NL80211_ATTR_VENDOR_DATA).put_u8(1, 1).end_nest(),
         "Missing wiphy of scanning radio"},
        {"a 2.4 GHz radio",
         message::vendor(28)
             .put_u32(NL80211_ATTR_WIPHY, 0)
             .begin_nest(NL80211_ATTR_VENDOR_DATA)
             .put_u8(1, 1)
             .end_nest(),
         "wlan0: Received radar event on non-5 GHz radio"},
        {"no vendor data", message::vendor(28).put_u32(NL80211_ATTR_WIPHY, wiphy_5g),
         "Missing event type of RADAR_DETECT events"},
        {"no event type",
         message::vendor(28)
             .put_u32(NL80211_ATTR_WIPHY, wiphy_5g)
             .begin_nest(NL80211_ATTR_VENDOR_DATA)
             .put_u32(3, 5500)
             .end_nest(),
         "Missing event type of RADAR_DETECT events"},
        {"an unknown type", dfs_event(9, 5500, 5530, NL80211_CHAN_WIDTH_80), "Invalid DFS event: 9"},
        {"NOP end without frequency",
         message::vendor(28)
             .put_u32(NL80211_ATTR_WIPHY, wiphy_5g)
             .begin_nest(NL80211_ATTR_VENDOR_DATA)
             .put_u8(1, 4)
             .end_nest(),
         "Missing NOP finished frequency attribute"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        deliver(c.event);
        EXPECT_EQ(logged(CLOG_LEVEL_ERROR, c.error), 1u);
        // Besides its own error line, each refusal reaches the dispatcher as an exception with the
        // same code, and no record goes to the daemon.
        EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "Exception while processing vendor event 28: -22"), 1u);
        EXPECT_TRUE(radar_blocked_events().empty());
    }
    // A radar event that blocks nothing new only warns.
    mark();
    // The block centred on 5210 covers 5180 to 5240, which are not DFS channels, so there is
    // nothing to mark as blocked.
    deliver(dfs_event(1, 5180, 5210, NL80211_CHAN_WIDTH_80));
    EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "RADAR detected but no channel could be updated: "), 1u);
    EXPECT_TRUE(radar_blocked_events().empty());
}

}  // namespace
