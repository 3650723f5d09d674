// What hostapd refuses, one table run against Debian's hostapd 2.10 and the
// simulated one (as the target's build, and switched to stock 2.10), so the
// simulator cannot drift from the real peer. The rows run in order on one
// wired BSS: each sees the state the rows before it left.
#include "real_hostapd.hpp"

#include <sim_hostapd_control.hpp>
#include <sim_hostapd_extensions.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace sim = qor::sim::hostapd;
using namespace std::chrono_literals;

namespace {

// The hostapd that a run of the table talks to: the installed program, the simulator with the
// target's extensions, or the simulator without them.
enum class peer { debian, simulated, simulated_stock };

// gtest appends this to the test's name, where only letters, digits and underscores may stand.
std::string peer_name(::testing::TestParamInfo<peer> const& info) {
    switch (info.param) {
        case peer::debian:
            return "debian_hostapd";
        case peer::simulated:
            return "simulated_target_build";
        case peer::simulated_stock:
            return "simulated_stock_build";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new peer is not named.
    return "unknown";
}

// Each parameter starts one fresh hostapd with one BSS, and the whole table runs against it.
class refusal_peer_test : public ostra_test::real_hostapd_fixture,
                          public ::testing::WithParamInterface<peer> {
protected:
    void SetUp() override {
        sim::script script;
        // Only this peer changes the script; the target's simulator runs with the script as it is
        // built by default.
        if (GetParam() == peer::simulated_stock) script.stock();
        // The three runs differ in the program started and its script alone. From here on the test
        // speaks to each through the same sockets.
        start(GetParam() == peer::debian ? ostra_test::debian_hostapd : sim::program(), script);
    }
    // The target's build knows the extensions; stock 2.10 does not.
    bool target_build() const { return GetParam() == peer::simulated; }
};

// The client that sends a row's command. Both control and monitor talk to the BSS socket, but only
// the monitor is attached to its events.
enum class via { control, monitor, global };

// One command and all that must follow from it. The last two fields have defaults, so a row that
// is silent and the same on every peer gives just four values.
struct row {
    char const* name;
    via to;
    // A std::string and not a char pointer, because a command may hold a zero byte: the row
    // text_ends_at_nul passes its length, 9, explicitly, and the peer must answer the PING before
    // the zero.
    std::string command;
    std::string reply;
    // In the order of arrival. Left empty, it demands silence: "DISABLE x" is sent while the
    // monitor's level is 4, so the AP-DISABLED message of level 3 must not be heard.
    std::vector<std::string> events{};   // what the monitor hears from this command
    // For instance "SET ieee80211be 1" gives OK on the target's build and FAIL on stock. An absent
    // value means that all peers answer with reply.
    std::optional<std::string> stock{};  // the reply of stock 2.10, where it differs
};

// Builds the whole STATUS reply, so that a line which is missing, added or out of order fails the
// comparison. The tail holds the lines that depend on the channel and on the modes switched on.
std::string status(std::string const& state, std::string const& bssid, std::string const& ssid,
                   std::string const& tail) {
    // No radio stands behind a wired BSS, so the name of the phy is empty and frequency, station
    // counts and channel check times stay at zero.
    return "state=" + state +
           "\nphy=\nfreq=0\nnum_sta_non_erp=0\nnum_sta_no_short_slot_time=0\nnum_sta_no_short_preamble=0\n"
           "olbc=0\nnum_sta_ht_no_gf=0\nnum_sta_no_ht=0\nnum_sta_ht_20_mhz=0\nnum_sta_ht40_intolerant=0\n"
           "olbc_ht=0\nht_op_mode=0x0\ncac_time_seconds=0\ncac_time_left_seconds=N/A\n" +
           tail + "bss[0]=wlan0\nbssid[0]=" + bssid + "\nssid[0]=" + ssid + "\nnum_sta[0]=0\n";
}

// Used to build values one byte past a limit, or exactly at it: 33 letters for an SSID that may
// have 32.
std::string repeat(std::string const& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// "SET wpa_key_mgmt", blanks, "WPA-PSK": `size` bytes in all.
std::string padded_key_mgmt(size_t size) {
    // The head has 17 bytes and the tail 7, so 4095 leaves 4071 blanks and the command just fits.
    // With 4096 the final K is cut off, and WPA-PS is no key management that hostapd knows. The
    // size must be at least 24, or the unsigned subtraction wraps round.
    std::string const head = "SET wpa_key_mgmt ";
    std::string const tail = "WPA-PSK";
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

// Sends each row's command, compares the reply byte for byte and then collects what the monitor
// heard. Nothing is reset between rows, so moving, adding or removing one can change what later
// rows must expect, above all the STATUS rows, which show the sum of the settings so far.
TEST_P(refusal_peer_test, replies_events_and_state_match_hostapd) {
    // The BSS shows the address of its veth end once it has been started; before that it shows
    // zeros. The STATUS rows before and after the first ENABLE differ in this.
    std::string const mac = veth_->mac();
    std::string const zero_mac = "00:00:00:00:00:00";
    std::string const fail = "FAIL\n";
    std::string const unknown = "UNKNOWN COMMAND\n";
    std::string const ok = "OK\n";
    // A refused SSID still leaves its length of 33 behind, while the bytes are those of the last
    // good one. So STATUS prints abc and 29 escaped zero bytes, 32 in all, and as the 33rd
    // character the length itself, since 33 is the code of an exclamation mark.
    std::string const too_long_ssid = "abc" + repeat("\\x00", 29) + "!";  // then the stored length, 33
    // The state before any mode or channel is set: without VHT and HE their lines are absent
    // altogether, not shown as zero.
    std::string const plain_tail =
        "channel=0\nedmg_enable=0\nedmg_channel=0\nsecondary_channel=0\nieee80211n=0\nieee80211ac=0\n"
        "ieee80211ax=0\nbeacon_int=100\ndtim_period=2\n";
    // With HT on, its capabilities follow: SMPS disabled, 40 MHz and the short
    // guard interval, each SET adding to them; the secondary channel is the last SET's.
    auto const modes_tail = [](bool ht) {
        // The flag changes two places, the ieee80211n value and the capability line at the end.
        // The 002e adds up from 0x000c for SMPS disabled, 0x0002 for 40 MHz and 0x0020 for the
        // short guard interval. [HT40+] had set a secondary channel, but the later SET does not
        // name it, so that goes back to 0.
        return std::string("channel=6\nedmg_enable=0\nedmg_channel=0\nsecondary_channel=0\nieee80211n=") +
               (ht ? "1" : "0") +
               "\nieee80211ac=1\nieee80211ax=1\nbeacon_int=100\ndtim_period=2\nhe_oper_chwidth=0\n"
               "he_oper_centr_freq_seg0_idx=0\nhe_oper_centr_freq_seg1_idx=0\nvht_oper_chwidth=0\n"
               "vht_oper_centr_freq_seg0_idx=0\nvht_oper_centr_freq_seg1_idx=0\nvht_caps_info=00000000\n" +
               (ht ? "ht_caps_info=002e\n" : "");
    };

    // Channel 6 stays while all three modes are off, and the lines of VHT and HE vanish with them.
    std::string const legacy_tail =
        "channel=6\nedmg_enable=0\nedmg_channel=0\nsecondary_channel=0\nieee80211n=0\nieee80211ac=0\n"
        "ieee80211ax=0\nbeacon_int=100\ndtim_period=2\n";

    // Some rows exist to prepare others. "SET wpa 2" makes the missing key matter, and "SET wpa 0"
    // takes it back so that ENABLEX can start the BSS. The refused "SET wpa_key_mgmt FOO" does no
    // harm to RELOAD while WPA is off, but stops it once WPA is on. WPS is set up by ENABLE and
    // not by RELOAD, hence WPS_PBC still fails after reload_with_wps. REMOVE takes the BSS socket
    // away, so what follows it can use the global socket only.
    std::vector<row> const rows{
        // The global interface.
        {"interfaces", via::global, "INTERFACES", "wlan0\n"},
        {"global_ping_matches_exactly", via::global, "PING x", fail},
        {"ifname_prefix", via::global, "IFNAME=wlan0 PING", "PONG\n"},
        {"ifname_unknown", via::global, "IFNAME=wlan9 PING", "FAIL-NO-IFNAME-MATCH\n"},
        {"ifname_without_command", via::global, "IFNAME=wlan0", fail},
        {"ifname_passes_to_the_bss", via::global, "IFNAME=wlan0 INTERFACES", unknown},
        {"global_get", via::global, "GET version", fail},
        {"global_level_unattached", via::global, "LEVEL 3", fail},
        {"global_detach_unattached", via::global, "DETACH", fail},
        {"global_status", via::global, "STATUS", fail},

        // Command words.
        {"ping", via::control, "PING", "PONG\n"},
        {"ping_longer_word", via::control, "PINGX", unknown},
        {"ping_lower_case", via::control, "ping", unknown},
        {"ping_with_argument", via::control, "PING x", unknown},
        {"ping_with_newline", via::control, "PING\n", unknown},
        {"text_ends_at_nul", via::control, std::string("PING\0junk", 9), "PONG\n"},
        {"version_without_newline", via::control, "GET version", "2.10"},
        {"get_unknown", via::control, "GET versionX", fail},
        {"get_without_name", via::control, "GET", unknown},
        {"level_unattached", via::control, "LEVEL 3", fail},
        {"level_without_value", via::control, "LEVEL", unknown},
        {"detach_unattached", via::control, "DETACH", fail},
        {"status_with_argument", via::control, "STATUS x", unknown},
        {"status_longer_word", via::control, "STATUSX", unknown},
        {"wps_pbc_longer_word", via::control, "WPS_PBCX", unknown},
        {"wps_cancel_with_argument", via::control, "WPS_CANCEL x", unknown},
        {"over_4095_bytes_is_cut", via::control, std::string(4096, 'X'), unknown},

        // SET: names and values.
        {"unknown_name", via::control, "SET nosuch 1", fail},
        {"set_without_value", via::control, "SET ssid", fail},
        {"empty_name", via::control, "SET  ssid x", fail},
        {"tab_is_no_separator", via::control, "SET ssid\tabc", fail},
        {"ssid", via::control, "SET ssid abc", ok},
        {"ssid_over_32_bytes", via::control, "SET ssid " + repeat("x", 33), fail},
        {"refused_ssid_keeps_its_length", via::control, "STATUS",
         status("UNINITIALIZED", zero_mac, too_long_ssid, plain_tail)},
        {"empty_ssid", via::control, "SET ssid ", fail},
        {"empty_ssid_is_stored_empty", via::control, "STATUS",
         status("UNINITIALIZED", zero_mac, "", plain_tail)},
        {"ssid_32_bytes", via::control, "SET ssid " + repeat("y", 32), ok},
        {"ssid_with_quote_and_backslash", via::control, "SET ssid \"q\\x", ok},
        {"empty_number", via::control, "SET channel ", ok},
        {"number_not_checked", via::control, "SET ap_isolate x", ok},
        {"passphrase_7", via::control, "SET wpa_passphrase 1234567", fail},
        {"passphrase_empty", via::control, "SET wpa_passphrase ", fail},
        {"passphrase_64", via::control, "SET wpa_passphrase " + repeat("a", 64), fail},
        {"psk_63_hex", via::control, "SET wpa_psk " + repeat("a", 63), fail},
        {"psk_not_hex", via::control, "SET wpa_psk " + repeat("g", 64), fail},
        {"hw_mode_unknown", via::control, "SET hw_mode x", fail},
        {"hw_mode_empty", via::control, "SET hw_mode ", fail},
        {"key_mgmt_unknown", via::control, "SET wpa_key_mgmt FOO", fail},
        {"key_mgmt_empty", via::control, "SET wpa_key_mgmt ", fail},
        {"refused_key_mgmt_without_wpa", via::control, "RELOAD", ok},
        {"key_mgmt_two_blanks", via::control, "SET wpa_key_mgmt WPA-PSK  SAE", ok},
        {"key_mgmt_4095_bytes", via::control, padded_key_mgmt(4095), ok},
        {"key_mgmt_cut_at_4095", via::control, padded_key_mgmt(4096), fail},
        {"pairwise_unknown", via::control, "SET rsn_pairwise FOO", fail},
        {"pairwise_empty", via::control, "SET rsn_pairwise ", fail},
        {"pairwise_none", via::control, "SET rsn_pairwise NONE", fail},
        {"pairwise_two", via::control, "SET rsn_pairwise CCMP GCMP-256", ok},
        {"group_cipher_two", via::control, "SET group_cipher CCMP GCMP-256", fail},
        {"group_cipher_empty", via::control, "SET group_cipher ", fail},
        {"group_cipher", via::control, "SET group_cipher CCMP", ok},
        {"group_mgmt_cipher_two", via::control, "SET group_mgmt_cipher AES-128-CMAC BIP-GMAC-256", fail},
        {"group_mgmt_cipher", via::control, "SET group_mgmt_cipher BIP-CMAC-256", ok},
        {"bssid_empty", via::control, "SET bssid ", fail},
        {"bssid_short", via::control, "SET bssid 02:11", fail},
        {"bssid_trailing_text_unread", via::control, "SET bssid 02:11:22:33:44:55xyz", ok},
        {"country_one_letter", via::control, "SET country_code D", fail},
        {"country_empty", via::control, "SET country_code ", fail},
        {"wps_state_3", via::control, "SET wps_state 3", fail},
        {"device_name_33", via::control, "SET device_name " + repeat("d", 33), fail},
        {"device_name_32", via::control, "SET device_name " + repeat("d", 32), ok},
        {"model_name_33", via::control, "SET model_name " + repeat("m", 33), fail},
        {"manufacturer_65", via::control, "SET manufacturer " + repeat("m", 65), fail},
        {"uuid_short", via::control, "SET uuid 1234", fail},
        {"uuid", via::control, "SET uuid 12345678-9ABC-DEF0-1234-56789ABCDEF0", ok},
        {"device_type_short", via::control, "SET device_type 6-0050F204", fail},
        {"device_type", via::control, "SET device_type 6-0050F204-1", ok},
        {"rf_bands_unknown", via::control, "SET wps_rf_bands x", fail},
        {"rf_bands", via::control, "SET wps_rf_bands ag", ok},
        {"owe_ssid_unquoted", via::control, "SET owe_transition_ssid abc", fail},
        {"owe_ssid_hex", via::control, "SET owe_transition_ssid 616263", ok},
        {"owe_ssid_over_32", via::control, "SET owe_transition_ssid \"" + repeat("o", 33) + "\"", fail},

        // What the target's build knows beyond 2.10.
        {"be", via::control, "SET ieee80211be 1", ok, {}, fail},
        {"override_key_mgmt", via::control, "SET rsn_override_key_mgmt SAE", ok, {}, fail},
        {"override_key_mgmt_2", via::control, "SET rsn_override_key_mgmt_2 SAE", ok, {}, fail},
        {"override_pairwise", via::control, "SET rsn_override_pairwise CCMP", ok, {}, fail},
        {"override_pairwise_2", via::control, "SET rsn_override_pairwise_2 GCMP-256", ok, {}, fail},
        {"override_mfp", via::control, "SET rsn_override_mfp 2", ok, {}, fail},
        {"override_mfp_2", via::control, "SET rsn_override_mfp_2 2", ok, {}, fail},
        {"override_omit_rsnxe", via::control, "SET rsn_override_omit_rsnxe 1", ok, {}, fail},
        {"sae_ext_key", via::control, "SET wpa_key_mgmt SAE SAE-EXT-KEY", ok, {}, fail},
        {"reset_owe", via::control, "QOR_RESET_OWE_PARAMS", ok, {}, unknown},

        // Start and stop. WPA without a key cannot start.
        {"disable_uninitialized", via::control, "DISABLE", fail},
        {"wpa_without_key", via::control, "SET wpa 2", ok},
        {"key_mgmt_psk", via::control, "SET wpa_key_mgmt WPA-PSK", ok},
        {"enable_without_key", via::control, "ENABLE", fail},
        {"reload_without_key", via::control, "RELOAD", fail},
        {"psk", via::control, "SET wpa_psk " + repeat("0123456789abcdef", 4), ok},
        // A refused key management leaves every bit set, fast transition too, which needs more.
        {"key_mgmt_refused_with_wpa", via::control, "SET wpa_key_mgmt FOO", fail},
        {"refused_key_mgmt_stops_reload", via::control, "RELOAD", fail},
        {"key_mgmt_psk_again", via::control, "SET wpa_key_mgmt WPA-PSK", ok},
        {"reload_with_psk", via::control, "RELOAD", ok},
        {"open", via::control, "SET wpa 0", ok},
        {"reload_uninitialized", via::control, "RELOAD", ok},
        {"wps_on", via::control, "SET wps_state 2", ok},
        {"wps_pbc_before_enable", via::control, "WPS_PBC", fail},
        {"wps_cancel_before_enable", via::control, "WPS_CANCEL", fail},
        {"ssid_again", via::control, "SET ssid abc", ok},
        {"channel", via::control, "SET channel 6", ok},
        {"ht40_plus", via::control, "SET ht_capab [HT40+]", ok},
        {"ht_in_11b", via::control, "SET ieee80211n 1", ok},
        {"ht_capab_adds_up", via::control, "SET ht_capab \"[SHORT-GI-20]\"", ok},
        {"vht", via::control, "SET ieee80211ac 1", ok},
        {"he", via::control, "SET ieee80211ax 1", ok},
        {"status_before_the_check", via::control, "STATUS",
         status("UNINITIALIZED", zero_mac, "abc", modes_tail(true))},
        // The start's check turns HT off in 802.11b mode, the default.
        {"enable_is_matched_by_its_start", via::control, "ENABLEX", ok, {"<3>AP-ENABLED "}},
        {"enable_when_enabled", via::control, "ENABLE", fail},
        {"status_enabled", via::control, "STATUS", status("ENABLED", mac, "abc", modes_tail(false))},
        {"wps_cancel_without_push_button", via::control, "WPS_CANCEL", ok, {"<3>WPS-CANCEL "}},
        {"wps_pbc", via::control, "WPS_PBC", ok, {"<3>WPS-PBC-ACTIVE "}},
        {"wps_pbc_again", via::control, "WPS_PBC", ok, {"<3>WPS-PBC-ACTIVE "}},
        {"wps_cancel_during_push_button",
         via::control,
         "WPS_CANCEL",
         ok,
         {"<3>WPS-TIMEOUT ", "<3>WPS-CANCEL "}},
        {"wps_pbc_once", via::control, "WPS_PBC", ok, {"<3>WPS-PBC-ACTIVE "}},
        {"wps_cancel_after_one_push", via::control, "WPS_CANCEL", ok, {"<3>WPS-TIMEOUT ", "<3>WPS-CANCEL "}},
        {"beacon_request_unknown_station", via::control,
         "REQ_BEACON 02:00:00:00:00:01 req_mode=00 510b0000000001ffffffffffff0000", fail},
        {"transition_request_unknown_station", via::control, "BSS_TM_REQ 02:00:00:00:00:01 pref=1 ", fail},
        {"quieter_monitor", via::monitor, "LEVEL 4", ok},
        {"disable_is_matched_by_its_start", via::control, "DISABLE x", ok},
        {"monitor_back_to_info", via::monitor, "LEVEL 3", ok},
        {"disable_when_disabled", via::control, "DISABLE", fail},
        {"status_disabled_keeps_the_bssid", via::control, "STATUS",
         status("DISABLED", mac, "abc", modes_tail(false))},
        {"reload_is_matched_by_its_start", via::control, "RELOADX", ok},
        {"hidden_ssid", via::control, "SET ignore_broadcast_ssid 1", ok},
        {"enable_hidden", via::control, "ENABLE", ok, {"<3>AP-ENABLED "}},
        {"hidden_ssid_turns_wps_off", via::control, "WPS_PBC", fail},
        {"visible_again", via::control, "SET ignore_broadcast_ssid 0", ok},
        {"wps_on_again", via::control, "SET wps_state 2", ok},
        {"reload_with_wps", via::control, "RELOAD", ok},
        {"reload_sets_up_no_wps", via::control, "WPS_PBC", fail},
        {"disable_for_wpa", via::control, "DISABLE", ok, {"<3>AP-DISABLED "}},
        {"wpa2", via::control, "SET wpa 2", ok},
        {"tkip_only", via::control, "SET rsn_pairwise TKIP", ok},
        // No RSN element with TKIP alone: the start fails half-way and says so.
        {"enable_wpa2_tkip", via::control, "ENABLE", fail, {"<3>AP-DISABLED "}},
        // Its check turned HT, VHT and HE off: WPA needs CCMP or GCMP for them.
        {"status_after_a_failed_start", via::control, "STATUS", status("DISABLED", mac, "abc", legacy_tail)},
        {"disable_after_a_failed_start", via::control, "DISABLE", fail},
        {"remove", via::global, "REMOVE wlan0", ok, {"<3>AP-DISABLED ", "<3>CTRL-EVENT-TERMINATING "}},
        {"no_interfaces", via::global, "INTERFACES", ""},
    };

    // This client never attaches, and global_level_unattached and global_detach_unattached depend
    // on that.
    ostra_test::ctrl_client global(global_path());
    // It must stay unattached as well: LEVEL and DETACH are refused only to a client that is not a
    // monitor, and events would otherwise mix with its replies.
    ostra_test::ctrl_client control(bss_path());
    ostra_test::ctrl_client monitor(bss_path());
    // Attached before the first row, so that no event is missed. Without a monitor every list of
    // events would come back empty, so the test stops here if this fails.
    ASSERT_EQ(monitor.request("ATTACH"), "OK\n");
    for (auto const& r : rows) {
        // Names the row in each failure, since all rows share the same two checks.
        SCOPED_TRACE(r.name);
        // All three are objects of one type, so the choice yields a reference to one of them and
        // no client is copied.
        ostra_test::ctrl_client const& client = r.to == via::global    ? global
                                                : r.to == via::monitor ? monitor
                                                                       : control;
        // Debian's hostapd takes the stock reply as well, because target_build() holds for the
        // simulated target alone.
        std::string const expected = target_build() || !r.stock ? r.reply : *r.stock;
        // A mismatch does not end the run. A later failure may therefore be the result of an
        // earlier one, so read the first failing row first.
        EXPECT_EQ(client.request(r.command), expected);
        // hostapd sends a command's events before its reply.
        std::vector<std::string> heard;
        // Reads until 20 ms pass in silence, so each row costs at least that wait, and late events
        // would be counted to the next row. After a command of the monitor itself nothing is read
        // and the list stays empty.
        if (r.to != via::monitor)
            while (auto line = monitor.receive(20ms)) heard.push_back(*line);
        // Compares order as well as content: cancelling an active push button must report the
        // timeout before the cancel.
        EXPECT_EQ(heard, r.events);
    }
}

// The same rows run once for each peer. A row that fails for the simulator but not for Debian's
// hostapd points at the simulator; one that fails for Debian's points at the table.
INSTANTIATE_TEST_SUITE_P(peers, refusal_peer_test,
                         ::testing::Values(peer::debian, peer::simulated, peer::simulated_stock), peer_name);

}  // namespace
