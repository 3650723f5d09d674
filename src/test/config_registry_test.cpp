#include "ap_params.hpp"
#include "hostapd_fixture.hpp"
#include "logs.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_role_sta.hpp"
#include "param_list_builder.hpp"
#include "sim_kernel.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ostra_test::configuration_builder;
using ostra_test::hw_description;
using ostra_test::param_list_builder;
using qor::ostra_hal::global_config;
using qor::ostra_hal::kestrix_status_exception;
using qor::ostra_hal::mac_addr;
using qor::ostra_hal::param_enabled;
using qor::ostra_hal::param_mld_links;
using qor::ostra_hal::param_own_mac;
using qor::ostra_hal::param_wlan_mode;
using qor::sim::command;
using qor::sim::sim_kernel;

constexpr uint8_t ap = KESTRIX_ROLE_OPMODE_AP;
constexpr uint8_t sta = KESTRIX_ROLE_OPMODE_STA;

// A complete access-point list; `mode` 0x40 keeps the multi-link links,
// 0 drops them.
param_list_builder role_params(uint8_t enabled, std::vector<int32_t> const& links = {}, uint8_t mode = 0x40,
                               uint8_t mac_last = 1) {
    // The value of mac_last ends up as the last byte of the role's own MAC address. Tests give
    // different values to different lists and read that byte back to see which list reached a
    // role.
    ostra_test::ap_settings settings;
    settings.enabled = enabled;
    settings.mac_last = mac_last;
    settings.links = links;
    // Channel 0 fits either band.
    settings.channel = 0;
    // The two mode values differ in exactly the 0x40 bit: 0x39 | 0x40 is 0x79.
    settings.wlan_mode = mode & 0x40 ? 0x79 : 0x39;
    return ostra_test::ap_param_list(settings);
}

// Radio 0 is the 2.4 GHz one and radio 1 the 5 GHz one, and their wiphy indexes are 0 and 1 as
// well. Many checks below count on this numbering. The revision matters to the power figures and
// to whether a radio can be built at all.
hw_description two_radio_board(uint32_t revision = 295) {
    hw_description board(revision);
    board.radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0").radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
    return board;
}

// The registry with hostapd running: the radios it updates configure their
// access points there.
class registry_test : public ostra_test::hostapd_fixture {
protected:
    // The base fixture is set up first, then hostapd is started, so that apply() finds a control
    // connection to hand to the registry.
    void SetUp() override {
        hostapd_fixture::SetUp();
        start_hostapd(qor::sim::hostapd::script());
    }
    void TearDown() override {
        // The registry goes before the base fixture cleans up, so its radios and roles do not
        // outlive the simulated surroundings they were built on.
        registry.reset();
        hostapd_fixture::TearDown();
    }

    global_config& build(hw_description& board) {
        registry.reset();
        registry = std::make_unique<global_config>(board.get());
        return *registry;
    }
    // The registry hands the receiver on untouched.
    std::vector<int> apply(kestrix_hal_configuration const& configuration) {
        return registry->update(configuration,
                                *reinterpret_cast<qor::ostra_hal::nl80211_event_handler*>(unused),
                                hostapd_->global_control());
    }
    std::vector<std::string> set_reg_requests() const {
        std::vector<std::string> countries;
        for (auto const& r : kernel.requests_of(command::standard(NL80211_CMD_REQ_SET_REG)))
            countries.push_back(r.attrs.string(NL80211_ATTR_REG_ALPHA2).value_or("?"));
        return countries;
    }

    // Lends apply() an address to pass as the event receiver. No handler is constructed here, so a
    // test in which the receiver has to act needs a real one.
    alignas(64) unsigned char unused[64]{};
    // Null until build() succeeds. Held by pointer so that one test can build several registries
    // in turn.
    std::unique_ptr<global_config> registry;
};

TEST_F(registry_test, construction_sets_the_country) {
    struct country_case {
        char const* name;
        uint16_t code;
        bool lifetest;
        bool outdoor;
        std::string expect;  // "" for a refused code
    };
    // Lifetest is decided before the numeric code is looked at: 999 is refused on its own, but
    // with lifetest set the same code gives "XC". Outdoor mode changes nothing but the log, where
    // it leaves a warning.
    std::vector<country_case> const cases{
        {"germany", 276, false, false, "DE"},
        {"lifetest_overrides", 276, true, false, "XC"},
        {"lifetest_with_unknown_code", 999, true, false, "XC"},
        {"outdoor_goes_on", 840, false, true, "US"},
        {"unknown_code", 999, false, false, ""},
    };
    // The driver accepts any two letters here; its own sets are not the point.
    kernel.on(command::standard(NL80211_CMD_REQ_SET_REG), qor::sim::outcome::ack());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        qor::runtime::clear_logs();
        kernel.clear_requests();
        auto board = two_radio_board();
        board.country(c.code).lifetest(c.lifetest).outdoor(c.outdoor);
        if (c.expect.empty()) {
            try {
                build(board);
                ADD_FAILURE() << "accepted";
            } catch (kestrix_status_exception const& e) {
                EXPECT_EQ(e.status(), -22);
            }
            EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "Unknown country code: 999"));
            // An unknown code is refused before anything is sent, so the kernel's regulatory
            // setting is not touched.
            EXPECT_TRUE(set_reg_requests().empty());
            continue;
        }
        auto& config = build(board);
        EXPECT_EQ(config.get_country(), c.expect);
        EXPECT_EQ(config.is_lifetest(), c.lifetest);
        // Comparing the whole list also proves that construction sends the request exactly once.
        EXPECT_EQ(set_reg_requests(), std::vector<std::string>{c.expect});
        EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_INFO, "Country: " + c.expect));
        // Comparing with the flag checks both directions: the line must appear with lifetest and
        // must be absent without it.
        EXPECT_EQ(qor::runtime::logged(CLOG_LEVEL_INFO, "Lifetest is active, selecting special country 'XC'"),
                  c.lifetest);
        EXPECT_EQ(qor::runtime::logged(CLOG_LEVEL_WARNING, "Outdoor mode not supported"), c.outdoor);
    }
}

TEST_F(registry_test, refused_country_fails_construction) {
    // The board's own country is one the registry knows, so the exception has to come from the
    // kernel's answer. Construction does not carry on with a country the kernel turned down.
    kernel.fail_next(command::standard(NL80211_CMD_REQ_SET_REG), EINVAL);
    auto board = two_radio_board();
    EXPECT_THROW(build(board), kestrix_status_exception);
}

// Entries are listed out of order and id 1 appears twice. The first entry for an id wins, so radio
// 1 keeps "wlan1" and 5 GHz, the "wlanX" entry vanishes without an error, and two radios remain
// out of three entries.
TEST_F(registry_test, radios_from_the_hardware_entries) {
    auto board = hw_description(302, 276).sub_revision(7);
    board.radio(1, KESTRIX_RADIO_BAND_5G, 36, "wlan1", {0x02, 0, 0, 0, 1, 1})
        .radio(1, KESTRIX_RADIO_BAND_2G4, 36, "wlanX")
        .radio(0, KESTRIX_RADIO_BAND_2G4, 36, "wlan0");
    auto& config = build(board);
    ASSERT_EQ(config.get_radios().size(), 2u);
    auto& five = config.get_radio(1);
    EXPECT_EQ(five.get_name(), "wlan1");
    EXPECT_EQ(five.get_band(), KESTRIX_RADIO_BAND_5G);
    EXPECT_EQ(five.get_wiphy_index(), 1u);
    EXPECT_EQ(five.get_nss(), 2u);
    EXPECT_EQ(five.get_chip_type(), 36u);
    EXPECT_EQ(five.get_mac(), mac_addr(std::array<unsigned char, 6>{0x02, 0, 0, 0, 1, 1}.data()));
    EXPECT_EQ(*five.get_profile_path(),
              qor::ostra_hal::target_path("/var/tmp/wireless/mediatek/mt7993.b1.dat"));
    EXPECT_EQ(config.get_radio(0).get_wiphy_index(), 0u);
    EXPECT_EQ(config.get_radio(0).get_nss(), 2u);
    EXPECT_EQ(config.get_interference_timeout(), 60u);

    std::ostringstream out;
    out << config;
    // Calling rfind with position 0 tests for a prefix, which leaves the text after the first line
    // open.
    EXPECT_EQ(out.str().rfind("configuration {revision=302.7,\tcountry=DE}\n", 0), 0u);
}

TEST_F(registry_test, setting_the_country_makes_channel_lists_stale) {
    auto board = two_radio_board();
    auto& config = build(board);
    auto& five = config.get_radio(1).get_channels();
    five.update_channel_list_from_get_wiphy();
    // An empty list here would let the check after the country change pass without proving
    // anything, so the test stops instead.
    ASSERT_FALSE(five.get_channel_list().empty());
    config.set_country("US");
    EXPECT_TRUE(five.get_channel_list().empty());
    // "DE" comes from construction and "US" from set_country(), so a change of country reaches the
    // kernel as well as the cached channels.
    EXPECT_EQ(set_reg_requests(), (std::vector<std::string>{"DE", "US"}));
}

TEST_F(registry_test, entry_count_without_entries_is_refused) {
    auto board = two_radio_board();
    // Works on a copy, in which the count still says two while the pointer is cleared. The refusal
    // comes before the country request, as the empty request list shows.
    kestrix_hw_infos infos = board.get();
    infos.infos = nullptr;
    EXPECT_THROW(global_config{infos}, kestrix_status_exception);
    EXPECT_TRUE(set_reg_requests().empty());
}

TEST_F(registry_test, roles_print_their_identity) {
    // Just "wlan0" exists in the kernel. The access point therefore prints index 12, while the
    // station on "apcli0" prints 0, the value for an interface that has not been found.
    kernel.add_interface("wlan0", 12);
    auto board = two_radio_board();
    auto& config = build(board);
    auto p1 = role_params(1, {}, 0x40, 1);
    auto p2 = role_params(1, {}, 0x40, 2);
    auto p9 = role_params(0, {}, 0x40, 9);
    configuration_builder configuration;
    configuration.role(1, 0, ap, "wlan0", &p1).role(9, 0, sta, "apcli0", &p9).role(2, 1, ap, "wlan1", &p2);
    apply(configuration.get());
    // Enabled and active are separate states: the first comes from the parameter list, the second
    // from this flag. The station has neither and prints "disabled/inactive".
    config.get_role_ap(1).set_up(true);

    std::ostringstream station;
    station << config.get_role_sta(9);
    EXPECT_EQ(station.str(), std::string("STA role 9\nname: apcli0, idx: 0, opmode: ") +
                                 kestrix_str_role_opmode(sta) +
                                 ", mac: 02:11:22:33:44:09, state: disabled/inactive");
    std::ostringstream access_point;
    access_point << config.get_role_ap(1);
    EXPECT_EQ(access_point.str(),
              std::string("AP  role 1\nname: wlan0, idx: 12, opmode: ") + kestrix_str_role_opmode(ap) +
                  ", mac: 02:11:22:33:44:01, state: enabled/active\nConnected stations (0):\n");
}

TEST_F(registry_test, radio_entries_that_cannot_be_built) {
    struct bad_case {
        char const* name;
        hw_description board;
        // Left empty where the test makes no demand on the log text.
        std::string line;
    };
    // The last case shows that an entry is checked before its id is recognised as a repeat. A
    // valid repeat is dropped quietly, as in the test of the hardware entries, but a repeat with a
    // band that has no wiphy still fails the whole construction.
    std::vector<bad_case> cases{
        {"6ghz_band", hw_description(295).radio(0, KESTRIX_RADIO_BAND_6G, 30, "wlan2"),
         "unknown wiphy for radio band 6.0 GHz"},
        {"unknown_revision", hw_description(300).radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0"), ""},
        {"repeated_id_with_6ghz_band",
         hw_description(295)
             .radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0")
             .radio(0, KESTRIX_RADIO_BAND_6G, 30, "wlan2"),
         "unknown wiphy for radio band 6.0 GHz"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        qor::runtime::clear_logs();
        kernel.clear_requests();
        // Accepts any exception type, since the cases differ in what goes wrong and just the
        // failure itself is common to them.
        EXPECT_ANY_THROW(build(c.board));
        if (!c.line.empty()) {
            EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, c.line));
        }
        // Radios are built before the country is set, so a board that cannot be built leaves the
        // regulatory setting alone.
        EXPECT_TRUE(set_reg_requests().empty());
    }
}

// The kernel is asked once, through the first radio in the registry's map, and its answer is
// compared with the configured country. A differing country and a reply that carries no country
// both count as a mismatch and give false; neither throws.
TEST_F(registry_test, verify_country_asks_the_first_radio) {
    auto board = two_radio_board();
    auto& config = build(board);
    EXPECT_TRUE(config.verify_country());
    auto const asked = kernel.requests_of(command::standard(NL80211_CMD_GET_REG));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].wiphy, config.get_radios().begin()->second->get_wiphy_index());

    qor::sim::message other(NL80211_CMD_GET_REG);
    other.put_string(NL80211_ATTR_REG_ALPHA2, "US");
    // Scripts the answer to a single request, so the next check needs a script of its own.
    kernel.script_next(command::standard(NL80211_CMD_GET_REG), qor::sim::outcome::reply(other));
    EXPECT_FALSE(config.verify_country());
    kernel.script_next(command::standard(NL80211_CMD_GET_REG),
                       qor::sim::outcome::reply(qor::sim::message(NL80211_CMD_GET_REG)));
    EXPECT_FALSE(config.verify_country());
}

TEST_F(registry_test, update_builds_access_points_and_station_roles) {
    auto board = two_radio_board();
    auto& config = build(board);
    auto p1 = role_params(1);
    auto p2 = role_params(0, {}, 0x40, 2);
    auto p3 = role_params(1, {}, 0x40, 3);
    auto p4 = role_params(1, {}, 0x40, 4);
    configuration_builder configuration;
    configuration.role(1, 0, ap, "wlan0", &p1)
        .role(2, 0, KESTRIX_ROLE_OPMODE_AP_IOT, "wlan0.1", &p2)
        .role(3, 1, ap, "wlan1", &p3)
        .role(9, 1, sta, "apcli1", &p4);
    // The enabled access points, whose start the caller awaits.
    auto awaited = apply(configuration.get());
    // Sorting makes the check independent of the order in which update() returns the ids. Role 2
    // is missing because it is disabled, and role 9 because it is a station.
    std::sort(awaited.begin(), awaited.end());
    EXPECT_EQ(awaited, (std::vector<int>{1, 3}));

    EXPECT_EQ(config.get_radio(0).get_roles().size(), 2u);
    EXPECT_EQ(config.get_role_ap(2).get_name(), "wlan0.1");
    EXPECT_EQ(config.get_role_ap(2).get_opmode(), KESTRIX_ROLE_OPMODE_AP_IOT);
    EXPECT_EQ(config.get_role_ap(3).get_mac()[5], 3);
    ASSERT_NE(config.get_radio(1).get_sta_role(), nullptr);
    EXPECT_EQ(config.get_role_sta(9).get_name(), "apcli1");
    EXPECT_EQ(config.get_radio(0).get_sta_role(), nullptr);

    // Every radio is handed the lists of its own access points.
    auto const& handed0 = config.get_radio(0).get_last_update();
    auto const& handed1 = config.get_radio(1).get_last_update();
    // Both results are dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(handed0 && handed1);
    // A disabled access point is handed over too: role 2 is in the list although nobody waits for
    // it to start.
    EXPECT_EQ(handed0->role_ids, (std::vector<int>{1, 2}));
    EXPECT_EQ(handed1->role_ids, (std::vector<int>{3}));

    // A second configuration updates the roles in place.
    auto p1b = role_params(0);
    auto p4b = role_params(0, {}, 0x40, 4);
    configuration_builder second;
    // Role 2 is left out on purpose. It stays in the registry, so radio 0 still has two roles
    // afterwards, but the list handed to the radio holds just the roles named this time, {1}.
    second.role(1, 0, ap, "wlan0", &p1b).role(3, 1, ap, "wlan1", &p3).role(9, 1, sta, "apcli1", &p4b);
    // Remembers the address before the update. Finding the same address afterwards shows that the
    // station object was updated and not replaced.
    auto* const station = config.get_radio(1).get_sta_role();
    apply(second.get());
    EXPECT_EQ(config.get_radio(1).get_sta_role(), station);
    EXPECT_FALSE(config.get_role_ap(1).is_enabled());
    EXPECT_FALSE(config.get_role_sta(9).is_enabled());
    EXPECT_EQ(config.get_radio(0).get_roles().size(), 2u);
    EXPECT_EQ(config.get_radio(0).get_last_update()->role_ids, (std::vector<int>{1}));
}

TEST_F(registry_test, update_refusals) {
    struct refusal_case {
        char const* name;
        // Fills the configuration and may also rewrite the parameter list. The list comes in by
        // reference because the configuration keeps its address, so it has to be the variable that
        // lives until apply() returns.
        std::function<void(configuration_builder&, param_list_builder&)> build;
        int expect_status;  // 0: std::out_of_range
        std::string line;
    };
    // Two kinds of failure are told apart. Missing lists are reported with status -22 and a log
    // line, whereas an unknown radio id or a parameter list without the role's own MAC surfaces as
    // std::out_of_range from a failed lookup.
    std::vector<refusal_case> const cases{
        {"no_station_list", [](configuration_builder&, param_list_builder&) {}, -22, "no station list given"},
        {"second_entry_without_list",
         [](configuration_builder& c, param_list_builder& p) {
             c.role(1, 0, ap, "wlan0", &p).role(2, 1, ap, "wlan1", nullptr);
         },
         -22, "Invalid param list given for radio 1"},
        {"unknown_radio",
         [](configuration_builder& c, param_list_builder& p) { c.role(1, 7, ap, "wlan7", &p); }, 0, ""},
        {"role_without_own_mac",
         [](configuration_builder& c, param_list_builder& p) {
             // Starts again from an empty list that then holds nothing but the enabled flag, which
             // leaves the own MAC missing.
             p = param_list_builder();
             p.add_u8(param_enabled, 1);
             c.role(1, 0, ap, "wlan0", &p);
         },
         0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto board = two_radio_board();
        auto& config = build(board);
        qor::runtime::clear_logs();
        param_list_builder params = role_params(1);
        configuration_builder configuration;
        c.build(configuration, params);
        auto& records = configuration.get();
        try {
            apply(records);
            ADD_FAILURE() << "accepted";
        } catch (kestrix_status_exception const& e) {
            EXPECT_EQ(e.status(), c.expect_status);
            EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, c.line));
        } catch (std::out_of_range const&) {
            EXPECT_EQ(c.expect_status, 0);
        }
        if (std::string(c.name) == "second_entry_without_list") {
            // What came before the refusal stays applied.
            EXPECT_TRUE(config.get_role_ap(0, 1).is_enabled());
            // Radio 0 already has role 1 but was handed no list. The radios get theirs after the
            // entries have been read, so a refusal on a later entry keeps all of them from being
            // configured.
            EXPECT_FALSE(config.get_radio(0).get_last_update());
        }
    }
}

// A board without radios can be built; the failure shows when a configuration arrives. It is
// reported with the general failure status and a message, not with the std::out_of_range that an
// unknown radio id gives on a board that has radios.
TEST_F(registry_test, no_radio_to_configure) {
    hw_description board(295);
    build(board);
    auto params = role_params(1);
    configuration_builder configuration;
    configuration.role(1, 0, ap, "wlan0", &params);
    try {
        apply(configuration.get());
        ADD_FAILURE() << "accepted";
    } catch (kestrix_status_exception const& e) {
        EXPECT_EQ(e.status(), KESTRIX_STATUS_FAILURE);
    }
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "No radio found!"));
}

TEST_F(registry_test, radio_without_roles_is_passed_over) {
    auto board = two_radio_board();
    auto& config = build(board);
    auto params = role_params(1);
    configuration_builder configuration;
    configuration.role(1, 0, ap, "wlan0", &params);
    qor::runtime::clear_logs();
    EXPECT_EQ(apply(configuration.get()), std::vector<int>{1});
    EXPECT_EQ(ostra_test::count_logged(CLOG_LEVEL_ERROR, ""), 0u);
    EXPECT_TRUE(config.get_radio(0).get_last_update());
    EXPECT_FALSE(config.get_radio(1).get_last_update());
}

// Role ids are unique across radios, not per radio. The first owner keeps the id whether it is an
// access point or a station, and the refused radio gains no role.
TEST_F(registry_test, role_id_of_another_radio_is_refused) {
    struct clash_case {
        char const* name;
        uint8_t first_mode;
    };
    std::vector<clash_case> const cases{{"access_point", ap}, {"station", sta}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto board = two_radio_board();
        auto& config = build(board);
        auto first = role_params(0, {}, 0x40, 1);
        auto clash = role_params(0, {}, 0x40, 2);
        configuration_builder configuration;
        configuration.role(1, 0, c.first_mode, "wlan0", &first).role(1, 1, ap, "wlan1", &clash);
        qor::runtime::clear_logs();
        try {
            apply(configuration.get());
            ADD_FAILURE() << "accepted";
        } catch (kestrix_status_exception const& e) {
            EXPECT_EQ(e.status(), -22);
        }
        EXPECT_TRUE(
            qor::runtime::logged(CLOG_LEVEL_ERROR, "Role 1 already belongs to radio 0; refused for radio 1"));
        EXPECT_TRUE(config.get_radio(1).get_roles().empty());
        // The last MAC byte is 1 from the first list; a 2 would mean that the refused entry had
        // overwritten it.
        EXPECT_EQ(config.get_role(1).get_mac()[5], 1);
    }
}

TEST_F(registry_test, repeated_role_id_keeps_the_first_entry) {
    auto board = two_radio_board();
    auto& config = build(board);
    auto first = role_params(1, {}, 0x40, 1);
    auto repeat = role_params(0, {}, 0x40, 9);
    auto other = role_params(1, {}, 0x40, 3);
    configuration_builder configuration;
    configuration.role(1, 0, ap, "wlan0", &first)
        .role(1, 0, ap, "wlan0", &repeat)
        .role(3, 1, ap, "wlan1", &other);
    apply(configuration.get());
    EXPECT_TRUE(config.get_role_ap(1).is_enabled());
    EXPECT_EQ(config.get_role_ap(1).get_mac()[5], 1);
    EXPECT_EQ(ostra_test::count_logged(CLOG_LEVEL_WARNING, "Role 1 given more than once"), 1u);

    // Also when the role exists already: the repeat does not reach it.
    apply(configuration.get());
    EXPECT_TRUE(config.get_role_ap(1).is_enabled());
    EXPECT_EQ(config.get_role_ap(1).get_mac()[5], 1);
}

// What one configuration led to, kept so that later rounds can be compared with earlier ones.
struct mld_state {
    std::vector<int> groups;  // of roles 1, 2, 3 in that order
    bool restart;
};

TEST_F(registry_test, mld_groups_and_restart) {
    auto board = two_radio_board();
    auto& config = build(board);
    // Roles 1 and 3 on the 2.4 GHz radio, role 2 on the 5 GHz one; each list
    // carries parameter 3, an empty one included.
    auto apply_links = [&](std::vector<std::vector<int32_t>> const& links, uint8_t mode) {
        std::vector<param_list_builder> params;
        for (int i = 0; i < 3; ++i) {
            params.push_back(role_params(1, {}, mode, static_cast<uint8_t>(i + 1)));
            params[i].add_role_ids(param_mld_links, links[i]);
        }
        configuration_builder configuration;
        configuration.role(1, 0, ap, "wlan0", &params[0])
            .role(3, 0, ap, "wlan0.3", &params[2])
            .role(2, 1, ap, "wlan1", &params[1]);
        qor::runtime::clear_logs();
        apply(configuration.get());
        bool const restart = config.get_radio(0).get_last_update()->restart;
        EXPECT_EQ(config.get_radio(1).get_last_update()->restart, restart);
        EXPECT_EQ(qor::runtime::logged(CLOG_LEVEL_INFO, "MLD groups changed; restart all radios"), restart);
        return mld_state{{config.get_role(1).get_mld_group(), config.get_role(2).get_mld_group(),
                          config.get_role(3).get_mld_group()},
                         restart};
    };

    // New roles: their first lists do not count as a change. Roles 1 and 2
    // list each other; role 3 stands alone.
    auto const state = apply_links({{2}, {1}, {}}, 0x40);
    EXPECT_FALSE(state.restart);
    EXPECT_EQ(state.groups[0], state.groups[1]);
    EXPECT_NE(state.groups[0], 0);
    EXPECT_GT(state.groups[2], state.groups[0]);

    // The same links again: nothing changes.
    auto const again = apply_links({{2}, {1}, {}}, 0x40);
    EXPECT_FALSE(again.restart);
    EXPECT_EQ(again.groups, state.groups);

    // Role 1 moves to role 3's group: every radio restarts and the old
    // numbers are dropped, so role 2 no longer shares role 1's number.
    auto const moved = apply_links({{3}, {}, {1}}, 0x40);
    EXPECT_TRUE(moved.restart);
    EXPECT_EQ(moved.groups[0], moved.groups[2]);
    EXPECT_NE(moved.groups[0], moved.groups[1]);
    EXPECT_EQ(std::min({moved.groups[0], moved.groups[1], moved.groups[2]}), 1);

    // Leaving multi-link operation (parameter 8 without the keep bit, no
    // links) restarts all radios once; resending that configuration restarts
    // nothing.
    auto const left = apply_links({{}, {}, {}}, 0x00);
    EXPECT_TRUE(left.restart);
    auto const resend = apply_links({{}, {}, {}}, 0x00);
    EXPECT_FALSE(resend.restart);
    EXPECT_EQ(resend.groups, left.groups);

    // Links with parameter 8 lacking the keep bit (the links come after it):
    // the first list changes the links, its resends change nothing.
    for (int send = 0; send < 3; ++send)
        EXPECT_EQ(apply_links({{2}, {1}, {}}, 0x00).restart, send == 0) << "send " << send;
}

TEST_F(registry_test, one_sided_links_share_the_first_number_found) {
    auto board = two_radio_board();
    auto& config = build(board);
    // 1 -> [2], 3 -> [2, 4], 4 alone: all four end in one group; 5 on the
    // other radio has its own.
    std::vector<std::vector<int32_t>> const links{{2}, {}, {2, 4}, {}};
    std::vector<param_list_builder> params;
    // The configuration points into the builders: they must not move.
    params.reserve(4);
    configuration_builder configuration;
    for (int i = 0; i < 4; ++i) {
        params.push_back(role_params(1, {}, 0x40, static_cast<uint8_t>(i + 1)));
        params[i].add_role_ids(param_mld_links, links[i]);
        // Role 1 brings role 2 into its group. Role 3 names 2 and 4, finds that 2 already has a
        // number and takes it over for itself and for 4, although neither 2 nor 4 lists anyone.
        configuration.role(i + 1, 0, ap, i == 0 ? "wlan0" : ("wlan0." + std::to_string(i)).c_str(),
                           &params[i]);
    }
    auto other = role_params(1, {}, 0x40, 9);
    configuration.role(5, 1, ap, "wlan1", &other);
    apply(configuration.get());
    for (int id = 2; id <= 4; ++id)
        EXPECT_EQ(config.get_role(id).get_mld_group(), config.get_role(1).get_mld_group());
    EXPECT_NE(config.get_role(5).get_mld_group(), config.get_role(1).get_mld_group());
}

TEST_F(registry_test, link_to_an_unknown_role_is_refused) {
    auto board = two_radio_board();
    build(board);
    // Links to role 5, while the configuration defines role 1 alone. A link has to point to a role
    // the registry knows.
    auto params = role_params(1, {5});
    configuration_builder configuration;
    configuration.role(1, 0, ap, "wlan0", &params);
    try {
        apply(configuration.get());
        ADD_FAILURE() << "accepted";
    } catch (kestrix_status_exception const& e) {
        EXPECT_EQ(e.status(), -22);
    }
}

TEST_F(registry_test, radio_and_role_tables_for_the_daemon) {
    auto board = two_radio_board();
    auto& config = build(board);

    // The 7 is filler that shows whether a value was written. Entries are matched by their id and
    // not by position, so the reversed order gives 1 and then 0.
    kestrix_hal_radio_info_entry_t radios[] = {{1, 7}, {0, 7}};
    kestrix_hal_radio_info_t radio_info{2, radios};
    config.update_radio_info(radio_info);
    EXPECT_EQ(radios[0].value, 1u);
    EXPECT_EQ(radios[1].value, 0u);

    // Roles 4 and 5 have not been configured, and still both values become 1. The bytes set to 9
    // must come through unchanged.
    kestrix_hal_role_info_entry_t roles[] = {{4, 0, {9, 9, 9}}, {5, 0, {9, 9, 9}}};
    kestrix_hal_role_info_t role_info{2, roles};
    config.update_role_info(role_info);
    EXPECT_EQ(roles[0].value, 1);
    EXPECT_EQ(roles[1].value, 1);
    EXPECT_EQ(roles[1].reserved[0], 9);

    // A count of one with no table is refused, whereas a count of zero with no table, tried below,
    // is accepted because there is nothing to fill in.
    kestrix_hal_radio_info_t no_radios{1, nullptr};
    kestrix_hal_role_info_t no_roles{1, nullptr};
    EXPECT_THROW(config.update_radio_info(no_radios), kestrix_status_exception);
    EXPECT_THROW(config.update_role_info(no_roles), kestrix_status_exception);
    kestrix_hal_radio_info_t empty{0, nullptr};
    config.update_radio_info(empty);

    kestrix_hal_radio_info_entry_t unknown[] = {{8, 0}};
    kestrix_hal_radio_info_t unknown_info{1, unknown};
    EXPECT_THROW(config.update_radio_info(unknown_info), std::out_of_range);
}

TEST_F(registry_test, lookups) {
    kernel.add_interface("wlan1", 31);
    kernel.add_interface("wlan0.2", 42);
    kernel.add_interface("apcli1", 43);
    auto board = two_radio_board();
    auto& config = build(board);
    auto p1 = role_params(1, {}, 0x40, 1);
    auto p2 = role_params(1, {}, 0x40, 2);
    auto p9 = role_params(1, {}, 0x40, 9);
    // Role 10 sits on "wlan1", the name of radio 1 itself, so index 31 belongs to a radio and to a
    // role at once. "wlan0" is deliberately not added to the kernel.
    auto pa = role_params(1, {}, 0x40, 10);
    configuration_builder configuration;
    configuration.role(1, 0, ap, "wlan0", &p1).role(2, 0, ap, "wlan0.2", &p2).role(9, 1, sta, "apcli1", &p9);
    configuration.role(10, 1, ap, "wlan1", &pa);
    apply(configuration.get());

    // Folds the outcome into one number: 0 for no exception, 1 for std::out_of_range, otherwise
    // the status carried by the exception.
    auto const throws_status = [](auto&& call) -> int {
        try {
            call();
        } catch (kestrix_status_exception const& e) {
            return e.status();
        } catch (std::out_of_range const&) {
            return 1;
        }
        return 0;
    };
    // Addresses are compared throughout, so the lookups have to lead to the same object and not
    // merely to an equal one.
    EXPECT_EQ(&config.get_radio_by_ifindex(31), &config.get_radio(1));
    EXPECT_EQ(&config.get_radio_by_wiphy(0), &config.get_radio(0));
    EXPECT_EQ(&config.get_radio_by_band(KESTRIX_RADIO_BAND_5G), &config.get_radio(1));
    EXPECT_EQ(&config.get_role(1, 9), config.get_radio(1).get_sta_role());
    EXPECT_EQ(&config.get_role(0, 2), &config.get_role_ap(2));
    EXPECT_EQ(&config.get_role(9), config.get_radio(1).get_sta_role());
    EXPECT_EQ(&config.get_role_by_ifindex(42), &config.get_role_ap(2));
    EXPECT_EQ(&config.get_role_by_ifindex(43), config.get_radio(1).get_sta_role());
    EXPECT_EQ(&config.get_role_ap_by_ifindex(42), &config.get_role_ap(0, 2));
    EXPECT_EQ(&config.get_role_sta(1, 9), &config.get_role_sta(9));
    EXPECT_EQ(&config.get_role_sta_by_ifindex(43), &config.get_role_sta(9));

    EXPECT_EQ(throws_status([&] { config.get_radio(5); }), 1);
    EXPECT_EQ(throws_status([&] { config.get_radio_by_ifindex(99); }), -22);
    EXPECT_EQ(throws_status([&] { config.get_radio_by_wiphy(2); }), -22);
    EXPECT_EQ(throws_status([&] { config.get_radio_by_band(KESTRIX_RADIO_BAND_6G); }), -22);
    EXPECT_EQ(throws_status([&] { config.get_role(0, 9); }), 1);
    EXPECT_EQ(throws_status([&] { config.get_role_ap(1, 9); }), 1);
    EXPECT_EQ(throws_status([&] { config.get_role(77); }), -22);
    // Role 9 exists but is a station. Asking for a role of the wrong kind by its id alone gives
    // -22, just like an id that does not exist.
    EXPECT_EQ(throws_status([&] { config.get_role_ap(9); }), -22);
    EXPECT_EQ(throws_status([&] { config.get_role_ap_by_ifindex(43); }), -22);
    // The answer differs from get_role_ap(1, 9) above: radio 0 has no station at all, and that is
    // reported with a status instead of std::out_of_range.
    EXPECT_EQ(throws_status([&] { config.get_role_sta(0, 9); }), -22);
    EXPECT_EQ(throws_status([&] { config.get_role_sta(1); }), -22);
    EXPECT_EQ(throws_status([&] { config.get_role_sta_by_ifindex(42); }), -22);
    EXPECT_EQ(throws_status([&] { config.get_role_by_ifindex(99); }), -22);
    // wlan0 and its role have no interface yet: index 0 names nothing.
    EXPECT_EQ(config.get_radio(0).get_ifindex(), 0u);
    // Radio 0 and role 1 both hold index 0 at this point, so a plain comparison would match them.
    // Zero has to be refused as a search key.
    EXPECT_EQ(throws_status([&] { config.get_radio_by_ifindex(0); }), -22);
    EXPECT_EQ(throws_status([&] { config.get_role_by_ifindex(0); }), -22);
    EXPECT_EQ(throws_status([&] { config.get_role_ap_by_ifindex(0); }), -22);
    EXPECT_EQ(throws_status([&] { config.get_role_sta_by_ifindex(0); }), -22);
}

TEST_F(registry_test, roles_up_active_bands_and_power) {
    struct power_case {
        char const* name;
        uint32_t revision;
        bool up0, context0, greenap0;
        bool up1, context1, greenap1;
        unsigned expect;
    };
    // The figures fit an average over the board's two radios, where an active radio without
    // greenap counts 100 and an inactive one 0: (100 + 0) / 2 = 50. With greenap the share depends
    // on the revision, and the division drops the remainder, so (12 + 19) / 2 is 15. The last two
    // cases show that a radio counts when it has both a context and a role that is up.
    std::vector<power_case> const cases{
        {"one_up_greenap_off_one_down", 295, true, true, false, false, false, false, 50},
        {"both_up_greenap_off", 295, true, true, false, true, true, false, 100},
        {"greenap_on_295", 295, true, true, true, true, true, true, (12 + 19) / 2},
        {"greenap_on_302", 302, true, true, true, true, true, true, (3 + 12) / 2},
        {"greenap_on_5ghz_309", 309, false, false, false, true, true, true, 12 / 2},
        {"up_without_context", 295, true, false, false, false, false, false, 0},
        {"context_without_role_up", 295, false, true, false, false, false, false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto board = two_radio_board(c.revision);
        auto& config = build(board);
        // Out of hostapd: the up flags alone decide.
        auto p1 = role_params(0, {}, 0x40, 1);
        auto p2 = role_params(0, {}, 0x40, 2);
        configuration_builder configuration;
        configuration.role(1, 0, ap, "wlan0", &p1).role(2, 1, ap, "wlan1", &p2);
        apply(configuration.get());
        config.get_role_ap(1).set_up(c.up0);
        config.get_role_ap(2).set_up(c.up1);
        if (c.context0) config.get_radio(0).create_context().greenap_enabled = c.greenap0;
        if (c.context1) config.get_radio(1).create_context().greenap_enabled = c.greenap1;
        EXPECT_EQ(config.get_power_consumption(), c.expect);
    }

    hw_description empty(295);
    // With no radios there is nothing to average and the result is 0. The question whether all
    // roles are up is answered with yes, since no role contradicts it.
    EXPECT_EQ(build(empty).get_power_consumption(), 0u);
    EXPECT_TRUE(registry->verify_all_roles_up());
}

TEST_F(registry_test, all_roles_up_and_active_bands_follow_the_enabled_flag) {
    auto board = two_radio_board();
    auto& config = build(board);
    auto p1 = role_params(0, {}, 0x40, 1);
    auto p2 = role_params(1, {}, 0x40, 2);
    configuration_builder configuration;
    configuration.role(1, 0, ap, "wlan0", &p1).role(2, 1, ap, "wlan1", &p2);
    apply(configuration.get());

    // Role 1 on 2.4 GHz is disabled and adds no band, so the set follows the enabled flag and not
    // the mere presence of a role.
    EXPECT_EQ(config.get_active_bands(), std::set<unsigned char>{KESTRIX_RADIO_BAND_5G});
    // An enabled access point that hostapd does not run is not up.
    EXPECT_FALSE(config.verify_all_roles_up());

    auto p2off = role_params(0, {}, 0x40, 2);
    configuration_builder off;
    off.role(2, 1, ap, "wlan1", &p2off);
    apply(off.get());
    // Role 1 is still disabled from the first configuration, so no enabled role is left that would
    // have to be up.
    EXPECT_TRUE(config.verify_all_roles_up());
    EXPECT_TRUE(config.get_active_bands().empty());
}

TEST_F(registry_test, client_links_of_an_access_point) {
    kernel.add_interface("wlan0", 4);
    kernel.add_interface("wlan1", 5);
    auto board = two_radio_board();
    auto& config = build(board);
    auto p1 = role_params(1, {}, 0x40, 1);
    auto p2 = role_params(1, {}, 0x40, 2);
    configuration_builder configuration;
    configuration.role(1, 0, ap, "wlan0", &p1).role(2, 1, ap, "wlan1", &p2);
    apply(configuration.get());

    mac_addr const client(std::string("02:aa:00:00:00:01"));
    mac_addr const link(std::string("02:aa:00:00:00:02"));
    auto& first = config.get_role_ap(1);
    auto& second = config.get_role_ap(2);
    EXPECT_TRUE(config.resolve_client_links(first, client).empty());

    // The same client is known to the two access points under different addresses: directly on
    // role 1, and on role 2 through a link address whose station entry names the client as its MLD
    // address.
    first.get_clients().emplace(client, qor::ostra_hal::station(client));
    qor::ostra_hal::station linked(link);
    linked.set_mld_mac(client);
    second.get_clients().emplace(link, linked);
    // The link on the second access point counts while hostapd runs its BSS.
    EXPECT_EQ(config.resolve_client_links(first, client),
              (std::set<global_config::client_link>{{1, client}, {2, link}}));
    // The result depends on which access point is asked. From role 2 the client is found through
    // its MLD address, and the entry on role 1, which has no MLD address set, is not added.
    EXPECT_EQ(config.resolve_client_links(second, client), (std::set<global_config::client_link>{{2, link}}));

    auto p2off = role_params(0, {}, 0x40, 2);
    configuration_builder off;
    off.role(2, 1, ap, "wlan1", &p2off);
    apply(off.get());
    // Once role 2 is disabled its link no longer counts, neither when role 1 is asked nor when
    // role 2 itself is.
    EXPECT_EQ(config.resolve_client_links(first, client),
              (std::set<global_config::client_link>{{1, client}}));
    EXPECT_TRUE(config.resolve_client_links(second, client).empty());
}

// The two request types each carry a station address of their own. The different last bytes show
// that the address comes from the request that was passed in.
TEST_F(registry_test, client_of_a_request) {
    kestrix_radio_measurement_req measurement{};
    measurement.sta_mac[5] = 0x21;
    kestrix_wnm_req wnm{};
    wnm.sta_mac[5] = 0x42;
    EXPECT_EQ(global_config::extract_client_from_hapd_request(measurement)[5], 0x21);
    EXPECT_EQ(global_config::extract_client_from_hapd_request(wnm)[5], 0x42);
}

}  // namespace

namespace {

// Copies the items into plain pairs, which can be compared with a literal list. Their order is
// kept, so a changed order fails the comparison too.
std::vector<std::pair<uint8_t, std::vector<unsigned char>>> tlvs_of(qor::ostra_hal::role_ap const& role) {
    std::vector<std::pair<uint8_t, std::vector<unsigned char>>> items;
    for (auto const& item : role.get_tlvs()) items.emplace_back(item.get_type(), item.get_value());
    return items;
}

TEST_F(registry_test, access_points_keep_the_vendor_tlvs_of_their_entry) {
    auto board = two_radio_board();
    auto& config = build(board);
    auto p1 = role_params(1);
    auto p2 = role_params(1, {}, 0x40, 2);
    configuration_builder first;
    // Each tlv() call belongs to the role added just before it. Type 9 has an empty value and must
    // be kept as an item, not dropped.
    first.role(1, 0, ap, "wlan0", &p1).tlv(7, {1, 2}).tlv(9, {}).role(2, 1, ap, "wlan1", &p2).tlv(3, {0xff});
    apply(first.get());
    using items = std::vector<std::pair<uint8_t, std::vector<unsigned char>>>;
    EXPECT_EQ(tlvs_of(config.get_role_ap(1)), (items{{7, {1, 2}}, {9, {}}}));
    EXPECT_EQ(tlvs_of(config.get_role_ap(2)), (items{{3, {0xff}}}));

    // The next configuration replaces them; a repeat of a role id is ignored.
    configuration_builder second;
    second.role(1, 0, ap, "wlan0", &p1)
        .tlv(5, {4})
        .role(2, 1, ap, "wlan1", &p2)
        .role(1, 0, ap, "wlan0", &p1)
        .tlv(6, {6});
    // Role 1 now has {5, {4}} alone: the old items are gone, and type 6 belonged to the ignored
    // repeat.
    apply(second.get());
    EXPECT_EQ(tlvs_of(config.get_role_ap(1)), (items{{5, {4}}}));
    // Role 2 came without items this time, which clears the ones it had instead of leaving them in
    // place.
    EXPECT_TRUE(config.get_role_ap(2).get_tlvs().empty());
}

}  // namespace
