// The channel list against the simulated driver's regulatory sets: the
// GET_WIPHY split dump, GET_INTERFACE, GET_REG and REQ_SET_REG, and the rule
// that no radar channel is ever offered before its CAC has passed.
#include "fake_channel_owner.hpp"
#include "ostra_hal_channel_block.hpp"
#include "ostra_hal_channel_info.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "regulatory.hpp"
#include "sim_kernel.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>

#include <optional>
#include <string>
#include <vector>

namespace qor::ostra_hal {
namespace {

namespace cs = channel_state;
namespace cap = channel_capability;

using sim_radio = ostra_test::fake_channel_owner;

using ostra_test::status_of;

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
        runtime::reset();
        set_kernel(&kernel);
        ASSERT_TRUE(model().set_country("DE"));
    }
    void TearDown() override { set_kernel(nullptr); }

    sim::regulatory_model& model() { return sim::regulatory(kernel); }

    // Sends one standard command the way the registry does and returns the reply's attributes.
    std::optional<std::string> send_reg(int cmd, std::optional<std::string> alpha2) {
        netlink_socket socket(NETLINK_GENERIC);
        nl_msg_wrapper msg = socket.prepare_standard_cmd(cmd);
        if (alpha2) msg.put_string(NL80211_ATTR_REG_ALPHA2, *alpha2);
        if (cmd == NL80211_CMD_GET_REG) msg.put_u32(NL80211_ATTR_WIPHY, 1);
        std::optional<std::string> reported;
        socket.send_sync(
            std::move(msg),
            [](nl_msg* reply, void* arg) {
                *static_cast<std::optional<std::string>*>(arg) =
                    attr_string(nl_msg_wrapper::parse_msg(reply), NL80211_ATTR_REG_ALPHA2);
                return static_cast<int>(NL_SKIP);
            },
            &reported);
        return reported;
    }

    sim::sim_kernel kernel;
    sim_radio radio;
    channel_info info{radio};
};

TEST_F(channel_regulatory_test, country_is_set_and_reported) {
    EXPECT_EQ(send_reg(NL80211_CMD_GET_REG, std::nullopt), "DE");
    send_reg(NL80211_CMD_REQ_SET_REG, "US");
    EXPECT_EQ(send_reg(NL80211_CMD_GET_REG, std::nullopt), "US");
    EXPECT_EQ(status_of([&] { send_reg(NL80211_CMD_REQ_SET_REG, "XX"); }), EINVAL);
    EXPECT_EQ(send_reg(NL80211_CMD_GET_REG, std::nullopt), "US");
}

TEST_F(channel_regulatory_test, european_5ghz_list_from_a_split_dump) {
    EXPECT_GT(sim::wiphy_dump_parts(model(), 1, true).size(), 3u);
    info.update_channel_list_from_get_wiphy();

    auto const requests = kernel.requests_of(sim::command::standard(NL80211_CMD_GET_WIPHY));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].is_dump());
    EXPECT_EQ(requests[0].wiphy, 1u);
    EXPECT_TRUE(requests[0].attrs.has(NL80211_ATTR_SPLIT_WIPHY_DUMP));

    std::vector<unsigned> channels;
    for (auto const& [f, entry] : info.get_channel_list()) channels.push_back(channel_of(f));
    EXPECT_EQ(channels, (std::vector<unsigned>{36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120,
                                               124, 128, 132, 136, 140}));
    auto const capabilities = [&](unsigned c) {
        return info.get_channel_list().at(frequency_of(KESTRIX_RADIO_BAND_5G, c)).get_capabilities();
    };
    EXPECT_EQ(capabilities(36), cap::ht20 | cap::ht40 | cap::ht80 | cap::ht160);
    EXPECT_EQ(capabilities(52) & cap::any_dfs, cap::dfs);
    EXPECT_EQ(capabilities(124) & cap::any_dfs, cap::dfs_weather);
    EXPECT_EQ(capabilities(136), cap::ht20 | cap::ht40 | cap::dfs);
    EXPECT_EQ(capabilities(140), cap::ht20 | cap::ht40 | cap::dfs);
    EXPECT_EQ(info.get_channel_list().at(frequency_of(KESTRIX_RADIO_BAND_5G, 100)).get_power().as_dBm(), 27);
    EXPECT_EQ(info.get_channel_state(frequency_of(KESTRIX_RADIO_BAND_5G, 100)), cs::usable);

    // The driver's DFS states come in with the next refresh.
    model().set_dfs_state(1, 5500, NL80211_DFS_AVAILABLE);
    model().set_dfs_state(1, 5520, NL80211_DFS_UNAVAILABLE);
    info.update_channel_list_from_get_wiphy();
    EXPECT_EQ(info.get_channel_state(frequency_of(KESTRIX_RADIO_BAND_5G, 100)), cs::available);
    EXPECT_EQ(info.get_channel_state(frequency_of(KESTRIX_RADIO_BAND_5G, 104)), cs::usable | cs::radar);
}

TEST_F(channel_regulatory_test, odd_cac_time_keeps_the_channel_a_radar_channel) {
    model().cac_overrides[5260] = 120000;
    info.update_channel_list_from_get_wiphy();
    auto const& entry = info.get_channel_list().at(frequency::in_MHz(5260));
    EXPECT_EQ(entry.get_capabilities() & cap::any_dfs, cap::dfs_weather);
    EXPECT_FALSE(entry.is_available());
    EXPECT_TRUE(runtime::logged(CLOG_LEVEL_WARNING, "Invalid CAC time: 120000 ms"));
}

TEST_F(channel_regulatory_test, unknown_wiphy_is_refused_by_the_driver) {
    radio.wiphy = 9;
    EXPECT_EQ(status_of([&] { info.update_channel_list_from_get_wiphy(); }), ENODEV);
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
        runtime::clear_logs();
        info.set_current_info(before);
        model().interfaces.erase(7);
        if (r.channel) model().interfaces[7] = *r.channel;
        info.update_current_info();
        kestrix_channel_info_t const got = info.get_kestrix_channel_info();
        EXPECT_EQ(kestrix_types_channel_info_compare(&got, &r.expected), 0) << r.name;
        if (r.error) {
            EXPECT_TRUE(runtime::logged(CLOG_LEVEL_ERROR, r.error)) << r.name;
        }
    }
    auto const requests = kernel.requests_of(sim::command::standard(NL80211_CMD_GET_INTERFACE));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().ifindex, 7u);

    radio.first_role_ifindex.reset();
    EXPECT_EQ(status_of([&] { info.update_current_info(); }), status_failure);
}

// Every channel of every set, in every state the driver or a CAC can give it
// before the CAC passes: a radar channel is never offered, alone or in a block.
TEST_F(channel_regulatory_test, no_radar_channel_is_available_before_it_is_cleared) {
    for (auto const& set : sim::builtin_regulatory_sets()) {
        for (auto const& [wiphy, bands] : model().wiphy_bands) {
            ASSERT_TRUE(model().set_country(set.alpha2));
            radio.wiphy = wiphy;
            radio.band = kestrix_band(*bands.begin());
            std::vector<sim::reg_channel> const channels = model().channels(wiphy);
            std::string const where = set.alpha2 + " wiphy " + std::to_string(wiphy);

            for (uint32_t driver_state : {NL80211_DFS_USABLE, NL80211_DFS_UNAVAILABLE}) {
                for (auto const& c : channels)
                    if (c.flags & sim::reg_flag::dfs) model().set_dfs_state(wiphy, c.mhz, driver_state);
                channel_info list(radio);
                list.update_channel_list_from_get_wiphy();
                // A CAC running on every radar channel does not make it available either.
                for (int cac = 0; cac < 2; ++cac) {
                    for (auto const& c : channels) {
                        frequency const f = frequency::in_MHz(c.mhz);
                        auto const it = list.get_channel_list().find(f);
                        if (c.flags & sim::reg_flag::disabled) {
                            EXPECT_EQ(it, list.get_channel_list().end()) << where << " " << c.mhz;
                            continue;
                        }
                        ASSERT_NE(it, list.get_channel_list().end()) << where << " " << c.mhz;
                        bool const radar_channel = (c.flags & sim::reg_flag::dfs) != 0;
                        EXPECT_EQ(it->second.is_dfs(), radar_channel) << where << " " << c.mhz;
                        if (!radar_channel) continue;
                        EXPECT_FALSE(it->second.is_available()) << where << " " << c.mhz;
                        EXPECT_EQ(it->second.get_state() & cs::available, 0u) << where << " " << c.mhz;
                        if (radio.band != KESTRIX_RADIO_BAND_2G4) {
                            EXPECT_EQ(status_of([&] { list.get_available_bandwidth(f); }), -16)
                                << where << " " << c.mhz;
                        }
                    }
                    for (auto const& block : list.split_into_blocks()) {
                        if (!block.is_available()) continue;
                        for (auto const& e : block.get_entries())
                            EXPECT_FALSE(e.is_dfs()) << where << " block at " << block.get_first_frequency();
                    }
                    try {
                        frequency const chosen = list.get_biggest_available_frequency();
                        EXPECT_FALSE(list.get_channel_list().at(chosen).is_dfs()) << where;
                    } catch (kestrix_status_exception const&) {
                        // No channel of this set is usable without a CAC.
                    }
                    kestrix_channel_list_ptr const reported = list.get_kestrix_channel_list(true);
                    for (uint32_t i = 0; i < reported->count; ++i) {
                        if ((reported->entries[i].capabilities & cap::any_dfs) == 0) continue;
                        EXPECT_EQ(reported->entries[i].state & cs::available, 0u) << where;
                    }
                    if (cac == 0 && driver_state == NL80211_DFS_USABLE) {
                        for (auto const& c : channels)
                            if ((c.flags & sim::reg_flag::dfs) && !(c.flags & sim::reg_flag::disabled)) {
                                kestrix_channel_info_t record{};
                                ASSERT_EQ(kestrix_create_channel_info_auto(c.mhz * 1000,
                                                                           KESTRIX_CHANNEL_WIDTH_20, &record),
                                          0);
                                list.set_dfs_flags_from_info(record, MTK_NL80211_DFS_CAC_STARTED);
                            }
                    }
                }
                // Only a passed CAC makes them available.
                if (driver_state == NL80211_DFS_USABLE) {
                    for (auto const& c : channels) {
                        if (!(c.flags & sim::reg_flag::dfs) || (c.flags & sim::reg_flag::disabled)) continue;
                        kestrix_channel_info_t record{};
                        ASSERT_EQ(
                            kestrix_create_channel_info_auto(c.mhz * 1000, KESTRIX_CHANNEL_WIDTH_20, &record),
                            0);
                        list.set_dfs_flags_from_info(record, MTK_NL80211_DFS_CAC_FINISHED);
                        EXPECT_TRUE(list.get_channel_list().at(frequency::in_MHz(c.mhz)).is_available())
                            << where << " " << c.mhz;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace qor::ostra_hal
