// The channel list against the simulated driver's regulatory answers, which
// come from the machine's regulatory database: the GET_WIPHY split dump,
// GET_INTERFACE, the lifetest country, and the rules that no radar channel is
// offered before its CAC has passed and no channel without initiating
// radiation is chosen. Expected values were read from regulatory.db by hand.
#include "fake_channel_owner.hpp"
#include "ostra_hal_channel_block.hpp"
#include "ostra_hal_channel_info.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"
#include "param_list_builder.hpp"
#include "regulatory.hpp"
#include "sim_kernel.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qor::ostra_hal {
namespace {

namespace cs = channel_state;
namespace cap = channel_capability;

using sim_radio = ostra_test::fake_channel_owner;

using ostra_test::status_of;

// Only the 2.4 GHz and 5 GHz bands are matched by name. Every other nl80211 band value comes out
// as 6 GHz, so a caller must pass one of the three bands.
unsigned char kestrix_band(unsigned nl_band) {
    switch (nl_band) {
        case NL80211_BAND_2GHZ:
            return KESTRIX_RADIO_BAND_2G4;
        case NL80211_BAND_5GHZ:
            return KESTRIX_RADIO_BAND_5G;
        default:
            return KESTRIX_RADIO_BAND_6G;
    }
}

class channel_regulatory_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The members are already constructed when this runs, so the kernel becomes the current
        // one only after the list exists. A failed country change is a fatal failure here and
        // skips the test body.
        runtime::reset();
        set_kernel(&kernel);
        ASSERT_TRUE(model().set_country("DE"));
    }
    // The global kernel pointer is cleared while the member it points to is still alive, since the
    // fixture is destroyed after this call.
    void TearDown() override { set_kernel(nullptr); }

    sim::regulatory_model& model() { return sim::regulatory(kernel); }

    sim::sim_kernel kernel;
    sim_radio radio;
    channel_info info{radio};
};

TEST_F(channel_regulatory_test, german_5ghz_list_from_a_split_dump) {
    // The reply has to span more than three messages, otherwise the test would not show that
    // channels from separate parts end up in one list.
    EXPECT_GT(sim::wiphy_dump_parts(model(), 1, true).size(), 3u);
    info.update_channel_list_from_get_wiphy();

    // One refresh must send exactly one request. It must be a dump, name the radio's wiphy and
    // carry the split attribute, with which nl80211 spreads a wiphy over several messages.
    auto const requests = kernel.requests_of(sim::command::standard(NL80211_CMD_GET_WIPHY));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].is_dump());
    EXPECT_EQ(requests[0].wiphy, 1u);
    EXPECT_TRUE(requests[0].attrs.has(NL80211_ATTR_SPLIT_WIPHY_DUMP));

    // 144 lies on two adjacent rules (5470-5725 and 5725-5875); 177 on none.
    std::vector<unsigned> channels;
    // The comparison is by position, so it also checks that the list iterates in ascending order
    // and holds no extra channel.
    for (auto const& [f, entry] : info.get_channel_list()) channels.push_back(channel_of(f));
    EXPECT_EQ(channels,
              (std::vector<unsigned>{36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112, 116, 120,
                                     124, 128, 132, 136, 140, 144, 149, 153, 157, 161, 165, 169, 173}));
    struct row {
        unsigned channel;
        uint32_t capabilities;  // widths and DFS class
        short power_dbm;
    };
    // The two width sets differ only in the 160 MHz bit, so a row with the smaller set also checks
    // that 160 MHz is not offered.
    uint32_t const up_to_160 = cap::ht20 | cap::ht40 | cap::ht80 | cap::ht160;
    uint32_t const up_to_80 = cap::ht20 | cap::ht40 | cap::ht80;
    // Channel 144 is centred on 5720 MHz, so its 20 MHz reach from 5710 to 5730 and cross the rule
    // boundary at 5725. It therefore keeps the radar duty of the lower rule but takes the 80 MHz
    // limit and the 13 dBm of the upper one.
    row const rows[] = {
        {36, up_to_160, 23},                      // 23.01 dBm
        {52, up_to_160 | cap::dfs, 20},           //
        {100, up_to_160 | cap::dfs, 26},          // 26.98 dBm, cut to whole dBm
        {124, up_to_160 | cap::dfs_weather, 26},  // the driver's 10-minute CAC
        {136, up_to_160 | cap::dfs, 26},          // no 80 MHz group fits, but no flag says so
        {144, up_to_80 | cap::dfs, 13},           // the lower of both rules
        {149, up_to_80, 13},                      // 25 mW, at most 80 MHz
        {173, up_to_80, 13},
    };
    for (auto const& r : rows) {
        auto const& entry = info.get_channel_list().at(frequency_of(KESTRIX_RADIO_BAND_5G, r.channel));
        // The mask keeps the width and DFS bits and drops other capabilities. A missing bit fails
        // as well as an extra one: channel 36 must have no DFS bit at all.
        EXPECT_EQ(entry.get_capabilities() & (up_to_160 | cap::any_dfs), r.capabilities) << r.channel;
        EXPECT_EQ(entry.get_power().as_dBm(), r.power_dbm) << r.channel;
    }
    // A radar channel starts as usable, which is not the same as available: it still needs a CAC.
    EXPECT_EQ(info.get_channel_state(frequency_of(KESTRIX_RADIO_BAND_5G, 100)), cs::usable);

    // The driver's DFS states come in with the next refresh.
    model().set_dfs_state(1, 5500, NL80211_DFS_AVAILABLE);
    // 5520 MHz is channel 104, the neighbour of channel 100 at 5500 MHz. Giving the two different
    // states shows that each channel keeps its own.
    model().set_dfs_state(1, 5520, NL80211_DFS_UNAVAILABLE);
    info.update_channel_list_from_get_wiphy();
    EXPECT_EQ(info.get_channel_state(frequency_of(KESTRIX_RADIO_BAND_5G, 100)), cs::available);
    // An unavailable channel keeps the usable bit and gains the radar bit, so code that asks
    // whether a channel may be used now has to test the available bit, not the usable one.
    EXPECT_EQ(info.get_channel_state(frequency_of(KESTRIX_RADIO_BAND_5G, 104)), cs::usable | cs::radar);
}

// cfg80211 only filters a dump by its wiphy: an unknown one is an empty dump.
TEST_F(channel_regulatory_test, unknown_wiphy_gives_an_empty_list) {
    radio.wiphy = 9;
    EXPECT_EQ(status_of([&] { info.update_channel_list_from_get_wiphy(); }), 0);
    EXPECT_TRUE(info.get_channel_list().empty());
}

TEST_F(channel_regulatory_test, current_channel_from_get_interface) {
    kernel.add_interface("wl1", 7);
    struct row {
        char const* name;
        std::optional<sim::interface_channel> channel;
        kestrix_channel_info_t expected;
        char const* error;
    };
    // The puncture map comes from the driver's punctured-bitmap event, never from this reply.
    kestrix_channel_info_t const before{5180000, 5180000, KESTRIX_CHANNEL_WIDTH_20, 4};
    // The model speaks MHz and the record kHz, so 5500 and 5530 become 5500000 and 5530000. The
    // trailing 4 is carried over from the seeded record. The 4 in the error text is a different
    // number, the nl80211 value for 80+80 MHz. A row with an error expects the whole seeded record
    // back.
    row const rows[] = {
        {"80_mhz",
         sim::interface_channel{1, 5500, 5530, NL80211_CHAN_WIDTH_80},
         {5500000, 5530000, KESTRIX_CHANNEL_WIDTH_80, 4},
         nullptr},
        {"80p80_leaves_it", sim::interface_channel{1, 5500, 5530, NL80211_CHAN_WIDTH_80P80}, before,
         "Unsupported channel width 4"},
        {"not_operating", sim::interface_channel{1, 0, 0, 0}, before,
         "Failed to get channel info: primary frequency missing"},
    };
    for (auto const& r : rows) {
        // Logs are cleared for each row so that an error left by an earlier row cannot satisfy
        // this one.
        runtime::clear_logs();
        info.set_current_info(before);
        // The previous row's channel is removed first, so what the driver reports depends on the
        // current row alone.
        model().interfaces.erase(7);
        if (r.channel) model().interfaces[7] = *r.channel;
        // The call is not wrapped in a status check: an unsupported width or a missing frequency
        // is logged and must not throw.
        info.update_current_info();
        kestrix_channel_info_t const got = info.get_kestrix_channel_info();
        EXPECT_EQ(kestrix_types_channel_info_compare(&got, &r.expected), 0) << r.name;
        if (r.error) {
            EXPECT_TRUE(runtime::logged(CLOG_LEVEL_ERROR, r.error)) << r.name;
        }
    }
    // Requests pile up over all rows, so the last one is examined after checking that there is
    // one.
    auto const requests = kernel.requests_of(sim::command::standard(NL80211_CMD_GET_INTERFACE));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().ifindex, 7u);

    // Without an interface index there is nothing to ask about, and this case does fail with a
    // status instead of only logging.
    radio.first_role_ifindex.reset();
    EXPECT_EQ(status_of([&] { info.update_current_info(); }), status_failure);
}

// A lifetest board runs under the driver's own country "XC", which has the
// world rules: the registry sets it, the driver reports it back, and the
// radios' lists load.
TEST_F(channel_regulatory_test, lifetest_country_loads_the_world_channels) {
    ostra_test::hw_description board(295);
    board.radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0").radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
    // The lifetest flag has to be set before the configuration is built from the board
    // description.
    board.lifetest(true);
    global_config config(board.get());
    // The fixture has already set DE, so this step must really change the country. Under DE the 5
    // GHz list would run on to channels 169 and 173, while the one expected below ends at 165.
    EXPECT_TRUE(config.verify_country());

    struct row {
        int radio_id;
        std::vector<unsigned> channels;
    };
    row const rows[] = {
        {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {1, {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112, 116,
             120, 124, 128, 132, 136, 140, 144, 149, 153, 157, 161, 165}},
    };
    for (auto const& r : rows) {
        // These are the configuration's own radios and lists; the fixture's radio and list play no
        // part in this test.
        channel_info& list = config.get_radio(r.radio_id).get_channels();
        list.update_channel_list_from_get_wiphy();
        std::vector<unsigned> channels;
        for (auto const& [f, entry] : list.get_channel_list()) channels.push_back(channel_of(f));
        EXPECT_EQ(channels, r.channels) << r.radio_id;
    }
}

// Every channel of every set, in every state the driver or a CAC can give it
// before the CAC passes: a radar channel is never offered, alone or in a
// block. Selection picks a channel where an access point may start, and
// refuses only a set that has none without radar and without NO-IR.
TEST_F(channel_regulatory_test, no_radar_channel_is_available_before_it_is_cleared) {
    // The last field says whether selection must fail because the set has no channel free of both
    // radar and NO-IR.
    struct set_case {
        char const* country;
        uint32_t wiphy;
        bool refuses;
    };
    set_case const sets[] = {
        {"00", 0, false}, {"00", 1, true},  {"00", 2, true},   // 5 GHz all NO-IR, no 6 GHz rule
        {"DE", 0, false}, {"DE", 1, false}, {"DE", 2, false},  //
        {"US", 0, false}, {"US", 1, false}, {"US", 2, true},   // 6 GHz all NO-IR
        {"GB", 0, false}, {"GB", 1, false}, {"GB", 2, false},  //
        {"XC", 0, false}, {"XC", 1, true},  {"XC", 2, true},   // the world rules
    };
    for (auto const& set : sets) {
        ASSERT_TRUE(model().set_country(set.country));
        uint32_t const wiphy = set.wiphy;
        radio.wiphy = wiphy;
        // The first band of the wiphy decides the radio's band, so the wiphy must have at least
        // one.
        radio.band = kestrix_band(*model().wiphy_bands.at(wiphy).begin());
        // The channels are copied before any DFS state is set. That is enough, because the checks
        // below read only their frequencies and regulatory flags.
        std::vector<sim::reg_channel> const channels = model().channels(wiphy);
        std::string const where = std::string(set.country) + " wiphy " + std::to_string(wiphy);
        // A disabled channel may carry the radar flag too, but it is never listed, so it does not
        // count as a radar channel here.
        auto const radar_channel = [](sim::reg_channel const& c) {
            return (c.flags & sim::reg_flag::dfs) && !(c.flags & sim::reg_flag::disabled);
        };

        for (uint32_t driver_state : {NL80211_DFS_USABLE, NL80211_DFS_UNAVAILABLE}) {
            for (auto const& c : channels)
                if (radar_channel(c)) model().set_dfs_state(wiphy, c.mhz, driver_state);
            // A new list for each driver state keeps CAC results from the previous round out of
            // this one.
            channel_info list(radio);
            list.update_channel_list_from_get_wiphy();
            // A CAC running on every radar channel does not make it available either.
            for (int cac = 0; cac < 2; ++cac) {
                // The first pass checks the list as loaded. For the usable state, CAC starts are
                // reported at the end of that pass, so the second pass sees running CACs; for the
                // unavailable state it sees the same list again.
                for (auto const& c : channels) {
                    frequency const f = frequency::in_MHz(c.mhz);
                    auto const it = list.get_channel_list().find(f);
                    if (c.flags & sim::reg_flag::disabled) {
                        EXPECT_EQ(it, list.get_channel_list().end()) << where << " " << c.mhz;
                        continue;
                    }
                    // This has to be a fatal check, since the iterator is dereferenced right after
                    // it.
                    ASSERT_NE(it, list.get_channel_list().end()) << where << " " << c.mhz;
                    // The comparison works both ways: a missed radar flag fails, and so does an
                    // invented one.
                    EXPECT_EQ(it->second.is_dfs(), radar_channel(c)) << where << " " << c.mhz;
                    if (!radar_channel(c)) continue;
                    EXPECT_FALSE(it->second.is_available()) << where << " " << c.mhz;
                    EXPECT_EQ(it->second.get_state() & cs::available, 0u) << where << " " << c.mhz;
                    if (radio.band != KESTRIX_RADIO_BAND_2G4) {
                        // Asking a radar channel for its bandwidth must fail with this status
                        // instead of returning a width.
                        EXPECT_EQ(status_of([&] { list.get_available_bandwidth(f); }), -16)
                            << where << " " << c.mhz;
                    }
                }
                // One radar channel is enough to rule out a whole block. In DE, a 160 MHz block
                // from 36 to 64 would start on channels without radar but include 52, so it must
                // not be available.
                for (auto const& block : list.split_into_blocks()) {
                    if (!block.is_available()) continue;
                    for (auto const& e : block.get_entries())
                        EXPECT_FALSE(e.is_dfs()) << where << " block at " << block.get_first_frequency();
                }
                std::optional<frequency> chosen;
                // The choice is stored from inside the call, so it stays empty if selection
                // throws.
                int32_t const status = status_of([&] { chosen = list.get_biggest_available_frequency(); });
                if (set.refuses) {
                    EXPECT_EQ(status, status_failure) << where;
                } else {
                    ASSERT_EQ(status, 0) << where;
                    ASSERT_TRUE(chosen) << where;
                    unsigned const chosen_mhz = chosen->as_kHz() / 1000;
                    auto const kernel_view = std::find_if(channels.begin(), channels.end(),
                                                          [&](auto const& c) { return c.mhz == chosen_mhz; });
                    ASSERT_NE(kernel_view, channels.end()) << where;
                    // The flags are taken from the model, not from the list under test, so a flag
                    // lost while reading the dump would show up here.
                    EXPECT_EQ(kernel_view->flags & (sim::reg_flag::dfs | sim::reg_flag::no_ir), 0u)
                        << where << " chose " << chosen_mhz;
                }
                // The exported records hold state and capabilities as plain bits, so the rule is
                // checked on them again. The mask covers ordinary and weather radar channels.
                kestrix_channel_list_ptr const reported = list.get_kestrix_channel_list(true);
                for (uint32_t i = 0; i < reported->count; ++i) {
                    if ((reported->entries[i].capabilities & cap::any_dfs) == 0) continue;
                    EXPECT_EQ(reported->entries[i].state & cs::available, 0u) << where;
                }
                if (cac == 0 && driver_state == NL80211_DFS_USABLE) {
                    for (auto const& c : channels)
                        if (radar_channel(c)) {
                            // The record takes kHz, so 5500 becomes 5500000. With a width of 20
                            // MHz, each event concerns a single channel.
                            kestrix_channel_info_t record{};
                            ASSERT_EQ(kestrix_create_channel_info_auto(c.mhz * 1000, KESTRIX_CHANNEL_WIDTH_20,
                                                                       &record),
                                      0);
                            list.set_dfs_flags_from_info(record, MTK_NL80211_DFS_CAC_STARTED);
                        }
                }
            }
            // Only a passed CAC makes them available.
            if (driver_state == NL80211_DFS_USABLE) {
                // This continues with the list in which every radar channel already has a running
                // CAC. Each channel is checked right after its own CAC finishes, so it cannot
                // depend on channels that come later in the loop.
                for (auto const& c : channels) {
                    if (!radar_channel(c)) continue;
                    kestrix_channel_info_t record{};
                    ASSERT_EQ(
                        kestrix_create_channel_info_auto(c.mhz * 1000, KESTRIX_CHANNEL_WIDTH_20, &record), 0);
                    list.set_dfs_flags_from_info(record, MTK_NL80211_DFS_CAC_FINISHED);
                    EXPECT_TRUE(list.get_channel_list().at(frequency::in_MHz(c.mhz)).is_available())
                        << where << " " << c.mhz;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qor::ostra_hal
