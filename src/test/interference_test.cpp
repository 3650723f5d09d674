// Interference on a radio's channel: the block, the daemon's events, the ACS
// that moves the radio away, and the release on the virtual clock.
#include "fake_channel_owner.hpp"
#include "ostra_hal_channel_info.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_types.hpp"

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

constexpr uint64_t minute_ms = 60'000;

frequency ch5(unsigned channel) {
    return frequency::in_MHz(5000 + 5 * channel);
}

// A complete GET_WIPHY dump holding these 5 GHz channels, all non-DFS.
void load(channel_info& info, std::vector<unsigned> const& channels) {
    std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(nlmsg_alloc(), &nlmsg_free);
    genlmsg_put(msg.get(), 0, 0, 0x1c, 0, NLM_F_MULTI, NL80211_CMD_NEW_WIPHY, 1);
    nlattr* bands = nla_nest_start(msg.get(), NL80211_ATTR_WIPHY_BANDS);
    nlattr* band = nla_nest_start(msg.get(), NL80211_BAND_5GHZ);
    nlattr* freqs = nla_nest_start(msg.get(), NL80211_BAND_ATTR_FREQS);
    int index = 0;
    for (unsigned c : channels) {
        nlattr* entry = nla_nest_start(msg.get(), index++);
        nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_FREQ, ch5(c).as_MHz());
        nla_nest_end(msg.get(), entry);
    }
    nla_nest_end(msg.get(), freqs);
    nla_nest_end(msg.get(), band);
    nla_nest_end(msg.get(), bands);
    channel_info::reported_frequencies reported;
    info.process_wiphy_message(msg.get(), reported);
    info.drop_unreported(reported);
}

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

std::vector<interference_event> interference_events() {
    std::vector<interference_event> found;
    for (auto const& e : rt::events()) {
        if (e.id != event_id::interference) continue;
        event_mgr_ev_interference record{};
        EXPECT_EQ(e.data.size(), sizeof record);
        std::memcpy(&record, e.data.data(), std::min(e.data.size(), sizeof record));
        found.push_back({record.radio_id, record.detected, record.second_flag, record.frequency_khz});
    }
    return found;
}

interference_event detected(frequency f) {
    return {1, 1, 1, f.as_kHz()};
}
interference_event released(frequency f) {
    return {1, 0, 0, f.as_kHz()};
}

bool blocked(channel_info const& info, frequency f) {
    return (info.get_channel_state(f) & channel_state::interference) != 0;
}

// A radio whose driver refuses every ACS as busy.
struct busy_radio : ostra_test::fake_channel_owner {
    void trigger_acs(ACS_TRIGGER trigger, kestrix_priv_acs_settings const* settings) override {
        fake_channel_owner::trigger_acs(trigger, settings);
        throw kestrix_status_exception(-16);
    }
};

class interference_test : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset();
        load(*info, {36, 40, 44, 48, 149});
    }
    void TearDown() override {
        info.reset();
        rt::run_until_idle();  // stopped timers are deleted by a work item
    }

    ostra_test::fake_channel_owner radio;
    std::unique_ptr<channel_info> info = std::make_unique<channel_info>(radio);
};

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
        rt::reset();
        radio = {};
        radio.interference_timeout_minutes = 1;
        radio.preferred = r.preferred;
        info = std::make_unique<channel_info>(radio);
        load(*info, {36, 40, 149});

        info->handle_interference_detected(ch5(36));
        EXPECT_TRUE(blocked(*info, ch5(36))) << r.name;
        EXPECT_EQ(info->get_interference_skip_list(), std::set<int>{36}) << r.name;
        EXPECT_EQ(radio.acs_triggers, std::vector<ACS_TRIGGER>{ACS_TRIGGER_AVOID_INTERFERENCE}) << r.name;
        EXPECT_EQ(interference_events(), std::vector<interference_event>{detected(ch5(36))}) << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "wl1: Interference detected on 5180 MHz(CH:36)")) << r.name;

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
        for (auto const& call : radio.best_channel_calls) {
            EXPECT_FALSE(call.channel) << r.name;
            EXPECT_FALSE(call.reason) << r.name;
        }
        info.reset();
        rt::run_until_idle();
    }
}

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
    EXPECT_FALSE(blocked(*info, ch5(36)));
}

TEST_F(interference_test, blocks_release_on_time_after_a_configuration_change) {
    info->handle_interference_detected(ch5(36));  // 60 minutes
    rt::advance(5 * minute_ms);
    radio.interference_timeout_minutes = 1;  // the new configuration's timeout
    info->handle_interference_detected(ch5(149));
    EXPECT_EQ(info->get_interference_frequencies(), (std::vector<frequency>{ch5(36), ch5(149)}));

    // The later, shorter block ends first although the older one is in front.
    rt::advance(minute_ms);
    EXPECT_FALSE(blocked(*info, ch5(149)));
    EXPECT_TRUE(blocked(*info, ch5(36)));
    EXPECT_EQ(info->get_interference_frequencies(), std::vector<frequency>{ch5(36)});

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

TEST_F(interference_test, frequency_lost_by_a_reload_is_still_released_and_reported) {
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

TEST_F(interference_test, block_after_a_reload_keeps_its_own_timeout) {
    info->handle_interference_detected(ch5(36));  // 60 minutes
    load(*info, {40, 44, 48, 149});
    load(*info, {36, 40, 44, 48, 149});  // back, without its flag
    rt::advance(30 * minute_ms);
    info->handle_interference_detected(ch5(36));  // 60 minutes from here
    EXPECT_EQ(info->get_interference_frequencies(), std::vector<frequency>{ch5(36)});

    rt::advance(30 * minute_ms);  // the first block's end
    EXPECT_TRUE(blocked(*info, ch5(36)));
    rt::advance(30 * minute_ms);
    EXPECT_FALSE(blocked(*info, ch5(36)));
    EXPECT_EQ(interference_events(),
              (std::vector<interference_event>{detected(ch5(36)), detected(ch5(36)), released(ch5(36))}));
}

TEST_F(interference_test, refused_acs_passes_on_and_the_block_still_ends) {
    busy_radio busy;
    busy.interference_timeout_minutes = 1;
    channel_info channels(busy);
    load(channels, {36, 40});

    EXPECT_THROW(channels.handle_interference_detected(ch5(36)), kestrix_status_exception);
    EXPECT_TRUE(blocked(channels, ch5(36)));
    EXPECT_EQ(busy.acs_triggers.size(), 1u);
    rt::advance(minute_ms);
    EXPECT_FALSE(blocked(channels, ch5(36)));
    EXPECT_EQ(interference_events(), (std::vector<interference_event>{detected(ch5(36)), released(ch5(36))}));
}

TEST_F(interference_test, destroying_the_channel_list_stops_its_release_timers) {
    info->handle_interference_detected(ch5(36));
    info->handle_interference_detected(ch5(149));
    info.reset();
    rt::run_until_idle();
    EXPECT_EQ(rt::pending_timers(), 0u);
    rt::advance(120 * minute_ms);
    EXPECT_EQ(interference_events().size(), 2u) << "no release after the list is gone";
}

}  // namespace
}  // namespace qor::ostra_hal
