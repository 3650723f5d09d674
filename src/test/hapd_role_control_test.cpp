// The per-BSS control of an access point against the simulated hostapd: what
// hostapd receives for each command, the sequences that stop at a refusal,
// the secrets that stay out of the log, and the requests sent to clients.
#include "hostapd_fixture.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "real_hostapd.hpp"
#include "registry_roles.hpp"
#include "sim_kernel.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostra_test::configuration_builder;
using ostra_test::hw_description;
using ostra_test::param_list_builder;

namespace {

using commands = std::vector<std::string>;

using ostra_test::status_of;

// The bytes land in the record in its memory order from offset zero, so a case's list has to
// follow the layout of kestrix_cfg_security_extended_t. The record starts zeroed: a list shorter
// than the record leaves the remaining fields at zero, and the smaller of the two sizes keeps a
// longer list from writing past the record.
kestrix_cfg_security_extended_t security(std::vector<uint8_t> const& bytes) {
    kestrix_cfg_security_extended_t record{};
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(record)));
    return record;
}

// A test calls start() itself, since the script with hostapd's scripted answers has to be known
// before hostapd starts. Until then ap_ and control_ are null. Afterwards a test acts through
// control_, reads what arrived with sent(), and calls mark() to begin a new stretch of commands
// and logs.
class role_control_test : public ostra_test::hostapd_fixture {
protected:
    void TearDown() override {
        // The registry with its roles and controls goes first, while the simulated hostapd and
        // kernel of the base fixture still stand. After this line ap_ and control_ point to
        // nothing usable.
        registry_.reset();
        hostapd_fixture::TearDown();
    }

    // hostapd with the BSS wlan1 added, and its access point with its control.
    void start(sim::script const& script = sim::script()) {
        start_hostapd(script);
        // A fatal assertion ends only the function it stands in, so a failure inside
        // start_hostapd() comes back here as a normal return. Without this check the steps below
        // would run against a hostapd that did not start.
        if (HasFatalFailure()) return;

        board_.radio(0, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry_ = std::make_unique<global_config>(board_.get());
        params_.add(param_own_mac, {0x02, 0x11, 0x22, 0x33, 0x44, 0x01}).add_u8(param_enabled, 1);
        partner_params_.add(param_own_mac, {0x02, 0x11, 0x22, 0x33, 0x44, 0x02}).add_u8(param_enabled, 0);
        // Roles 1 and 4 sit on the same radio, which lets role 1 name role 4 as its OWE transition
        // partner by role id. Of the two interfaces, start() adds wlan1 to hostapd and leaves
        // wlan1.4 out; a test that needs a control for role 4 adds it first.
        configuration_.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "wlan1", &params_)
            .role(4, 0, KESTRIX_ROLE_OPMODE_AP, "wlan1.4", &partner_params_);
        ostra_test::add_roles(*registry_, configuration_.get());
        ap_ = &registry_->get_role_ap(1);
        // The BSS has to exist in hostapd before its control is opened: opening fails for an
        // interface hostapd does not have, as role 4 shows in
        // no_control_without_the_interface_in_hostapd.
        hostapd_->global_control().add_interface("wlan1");
        control_ = &ap_->open_hapd_control();
        // Opening the control has already produced traffic, such as the ATTACH of the event
        // connection. Marking here makes sent() begin empty for the test body.
        mark();
    }

    // Commands on wlan1's control connection since the last mark.
    commands sent() const {
        commands texts;
        // The report covers the whole run and other sockets too. The loop starts at the mark and
        // keeps what came to wlan1 from the control connection, so ATTACH from "@eventwlan1" and
        // commands to wlan1.4 or the global socket do not show up.
        auto const all = report().commands;
        for (std::size_t i = marked_; i < all.size(); ++i)
            if (all[i].socket == "wlan1" && all[i].sender == "@controlwlan1") texts.push_back(all[i].text);
        return texts;
    }
    // The mark is an index into the full command list, not a count of wlan1's commands, and sent()
    // relies on that. The logs are emptied as well, so a later rt::logged() sees only messages
    // written after this point. Recorded events stay; tests that count them call
    // rt::clear_events() themselves.
    void mark() {
        marked_ = report().commands.size();
        rt::clear_logs();
    }

    hw_description board_{295};
    param_list_builder params_;
    param_list_builder partner_params_;
    configuration_builder configuration_;
    std::unique_ptr<global_config> registry_;
    // Refers to an object held by registry_, so it is valid between start() and TearDown().
    role_ap* ap_ = nullptr;
    // Refers to the control that ap_ holds. Closing the control ends this object, so a test that
    // closes and reopens it has to store the new address.
    hal_hapd_role_control* control_ = nullptr;
    std::size_t marked_ = 0;
};

TEST_F(role_control_test, commands_go_over_the_control_connection_events_over_the_attached_one) {
    start();
    // The full report is searched because start() has already set the mark behind the ATTACH,
    // which sent() would therefore miss.
    auto const all = report().commands;
    bool attached = false;
    for (auto const& c : all)
        attached |= c.socket == "wlan1" && c.sender == "@eventwlan1" && c.text == "ATTACH";
    EXPECT_TRUE(attached);
    control_->set_ssid("home");
    EXPECT_EQ(sent(), commands{"SET ssid home"});

    std::ostringstream printed;
    // The printed form ends in a colon and a blank because it serves as the prefix of log
    // messages: refusals_stop_at_the_refused_command expects the same text directly before
    // "sending cmd to hostapd failed".
    printed << *control_;
    EXPECT_EQ(printed.str(),
              "Role-Control Control-Socket \"" + target_path("/var/run/hostapd/wlan1").string() + "\": ");
}

TEST_F(role_control_test, no_control_without_the_interface_in_hostapd) {
    start();
    // Role 4 is configured, but start() did not add its interface wlan1.4 to hostapd, so the role
    // exists while its BSS does not.
    auto& partner = registry_->get_role_ap(4);
    EXPECT_EQ(status_of([&] { partner.open_hapd_control(); }), status_failure);
    // A failed opening leaves no half-built control behind, and asking for the state without a
    // control yields uninitialized instead of an exception.
    EXPECT_EQ(partner.get_hapd_control(), nullptr);
    EXPECT_EQ(partner.get_hapd_state(), hapd_state::uninitialized);
}

TEST_F(role_control_test, commands_reach_hostapd_as_written) {
    start();
    kestrix_cfg_security_extended_t const ciphers = security({2, 2, 1, 2, 0, 2, 1, 1, 2, 2, 3});
    // hostapd 2.10 takes one group cipher and one management cipher only.
    kestrix_cfg_security_extended_t const group = security({2, 2, 1, 0, 0, 2, 0, 1, 0, 2, 0});
    struct command_case {
        char const* name;
        std::function<void(hal_hapd_role_control const&)> action;
        commands expect;
    };
    std::vector<command_case> const cases{
        {"enable", [](auto& c) { c.enable(); }, {"ENABLE"}},
        {"reload", [](auto& c) { c.reload(); }, {"RELOAD"}},
        {"ping", [](auto& c) { c.ping(); }, {"PING"}},
        {"country", [](auto& c) { c.set_country("DE"); }, {"SET country_code DE"}},
        {"channel", [](auto& c) { c.set_channel(36); }, {"SET channel 36"}},
        {"bssid",
         [](auto& c) { c.set_bssid(mac_addr(std::string("02:11:22:33:44:0a"))); },
         {"SET bssid 02:11:22:33:44:0a"}},
        {"hidden_ssid", [](auto& c) { c.set_ignore_broadcast_ssid(1); }, {"SET ignore_broadcast_ssid 1"}},
        {"isolation_and_beacon_protection",
         [](auto& c) {
             c.set_isolate(true);
             c.set_beacon_prot(false);
         },
         {"SET ap_isolate 1", "SET beacon_prot 0"}},
        {"always_on_features",
         [](auto& c) {
             c.set_bss_transition(true);
             c.set_rrm_neighbor_report(true);
             c.set_rrm_beacon_report(false);
             c.set_stationary_ap(true);
             c.set_rnr(true);
         },
         {"SET bss_transition 1", "SET rrm_neighbor_report 1", "SET rrm_beacon_report 0",
          "SET stationary_ap 1", "SET rnr 1"}},
        {"group_rekey", [](auto& c) { c.set_wpa_group_rekey(600s); }, {"SET wpa_group_rekey 600"}},
        {"hw_mode", [](auto& c) { c.set_hw_mode(hostapd_hw_mode::a); }, {"SET hw_mode a"}},
        {"ht_capab_all",
         [](auto& c) { c.set_ht_capab(0x3f); },
         {"SET ht_capab \"[HT40+][HT40-][40-INTOLERANT][SHORT-GI-20][SHORT-GI-40][DSSS_CCK-40]\""}},
        {"ht_capab_some",
         [](auto& c) { c.set_ht_capab(ht_capab_ht40_minus | ht_capab_short_gi_40); },
         {"SET ht_capab \"[HT40-][SHORT-GI-40]\""}},
        {"ht_capab_none", [](auto& c) { c.set_ht_capab(0); }, {"SET ht_capab \"\""}},
        {"wlan_mode_n_ax",
         [](auto& c) { c.set_wlan_mode(8 | 32); },
         {"SET ieee80211ac 0", "SET ieee80211ax 1", "SET ieee80211be 0", "SET ieee80211n 1"}},
        {"owe_transition",
         [](auto& c) {
             c.set_owe_transition_bssid(mac_addr(std::string("02:00:00:00:00:07")));
             c.set_owe_transition_ssid("open net");
             c.disable_owe_transition();
         },
         {"SET owe_transition_bssid 02:00:00:00:00:07", "SET owe_transition_ssid \"open net\"",
          "QOR_RESET_OWE_PARAMS"}},
        {"sae_groups",
         [](auto& c) {
             c.set_sae_groups({19, 20});
         },
         {"SET sae_groups 19 20"}},
        {"sae_groups_empty", [](auto& c) { c.set_sae_groups({}); }, {}},
        {"sae_pwe_both_omitting_rsnxe",
         [](auto& c) { c.set_sae_pwe(3); },
         {"SET rsn_override_omit_rsnxe 1", "SET sae_pwe 2"}},
        {"sae_pwe_h2e",
         [](auto& c) { c.set_sae_pwe(4); },
         {"SET rsn_override_omit_rsnxe 0", "SET sae_pwe 1"}},
        {"sae_pwe_unknown_sends_only_the_first",
         [](auto& c) { c.set_sae_pwe(9); },
         {"SET rsn_override_omit_rsnxe 0"}},
        {"pmf_optional", [](auto& c) { c.set_ieee80211w(2); }, {"SET sae_require_mfp 1", "SET ieee80211w 1"}},
        {"pmf_required", [](auto& c) { c.set_ieee80211w(3); }, {"SET sae_require_mfp 0", "SET ieee80211w 2"}},
        {"ciphers",
         [&group](auto& c) {
             c.set_group_cipher(group);
             c.set_group_mgmt_cipher(group);
         },
         {"SET group_cipher CCMP", "SET group_mgmt_cipher AES-128-CMAC"}},
        {"override_pairwise_and_key_mgmt",
         [&ciphers](auto& c) {
             c.set_rsn_pairwise(ciphers, wifi_rsn_override::second);
             c.set_wpa_key_mgmt(ciphers, wifi_rsn_override::first);
             c.set_mfp_override(ciphers, wifi_rsn_override::first);
             c.set_mfp_override(ciphers, wifi_rsn_override::base);
         },
         {"SET rsn_override_pairwise_2 CCMP GCMP-256", "SET rsn_override_key_mgmt WPA-PSK SAE",
          "SET rsn_override_mfp 1"}},
        {"owe_partner_by_role_id",
         [this](auto& c) { c.set_owe_transition_role(4); },
         {"SET owe_transition_ifname wlan1.4"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        c.action(*control_);
        EXPECT_EQ(sent(), c.expect);
        EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "")) << rt::logs().front().text;
    }
}

TEST_F(role_control_test, values_outside_the_tables_are_refused) {
    start();
    struct refusal_case {
        char const* name;
        std::function<void()> action;
        int32_t status;  // 0: std::out_of_range
        commands expect;
        char const* error;
    };
    auto const no_pairwise = security({2, 2, 1, 0, 0, 2, 0, 0, 0, 0, 0});
    auto const no_key_mgmt = security({2, 2, 0, 0, 0, 2, 0, 0, 2, 0, 0});
    std::vector<refusal_case> const cases{
        {"legacy_security",
         [&] { control_->set_wpa(3); },
         status_failure,
         {},
         "Legacy Encryption Types are forbidden!"},
        {"pmf_outside_the_map", [&] { control_->set_ieee80211w(7); }, 0, {"SET sae_require_mfp 0"}, nullptr},
        {"hw_mode_outside_the_map",
         [&] { control_->set_hw_mode(static_cast<hostapd_hw_mode>(9)); },
         0,
         {},
         nullptr},
        {"no_pairwise_cipher",
         [&] { control_->set_rsn_pairwise(no_pairwise, wifi_rsn_override::base); },
         -22,
         {},
         "No valid or supported rsn_pairwise given!"},
        {"no_key_mgmt",
         [&] { control_->set_wpa_key_mgmt(no_key_mgmt, wifi_rsn_override::base); },
         -22,
         {},
         "No valid or supported wpa_key_mgmt given!"},
        {"owe_partner_missing",
         [&] { control_->set_owe_transition_role(8); },
         -22,
         {},
         "Transition Role 8 is not existing!"},
        {"owe_partner_name_unsafe",
         [&] { control_->set_owe_transition_ifname("wlan1 x=1"); },
         -22,
         {},
         "invalid interface name"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        if (c.status == 0) {
            EXPECT_THROW(c.action(), std::out_of_range);
        } else {
            EXPECT_EQ(status_of(c.action), c.status);
        }
        EXPECT_EQ(sent(), c.expect);
        if (c.error) {
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.error));
        }
    }
    // An override without a pairwise cipher or key management says so.
    mark();
    control_->set_rsn_pairwise(no_pairwise, wifi_rsn_override::first);
    control_->set_wpa_key_mgmt(no_key_mgmt, wifi_rsn_override::second);
    EXPECT_EQ(sent(), (commands{"SET rsn_override_pairwise NONE", "SET rsn_override_key_mgmt_2 NONE"}));
}

TEST_F(role_control_test, security_sequences) {
    start();
    struct security_case {
        char const* name;
        std::vector<uint8_t> record;
        commands expect;
    };
    std::vector<security_case> const cases{
        {"open", {1, 1, 1, 2, 0, 2, 0, 1, 0, 2, 0}, {"SET wpa 0"}},
        {"wpa2_personal_pmf_optional",
         {2, 2, 1, 0, 0, 2, 0, 1, 0, 2, 0},
         {"SET wpa 2", "SET sae_require_mfp 1", "SET ieee80211w 1", "SET rsn_pairwise CCMP",
          "SET group_cipher CCMP", "SET wpa_key_mgmt WPA-PSK", "SET group_mgmt_cipher AES-128-CMAC"}},
        {"both_group_slots_filled_send_the_first_of_each",
         {2, 2, 1, 0, 0, 2, 3, 1, 2, 2, 0},
         {"SET wpa 2", "SET sae_require_mfp 1", "SET ieee80211w 1", "SET rsn_pairwise CCMP",
          "SET group_cipher CCMP", "SET wpa_key_mgmt WPA-PSK", "SET group_mgmt_cipher AES-128-CMAC"}},
        {"wpa3_without_pmf_sends_no_mgmt_cipher",
         {2, 1, 2, 4, 0, 2, 0, 1, 0, 2, 3},
         {"SET wpa 2", "SET sae_require_mfp 0", "SET ieee80211w 0", "SET rsn_pairwise CCMP GCMP-256",
          "SET group_cipher CCMP", "SET wpa_key_mgmt SAE SAE-EXT-KEY"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        control_->set_security(security(c.record));
        EXPECT_EQ(sent(), c.expect);
    }

    kestrix_cfg_security_extended_t const pair[2] = {security({2, 3, 2, 0, 0, 2, 0, 1, 0, 3, 0}),
                                                     security({2, 9, 4, 0, 0, 2, 0, 1, 0, 0, 0})};
    mark();
    control_->set_rsn_overrides(pair);
    EXPECT_EQ(sent(), (commands{"SET rsn_override_key_mgmt SAE", "SET rsn_override_pairwise GCMP-256",
                                "SET rsn_override_mfp 2", "SET rsn_override_key_mgmt_2 SAE-EXT-KEY",
                                "SET rsn_override_pairwise_2 NONE", "SET rsn_override_mfp_2 0"}));
    EXPECT_EQ(status_of([&] { control_->set_rsn_overrides(nullptr); }), -22);
}

TEST_F(role_control_test, one_group_cipher_of_two_slots) {
    start();
    struct cipher_case {
        char const* name;
        std::vector<uint8_t> record;
        commands expect;
        char const* warning;
    };
    std::vector<cipher_case> const cases{
        {"two_different",
         {2, 2, 1, 0, 0, 2, 3, 1, 2},
         {"SET group_cipher CCMP", "SET group_mgmt_cipher AES-128-CMAC"},
         "hostapd takes one group cipher: CCMP sent, GCMP-256 dropped"},
        {"the_same_twice",
         {2, 2, 1, 0, 0, 3, 3, 2, 2},
         {"SET group_cipher GCMP-256", "SET group_mgmt_cipher BIP-GMAC-256"},
         nullptr},
        {"only_the_second",
         {2, 2, 1, 0, 0, 0, 1, 0, 2},
         {"SET group_cipher TKIP", "SET group_mgmt_cipher BIP-GMAC-256"},
         nullptr},
        {"an_unknown_first",
         {2, 2, 1, 0, 0, 9, 2, 9, 1},
         {"SET group_cipher CCMP", "SET group_mgmt_cipher AES-128-CMAC"},
         nullptr},
        {"two_management_ciphers",
         {2, 2, 1, 0, 0, 2, 0, 2, 1},
         {"SET group_cipher CCMP", "SET group_mgmt_cipher BIP-GMAC-256"},
         "hostapd takes one group management cipher: BIP-GMAC-256 sent, AES-128-CMAC dropped"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        control_->set_group_cipher(security(c.record));
        control_->set_group_mgmt_cipher(security(c.record));
        EXPECT_EQ(sent(), c.expect);
        EXPECT_EQ(rt::logged(CLOG_LEVEL_WARNING, "hostapd takes one"), c.warning != nullptr);
        EXPECT_TRUE(c.warning == nullptr || rt::logged(CLOG_LEVEL_WARNING, c.warning));
    }
}

TEST_F(role_control_test, refusals_stop_at_the_refused_command) {
    // An answer applies to commands that begin with the given text, so "SET ieee80211ax" refuses
    // that mode for either value and leaves "SET ieee80211ac" to the simulation's normal reply.
    start(sim::script()
              .answer("wlan1", "SET bss_transition", sim::reply::fail())
              .answer("wlan1", "SET ignore_broadcast_ssid", sim::reply::fail())
              .answer("wlan1", "SET ieee80211ax", sim::reply::fail())
              .answer("wlan1", "SET rsn_pairwise", sim::reply::fail())
              .answer("wlan1", "DISABLE", sim::reply::raw("FAIL\n")));
    // The failure reaches the caller as a status, and the log names the control socket and the
    // full command text, which is enough to tell which BSS refused what.
    EXPECT_EQ(status_of([&] { control_->set_bss_transition(true); }), status_failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Role-Control Control-Socket \"" +
                                                 target_path("/var/run/hostapd/wlan1").string() +
                                                 "\": sending cmd to hostapd failed: SET bss_transition 1"));

    mark();
    EXPECT_EQ(status_of([&] { control_->set_ignore_broadcast_ssid(0); }), 0) << "reply not judged";
    // The modes go out as ac, ax, be, n. With 16 the first becomes "ieee80211ac 1" and is
    // accepted, the second is refused, and the last two are not sent. What was accepted before the
    // refusal is not taken back.
    EXPECT_EQ(status_of([&] { control_->set_wlan_mode(16); }), status_failure);
    EXPECT_EQ(sent(), (commands{"SET ignore_broadcast_ssid 0", "SET ieee80211ac 1", "SET ieee80211ax 0"}));

    mark();
    // The sequence ends at its fourth command. Group cipher and key management are not sent, so
    // hostapd is left with the new wpa and PMF values next to its previous ciphers.
    EXPECT_EQ(status_of([&] {
                  control_->set_security(security({2, 1, 1, 0, 0, 2, 0, 0, 0, 2, 0}));
              }),
              status_failure);
    EXPECT_EQ(sent(),
              (commands{"SET wpa 2", "SET sae_require_mfp 0", "SET ieee80211w 0", "SET rsn_pairwise CCMP"}));

    // The up flag is set by hand because this test does not enable the BSS. It gives disable()
    // something to clear even though the scripted answer is FAIL.
    ap_->set_up(true);
    control_->disable();
    EXPECT_FALSE(ap_->is_up()) << "cleared whatever hostapd answered";
}

TEST_F(role_control_test, each_command_judges_the_reply_as_its_rule_says) {
    sim::script refusing;
    // These are command beginnings: the single entry "SET" covers each setting the cases below
    // write.
    for (char const* command : {"SET", "ENABLE", "DISABLE", "RELOAD", "QOR_RESET_OWE_PARAMS", "WPS_CANCEL"})
        refusing.answer("wlan1", command, sim::reply::fail());
    start(refusing);
    auto const record = security({2, 2, 1, 0, 0, 2, 0, 1, 0, 2, 0});
    unsigned char const id_bytes[16] = {};
    // With ok_required a FAIL becomes status_failure and an error in the log. Without it the
    // command is sent and the reply has no effect on the caller. A new command belongs in this
    // table with the rule it follows.
    struct rule_case {
        char const* name;
        std::function<void(hal_hapd_role_control const&)> action;
        bool ok_required;
    };
    // The first four cases, disable, ignore_broadcast_ssid, isolate and beacon_prot, are the ones
    // whose refusal goes unnoticed by the caller. The remaining cases pass it on.
    std::vector<rule_case> const cases{
        {"disable", [](auto& c) { c.disable(); }, false},
        {"ignore_broadcast_ssid", [](auto& c) { c.set_ignore_broadcast_ssid(1); }, false},
        {"isolate", [](auto& c) { c.set_isolate(true); }, false},
        {"beacon_prot", [](auto& c) { c.set_beacon_prot(true); }, false},
        {"reload", [](auto& c) { c.reload(); }, true},
        {"ssid", [](auto& c) { c.set_ssid("home"); }, true},
        {"country", [](auto& c) { c.set_country("DE"); }, true},
        {"channel", [](auto& c) { c.set_channel(36); }, true},
        {"bssid", [](auto& c) { c.set_bssid(mac_addr()); }, true},
        {"rrm_neighbor_report", [](auto& c) { c.set_rrm_neighbor_report(true); }, true},
        {"rrm_beacon_report", [](auto& c) { c.set_rrm_beacon_report(true); }, true},
        {"stationary_ap", [](auto& c) { c.set_stationary_ap(true); }, true},
        {"rnr", [](auto& c) { c.set_rnr(true); }, true},
        {"group_rekey", [](auto& c) { c.set_wpa_group_rekey(600s); }, true},
        {"hw_mode", [](auto& c) { c.set_hw_mode(hostapd_hw_mode::g); }, true},
        {"ht_capab", [](auto& c) { c.set_ht_capab(1); }, true},
        {"owe_bssid", [](auto& c) { c.set_owe_transition_bssid(mac_addr()); }, true},
        {"owe_ifname", [](auto& c) { c.set_owe_transition_ifname("wlan1.4"); }, true},
        {"owe_ssid", [](auto& c) { c.set_owe_transition_ssid("open"); }, true},
        {"owe_reset", [](auto& c) { c.disable_owe_transition(); }, true},
        {"wpa", [](auto& c) { c.set_wpa(1); }, true},
        {"sae_groups", [](auto& c) { c.set_sae_groups({19}); }, true},
        {"group_cipher", [&record](auto& c) { c.set_group_cipher(record); }, true},
        {"group_mgmt_cipher", [&record](auto& c) { c.set_group_mgmt_cipher(record); }, true},
        {"mfp_override", [&record](auto& c) { c.set_mfp_override(record, wifi_rsn_override::second); }, true},
        {"wps_state", [&id_bytes](auto& c) { c.set_wps_enabled(false, "Box", uuid(id_bytes), {}); }, true},
        {"wps_stop", [](auto& c) { c.wps_pbc_stop(); }, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        EXPECT_EQ(status_of([&] { c.action(*control_); }), c.ok_required ? status_failure : 0);
        // One command per case holds for both rules. The cases that tolerate a refusal consist of
        // a single command, and the others send nothing after their first one was refused.
        EXPECT_EQ(sent().size(), 1u);
        // The comparison works in both directions: a judged refusal has to be logged, and a
        // tolerated one must not leave this error in the log.
        EXPECT_EQ(rt::logged(CLOG_LEVEL_ERROR, "sending cmd to hostapd failed: "), c.ok_required);
    }

    // A sequence stops at its first refusal.
    mark();
    // Three sequences share one mark, so the expected list holds the first command of each and
    // nothing of their later steps.
    EXPECT_EQ(status_of([&] { control_->set_ieee80211w(2); }), status_failure);
    EXPECT_EQ(status_of([&] { control_->set_sae_pwe(1); }), status_failure);
    EXPECT_EQ(status_of([&] { control_->set_wps_enabled(true, "Box", uuid(id_bytes), {}); }), status_failure);
    EXPECT_EQ(sent(),
              (commands{"SET sae_require_mfp 1", "SET rsn_override_omit_rsnxe 0", "SET wps_state 2"}));
}

TEST_F(role_control_test, values_hostapd_would_not_read_as_sent_are_refused_before_anything_is_sent) {
    start();
    unsigned char const id_bytes[16] = {};
    using setter = std::function<void(hal_hapd_role_control const&, std::string const&)>;
    // The setters are keyed by name so that a row of bad values can be tried on all of them or on
    // a chosen few. The WPS entry passes the value as the device name, which is one of the later
    // settings of its sequence.
    std::map<std::string, setter> const setters{
        {"ssid", [](auto& c, auto const& v) { c.set_ssid(v); }},
        {"country", [](auto& c, auto const& v) { c.set_country(v); }},
        {"owe_ssid", [](auto& c, auto const& v) { c.set_owe_transition_ssid(v); }},
        {"owe_ifname", [](auto& c, auto const& v) { c.set_owe_transition_ifname(v); }},
        {"wps_name", [&](auto& c, auto const& v) { c.set_wps_enabled(true, v, uuid(id_bytes), {}); }},
        {"passphrase", [](auto& c, auto const& v) { c.set_wpa_passphrase(v); }},
    };
    // The part of a "SET country_code" value that makes the command 4096 bytes.
    std::string const over_4095(4096 - std::string("SET country_code ").size(), 'c');
    // The first row gives its length explicitly, because construction from a plain literal would
    // stop at the NUL: eight letters, the NUL and six more letters make 15. The length limits
    // differ by setter: 32 bytes for the names, and for a passphrase 8 to 63 characters or exactly
    // 64 hex digits. The last row comes from the command prefix: "SET country_code " has 17
    // characters, so 4079 more make 4096.
    struct bad_value {
        char const* name;
        std::string value;
        std::vector<std::string> only;  // empty: every setter
    } const rows[] = {
        // hostapd would keep "abcdefgh" and drop the rest without a word.
        {"NUL after eight bytes", std::string("abcdefgh\0ijklmn", 15), {}},
        {"line feed", "abcdefgh\nwpa=0", {}},
        {"carriage return", "abcdefgh\rwpa=0", {}},
        {"33 bytes", std::string(33, 's'), {"ssid", "owe_ssid", "wps_name"}},
        {"7 characters", std::string(7, 'p'), {"passphrase"}},
        {"64 characters, not all hex", std::string(63, 'a') + "g", {"passphrase"}},
        {"65 characters", std::string(65, 'a'), {"passphrase"}},
        {"command of 4096 bytes", over_4095, {"country"}},
    };
    for (auto const& row : rows)
        for (auto const& [name, set] : setters) {
            // A row with a list of names is tried on those setters and skipped for the rest, since
            // 33 bytes, for instance, are too long for an SSID but valid as a passphrase.
            if (!row.only.empty() && std::find(row.only.begin(), row.only.end(), name) == row.only.end())
                continue;
            SCOPED_TRACE(std::string(row.name) + " x " + name);
            mark();
            EXPECT_EQ(status_of([&] { set(*control_, row.value); }), -22);
            // For the WPS setter this means the name is checked before "SET wps_state" goes out. A
            // check at the point where the name is used would leave hostapd with half a WPS setup.
            EXPECT_EQ(sent(), commands{});
            // The next line reads the last record, which needs a log that is not empty; an EXPECT
            // here would let the test run on into it.
            ASSERT_FALSE(rt::logs().empty());
            EXPECT_EQ(rt::logs().back().level, CLOG_LEVEL_ERROR);
            // A refused passphrase is still a secret, perhaps with one character mistyped, so the
            // message may give the reason but not the value. For the other setters no such rule is
            // checked.
            if (name == "passphrase") {
                for (auto const& record : rt::logs())
                    EXPECT_EQ(record.text.find(row.value), std::string::npos) << record.text;
            }
        }

    // The longest values that still fit are sent whole, and hostapd judges
    // them (it takes no country code of 4078 characters).
    std::string const psk = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
    // The passphrase setter chooses the command by the value: 8 to 63 characters go out as
    // wpa_passphrase, 64 hex digits in either case as wpa_psk. The country row drops one character
    // from the refused value, which leaves 4078 and a command of 4095 bytes. Its status_failure
    // comes from hostapd's reply, unlike the -22 of a value refused before sending.
    struct good_value {
        char const* setter;
        std::string value;
        std::string command;
        int32_t status;
    } const accepted[] = {
        {"ssid", std::string(32, 's'), "SET ssid " + std::string(32, 's'), 0},
        {"passphrase", std::string(8, 'p'), "SET wpa_passphrase " + std::string(8, 'p'), 0},
        {"passphrase", std::string(63, 'p'), "SET wpa_passphrase " + std::string(63, 'p'), 0},
        {"passphrase", psk, "SET wpa_psk " + psk, 0},
        {"country", over_4095.substr(1), "SET country_code " + over_4095.substr(1), status_failure},
    };
    for (auto const& row : accepted) {
        // Cut to 40 characters because one of the commands is 4095 bytes long and would flood the
        // output of a failing test.
        SCOPED_TRACE(row.command.substr(0, 40));
        mark();
        EXPECT_EQ(status_of([&] { setters.at(row.setter)(*control_, row.value); }), row.status);
        EXPECT_EQ(sent(), commands{row.command});
    }
    mark();
    control_->set_wps_enabled(true, std::string(32, 'n'), uuid(id_bytes), {KESTRIX_RADIO_BAND_5G});
    // Index 6 is the seventh command of the WPS sequence, after wps_state, config_methods,
    // eap_server, pbc_in_m1, manufacturer and uuid. A setting inserted before the device name
    // moves it.
    EXPECT_EQ(sent().at(6), "SET device_name " + std::string(32, 'n'));
}

TEST_F(role_control_test, passphrase_refused_by_hostapd_stays_out_of_the_log) {
    // "SET wpa_p" is the common beginning of wpa_passphrase and wpa_psk, so this one answer
    // refuses both forms.
    start(sim::script().answer("wlan1", "SET wpa_p", sim::reply::fail(), {}, 0));
    // Eight characters take the passphrase form. Sixty-four times "d" is a string of hex digits
    // and takes the key form, so both commands are covered.
    std::string const secrets[] = {std::string(8, 'c'), std::string(64, 'd')};
    for (auto const& secret : secrets)
        EXPECT_EQ(status_of([&] { control_->set_wpa_passphrase(secret); }), status_failure);
    EXPECT_EQ(sent(), (commands{"SET wpa_passphrase " + secrets[0], "SET wpa_psk " + secrets[1]}));
    // The usual error quotes the refused command and with it the secret. This setter therefore
    // logs a fixed text that names the setting and leaves out the value.
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "setting wpa_passphrase failed"));
    // The whole log is searched, not just the errors, so a secret in a debug or info record would
    // be found too.
    for (auto const& record : rt::logs())
        for (auto const& secret : secrets)
            EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
}

TEST_F(role_control_test, wps_push_button) {
    start(sim::script().answer("wlan1", "WPS_PBC", sim::reply::fail(), {}, 0));
    unsigned char const id_bytes[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                        0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // Three bands go in and two letters come out in "SET wps_rf_bands ag": a for 5 GHz and g for
    // 2.4 GHz, in that order whatever the order of the argument. The value 4 adds no letter. The
    // device name is used twice, as device_name and as model_name.
    control_->set_wps_enabled(true, "Box 7", uuid(id_bytes),
                              {KESTRIX_RADIO_BAND_2G4, KESTRIX_RADIO_BAND_5G, 4});
    EXPECT_EQ(sent(), (commands{"SET wps_state 2", "SET config_methods push_button", "SET eap_server 1",
                                "SET pbc_in_m1 1", "SET manufacturer QOR",
                                "SET uuid 12345678-9ABC-DEF0-0123-456789ABCDEF", "SET device_name Box 7",
                                "SET model_name Box 7", "SET device_type 6-0050F204-1", "SET wps_rf_bands ag",
                                "SET wps_independent 1"}));
    mark();
    // Switching WPS off sends the state alone; name, UUID and bands are passed but not written.
    control_->set_wps_enabled(false, "Box 7", uuid(id_bytes), {KESTRIX_RADIO_BAND_2G4});
    EXPECT_EQ(sent(), commands{"SET wps_state 0"});

    // Refused with no overlap in the last 120 s: the caller hears of it.
    EXPECT_EQ(status_of([&] { control_->wps_pbc_start(); }), status_failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Send WPS start"));
    EXPECT_FALSE(ap_->is_wps_active());
    // One second outside the 120-second window, so the refusal counts as a plain failure again:
    // the caller gets the status and no result event is sent.
    ap_->set_last_wps_overlap(std::chrono::steady_clock::now() - 121s);
    EXPECT_EQ(status_of([&] { control_->wps_pbc_start(); }), status_failure);
    EXPECT_TRUE(rt::events().empty());

    // Refused 30 s after an overlap: reported as the overlap.
    ap_->set_last_wps_overlap(std::chrono::steady_clock::now() - 30s);
    rt::clear_logs();
    // Within the window the same refusal returns normally and the outcome travels as an event. A
    // caller that looks only at the status would take this for a started run, so the result event
    // has to be heeded.
    EXPECT_EQ(status_of([&] { control_->wps_pbc_start(); }), 0);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "WPS start failed due to OVERLAP"));
    ASSERT_EQ(rt::events().size(), 1u);
    EXPECT_EQ(rt::events()[0].id, event_id::wps_pbc_result);
    event_mgr_ev_wps_pbc_result result{};
    // The event carries its payload as raw bytes. The size is asserted before the copy, because
    // memcpy would otherwise read past a shorter payload.
    ASSERT_EQ(rt::events()[0].data.size(), sizeof(result));
    std::memcpy(&result, rt::events()[0].data.data(), sizeof(result));
    EXPECT_EQ(result.role_id, 1);
    // The same result code that a WPS-OVERLAP-DETECTED event produces during a run, so listeners
    // see one outcome for both paths.
    EXPECT_EQ(result.result, -6);
    EXPECT_FALSE(ap_->is_wps_active());

    // hostapd cancels only on a BSS that it enabled with WPS.
    control_->set_wps_enabled(true, "Box 7", uuid(id_bytes), {KESTRIX_RADIO_BAND_2G4});
    control_->enable();
    // Set by hand, as the script refuses WPS_PBC and no run can begin through wps_pbc_start() in
    // this test.
    ap_->set_wps_active(true);
    mark();
    control_->wps_pbc_stop();
    EXPECT_EQ(sent(), commands{"WPS_CANCEL"});
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Send WPS stop"));
    EXPECT_FALSE(ap_->is_wps_active());
}

TEST_F(role_control_test, wps_start_accepted_marks_the_run) {
    start();
    // The temporary array lives until the end of this whole statement, so the pointer handed to
    // uuid stays valid for the entire call.
    control_->set_wps_enabled(true, "Box", uuid(std::array<unsigned char, 16>{}.data()),
                              {KESTRIX_RADIO_BAND_5G});
    // hostapd sets WPS up when it enables the BSS.
    control_->enable();
    // The flag checked next is set by the call itself: the event loop does not run in between, so
    // a WPS-PBC-ACTIVE event could not have set it yet.
    control_->wps_pbc_start();
    EXPECT_TRUE(ap_->is_wps_active());
}

TEST_F(role_control_test, malformed_event_lines_are_logged_escaped_and_bounded) {
    start(sim::script());
    rt::clear_logs();
    control_->handle_events(std::string("<3>BAD\x01\x1b[2J\\") + std::string(4000, 'x'));
    std::size_t records = 0;
    std::string text;
    for (auto const& record : rt::logs())
        if (record.text.find("Unknown Event-Type: ") != std::string::npos) {
            ++records;
            text = record.text;
        }
    EXPECT_EQ(records, 1u) << "one record, never several for a 4 kB line";
    EXPECT_NE(text.find("Unknown Event-Type: BAD\\x01\\x1b[2J\\\\xxx"), std::string::npos) << text;
    EXPECT_NE(text.find("... (4009 bytes)"), std::string::npos) << text;
    EXPECT_LT(text.size(), 300u);
    for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "no raw control byte";
}

TEST_F(role_control_test, state_of_the_bss) {
    start(sim::script()
              .answer("wlan1", "STATUS", sim::reply::raw("OK\n"), {}, 1)
              .answer("wlan1", "STATUS", sim::reply::raw("phy=x\nfreq=0\n"), {}, 1)
              .answer("wlan1", "STATUS", sim::reply::raw("state=SLEEPING\nfreq=0\n"), {}, 1));
    EXPECT_EQ(ap_->get_hapd_state(), hapd_state::uninitialized) << "a plain OK";
    EXPECT_EQ(status_of([&] { ap_->get_hapd_state(); }), status_failure);
    // hostapd's text quoted escaped: one log record, no raw line breaks.
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "STATUS reply does not contain a state:\n'phy=x\\x0afreq=0'"));
    EXPECT_THROW(ap_->get_hapd_state(), std::out_of_range);

    EXPECT_EQ(ap_->get_hapd_state(), hapd_state::uninitialized);
    EXPECT_FALSE(ap_->is_hapd_enabled());
    // An SSID with "OK" in it does not hide the state line.
    control_->set_ssid("OK-Corral");
    control_->enable();
    EXPECT_EQ(ap_->get_hapd_state(), hapd_state::enabled);
    EXPECT_TRUE(ap_->is_hapd_enabled());
    EXPECT_NO_THROW(ap_->assert_hapd_enabled());
    control_->disable();
    EXPECT_EQ(ap_->get_hapd_state(), hapd_state::disabled);
    EXPECT_EQ(status_of([&] { ap_->assert_hapd_enabled(); }), status_failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "wlan1: hapd is in disabled state disabled"));

    std::ostringstream names;
    for (int i = 0; i <= 7; ++i) names << static_cast<hapd_state>(i) << ",";
    EXPECT_EQ(names.str(), "uninitialized,disabled,country_update,acs,ht_scan,dfs,enabled,unknown,");
}

TEST(hapd_status, the_state_line_decides) {
    // No state here means the reply holds neither a state line nor a bare OK. The caller turns
    // that into an error; the parser itself only throws for a state line it cannot name.
    struct row {
        char const* name;
        std::string reply;
        std::optional<hapd_state> state;
    } const rows[] = {
        {"first line", "state=ENABLED\nphy=phy0\nfreq=5180", hapd_state::enabled},
        {"last line, its line break taken off", "phy=phy0\nstate=DFS", hapd_state::dfs},
        {"an SSID with OK before the state", "ssid[0]=OK\nstate=DISABLED\n", hapd_state::disabled},
        {"another key ending in state=", "bss_state=ENABLED\nstate=DISABLED\n", hapd_state::disabled},
        {"state= inside a value only", "ssid[0]=xstate=ENABLED\n", std::nullopt},
        {"exactly OK", "OK", hapd_state::uninitialized},
        {"OK within a text", "xxOKxx", std::nullopt},
        {"OK on a line of a status without a state", "ssid[0]=OK\nfreq=0\n", std::nullopt},
        {"lower case state", "state=enabled\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // The key has to stand at the start of a line and its value in upper case. With
    // "bss_state=ENABLED" followed by "state=DISABLED" a search for "state=" alone would hit the
    // first line and report enabled; the line rule gives disabled. OK counts only as the entire
    // reply, so an SSID of that name decides nothing.
    for (auto const& r : rows) EXPECT_EQ(parse_hapd_status(r.reply), r.state) << r.name;
    EXPECT_THROW(parse_hapd_status("state=SLEEPING\n"), std::out_of_range);
}

TEST_F(role_control_test, busy_hostapd_state) {
    // The scripted reply is used once, and assert_hapd_enabled() needs just one STATUS query for
    // its decision and its message.
    start(sim::script().answer("wlan1", "STATUS", sim::reply::raw("state=DFS\nphy=\n"), {}, 1));
    EXPECT_EQ(status_of([&] { ap_->assert_hapd_enabled(); }), -16);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "wlan1: hapd is in busy state dfs"));
}

TEST_F(role_control_test, beacon_request) {
    start(sim::script().station("wlan1", "02:aa:00:00:00:01"));
    // Fields left untouched stay zero. The request is built as hex from these values: 115 and 36
    // open it as 73 and 24, and the unset SSID appears as an element of length zero, "0000".
    kestrix_beacon_report_rrm_req_params_t params{};
    params.request_mode = 0x01;
    params.operating_class = 115;
    params.channel = 36;
    params.randomization_interval = 0x0102;
    params.measurement_duration = 50;
    params.measurement_mode = 1;
    std::memcpy(params.bssid, "\xff\xff\xff\xff\xff\xff", 6);
    params.reporting_info = {0, 0};
    params.reporting_detail = 1;
    // Two ids give an element with length 2: "0a02" followed by 00 and dd, which is 221.
    params.request_element.count = 2;
    params.request_element.ids[0] = 0;
    params.request_element.ids[1] = 221;
    kestrix_ap_channel_report_entry_t report{};
    // The count includes the operating class: one class and two channels make 3. It becomes the
    // length byte in "3303732428", followed by 115, 36 and 40. Counting the channels alone would
    // cut off the last one.
    report.count = 3;
    report.operating_class = 115;
    report.channels[0] = 36;
    report.channels[1] = 40;
    params.ap_channel_reports = {1, 1, &report};
    unsigned char value[] = {0x01, 0x02};
    // Type 7 with two value bytes is wrapped in a vendor element, "dd03070102": the length 3
    // covers the type byte and the value. The item points to a local array, which has to last
    // until the request is sent.
    kestrix_tlv_t item{7, 2, value};
    params.tlvs = {1, 1, &item};

    mac_addr const client(std::string("02:aa:00:00:00:01"));
    EXPECT_TRUE(control_->send_beacon_request(client, params)) << "answered with a dialog token";
    // Randomization interval 0x0102 and duration 50 little-endian, as 802.11 has them.
    EXPECT_EQ(sent(), commands{"REQ_BEACON 02:aa:00:00:00:01 req_mode=01 73240201320001ffffffffffff"
                               "0000"
                               "01020000"
                               "020101"
                               "0a0200dd"
                               "3303732428"
                               "dd03070102"});

    mark();
    // This station is not in the script. The request is still sent once, and a refusal is returned
    // as false rather than thrown, so a client that has left is an ordinary outcome.
    EXPECT_FALSE(control_->send_beacon_request(mac_addr(std::string("02:aa:00:00:00:09")), params));
    ASSERT_EQ(sent().size(), 1u);
}

TEST_F(role_control_test, bss_transition_request) {
    start(sim::script().station("wlan1", "02:aa:00:00:00:01"));
    kestrix_btm_candidate_t candidates[4]{};
    // The index also sets the channel: 36, 40, 44 and 48. That makes it visible in the command
    // which of several similar candidates was taken.
    auto candidate = [&](int i, unsigned char last, unsigned char preference) {
        std::memcpy(candidates[i].bssid, "\x02\x00\x00\x00\x00", 5);
        candidates[i].bssid[5] = last;
        candidates[i].preference = preference;
        candidates[i].bssid_info = 0x8f;
        candidates[i].operating_class = 128;
        candidates[i].channel = static_cast<unsigned char>(36 + 4 * i);
        candidates[i].phy_type = 9;
    };
    candidate(0, 0x20, 100);
    candidate(1, 0x10, 100);
    candidate(2, 0x30, 255);
    // An MLD address adds a sub-element to the neighbor entry. In "c909000007060000000001" the
    // length 9 covers two control bytes, a common info length of 7 and the six bytes of the
    // address. Candidates with an all-zero address get no such part.
    std::memcpy(candidates[2].mld_mac, "\x06\x00\x00\x00\x00\x01", 6);
    candidate(3, 0x10, 100);  // same preference and BSSID as the second: sent once
    kestrix_bss_transition_mgmt_req_params params{};
    params.dialog_token = 7;
    // The three low bits become pref, disassoc_imminent and abridged, each written as 1 here and
    // as 0 in the second request, where the mode is 0.
    params.request_mode = 0x07;
    // The timer is multiplied by 100 on its way out: 15 becomes disassoc_timer=1500. The validity
    // interval is sent unchanged.
    params.disassoc_timer = 15;
    params.validity_interval = 200;
    params.candidate_count = 4;
    params.candidates = candidates;

    EXPECT_TRUE(control_->send_bss_transition_request(mac_addr(std::string("02:aa:00:00:00:01")), params));
    // The neighbors are sorted by falling preference and, where that is equal, by rising BSSID:
    // 255 with ...:30, then ...:10 and ...:20, both at 100. The preference itself is not in the
    // text, so the order carries it. Of the two equal entries the one on channel 40 stays and the
    // one on 48 is dropped.
    EXPECT_EQ(sent(), commands{"BSS_TM_REQ 02:aa:00:00:00:01 pref=1 disassoc_imminent=1 abridged=1 "
                               "disassoc_timer=1500 dialog_token=7 valid_int=200 "
                               "neighbor=02:00:00:00:00:30,143,128,44,9,c909000007060000000001 "
                               "neighbor=02:00:00:00:00:10,143,128,40,9 "
                               "neighbor=02:00:00:00:00:20,143,128,36,9 "});
    mark();
    params.request_mode = 0;
    params.disassoc_timer = 0;
    params.candidate_count = 0;
    // Without candidates the command ends after valid_int with its trailing blank. The false comes
    // from hostapd's refusal for a station it does not know, not from the empty list.
    EXPECT_FALSE(control_->send_bss_transition_request(mac_addr(std::string("02:aa:00:00:00:09")), params));
    EXPECT_EQ(sent(), commands{"BSS_TM_REQ 02:aa:00:00:00:09 pref=0 disassoc_imminent=0 abridged=0 "
                               "disassoc_timer=0 dialog_token=7 valid_int=200 "});
    // A count above zero with a null array is rejected with -22 instead of being read.
    params.candidate_count = 1;
    params.candidates = nullptr;
    EXPECT_EQ(status_of([&] { control_->send_bss_transition_request(mac_addr(), params); }), -22);
}

TEST_F(role_control_test, closing_disables_a_bss_that_is_up) {
    start(sim::script().answer("wlan1", "PING", sim::reply::raw("FOO\n")));
    // A wrong answer to PING is logged and not thrown, so the test goes on with the same control.
    control_->ping();
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Did not reply to hostapd ping request!"));

    mark();
    ap_->close_hapd_control();
    EXPECT_TRUE(sent().empty()) << "a BSS that is not up is left alone";

    // Closing destroyed the previous control, so the pointer has to be renewed before it is used
    // again.
    control_ = &ap_->open_hapd_control();
    ap_->set_up(true);
    // Placed after reopening, so the expected DISABLE is the single command that closing sends for
    // a BSS marked as up.
    mark();
    ap_->close_hapd_control();
    EXPECT_EQ(sent(), commands{"DISABLE"});
    EXPECT_FALSE(ap_->is_up());
}

TEST_F(role_control_test, closing_after_hostapd_died_warns) {
    start(sim::script().answer("wlan1", "DISABLE", sim::reply::none()));
    // The deadline is a static setting and reaches the control that is already open. Without it
    // the unanswered DISABLE would hold the test for 30 seconds.
    hal_hapd_socket::set_reply_timeout(50ms);
    ap_->set_up(true);
    // Closing tolerates the missing reply: the failure turns into a warning and the control is
    // still released, so a dead hostapd cannot block the shutdown of the role.
    ap_->close_hapd_control();
    hal_hapd_socket::set_reply_timeout(30s);
    EXPECT_TRUE(
        rt::logged(CLOG_LEVEL_WARNING, "Failed to disable hapd before stopping, might be dead already"));
    EXPECT_EQ(ap_->get_hapd_control(), nullptr);
}

TEST_F(role_control_test, enable_is_judged_by_its_reply_and_then_by_the_bss_state) {
    // hostapd refuses to enable an enabled BSS and then reports nothing.
    start(sim::script()
              .answer("wlan1", "ENABLE", sim::reply::standard(), {}, 1)
              .answer("wlan1", "ENABLE", sim::reply::fail()));
    int enabled_events = 0;
    control_->register_hapd_event_cb("AP-ENABLED", [&](std::string const&) {
        ++enabled_events;
        return false;
    });
    // True means hostapd accepted ENABLE and an AP-ENABLED event will follow. False means it
    // refused, but STATUS shows the BSS enabled, so no event is to be expected. A caller that
    // waits for the event has to look at this value. In other states the call throws.
    EXPECT_TRUE(control_->enable());
    EXPECT_FALSE(control_->enable()) << "refused, but hostapd has the BSS enabled";
    // STATUS is asked only after a refusal; the accepted ENABLE costs one command.
    EXPECT_EQ(sent(), (commands{"ENABLE", "ENABLE", "STATUS"}));
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "sending cmd to hostapd failed"));

    control_->disable();
    mark();
    // The same refusal as before, but now the BSS is disabled. STATUS confirms that, so the
    // refusal is logged and passed on.
    EXPECT_EQ(status_of([&] { control_->enable(); }), status_failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "sending cmd to hostapd failed: ENABLE"));
    EXPECT_EQ(sent(), (commands{"ENABLE", "STATUS"}));
    // Handlers run from the event loop, so the count is complete only after it has drained. One
    // accepted ENABLE gives one event.
    rt::run_until_idle();
    EXPECT_EQ(enabled_events, 1);
}

// Restores the 30-second reply deadline that a test shortened.
struct short_reply_deadline {
    // The destructor sets 30 seconds whatever was in force before, so two of these must not be
    // nested with different limits.
    explicit short_reply_deadline(std::chrono::milliseconds limit) {
        hal_hapd_socket::set_reply_timeout(limit);
    }
    // As a destructor it also runs when a failed ASSERT leaves the test early, which keeps the
    // short deadline from reaching later tests.
    ~short_reply_deadline() { hal_hapd_socket::set_reply_timeout(30s); }
};

TEST_F(role_control_test, events_that_arrive_while_commands_wait_are_dispatched_after_them_in_order) {
    // Fifty lines before each reply, half of them for another BSS. A monitor
    // that leaves them unread fills hostapd's send buffer (about 280 short
    // lines) within a dozen commands; from then on they are lost or hostapd
    // stalls.
    constexpr int commands_sent = 20;
    constexpr int lines_per_command = 50;
    sim::script script;
    for (int i = 0; i < commands_sent * lines_per_command; ++i)
        script.event("wlan1", "SET ssid burst" + std::to_string(i / lines_per_command) + "x",
                     i % 2 ? "wlan1.4" : "wlan1", "TEST-BURST " + std::to_string(i));
    start(script);
    hostapd_->global_control().add_interface("wlan1.4");
    auto& partner = registry_->get_role_ap(4).open_hapd_control();
    // The lines of each BSS are kept apart to check their exact order, while the shared list shows
    // how the two streams fall together.
    std::vector<int> seen[2];
    std::vector<int> order;
    for (int bss : {0, 1})
        (bss == 0 ? *control_ : partner)
            .register_hapd_event_cb("TEST-BURST", [&, bss](std::string const& line) {
                // The number follows the first blank, since the handler gets the line with its
                // prefix and event type still on it.
                int const number = std::stoi(line.substr(line.find(' ') + 1));
                seen[bss].push_back(number);
                order.push_back(number);
                return false;
            });

    short_reply_deadline const deadline(2s);  // a hostapd that stalls fails in 2 s, not 30
    for (int burst = 0; burst < commands_sent; ++burst)
        control_->set_ssid("burst" + std::to_string(burst) + "x");
    // Lines read while a command waits for its reply are set aside and handed out later from the
    // event loop. A handler may therefore send commands itself without running in the middle of
    // another one.
    EXPECT_TRUE(order.empty()) << "no handler runs inside a command";
    rt::run_until_idle();

    std::vector<int> expected[2];
    for (int i = 0; i < commands_sent * lines_per_command; ++i) expected[i % 2].push_back(i);
    EXPECT_EQ(seen[0], expected[0]);
    EXPECT_EQ(seen[1], expected[1]);
    ASSERT_EQ(order.size(), std::size_t{commands_sent * lines_per_command});
    for (std::size_t i = 1; i < order.size(); ++i)
        ASSERT_LE(order[i - 1] / lines_per_command, order[i] / lines_per_command)
            << "the lines of a later command come later";
}

TEST_F(role_control_test, temporary_event_handlers) {
    start();
    int waiting = 0;
    int once = 0;
    auto const stays = control_->register_hapd_event_cb("AP-ENABLED", [&](std::string const& line) {
        EXPECT_EQ(line.rfind("<3>AP-ENABLED", 0), 0u) << line;
        ++waiting;
        return false;
    });
    control_->register_hapd_event_cb("AP-ENABLED", [&](std::string const&) { return ++once > 0; });
    control_->register_hapd_event_cb("AP-ENABLED",
                                     [](std::string const&) -> bool { throw std::runtime_error("x"); });
    control_->enable();
    rt::run_until_idle();
    EXPECT_EQ(waiting, 1);
    EXPECT_EQ(once, 1);
    EXPECT_TRUE(
        rt::logged(CLOG_LEVEL_WARNING, "Exception in temporary handler of hostapd event 'AP-ENABLED': x"));

    // hostapd sends AP-ENABLED again only for a BSS that was disabled.
    control_->disable();
    control_->enable();
    rt::run_until_idle();
    EXPECT_EQ(waiting, 2);
    EXPECT_EQ(once, 1) << "gone after returning true";

    control_->unregister_hapd_event_cb("AP-ENABLED", stays);
    control_->disable();
    control_->enable();
    rt::run_until_idle();
    EXPECT_EQ(waiting, 2);
    control_->unregister_hapd_event_cb("AP-ENABLED", stays);
    EXPECT_TRUE(
        rt::logged(CLOG_LEVEL_WARNING, "Attempt to unregister unknown callback for event type 'AP-ENABLED'"));
    control_->unregister_hapd_event_cb("AP-DISABLED", stays);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING,
                           "Attempt to unregister callback for unknown event type 'AP-DISABLED'"));
}

TEST_F(role_control_test, temporary_handlers_changed_during_their_walk) {
    start();
    int first_runs = 0;
    int second_runs = 0;
    int added_runs = 0;
    hal_hapd_event_socket::handler_handle first = 0;
    hal_hapd_event_socket::handler_handle second = 0;
    first = control_->register_hapd_event_cb("TEST-WALK", [&](std::string const&) {
        ++first_runs;
        control_->unregister_hapd_event_cb("TEST-WALK", first);
        control_->unregister_hapd_event_cb("TEST-WALK", second);
        control_->register_hapd_event_cb("TEST-WALK", [&](std::string const&) { return ++added_runs > 0; });
        return false;
    });
    second = control_->register_hapd_event_cb("TEST-WALK", [&](std::string const&) {
        ++second_runs;
        return false;
    });

    control_->handle_events("<3>TEST-WALK");
    EXPECT_EQ(first_runs, 1);
    EXPECT_EQ(second_runs, 0) << "unregistered before its turn";
    EXPECT_EQ(added_runs, 0) << "registered during the walk: waits for the next line";
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_WARNING, "Attempt to unregister"));

    control_->handle_events("<3>TEST-WALK");
    EXPECT_EQ(first_runs, 1);
    EXPECT_EQ(second_runs, 0);
    EXPECT_EQ(added_runs, 1);
    control_->handle_events("<3>TEST-WALK");
    EXPECT_EQ(added_runs, 1) << "gone after returning true";
}

TEST_F(role_control_test, line_breaks_after_an_event_line_are_not_part_of_it) {
    // hostapd sends its lines without an end; these come from a build that
    // adds one.
    start(sim::script()
              .event("wlan1", "SET ssid lf", "wlan1", "AP-ENABLED\n")
              .event("wlan1", "SET ssid crlf", "wlan1", "AP-ENABLED\r\n")
              .event("wlan1", "SET ssid connected", "wlan1", "AP-STA-CONNECTED 02:aa:00:00:00:07\r\n"));
    std::vector<std::string> lines;
    control_->register_hapd_event_cb("AP-ENABLED", [&](std::string const& line) {
        lines.push_back(line);
        return false;
    });
    for (char const* ssid : {"lf", "crlf"}) {
        SCOPED_TRACE(ssid);
        mark();
        control_->set_ssid(ssid);
        rt::run_until_idle();
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Role is up!"));
        EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "Unknown Event-Type"));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"<3>AP-ENABLED", "<3>AP-ENABLED"}));
    control_->set_ssid("connected");
    rt::run_until_idle();
    EXPECT_EQ(ap_->get_clients().count(mac_addr(std::string("02:aa:00:00:00:07"))), 1u);
}

// Debian's hostapd with a wired BSS "wlan0" and its access point's control.
class real_role_control_test : public ostra_test::real_hostapd_fixture {
protected:
    void SetUp() override {
        real_hostapd_fixture::SetUp();
        // A skip or a fatal failure in the base SetUp() returns here like any other call. Opening
        // an access point would then have no hostapd to talk to.
        if (IsSkipped() || HasFatalFailure()) return;
        control_ = &open_access_point();
    }

    hal_hapd_role_control* control_ = nullptr;
};

TEST_F(real_role_control_test, a_record_with_two_group_ciphers_is_taken) {
    // Both group slots and both management slots filled, protection optional.
    EXPECT_EQ(status_of([&] { control_->set_security(security({2, 2, 1, 0, 0, 2, 3, 1, 2, 2, 0})); }), 0);
}

TEST_F(real_role_control_test, enable_of_an_enabled_bss_counts_as_enabled) {
    EXPECT_TRUE(control_->enable());
    // This repeats the rule of the simulated test against the real daemon, which the scripted
    // refusal there is modelled on.
    EXPECT_FALSE(control_->enable()) << "hostapd refuses the second ENABLE and sends no event";
    control_->disable();
    EXPECT_TRUE(control_->enable());
}

std::vector<uint8_t> bytes_of(std::string const& hex) {
    return hexstr2bytevector(hex);
}

TEST(hapd_event_parsing, bss_transition_response_record) {
    rt::reset();
    std::string const line =
        "<3>BSS-TM-RESP 02:aa:00:00:00:01 dialog_token=5 status_code=7 bss_termination_delay=3 "
        "target_bssid=02:bb:00:00:00:02 "
        // Preference 200 and a multi-link sub-element with its MLD address.
        "neighbor=341b0200000000108f00000080240903"
        "01c8c909000007060000000001 "
        // No preference.
        "neighbor=340d020000000020010000007395"
        "07 "
        // An all-zero BSSID is no candidate.
        "neighbor=340d00000000000000000000000000\n";
    EXPECT_EQ(hal_hapd_event_socket::parse_bss_tm_response(line), bytes_of("02aa00000001"
                                                                           "05"
                                                                           "07"
                                                                           "03"
                                                                           "02bb00000002"
                                                                           "00"
                                                                           "02"
                                                                           "000000"
                                                                           "020000000010"
                                                                           "0000"
                                                                           "8f000000"
                                                                           "80"
                                                                           "24"
                                                                           "09"
                                                                           "c8"
                                                                           "060000000001"
                                                                           "0000"
                                                                           "020000000020"
                                                                           "0000"
                                                                           "01000000"
                                                                           "73"
                                                                           "95"
                                                                           "07"
                                                                           "00"
                                                                           "000000000000"
                                                                           "0000"));
    EXPECT_EQ(hal_hapd_event_socket::parse_bss_tm_response("<3>BSS-TM-RESP 02:aa:00:00:00:01 status_code=1"),
              bytes_of("02aa00000001"
                       "00"
                       "01"
                       "00"
                       "000000000000"
                       "00"
                       "00"
                       "000000"));

    struct row {
        char const* name;
        char const* neighbor;
        char const* error;
    } const rows[] = {
        {"another element", "dd0100", "Unknown IE: 221"},
        {"empty preference", "340f020000000020010000007395070300", "Preference Sub-IE has no data"},
        {"short multi-link",
         "3417020000000020010000007395"
         "07c9080000070600000000",
         "Basic Multi-Link sub-element too short: 8"},
        {"small common info",
         "3418020000000020010000007395"
         "07c909000006060000000001",
         "Common Info Length too small: 6"},
        {"another sub-element", "3410020000000020010000007395070501ff", "Unknown Sub-IE: 5"},
    };
    for (auto const& r : rows) {
        rt::clear_logs();
        auto const candidates = hal_hapd_event_socket::parse_neighbor_hex_entries(
            std::string("BSS-TM-RESP 02:aa:00:00:00:01 neighbor=") + r.neighbor);
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.error)) << r.name;
        EXPECT_EQ(candidates.size(), std::string(r.neighbor).rfind("dd", 0) == 0 ? 0u : 1u) << r.name;
    }
    // Odd hex digits, an element running past its end: the line is refused.
    for (char const* neighbor : {"340", "340e0200"})
        EXPECT_THROW(hal_hapd_event_socket::parse_neighbor_hex_entries(std::string("neighbor=") + neighbor),
                     kestrix_status_exception)
            << neighbor;
    // A field kept in one byte that holds more is refused, never wrapped:
    // status 256 would read as 0, "accept".
    struct wide_row {
        char const* fields;
        char const* warning;
    } const wide_rows[] = {
        {"status_code=256", "status_code=256 does not fit in one byte"},
        {"dialog_token=300", "dialog_token=300 does not fit in one byte"},
        {"bss_termination_delay=1000", "bss_termination_delay=1000 does not fit in one byte"},
        {"status_code=18446744073709551617", "status_code=18446744073709551617 does not fit"},
    };
    for (auto const& r : wide_rows) {
        rt::clear_logs();
        EXPECT_EQ(status_of([&] {
                      hal_hapd_event_socket::parse_bss_tm_response(
                          std::string("BSS-TM-RESP 02:aa:00:00:00:01 ") + r.fields);
                  }),
                  -22)
            << r.fields;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, r.warning)) << r.fields;
    }
    EXPECT_EQ(hal_hapd_event_socket::parse_status_code("status_code=000255"), 255);
    EXPECT_THROW(hal_hapd_event_socket::extract_mac("<3>AP-STA-CONNECTED 02:aa:00:00:00"),
                 kestrix_status_exception);
    EXPECT_EQ(hal_hapd_event_socket::extract_mac("AP-STA-CONNECTED 02:AA:00:00:00:01 x"),
              mac_addr(std::string("02:aa:00:00:00:01")));
}

TEST(hapd_event_parsing, beacon_report_response_record) {
    rt::reset();
    std::string const report =
        "7324"
        "0102030405060708"
        "3200"
        "0a"
        "b4"
        "10"
        "02cc00000003"
        "01"
        "aabbccdd";
    struct row {
        char const* name;
        std::string line;
        std::string record;
    } const rows[] = {
        {"a report, its sub-elements dropped",
         "<3>BEACON-RESP-RX 02:aa:00:00:00:01 9 00 " + report + "0100\n",
         "02aa00000001"
         "0000"
         "01000000"
         "00000000"
         "09"
         "00"
         "73"
         "24"
         "00000000"
         "0102030405060708"
         "3200"
         "0a"
         "b4"
         "10"
         "02cc00000003"
         "01"
         "aabbccdd"},
        {"refused: token and mode only", "<3>BEACON-RESP-RX 02:aa:00:00:00:01 10 04 " + report,
         "02aa00000001"
         "0000"
         "01000000"
         "00000000"
         "0a04" +
             std::string(60, '0')},
        {"no report text", "<3>BEACON-RESP-RX 02:aa:00:00:00:01 10 00",
         "02aa00000001"
         "0000"
         "01000000"
         "00000000"
         "0a00" +
             std::string(60, '0')},
    };
    for (auto const& r : rows)
        EXPECT_EQ(hal_hapd_event_socket::parse_beacon_response(r.line), bytes_of(r.record)) << r.name;

    rt::clear_logs();
    EXPECT_THROW(hal_hapd_event_socket::parse_beacon_response("<3>BEACON-RESP-RX 02:aa:00:00:00:01 9 00 " +
                                                              report.substr(0, 50)),
                 kestrix_status_exception);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Invalid report received"));

    struct refused_row {
        char const* words;  // token and mode
        clog_level level;
        char const* log;
    } const refused[] = {
        {"300 00", CLOG_LEVEL_WARNING, "dialog_token=300 does not fit in one byte"},
        {"256 04", CLOG_LEVEL_WARNING, "dialog_token=256 does not fit in one byte"},
        {"9 100", CLOG_LEVEL_WARNING, "report_mode=100 does not fit in one byte"},
        {"-1 00", CLOG_LEVEL_ERROR, "Invalid report received"},
    };
    for (auto const& r : refused) {
        rt::clear_logs();
        EXPECT_NE(status_of([&] {
                      hal_hapd_event_socket::parse_beacon_response(
                          std::string("<3>BEACON-RESP-RX 02:aa:00:00:00:01 ") + r.words + " " + report);
                  }),
                  0)
            << r.words;
        EXPECT_TRUE(rt::logged(r.level, r.log)) << r.words;
    }
}

TEST_F(role_control_test, fixed_event_handlers) {
    start();
    struct row {
        char const* name;
        std::string line;
        std::vector<uint32_t> events;
        clog_level level;
        std::string log;
    } const rows[] = {
        {"client connected",
         "<3>AP-STA-CONNECTED 02:aa:00:00:00:01",
         {event_id::client_connect_info},
         CLOG_LEVEL_WARNING,
         "connection without association"},
        {"without the prefix",
         "AP-STA-CONNECTED 02:aa:00:00:00:02",
         {event_id::client_connect_info},
         CLOG_LEVEL_INFO,
         ""},
        {"no MAC",
         "<3>AP-STA-CONNECTED",
         {},
         CLOG_LEVEL_WARNING,
         "Exception while processing hostapd event AP-STA-CONNECTED: " + std::to_string(status_failure)},
        {"up", "<3>AP-ENABLED ", {}, CLOG_LEVEL_INFO, "Role is up!"},
        {"down", "<3>AP-DISABLED ", {}, CLOG_LEVEL_INFO, "Role is down!"},
        {"psk mismatch",
         "<3>AP-STA-POSSIBLE-PSK-MISMATCH 02:aa:00:00:00:03",
         {event_id::client_connect_info, event_id::client_state},
         CLOG_LEVEL_INFO,
         "Client PSK mismatch"},
        {"probe request",
         "<3>QOR-AP-PROBE-REQ-RECEIVED 02:aa:00:00:00:04",
         {event_id::client_probe_req_received},
         CLOG_LEVEL_INFO,
         ""},
        {"transition response",
         "<3>BSS-TM-RESP 02:aa:00:00:00:01 status_code=0",
         {event_id::btm_resp},
         CLOG_LEVEL_INFO,
         ""},
        {"beacon report",
         "<3>BEACON-RESP-RX 02:aa:00:00:00:01 1 04",
         {event_id::beacon_report_resp},
         CLOG_LEVEL_INFO,
         ""},
        {"transition status above one byte",
         "<3>BSS-TM-RESP 02:aa:00:00:00:01 status_code=256",
         {},
         CLOG_LEVEL_WARNING,
         "Exception while processing hostapd event BSS-TM-RESP: -22"},
        {"beacon report token above one byte",
         "<3>BEACON-RESP-RX 02:aa:00:00:00:01 300 04",
         {},
         CLOG_LEVEL_WARNING,
         "dialog_token=300 does not fit in one byte"},
        {"no-operation",
         "<3>DFS-RADAR-DETECTED freq=5260",
         {},
         CLOG_LEVEL_INFO,
         "DFS-RADAR-DETECTED received (nop)"},
        {"unknown", "<3>SOMETHING-ELSE x", {}, CLOG_LEVEL_ERROR, "Unknown Event-Type: SOMETHING-ELSE"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        std::string const type = hal_hapd_event_socket::extract_event_type(r.line);
        int temporary = 0;
        control_->register_hapd_event_cb(type, [&](std::string const& line) {
            EXPECT_EQ(line, r.line);
            ++temporary;
            return true;
        });
        rt::clear_logs();
        rt::clear_events();
        control_->handle_events(r.line);
        EXPECT_EQ(temporary, 1) << "temporary handlers run after the fixed one, also after a failure";
        std::vector<uint32_t> ids;
        for (auto const& e : rt::events()) ids.push_back(e.id);
        // The role's own client events may come with more of them.
        EXPECT_EQ(ids.empty(), r.events.empty());
        for (uint32_t id : r.events) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
        EXPECT_TRUE(r.log.empty() || rt::logged(r.level, r.log)) << r.log;
    }
    EXPECT_EQ(ap_->get_clients().count(mac_addr(std::string("02:aa:00:00:00:02"))), 1u);
    // The mismatch record names the client and the interface.
    rt::clear_events();
    control_->handle_events("<3>AP-STA-POSSIBLE-PSK-MISMATCH 02:aa:00:00:00:03");
    ASSERT_FALSE(rt::events().empty());
    event_mgr_ev_client_connect_info info{};
    ASSERT_EQ(rt::events()[0].data.size(), sizeof(info));
    std::memcpy(&info, rt::events()[0].data.data(), sizeof(info));
    EXPECT_EQ(mac_addr(info.mac), mac_addr(std::string("02:aa:00:00:00:03")));
    EXPECT_STREQ(info.ifname, "wlan1");
}

TEST_F(role_control_test, wps_events_follow_the_push_button_run) {
    start(sim::script().answer("wlan1", "WPS_PBC", sim::reply::fail(), {}, 0));
    // Collects the result codes of the push-button events since the last clear and skips events of
    // other kinds, so client events do not disturb the comparison.
    auto results = [] {
        std::vector<int32_t> out;
        for (auto const& e : rt::events()) {
            event_mgr_ev_wps_pbc_result result{};
            if (e.id != event_id::wps_pbc_result || e.data.size() != sizeof(result)) continue;
            std::memcpy(&result, e.data.data(), sizeof(result));
            EXPECT_EQ(result.role_id, 1);
            out.push_back(result.result);
        }
        return out;
    };
    // A result is reported only for a run in progress: a timeout gives -2, a success 0 and an
    // overlap -6, while the same timeout or success outside a run gives nothing. Cancel and fail
    // end the run without a result event. WPS-PBC-ACTIVE begins one, even if the role did not
    // start it.
    struct row {
        char const* line;
        bool active_before;
        bool active_after;
        std::vector<int32_t> results;
    } const rows[] = {
        {"<3>WPS-TIMEOUT ", false, false, {}},
        {"<3>WPS-TIMEOUT ", true, false, {-2}},
        {"<3>WPS-REG-SUCCESS 02:aa:00:00:00:01 12345678-9abc-def0-1234-56789abcdef0", false, false, {}},
        {"<3>WPS-REG-SUCCESS 02:aa:00:00:00:01 12345678-9abc-def0-1234-56789abcdef0", true, false, {0}},
        {"<3>WPS-PBC-ACTIVE ", false, true, {}},
        {"<3>WPS-CANCEL ", true, false, {}},
        {"<3>WPS-FAIL ", true, false, {}},
        {"<3>WPS-OVERLAP-DETECTED ", true, false, {-6}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.line) + (r.active_before ? " while active" : ""));
        ap_->set_wps_active(r.active_before);
        rt::clear_events();
        control_->handle_events(r.line);
        EXPECT_EQ(ap_->is_wps_active(), r.active_after);
        EXPECT_EQ(results(), r.results);
    }

    // An overlap outside a run is still remembered: the refused start within
    // 120 s is that overlap, not a failure.
    ap_->set_last_wps_overlap({});
    ap_->set_wps_active(false);
    control_->handle_events("<3>WPS-OVERLAP-DETECTED ");
    // The expected list may contain only what the refused start produces, so events of the overlap
    // itself are removed first.
    rt::clear_events();
    EXPECT_EQ(status_of([&] { control_->wps_pbc_start(); }), 0);
    EXPECT_EQ(results(), std::vector<int32_t>{-6});
}

TEST(hapd_event_type, extracted_between_prefix_and_blank) {
    struct type_case {
        char const* line;
        char const* type;
    };
    for (auto const& c : std::vector<type_case>{{"<3>AP-STA-CONNECTED 02:00:00:00:00:01", "AP-STA-CONNECTED"},
                                                {"AP-STA-CONNECTED 02:00:00:00:00:01", "AP-STA-CONNECTED"},
                                                {"<3>AP-ENABLED", "AP-ENABLED"},
                                                {"<3>AP-ENABLED\n", "AP-ENABLED"},
                                                {"<3>AP-ENABLED\r\n", "AP-ENABLED"},
                                                {"<3>WPS-TIMEOUT\tx", "WPS-TIMEOUT"},
                                                {"", ""}})
        EXPECT_EQ(hal_hapd_event_socket::extract_event_type(c.line), c.type) << c.line;
}

}  // namespace
