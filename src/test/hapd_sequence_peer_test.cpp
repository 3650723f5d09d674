// The library's whole per-BSS configuration, for each kind of security and
// an OWE transition, as Debian's hostapd 2.10 takes it: the only commands it
// refuses are those that use the target build's extensions, and every
// extension is among them.
// The simulated hostapd (as the target's build) records what the library
// sends; the same datagrams then go to Debian's hostapd and to the
// simulated one switched to stock 2.10.
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_hapd_control.hpp"
#include "real_hostapd.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>
#include <sim_hostapd_extensions.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace sim = qor::sim::hostapd;
using namespace std::chrono_literals;

namespace {

kestrix_cfg_security_extended_t security(std::vector<uint8_t> const& bytes) {
    kestrix_cfg_security_extended_t record{};
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(record)));
    return record;
}

struct configuration {
    char const* name;
    kestrix_cfg_security_extended_t base;
    kestrix_cfg_security_extended_t overrides[2];
    unsigned char pmf;
    int sae_pwe;
    bool wps;
    bool owe_partner = false;  // an open BSS that OWE clients are sent on from
};

// Bytes: mode, protection, three key managements, two group ciphers, two
// management ciphers, two pairwise ciphers.
std::vector<configuration> const configurations{
    {"open", security({1, 1}), {}, 1, 1, true},
    {"wpa2_psk", security({2, 1, 1, 0, 0, 2, 0, 0, 0, 2, 0}), {}, 1, 1, true},
    {"wpa3_sae", security({2, 3, 2, 4, 0, 2, 0, 1, 0, 2, 0}), {}, 3, 4, false},
    {"wpa2_wpa3_transition",
     security({2, 2, 1, 2, 0, 2, 0, 1, 0, 2, 0}),
     {security({2, 3, 2, 4, 0, 2, 0, 1, 0, 2, 0}), security({2, 3, 4, 0, 0, 2, 0, 2, 0, 3, 0})},
     2,
     3,
     false},
    {"owe_transition", security({2, 3, 3, 0, 0, 2, 0, 1, 0, 2, 0}), {}, 3, 1, false, true},
};

// What the access point sends to configure its BSS in full, then the
// reload of a running one.
void configure(hal_hapd_role_control const& control, configuration const& c) {
    unsigned char const id[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    control.set_hw_mode(hostapd_hw_mode::a);
    control.set_wpa_group_rekey(600s);
    control.set_wlan_mode(8 | 16 | 32 | 64);
    control.set_bssid(mac_addr(std::string("02:11:22:33:44:01")));
    control.set_ssid("ostra peer");
    control.set_country("DE");
    control.set_wps_enabled(c.wps, "Box", uuid(id), {KESTRIX_RADIO_BAND_2G4, KESTRIX_RADIO_BAND_5G});
    control.set_channel(36);
    control.set_ht_capab(ht_capab_ht40_plus | ht_capab_short_gi_20 | ht_capab_short_gi_40);
    control.set_security(c.base);
    if (does_security_require_psk(c.base.mode, c.base.key_mgmt[0]))
        control.set_wpa_passphrase("correct horse battery");
    control.set_rsn_overrides(c.overrides);
    control.set_ieee80211w(c.pmf);
    control.set_sae_pwe(c.sae_pwe);
    if (c.owe_partner) {
        control.set_owe_transition_ifname("wlan1");
        control.set_owe_transition_bssid(mac_addr(std::string("02:11:22:33:44:02")));
        control.set_owe_transition_ssid("ostra open");
    } else {
        control.disable_owe_transition();
    }
    control.set_isolate(true);
    control.set_bss_transition(true);
    control.set_rrm_neighbor_report(true);
    control.set_rrm_beacon_report(true);
    control.set_stationary_ap(true);
    control.set_rnr(true);
    control.set_ignore_broadcast_ssid(0);
    control.reload();
}

// The extension a command uses, if any.
std::string extension_in(std::string const& command) {
    for (auto const& e : sim::target_extensions) {
        if (e.what == sim::extension::kind::command && command == e.name) return std::string(e.name);
        if (command.rfind("SET ", 0) != 0) continue;
        std::istringstream words(command.substr(4));
        std::string name;
        words >> name;
        if (e.what == sim::extension::kind::parameter && name == e.name) return std::string(e.name);
        if (e.what == sim::extension::kind::key_mgmt && name.find("key_mgmt") != std::string::npos)
            for (std::string word; words >> word;)
                if (word == e.name) return std::string(e.name);
    }
    return {};
}

class sequence_peer_test : public ostra_test::real_hostapd_fixture {
protected:
    void SetUp() override {}

    // The library's commands per configuration, as the simulated target build received them.
    std::vector<std::vector<std::string>> record_sequences() {
        start(sim::program());
        if (IsSkipped() || HasFatalFailure()) return {};
        hal_hapd_role_control const& control = open_access_point();
        std::vector<std::vector<std::string>> sequences;
        for (auto const& c : configurations) {
            size_t const before = sim::report::read(*root_ / "report").commands.size();
            configure(control, c);
            auto const all = sim::report::read(*root_ / "report").commands;
            std::vector<std::string> sent;
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].socket == "wlan0" && all[i].sender == "@controlwlan0") sent.push_back(all[i].text);
            sequences.push_back(sent);
        }
        stop();
        return sequences;
    }
};

TEST_F(sequence_peer_test, stock_hostapd_refuses_exactly_the_extensions) {
    auto const sequences = record_sequences();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(sequences.size(), configurations.size());

    for (bool debian : {true, false}) {
        SCOPED_TRACE(debian ? "Debian's hostapd" : "simulated stock build");
        start(debian ? ostra_test::debian_hostapd : sim::program(), sim::script().stock());
        if (HasFatalFailure()) return;
        ostra_test::ctrl_client control(bss_path());
        std::set<std::string> refused_extensions;
        for (size_t i = 0; i < sequences.size(); ++i) {
            SCOPED_TRACE(configurations[i].name);
            EXPECT_GT(sequences[i].size(), 30u) << "the whole configuration was sent";
            // A refused wpa_key_mgmt leaves hostapd with every bit of it, which it cannot start.
            bool key_mgmt_refused = false;
            for (auto const& command : sequences[i]) {
                std::string const reply = control.request(command).value_or("<no reply>");
                std::string const extension = extension_in(command);
                bool const refused = reply.find("OK") == std::string::npos;
                if (command == "RELOAD") {
                    EXPECT_EQ(refused, key_mgmt_refused) << command << " -> " << reply;
                    continue;
                }
                EXPECT_EQ(refused, !extension.empty()) << command << " -> " << reply;
                if (refused) refused_extensions.insert(extension);
                key_mgmt_refused |= refused && command.rfind("SET wpa_key_mgmt ", 0) == 0;
            }
        }
        std::set<std::string> all_extensions;
        for (auto const& e : sim::target_extensions) all_extensions.insert(std::string(e.name));
        EXPECT_EQ(refused_extensions, all_extensions);
        stop();
    }
}

}  // namespace
