// The access point's own sequences as Debian's hostapd 2.10 takes them:
// adding a BSS and its OWE transition partner through the global interface,
// starting it, the push-button, partial reconfiguration, the MAC filter,
// resending an unchanged enable and removing both BSSs; and each kind of
// security started side by side, then changed while running. The role code runs
// against the simulated hostapd (as the target's build), which records what
// it sends; the same commands then go to Debian's hostapd and to the
// simulated one switched to stock 2.10, and the only refusals must be the
// target's extensions. What needs no extension also runs through the
// library against Debian's hostapd directly.
#include "ap_params.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "param_list_builder.hpp"
#include "real_hostapd.hpp"
#include "registry_roles.hpp"
#include "sim_kernel_interfaces.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qor::ostra_hal;
namespace fs = std::filesystem;
namespace sim = qor::sim::hostapd;
using namespace std::chrono_literals;
using ostra_test::ap_settings;
using ostra_test::param_list_builder;

namespace {

struct command {
    std::string socket;  // "global" or the BSS's interface
    std::string text;
};

// What one step of the role's life sent, and what shows that it is the
// sequence it claims to be.
struct step {
    std::string name;
    std::function<void()> run;
    std::vector<std::string> includes;
    std::vector<std::string> excludes{};
    std::vector<command> sent{};
};

// "ADD <ifname> <directory> <driver>" with the directory of this run's root;
// `driver` replaces the library's where given.
std::string add_command_here(std::string const& recorded, std::string const& driver) {
    std::istringstream words(recorded);
    std::string add, ifname, directory, library_driver;
    words >> add >> ifname >> directory >> library_driver;
    return "ADD " + ifname + " " + target_path("/var/run/hostapd").string() + " " +
           (driver.empty() ? library_driver : driver);
}

bool is_enabled(ostra_test::ctrl_client const& client) {
    // hostapd leaves COUNTRY_UPDATE only when its wait for a channel list
    // from the driver times out, 5 s after ENABLE on a wired BSS.
    auto const deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (client.request("STATUS").value_or("").rfind("state=ENABLED\n", 0) == 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool sent_one_starting(std::vector<command> const& sent, std::string const& start) {
    return std::any_of(sent.begin(), sent.end(),
                       [&](command const& c) { return c.text.rfind(start, 0) == 0; });
}

class role_peer_test : public ostra_test::real_hostapd_fixture {
protected:
    void SetUp() override {}
    void TearDown() override {
        registry_.reset();
        lists_.clear();
        real_hostapd_fixture::TearDown();
    }

    // A one-radio board on "wlan0" whose roles the test adds.
    void build_radio() {
        kernel.add_interface("wlan0", 5);
        ostra_test::hw_description board(295);
        board.radio(0, KESTRIX_RADIO_BAND_5G, 30, "wlan0");
        registry_ = std::make_unique<global_config>(board.get());
        radio_ = &registry_->get_radio(0);
        radio_->get_channels().update_channel_list_from_get_wiphy();
    }
    role_ap& add_role(int id, char const* ifname, ap_settings const& settings) {
        lists_.push_back(std::make_unique<param_list_builder>(ostra_test::ap_param_list(settings)));
        return ostra_test::add_access_point(*registry_, 0, id, ifname, *lists_.back());
    }
    // The role takes a list as the registry hands it over, without applying it.
    void take(role_ap& ap, std::function<void(param_list_builder&)> const& fill) {
        lists_.push_back(std::make_unique<param_list_builder>());
        fill(*lists_.back());
        ostra_test::hand_over(*registry_, ap, *lists_.back());
    }
    // ... and applies it.
    void apply(role_ap& ap, std::function<void(param_list_builder&)> const& fill) {
        take(ap, fill);
        ap.apply_config(wlan_config(lists_.back()->list()), hostapd_->global_control());
    }

    // The library's commands: on the global interface, and on each BSS's
    // control connection (its event connection only attaches).
    std::vector<command> commands_since(size_t& seen) const {
        auto const all = sim::report::read(*root_ / "report").commands;
        std::vector<command> sent;
        for (size_t i = seen; i < all.size(); ++i) {
            bool const global = all[i].socket == "global" && all[i].sender == "@controlglobal";
            bool const bss = all[i].sender == "@control" + all[i].socket;
            // STATUS asks, it configures nothing.
            if ((global || bss) && all[i].text != "STATUS") sent.push_back({all[i].socket, all[i].text});
        }
        seen = all.size();
        return sent;
    }

    role_ap& role(int id) { return radio_->get_roles().at(id); }

    // An open BSS with WPS on "wlan0" and its OWE partner on "wlan0.2", each
    // naming the other as its transition BSS, from enabling to removal.
    std::vector<step> role_life();
    // Runs each step on the simulated target build and keeps what it sent.
    void record(std::vector<step>& steps);
    // Sends what was recorded to Debian's hostapd and to the stock simulator.
    void replay(std::vector<step> const& steps);

    std::vector<std::unique_ptr<param_list_builder>> lists_;
    radio* radio_ = nullptr;
};

std::vector<step> role_peer_test::role_life() {
    return {
        {"enable_open_bss_with_wps",
         [this] { apply(role(1), [](auto& l) { l.add_u8(param_enabled, 1); }); },
         {"ADD wlan0", "SET wps_state 2", "SET owe_transition_ifname wlan0.2", "SET wpa 0"},
         {"RELOAD"}},
        {"enable_owe_partner_bss",
         [this] { apply(role(2), [](auto& l) { l.add_u8(param_enabled, 1); }); },
         {"ADD wlan0.2", "SET wpa_key_mgmt OWE", "SET owe_transition_ifname wlan0", "SET wps_state 0"},
         {"RELOAD"}},
        {"start_open_bss", [this] { EXPECT_TRUE(role(1).get_hapd_control()->enable()); }, {"ENABLE"}},
        {"wps_push_button",
         [this] {
             role(1).get_hapd_control()->wps_pbc_start();
             role(1).get_hapd_control()->wps_pbc_stop();
         },
         {"WPS_PBC", "WPS_CANCEL"}},
        {"mac_filter_reaches_only_the_driver",
         [this] {
             auto& model = qor::sim::interface_commands(kernel);
             model.mac_filter.clear();
             take(role(1), [](auto& l) { l.add_mac_list(param_mac_list, 1, 2, {{2, 0, 0, 0, 0, 9}}); });
             role(1).apply_mac_filter();
             EXPECT_EQ(model.mac_filter.size(), 2u) << "the driver's list is cleared, then set";
         },
         {}},
        {"ssid_reloads_with_the_whole_security",
         [this] { apply(role(1), [](auto& l) { l.add(param_ssid, ostra_test::ssid_param("guest")); }); },
         {"SET ssid guest", "SET wpa 0", "RELOAD"},
         {"ADD wlan0"}},
        {"hidden_ssid_reloads",
         [this] { apply(role(1), [](auto& l) { l.add_u32(param_features, feature_hidden_ssid); }); },
         {"SET ignore_broadcast_ssid 1", "RELOAD"}},
        {"owe_transition_off_reloads",
         [this] { apply(role(1), [](auto& l) { l.add_u8(param_owe_transition, 0); }); },
         {"QOR_RESET_OWE_PARAMS", "RELOAD"},
         {"SET owe_transition_ifname wlan0.2"}},
        {"partner_pmf_and_pwe_reload",
         [this] { apply(role(2), [](auto& l) { l.add_u8(param_pmf, 2).add_u8(param_sae_pwe, 2); }); },
         {"SET ieee80211w 1", "SET sae_pwe 2", "RELOAD"}},
        {"enable_again_resends_without_add_or_reload",
         [this] { apply(role(1), [](auto& l) { l.add_u8(param_enabled, 1); }); },
         {"SET ssid guest", "SET wps_state 2"},
         {"ADD wlan0", "RELOAD"}},
        {"remove_owe_partner",
         [this] { apply(role(2), [](auto& l) { l.add_u8(param_enabled, 0); }); },
         {"REMOVE wlan0.2"}},
        {"remove_open_bss",
         [this] { apply(role(1), [](auto& l) { l.add_u8(param_enabled, 0); }); },
         {"REMOVE wlan0"}},
    };
}

void role_peer_test::record(std::vector<step>& steps) {
    size_t seen = 0;
    commands_since(seen);
    for (auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.run();
        s.sent = commands_since(seen);
        for (auto const& start : s.includes) EXPECT_TRUE(sent_one_starting(s.sent, start)) << start;
        for (auto const& start : s.excludes) EXPECT_FALSE(sent_one_starting(s.sent, start)) << start;
        if (s.includes.empty()) {
            EXPECT_TRUE(s.sent.empty()) << s.sent.front().text;
        }
    }
}

void role_peer_test::replay(std::vector<step> const& steps) {
    for (bool debian : {true, false}) {
        SCOPED_TRACE(debian ? "Debian's hostapd" : "simulated stock build");
        start(debian ? ostra_test::debian_hostapd : sim::program(), sim::script().stock(), false);
        if (HasFatalFailure()) return;
        // A veth is no wireless device: hostapd serves it with the wired
        // driver (the library's nl80211 ADD goes to Debian in the direct test).
        std::map<std::string, std::unique_ptr<ostra_test::veth_pair>> veths;
        ostra_test::ctrl_client global(global_path());
        std::map<std::string, std::unique_ptr<ostra_test::ctrl_client>> bss;
        // A refused wpa_key_mgmt leaves hostapd with every bit of it, which
        // it cannot start or reload until a later one is taken.
        std::set<std::string> key_mgmt_refused;
        for (auto const& s : steps) {
            SCOPED_TRACE(s.name);
            std::vector<ostra_test::ctrl_client const*> started;
            for (auto const& c : s.sent) {
                std::string text = c.text;
                if (text.rfind("ADD ", 0) == 0) {
                    text = add_command_here(text, debian ? "wired" : "");
                    std::string const ifname = text.substr(4, text.find(' ', 4) - 4);
                    if (debian && ifname != veth_->name())
                        veths[ifname] = std::make_unique<ostra_test::veth_pair>(ifname);
                }
                if (c.socket != "global" && !bss.count(c.socket))
                    bss[c.socket] = std::make_unique<ostra_test::ctrl_client>(
                        target_path("/var/run/hostapd/" + c.socket));
                auto const& client = c.socket == "global" ? global : *bss[c.socket];
                std::string const reply = client.request(text).value_or("<no reply>");
                bool const refused = reply.find("OK") == std::string::npos;
                if (text == "RELOAD" || text == "ENABLE") {
                    EXPECT_EQ(refused, key_mgmt_refused.count(c.socket) != 0) << text << " -> " << reply;
                } else {
                    EXPECT_EQ(refused, !ostra_test::extension_in(text).empty()) << text << " -> " << reply;
                }
                if (text.rfind("SET wpa_key_mgmt ", 0) == 0) {
                    if (refused)
                        key_mgmt_refused.insert(c.socket);
                    else
                        key_mgmt_refused.erase(c.socket);
                }
                if (text.rfind("REMOVE ", 0) == 0) {
                    bss.erase(text.substr(7));
                    key_mgmt_refused.erase(text.substr(7));
                }
                if (text == "ENABLE" && !refused) started.push_back(&client);
            }
            for (auto const* client : started) EXPECT_TRUE(is_enabled(*client));
        }
        stop();
    }
}

TEST_F(role_peer_test, stock_hostapd_refuses_only_the_extensions_in_each_step) {
    // Recorded on the target's build: the roles' own code, with their
    // settings as the daemon sends them.
    start(sim::program(), sim::script(), false);
    if (IsSkipped() || HasFatalFailure()) return;
    build_radio();
    ap_settings open;
    open.security = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    open.enabled = 0;
    open.wps = 1;
    open.owe_transition = 1;
    open.owe_partner = 2;
    ap_settings owe;
    owe.mac_last = 2;
    owe.enabled = 0;
    owe.security = {2, 3, 3, 0, 0, 2, 0, 1, 0, 2, 0};
    owe.pmf = 3;
    owe.owe_transition = 1;
    owe.owe_partner = 1;
    add_role(1, "wlan0", open);
    add_role(2, "wlan0.2", owe);
    std::vector<step> steps = role_life();
    record(steps);
    if (HasFailure()) return;
    registry_.reset();
    stop();
    replay(steps);
}

TEST_F(role_peer_test, each_security_through_the_role_is_refused_only_for_its_extensions) {
    struct security_case {
        char const* name;
        std::vector<uint8_t> security;
        std::vector<uint8_t> overrides;
        uint8_t pmf;
        uint8_t sae_pwe;
    };
    // Bytes: mode, protection, three key managements, two group ciphers, two
    // management ciphers, two pairwise ciphers.
    std::vector<uint8_t> const sae_ext_key{2, 3, 2, 4, 0, 2, 0, 1, 0, 2, 0};
    std::vector<uint8_t> overrides = sae_ext_key;
    overrides.insert(overrides.end(), {2, 3, 4, 0, 0, 2, 0, 2, 0, 3, 0});
    std::vector<security_case> const cases{
        {"wpa2_psk", {2, 1, 1, 0, 0, 2, 0, 0, 0, 2, 0}, std::vector<uint8_t>(22, 0), 1, 1},
        {"wpa3_sae_ext_key", sae_ext_key, std::vector<uint8_t>(22, 0), 3, 4},
        {"wpa2_wpa3_transition", {2, 2, 1, 2, 0, 2, 0, 1, 0, 2, 0}, overrides, 2, 3},
    };
    start(sim::program(), sim::script(), false);
    if (IsSkipped() || HasFatalFailure()) return;
    build_radio();
    // One BSS per row, all running at once: hostapd's wait for the country
    // then passes for all of them together.
    char const* const names[] = {"wlan0", "wlan0.2", "wlan0.3"};
    auto const on = [this](int id, std::function<void(param_list_builder&)> fill) {
        return [this, id, fill] { apply(role(id), fill); };
    };
    std::vector<step> steps;
    for (size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        ap_settings settings;
        settings.mac_last = static_cast<uint8_t>(i + 1);
        settings.enabled = 0;
        settings.security = c.security;
        settings.overrides = c.overrides;
        settings.pmf = c.pmf;
        settings.sae_pwe = c.sae_pwe;
        add_role(int(i + 1), names[i], settings);
        steps.push_back({c.name + std::string(": enable"),
                         on(int(i + 1), [](auto& l) { l.add_u8(param_enabled, 1); }),
                         {"ADD " + std::string(names[i]), "SET wpa 2", "SET wpa_passphrase"},
                         {"RELOAD"}});
    }
    steps.push_back({"start_every_bss",
                     [this, &cases] {
                         for (size_t i = 0; i < cases.size(); ++i)
                             EXPECT_TRUE(role(int(i + 1)).get_hapd_control()->enable());
                     },
                     {"ENABLE"}});
    for (size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        steps.push_back(
            {c.name + std::string(": passphrase"),
             on(int(i + 1),
                [](auto& l) { l.add(param_passphrase, ostra_test::text_param("another horse")); }),
             {"SET wpa_passphrase another horse", "RELOAD"}});
        // The next record of the table: a change of security on a running BSS.
        auto const& next = cases[(i + 1) % cases.size()].security;
        steps.push_back({c.name + std::string(": security"),
                         on(int(i + 1), [&next](auto& l) { l.add(param_security, next); }),
                         {"SET wpa 2", "SET wpa_key_mgmt", "SET wpa_passphrase", "RELOAD"}});
    }
    for (size_t i = 0; i < cases.size(); ++i)
        steps.push_back({cases[i].name + std::string(": remove"),
                         on(int(i + 1), [](auto& l) { l.add_u8(param_enabled, 0); }),
                         {"REMOVE " + std::string(names[i])}});
    record(steps);
    if (HasFailure()) return;
    registry_.reset();
    stop();
    replay(steps);
}

// Through the library against each peer, where the wired BSS takes it.
class direct_peer_test : public ostra_test::real_hostapd_fixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        start(GetParam() ? ostra_test::debian_hostapd : sim::program(), sim::script().stock());
    }
};

std::string peer_name(::testing::TestParamInfo<bool> const& info) {
    return info.param ? "debian_hostapd" : "simulated_stock_build";
}

TEST_P(direct_peer_test, global_control_adds_and_removes_a_secondary_bss) {
    // hostapd sets up the driver only on ENABLE: the library's nl80211 ADD
    // is taken for an interface that is no wireless device.
    auto const& global = hostapd_->global_control();
    fs::path const socket = target_path("/var/run/hostapd/wlan0.2");
    EXPECT_NO_THROW(global.add_interface("wlan0.2"));
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_EQ(ostra_test::status_of([&] { global.add_interface("wlan0.2"); }), status_failure)
        << "hostapd refuses a BSS it already serves";
    EXPECT_NO_THROW(global.remove_interface("wlan0.2"));
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_EQ(ostra_test::status_of([&] { global.remove_interface("wlan0.2"); }), status_failure);
    // The fixture's BSS was never touched.
    EXPECT_TRUE(fs::is_socket(bss_path()));
}

TEST_P(direct_peer_test, push_button_runs_only_while_wps_is_set_up) {
    hal_hapd_role_control& control = open_access_point();
    role_ap const& ap = registry_->get_role_ap(1);
    unsigned char const id[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    control.set_ssid("ostra peer");
    control.set_wps_enabled(true, "Box", uuid(id), {KESTRIX_RADIO_BAND_5G});
    ASSERT_TRUE(control.enable());
    EXPECT_EQ(control.get_state(), hapd_state::enabled);

    EXPECT_NO_THROW(control.wps_pbc_start());
    EXPECT_TRUE(ap.is_wps_active());
    EXPECT_NO_THROW(control.wps_pbc_stop());
    EXPECT_FALSE(ap.is_wps_active());

    // A hidden SSID takes WPS down on the reload. No overlap was ever
    // reported, so the refused start is a failure, not an overlap. The
    // simulated hostapd still keeps WPS up across that reload.
    if (!GetParam()) return;
    control.set_ignore_broadcast_ssid(1);
    control.reload();
    EXPECT_EQ(ostra_test::status_of([&] { control.wps_pbc_start(); }), status_failure);
    EXPECT_FALSE(ap.is_wps_active());
}

INSTANTIATE_TEST_SUITE_P(peers, direct_peer_test, ::testing::Bool(), peer_name);

}  // namespace
