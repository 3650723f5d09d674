// Access points against the simulated hostapd and kernel: the commands each
// configuration produces, the refusals that stop them, partial
// reconfiguration, secondary BSSs, and the settings pushed to the driver and
// the bridge.
#include "ap_params.hpp"
#include "event_decoder.hpp"
#include "hostapd_fixture.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "registry_roles.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_interfaces.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
using ostra_test::ap_param_list;
using ostra_test::ap_settings;
using ostra_test::hw_description;
using ostra_test::param_list_builder;
using ostra_test::status_of;

namespace {

using commands = std::vector<std::string>;

// Varies only the MAC's last byte and the enabled flag, leaving the other settings at their
// defaults. Two roles on one radio need this, because the last byte ends up in the BSSID: a value
// of 4 gives 02:11:22:33:44:04.
ap_settings settings_for(uint8_t mac_last, uint8_t enabled = 1) {
    ap_settings settings;
    settings.mac_last = mac_last;
    settings.enabled = enabled;
    return settings;
}

// Keeps the order of the parts and of the commands inside each. The expectations compare whole
// vectors, so a command that is right but sent too early or too late fails the test as well.
commands concat(std::vector<commands> const& parts) {
    commands all;
    for (auto const& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What the full configuration sends around the security part, for the
// default settings on the 5 GHz radio.
commands const before_security{"SET hw_mode a",
                               "SET wpa_group_rekey 600",
                               "SET ieee80211ac 1",
                               "SET ieee80211ax 1",
                               "SET ieee80211be 1",
                               "SET ieee80211n 1",
                               "SET bssid 02:11:22:33:44:01",
                               "SET ssid home",
                               "SET country_code DE",
                               "SET wps_state 0",
                               "SET channel 36"};
// These six go out whenever the whole security part is sent, also for an open network. They sit
// between the key settings and the second round of PMF settings.
commands const no_overrides{"SET rsn_override_key_mgmt NONE",   "SET rsn_override_pairwise NONE",
                            "SET rsn_override_mfp 0",           "SET rsn_override_key_mgmt_2 NONE",
                            "SET rsn_override_pairwise_2 NONE", "SET rsn_override_mfp_2 0"};
// The closing commands of a full configuration. The last one depends on the features: it ends in 0
// here because the default settings do not hide the SSID, and the OWE transition test expects 1 in
// the same place.
commands const always_on{"SET ap_isolate 1",           "SET bss_transition 1", "SET rrm_neighbor_report 1",
                         "SET rrm_beacon_report 1",    "SET stationary_ap 1",  "SET rnr 1",
                         "SET ignore_broadcast_ssid 0"};
// The PMF pair comes round a second time here: with encryption it has already been sent before the
// ciphers, so the WPA2 sequence contains both commands twice. For an open network this is its only
// appearance.
commands const pmf_off_pwe_hnp{"SET sae_require_mfp 0", "SET ieee80211w 0", "SET rsn_override_omit_rsnxe 0",
                               "SET sae_pwe 0"};

class role_ap_test : public ostra_test::hostapd_fixture {
protected:
    // wlan1 has to be in the simulated kernel before the registry is built on top of it. Its index
    // 5 is what the driver tests later expect as the target of their requests.
    void SetUp() override {
        hostapd_fixture::SetUp();
        kernel.add_interface("wlan1", 5);
        start_hostapd(sim::script());
    }
    // Hides the base function of the same name and builds the registry after it. A fatal assertion
    // inside the base function only leaves that function, hence the check before going on. The
    // channel list is read from the simulated wiphy here, since the roles added later configure a
    // channel.
    void start_hostapd(sim::script const& script) {
        hostapd_fixture::start_hostapd(script);
        if (HasFatalFailure()) return;
        board_.radio(0, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry_ = std::make_unique<global_config>(board_.get());
        radio_ = &registry_->get_radio(0);
        radio_->get_channels().update_channel_list_from_get_wiphy();
    }
    // Destroys the roles along with the registry while the simulated hostapd and kernel of the
    // base fixture are still there, then lets the base clean up.
    void TearDown() override {
        registry_.reset();
        hostapd_fixture::TearDown();
    }
    // Restarts hostapd with a script; the registry is built anew.
    void restart_hostapd(sim::script const& script) {
        // The registry goes first because its roles can hold control connections into the hostapd
        // that the next line destroys. Role references and radio_ from before the restart are
        // invalid afterwards; start_hostapd sets radio_ again, and roles have to be added anew.
        registry_.reset();
        hostapd_.reset();
        start_hostapd(script);
    }

    role_ap& add_role(int id, char const* ifname, ap_settings const& settings = {}) {
        lists_.push_back(std::make_unique<param_list_builder>(ap_param_list(settings)));
        return ostra_test::add_access_point(*registry_, 0, id, ifname, *lists_.back());
    }
    // The role takes a new list as the registry hands it over, and applies it.
    void apply(role_ap& ap, param_list_builder& list) {
        ostra_test::hand_over(*registry_, ap, list);
        ap.apply_config(wlan_config(list.list()), hostapd_->global_control());
    }
    void mark() {
        marked_ = report().commands.size();
        rt::clear_logs();
        kernel.clear_requests();
    }
    // Commands on the socket since the mark: the BSS's control connection,
    // or the global interface.
    commands sent(std::string const& socket) const {
        commands texts;
        auto const all = report().commands;
        for (std::size_t i = marked_; i < all.size(); ++i) {
            bool const control = all[i].sender == "@control" + socket || socket == "global";
            if (all[i].socket == socket && control && all[i].text != "STATUS") texts.push_back(all[i].text);
        }
        return texts;
    }

    hw_description board_{295};
    std::unique_ptr<global_config> registry_;
    // Points into registry_ and owns nothing; it is valid only until the registry is reset.
    radio* radio_ = nullptr;
    // Keeps the parameter lists alive for the roles' configuration. As a later member this would
    // be destroyed before registry_, but TearDown has already reset the registry by then.
    std::vector<std::unique_ptr<param_list_builder>> lists_;
    std::size_t marked_ = 0;
};

// Each row runs a full configuration and compares the complete command sequence, with the security
// part placed between fixed beginnings and ends. All rows share wlan1, so each one must be
// disabled and erased before the next starts.
TEST_F(role_ap_test, each_security_gives_its_command_sequence) {
    struct security_case {
        char const* name;
        std::vector<uint8_t> record;
        uint8_t pmf;
        uint8_t sae_pwe;
        commands security;  // from "SET wpa" to the last command before the OWE part
    };
    // The rows show how the numbers are translated. A pmf of 1, 2 or 3 becomes ieee80211w 0, 1 or
    // 2, and sae_require_mfp is 1 only for pmf 2. For sae_pwe the values 1, 2 and 4 become 0, 2
    // and 1. The group management cipher is sent only in the rows where ieee80211w is not 0.
    std::vector<security_case> const cases{
        {"open",
         {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         1,
         1,
         concat({{"SET wpa 0"}, no_overrides, pmf_off_pwe_hnp})},
        {"wpa2_personal",
         {2, 1, 1, 0, 0, 2, 0, 0, 0, 2, 0},
         1,
         1,
         concat({{"SET wpa 2", "SET sae_require_mfp 0", "SET ieee80211w 0", "SET rsn_pairwise CCMP",
                  "SET group_cipher CCMP", "SET wpa_key_mgmt WPA-PSK", "SET wpa_passphrase correct horse"},
                 no_overrides,
                 pmf_off_pwe_hnp})},
        {"wpa3_personal",
         {2, 3, 2, 0, 0, 2, 0, 1, 0, 2, 0},
         3,
         4,
         concat({{"SET wpa 2", "SET sae_require_mfp 0", "SET ieee80211w 2", "SET rsn_pairwise CCMP",
                  "SET group_cipher CCMP", "SET wpa_key_mgmt SAE", "SET group_mgmt_cipher AES-128-CMAC",
                  "SET wpa_passphrase correct horse"},
                 no_overrides,
                 {"SET sae_require_mfp 0", "SET ieee80211w 2", "SET rsn_override_omit_rsnxe 0",
                  "SET sae_pwe 1"}})},
        {"wpa2_wpa3_transition",
         {2, 2, 1, 2, 0, 2, 0, 1, 0, 2, 0},
         2,
         2,
         concat({{"SET wpa 2", "SET sae_require_mfp 1", "SET ieee80211w 1", "SET rsn_pairwise CCMP",
                  "SET group_cipher CCMP", "SET wpa_key_mgmt WPA-PSK SAE",
                  "SET group_mgmt_cipher AES-128-CMAC", "SET wpa_passphrase correct horse"},
                 no_overrides,
                 {"SET sae_require_mfp 1", "SET ieee80211w 1", "SET rsn_override_omit_rsnxe 0",
                  "SET sae_pwe 2"}})},
        // OWE needs no passphrase.
        {"owe",
         {2, 3, 3, 0, 0, 2, 0, 1, 0, 2, 0},
         3,
         1,
         concat({{"SET wpa 2", "SET sae_require_mfp 0", "SET ieee80211w 2", "SET rsn_pairwise CCMP",
                  "SET group_cipher CCMP", "SET wpa_key_mgmt OWE", "SET group_mgmt_cipher AES-128-CMAC"},
                 no_overrides,
                 {"SET sae_require_mfp 0", "SET ieee80211w 2", "SET rsn_override_omit_rsnxe 0",
                  "SET sae_pwe 0"}})},
    };
    int id = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ap_settings settings;
        settings.security = c.record;
        settings.pmf = c.pmf;
        settings.sae_pwe = c.sae_pwe;
        role_ap& ap = add_role(id, "wlan1", settings);
        mark();
        ap.apply_config(ap.get_config(), hostapd_->global_control());
        EXPECT_EQ(sent("global"),
                  commands{"ADD wlan1 " + target_path("/var/run/hostapd").string() + " nl80211"});
        // An exact comparison, so additional commands fail too. The reset of the OWE parameters is
        // expected in every row, including those that have nothing to do with OWE.
        EXPECT_EQ(sent("wlan1"), concat({before_security, c.security, {"QOR_RESET_OWE_PARAMS"}, always_on}));
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Role wlan1 is getting enabled"));
        // The passphrase has to reach hostapd in clear text, but must not show up in the log at
        // any of these levels.
        for (auto level : {CLOG_LEVEL_ERROR, CLOG_LEVEL_WARNING, CLOG_LEVEL_INFO})
            EXPECT_FALSE(rt::logged(level, "correct horse"));
        // Disabled again for the next row: the BSS leaves hostapd.
        mark();
        // Passes a list holding nothing but the enabled flag straight to apply_config, without
        // update_config. The flag in the list alone is enough to take the BSS down.
        ap.apply_config(wlan_config(param_list_builder().add_u8(param_enabled, 0).list()),
                        hostapd_->global_control());
        EXPECT_EQ(sent("global"), commands{"REMOVE wlan1"});
        EXPECT_EQ(ap.get_hapd_control(), nullptr);
        // Erases the role just used and advances the id in one step; ap dangles from here on.
        radio_->get_roles().erase(id++);
    }
}

TEST_F(role_ap_test, owe_transition_names_its_partner_and_hides_nothing_else) {
    ap_settings open;
    open.security = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    open.owe_transition = 1;
    open.owe_partner = 2;
    open.features = feature_hidden_ssid;
    role_ap& ap = add_role(1, "wlan1", open);
    // The partner must be known before the first role is configured, because its interface name is
    // looked up by role id 2. It is disabled, which shows that naming it does not require it to
    // run.
    add_role(2, "wlan1.2", settings_for(2, 0));
    mark();
    ap.apply_config(ap.get_config(), hostapd_->global_control());
    commands const texts = sent("wlan1");
    // Ten commands are the three OWE transition settings plus the seven closing ones. The expected
    // BSSID ends in 99 and not in the partner's own 02, so it is not derived from the partner's
    // MAC.
    commands const tail(texts.end() - 10, texts.end());
    EXPECT_EQ(tail,
              (commands{"SET owe_transition_ifname wlan1.2", "SET owe_transition_bssid 02:11:22:33:44:99",
                        "SET owe_transition_ssid \"open\"", "SET ap_isolate 1", "SET bss_transition 1",
                        "SET rrm_neighbor_report 1", "SET rrm_beacon_report 1", "SET stationary_ap 1",
                        "SET rnr 1", "SET ignore_broadcast_ssid 1"}));
}

// A FAIL from hostapd must end the configuration at once: the refused command is the last one on
// the socket, and the caller sees status_failure.
TEST_F(role_ap_test, a_refusal_stops_the_rest_of_the_sequence) {
    struct refusal_case {
        char const* name;
        char const* refused;  // command prefix hostapd answers FAIL
        char const* logged;
        char const* last_sent;
    };
    // The logged texts differ on purpose. Two rows expect the full command in the error, whereas
    // the passphrase row expects a message without the value, which would otherwise end up in the
    // log.
    std::vector<refusal_case> const cases{
        {"key_management", "SET wpa_key_mgmt", "sending cmd to hostapd failed: SET wpa_key_mgmt WPA-PSK",
         "SET wpa_key_mgmt WPA-PSK"},
        {"passphrase", "SET wpa_passphrase", "setting wpa_passphrase failed",
         "SET wpa_passphrase correct horse"},
        {"wlan_mode", "SET ieee80211ax", "sending cmd to hostapd failed: SET ieee80211ax 1",
         "SET ieee80211ax 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row needs its own hostapd, since the scripted refusal belongs to the instance. The
        // new registry is empty, which is why role id 1 can be used again each time.
        restart_hostapd(sim::script().answer("wlan1", c.refused, sim::reply::fail()));
        if (HasFatalFailure()) return;
        role_ap& ap = add_role(1, "wlan1");
        mark();
        EXPECT_EQ(status_of([&] { ap.apply_config(ap.get_config(), hostapd_->global_control()); }),
                  status_failure);
        commands const texts = sent("wlan1");
        // Fatal, because back on an empty vector would be undefined.
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.last_sent);
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.logged));
    }
}

TEST_F(role_ap_test, partial_reconfiguration_reloads_only_a_running_bss) {
    struct partial_case {
        char const* name;
        std::function<void(param_list_builder&)> list;
        commands expect;
    };
    commands const wpa2_security{"SET wpa 2",
                                 "SET sae_require_mfp 0",
                                 "SET ieee80211w 0",
                                 "SET rsn_pairwise CCMP",
                                 "SET group_cipher CCMP",
                                 "SET wpa_key_mgmt WPA-PSK",
                                 "SET wpa_passphrase correct horse"};
    std::vector<partial_case> const cases{
        // hostapd refuses a second ADD: the values go again, without RELOAD.
        {"enabled_again_sends_no_add", [](auto& l) { l.add_u8(param_enabled, 1); },
         concat({before_security,
                 wpa2_security,
                 no_overrides,
                 pmf_off_pwe_hnp,
                 {"QOR_RESET_OWE_PARAMS"},
                 always_on})},
        {"ssid_sends_the_whole_security", [](auto& l) { l.add(param_ssid, ostra_test::ssid_param("guest")); },
         concat({{"SET ssid guest"}, wpa2_security, no_overrides, pmf_off_pwe_hnp, {"RELOAD"}})},
        {"hidden_ssid",
         [](auto& l) { l.add_u32(param_features, feature_hidden_ssid); },
         {"SET ignore_broadcast_ssid 1", "RELOAD"}},
        {"pmf",
         [](auto& l) { l.add_u8(param_pmf, 2); },
         {"SET sae_require_mfp 1", "SET ieee80211w 1", "RELOAD"}},
        {"untouched_parameter", [](auto& l) { l.add_u8(radio_param_txpower, 2); }, {"RELOAD"}},
    };
    role_ap& ap = add_role(1, "wlan1");
    ap.apply_config(ap.get_config(), hostapd_->global_control());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        param_list_builder list;
        c.list(list);
        mark();
        apply(ap, list);
        EXPECT_EQ(sent("wlan1"), c.expect);
        EXPECT_TRUE(sent("global").empty());
    }

    // A disabled BSS takes the values into its table and sends nothing.
    mark();
    param_list_builder off;
    off.add_u8(param_enabled, 0);
    apply(ap, off);
    EXPECT_EQ(sent("global"), commands{"REMOVE wlan1"});
    mark();
    param_list_builder ssid;
    ssid.add(param_ssid, ostra_test::ssid_param("later"));
    apply(ap, ssid);
    EXPECT_TRUE(report().commands.size() == marked_);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Role wlan1 stays inactive"));
}

// The hostapd commands, the driver profile, the bridge and the restart
// check read a parameter through one reader, so a record that does not hold
// what it claims is refused by all of them, or taken the same by all.
TEST_F(role_ap_test, a_malformed_record_is_read_one_way_by_every_reader) {
    struct malformed_case {
        char const* name;
        uint32_t id;
        uint16_t claimed;
        std::vector<uint8_t> payload;
        char const* refused;       // "" when the record is taken
        char const* command = "";  // what hostapd is then given
        char const* profile_line = "";
    };
    std::vector<malformed_case> const cases{
        {"flag_word_of_one_byte", param_features, 1, {0x05}, "", "SET ignore_broadcast_ssid 1", "HideSSID=1"},
        {"flag_word_without_bytes", param_features, 0, {0x01}, "out_of_range"},
        {"ssid_shorter_than_its_text",
         param_ssid,
         9,
         {3, 'h', 'o', 'm', 'e', 'n', 'e', 't', 0},
         "",
         "SET ssid hom",
         "SSID1=hom"},
        {"ssid_claiming_more_than_32_bytes", param_ssid, 6, {40, 'h', 'o', 'm', 'e', 0}, "-22"},
        {"ssid_with_a_zero_byte", param_ssid, 7, {5, 'a', 'b', 0, 'c', 'd', 0}, "-22"},
    };
    auto const refusal = [](auto&& call) -> std::string {
        try {
            call();
        } catch (kestrix_status_exception const& e) {
            return std::to_string(e.status());
        } catch (std::out_of_range const&) {
            return "out_of_range";
        }
        return "";
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        restart_hostapd(sim::script());
        if (HasFatalFailure()) return;
        role_ap& ap = add_role(1, "wlan1");
        ap.apply_config(ap.get_config(), hostapd_->global_control());
        param_list_builder record;
        record.add_claiming(c.id, c.claimed, c.payload);

        bool const taken = *c.refused == '\0';

        mark();
        EXPECT_EQ(refusal([&] { apply(ap, record); }), c.refused) << "partial configuration";
        commands const partial = sent("wlan1");
        EXPECT_EQ(!partial.empty() && partial[0] == c.command, taken);
        std::ostringstream profile;
        EXPECT_EQ(refusal([&] { radio_->write_driver_profile_dynamic(profile); }), c.refused) << "profile";
        if (taken) {
            EXPECT_NE(profile.str().find(std::string(c.profile_line) + "\n"), std::string::npos);
        }
        mark();
        EXPECT_EQ(refusal([&] { ap.apply_config(ap.get_config(), hostapd_->global_control()); }), c.refused)
            << "full configuration";
        commands const full = sent("wlan1");
        EXPECT_EQ(std::find(full.begin(), full.end(), c.command) != full.end(), taken);
        if (c.id == param_features) {
            EXPECT_EQ(refusal([&] { ap.apply_bridge_params(); }), c.refused) << "bridge";
            EXPECT_EQ(refusal([&] { ap.does_diff_require_restart(wlan_config(record.list())); }), c.refused)
                << "restart check";
        }
    }
}

// The decision depends on which parameter ids the list contains. Every list holds a single id with
// the value 1, and the role is never applied, so nothing but the id can account for the different
// results.
TEST_F(role_ap_test, restart_is_required_by_the_parameters_only_a_restart_applies) {
    struct restart_case {
        char const* name;
        uint32_t id;
        bool restart;
    };
    std::vector<restart_case> const cases{
        {"wlan_mode", 8, true},  {"channel", 10, true},   {"13", 13, true},         {"passphrase", 17, true},
        {"wps", 27, true},       {"security", 110, true}, {"overrides", 111, true}, {"ssid", 19, false},
        {"features", 47, false}, {"enabled", 5, false},   {"pmf", 68, false},
    };
    role_ap& ap = add_role(1, "wlan1");
    for (auto const& c : cases) {
        param_list_builder list;
        list.add_u32(c.id, 1);
        EXPECT_EQ(ap.does_diff_require_restart(wlan_config(list.list())), c.restart) << c.name;
    }
}

// A BSS on an interface other than the radio's main one needs that interface created in the kernel
// before hostapd is told about it, and removed again when the BSS is disabled.
TEST_F(role_ap_test, secondary_bss_gets_its_interface_and_leaves_with_it) {
    role_ap& guest = add_role(4, "wlan1.4", settings_for(4));
    mark();
    guest.apply_config(guest.get_config(), hostapd_->global_control());
    // A reference to the simulator's live record, not a copy, so the checks further down see later
    // creations and deletions through it.
    auto const& model = qor::sim::interface_commands(kernel);
    ASSERT_EQ(model.created.size(), 1u);
    EXPECT_EQ(model.created[0].name, "wlan1.4");
    EXPECT_EQ(model.created[0].wiphy, 1u);
    EXPECT_EQ(model.created[0].iftype, unsigned{NL80211_IFTYPE_AP});
    // The kernel assigns the index on creation, and the role has to take it over.
    EXPECT_EQ(guest.get_ifindex(), model.created[0].ifindex);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Create virtual interface wlan1.4"));
    EXPECT_EQ(sent("global"),
              commands{"ADD wlan1.4 " + target_path("/var/run/hostapd").string() + " nl80211"});
    // Position 6 is the seventh command, where the BSSID stands in the common opening sequence.
    // Using at makes a sequence that is too short fail cleanly.
    EXPECT_EQ(sent("wlan1.4").at(6), "SET bssid 02:11:22:33:44:04");

    mark();
    // Read before disabling, because the interface is gone afterwards and the deletion is checked
    // against this index.
    unsigned const index = guest.get_ifindex();
    param_list_builder off;
    off.add_u8(param_enabled, 0);
    apply(guest, off);
    EXPECT_EQ(sent("global"), commands{"REMOVE wlan1.4"});
    EXPECT_EQ(model.deleted, std::vector<uint32_t>{index});
    EXPECT_EQ(kernel.interfaces().count("wlan1.4"), 0u);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Role wlan1.4 is getting disabled"));

    // The main interface is never created or deleted.
    role_ap& main = add_role(1, "wlan1");
    // Takes the main interface up and down once. The counts below stay at the one creation and one
    // deletion caused by the guest.
    main.apply_config(main.get_config(), hostapd_->global_control());
    main.apply_config(wlan_config(off.list()), hostapd_->global_control());
    EXPECT_EQ(model.created.size(), 1u);
    EXPECT_EQ(model.deleted.size(), 1u);
}

TEST_F(role_ap_test, a_refused_secondary_interface_fails_the_enabling_and_is_created_the_next_time) {
    kernel.fail_next(qor::sim::command::standard(NL80211_CMD_NEW_INTERFACE), EIO);
    role_ap& guest = add_role(4, "wlan1.4", settings_for(4));
    EXPECT_EQ(status_of([&] { guest.apply_config(guest.get_config(), hostapd_->global_control()); }), EIO);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING,
                           "Failed to create virtual interface wlan1.4: status 5 (Input/output error)"));
    EXPECT_EQ(guest.get_hapd_control(), nullptr) << "hostapd is not given a BSS without its interface";

    guest.apply_config(guest.get_config(), hostapd_->global_control());
    EXPECT_NE(guest.get_hapd_control(), nullptr);
    EXPECT_NE(guest.get_ifindex(), 0u);
    EXPECT_EQ(kernel.requests_of(qor::sim::command::standard(NL80211_CMD_NEW_INTERFACE)).size(), 2u);
}

TEST_F(role_ap_test, a_secondary_interface_that_exists_already_is_taken) {
    kernel.add_interface("wlan1.4", 77);
    role_ap& guest = add_role(4, "wlan1.4", settings_for(4));
    guest.apply_config(guest.get_config(), hostapd_->global_control());
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Virtual interface wlan1.4 exists already with ifindex 77"));
    EXPECT_NE(guest.get_hapd_control(), nullptr);
    EXPECT_EQ(guest.get_ifindex(), 77u);
}

// Client isolation appears twice, in the bridge port's isolated file and as NoForwarding in the
// driver, and both must agree. Multicast to unicast goes to the bridge file alone, hairpin mode is
// on in every row, and hiding the SSID affects none of them.
TEST_F(role_ap_test, bridge_port_files_and_driver_switches_follow_the_features) {
    struct bridge_case {
        char const* name;
        uint32_t features;
        char const* isolated;
        char const* multicast;
    };
    std::vector<bridge_case> const cases{
        {"none", 0, "0", "0"},
        {"hidden_and_isolated", feature_hidden_ssid | feature_client_isolation, "1", "0"},
        {"multicast_to_unicast", feature_multicast_to_unicast, "0", "1"},
    };
    // Only the directory is prepared; the files in it come from apply_bridge_params. They remain
    // between rows, so the last row also shows that isolated is written back from 1 to 0.
    std::filesystem::create_directories(*root_ / "sys/class/net/wlan1/brport");
    // A file that does not exist reads as an empty string, which fails the comparisons because
    // they expect a digit and a newline.
    auto const read = [&](char const* file) {
        std::ifstream in(*root_ / (std::string("sys/class/net/wlan1/brport/") + file));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text;
    };
    int id = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ap_settings settings;
        settings.features = c.features;
        role_ap& ap = add_role(id, "wlan1", settings);
        auto& model = qor::sim::channel_commands(kernel);
        // The simulator keeps collecting across rows, and without clearing, the count of two would
        // hold for the first row only.
        model.parameters.clear();
        ap.apply_bridge_params();
        EXPECT_EQ(read("hairpin_mode"), "1\n");
        EXPECT_EQ(read("isolated"), std::string(c.isolated) + "\n");
        EXPECT_EQ(read("multicast_to_unicast"), std::string(c.multicast) + "\n");
        ASSERT_EQ(model.parameters.size(), 2u);
        EXPECT_EQ(model.parameters[0].key + "=" + model.parameters[0].value, "HairpinMode=1");
        EXPECT_EQ(model.parameters[1].key + "=" + model.parameters[1].value,
                  std::string("NoForwarding=") + c.isolated);
        EXPECT_EQ(model.parameters[1].ifindex, 5u);
        radio_->get_roles().erase(id++);
    }
}

TEST_F(role_ap_test, mac_filter_is_reset_then_set) {
    using mac = std::array<uint8_t, 6>;
    struct filter_case {
        char const* name;
        uint8_t enabled;
        uint8_t policy;
        std::vector<mac> macs;
        std::optional<uint8_t> sent_policy;
        bool list;
    };
    std::vector<filter_case> const cases{
        {"allow_list", 1, 1, {{2, 0, 0, 0, 0, 7}, {2, 0, 0, 0, 0, 8}}, 1, true},
        {"deny_list", 1, 2, {{2, 0, 0, 0, 0, 9}}, 2, true},
        {"unknown_policy_sends_only_the_list", 1, 3, {{2, 0, 0, 0, 0, 9}}, std::nullopt, true},
        {"disabled", 0, 1, {{2, 0, 0, 0, 0, 9}}, 0, false},
    };
    int id = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        role_ap& ap = add_role(id, "wlan1");
        param_list_builder filter;
        filter.add_mac_list(param_mac_list, c.enabled, c.policy, c.macs);
        ostra_test::hand_over(*registry_, ap, filter);
        auto& model = qor::sim::interface_commands(kernel);
        model.mac_filter.clear();
        ap.apply_mac_filter();
        ASSERT_EQ(model.mac_filter.size(), 2u);
        EXPECT_TRUE(model.mac_filter[0].clear);
        EXPECT_FALSE(model.mac_filter[0].policy);
        EXPECT_FALSE(model.mac_filter[0].has_list);
        EXPECT_FALSE(model.mac_filter[1].clear);
        EXPECT_EQ(model.mac_filter[1].policy, c.sent_policy);
        EXPECT_EQ(model.mac_filter[1].has_list, c.list);
        if (c.list) {
            EXPECT_EQ(model.mac_filter[1].macs, c.macs);
        }
        radio_->get_roles().erase(id++);
    }
}

TEST_F(role_ap_test, vendor_tlvs_go_to_the_driver_only_when_all_fit) {
    struct tlv_case {
        char const* name;
        std::vector<std::size_t> lengths;
        bool sent;
    };
    // Each TLV takes its length plus two bytes for type and length. Two of 100 use 204 and fit, a
    // third of 60 would bring the total to 266 and does not, and a single one of 253 uses 255,
    // exactly the limit. When one does not fit, the two that would are held back as well.
    std::vector<tlv_case> const cases{
        {"two_fit", {100, 100}, true},
        {"third_does_not_fit", {100, 100, 60}, false},
        {"exactly_full", {253}, true},
    };
    role_ap& ap = add_role(1, "wlan1");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> values;
        std::vector<kestrix_tlv_t> items;
        for (std::size_t i = 0; i < c.lengths.size(); ++i)
            values.emplace_back(c.lengths[i], uint8_t(0xa0 + i));
        // The items hold bare pointers into values, so that vector is complete before the first
        // pointer is taken, and it stays alive until the driver call is done. Distinct types (221,
        // 222, ...) and fill bytes (0xa0, 0xa1, ...) make swapped or mixed-up entries visible.
        for (std::size_t i = 0; i < values.size(); ++i)
            items.push_back({uint8_t(221 + i), uint8_t(values[i].size()), values[i].data()});
        ap.set_tlvs(kestrix_tlv_table_t{static_cast<uint32_t>(items.size()),
                                        static_cast<uint32_t>(items.size()), items.data()});
        auto& model = qor::sim::interface_commands(kernel);
        model.ie_tlvs.clear();
        rt::clear_logs();
        ap.pass_qor_ie_tlvs_to_driver();
        ASSERT_EQ(model.ie_tlvs.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(rt::logged(CLOG_LEVEL_WARNING, "TLV table in driver is too small, abort..."), !c.sent);
        if (!c.sent) continue;
        auto const& got = model.ie_tlvs[0];
        EXPECT_EQ(got.ifindex, 5u);
        std::size_t used = 0;
        // The same two bytes per entry are expected in the size reported to the driver: 102 + 102
        // = 204 for the first row.
        for (std::size_t length : c.lengths) used += length + 2;
        EXPECT_EQ(got.used, used);
        ASSERT_EQ(got.tlvs.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(got.tlvs[i].type, 221 + i);
            EXPECT_EQ(got.tlvs[i].value, values[i]);
        }
    }
    // A count of zero comes with a null pointer, so the table has to be recognised as empty by its
    // count before any entry is read.
    ap.set_tlvs(kestrix_tlv_table_t{0, 0, nullptr});
    ap.pass_qor_ie_tlvs_to_driver();
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "1: TLV table is empty, nothing to do..."));
}

// Follows one client through connection, disconnection, a multi-link association and an ACL
// rejection. The steps build on each other: what the client table holds after one is the starting
// point of the next.
TEST_F(role_ap_test, clients_come_and_go_with_their_events) {
    role_ap& ap = add_role(1, "wlan1");
    mac_addr const client(std::string("02:00:00:00:00:07"));
    // The client's state in the state events; the state a disconnection
    // reports in the connect-info events.
    auto const states_of = [](char const* event) {
        // Keeps the events in the order they were emitted, so the checks cover the sequence of
        // states and not just their presence.
        std::vector<std::string> states;
        for (auto const& record : rt::events()) {
            auto const decoded = qor::sim::decode_event(record);
            if (decoded.name == event) states.push_back(decoded.field("state"));
        }
        return states;
    };
    auto const connect_states = [&] { return states_of("client_state"); };
    auto const disconnect_states = [&] { return states_of("client_connect_info"); };

    rt::clear_events();
    // The client never associated, so the role logs a warning and makes up for the skipped steps:
    // all three states are reported, not only the final 4.
    ap.client_connected(client);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "wlan1: connection without association: 02:00:00:00:00:07"));
    EXPECT_EQ(connect_states(), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(ap.get_clients().at(client).get_connection_state(), unsigned{KESTRIX_STA_STATE_CONNECTED});
    EXPECT_TRUE(ap.is_any_station_connected());

    // The system's own codes go out whether or not the client is known.
    rt::clear_events();
    event_mgr_ev_client_connect_info unknown{};
    mac_addr(std::string("02:00:00:00:00:99")).copy_to_kestrix_mac(unknown.mac);
    // Code 100 from the driver is reported although the address is not in the client table. The
    // call also fills in the event passed to it, which the check of ifname shows.
    ap.client_disconnected(unknown, connect_initiator::driver, ieee80211_connect_reason{100});
    EXPECT_EQ(disconnect_states(), std::vector<std::string>{"1"});
    EXPECT_EQ(std::string(unknown.ifname), "wlan1");

    // An 802.11 reason for an unknown client changes nothing.
    rt::clear_events();
    ap.client_disconnected(unknown, connect_initiator::client, ieee80211_connect_reason{3});
    EXPECT_TRUE(rt::events().empty());
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "wlan1: disconnect for an unknown station: 02:00:00:00:00:99"));

    event_mgr_ev_client_connect_info known{};
    client.copy_to_kestrix_mac(known.mac);
    // The same reason 3 that was ignored for the unknown address now produces an event with state
    // 5, because this client is in the table.
    ap.client_disconnected(known, connect_initiator::client, ieee80211_connect_reason{3});
    EXPECT_EQ(disconnect_states(), std::vector<std::string>{"5"});
    EXPECT_FALSE(ap.is_any_station_connected());

    // A multi-link client the driver reports connected at once.
    rt::clear_events();
    _qor_new_sta_info_event info{};
    client.copy_to_kestrix_mac(info.mac);
    info.is_mlo = 1;
    info.mld_mac[0] = 0x06;
    info.link_id = 2;
    // One association call is enough to go through all three states here, with no separate
    // client_connected. The MLD address and the link id are taken from the event into the client's
    // entry.
    ap.client_associated(client, info);
    EXPECT_EQ(connect_states(), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(ap.get_clients().at(client).get_mld_mac(), mac_addr(info.mld_mac));
    EXPECT_EQ(ap.get_clients().at(client).get_mlo_link_id(), 2);

    // A rejection removes the entry from the client table altogether, not just its connected
    // state.
    ap.client_acl_rejected(known);
    EXPECT_EQ(ap.get_clients().count(client), 0u);
}

TEST_F(role_ap_test, the_systems_own_disconnection_codes_remove_a_known_client) {
    role_ap& ap = add_role(1, "wlan1");
    mac_addr const client(std::string("02:00:00:00:00:07"));
    for (uint16_t const reason : {uint16_t{100}, uint16_t{101}}) {
        SCOPED_TRACE(reason);
        ap.client_connected(client);
        ASSERT_TRUE(ap.is_any_station_connected());
        rt::clear_events();
        event_mgr_ev_client_connect_info record{};
        client.copy_to_kestrix_mac(record.mac);
        ap.client_disconnected(record, connect_initiator::driver, ieee80211_connect_reason{reason});
        EXPECT_FALSE(ap.is_any_station_connected());
        std::vector<std::string> seen;
        for (auto const& event : rt::events()) {
            auto const decoded = qor::sim::decode_event(event);
            if (decoded.name == "client_connect_info")
                seen.push_back("left, state " + decoded.field("state"));
            if (decoded.name == "power_consumption") seen.push_back(decoded.name);
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"left, state 1", "power_consumption"}))
            << "the last client gone: GreenAP back on";
    }
}

}  // namespace
