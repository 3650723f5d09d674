#include "ostra_hal_hapd_control.hpp"

#include "ostra_hal_events.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_information_elements.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>

namespace qor::ostra_hal {

namespace {

// The index is the numeric value of hapd_state. Both tables have to keep the order of the enum:
// one is searched and its index cast, the other is indexed by the state.
char const* const hapd_state_texts[] = {"UNINITIALIZED", "DISABLED", "COUNTRY_UPDATE", "ACS",
                                        "HT_SCAN",       "DFS",      "ENABLED"};
char const* const hapd_state_names[] = {"uninitialized", "disabled", "country_update", "acs",
                                        "ht_scan",       "dfs",      "enabled"};

// The first line that starts with "state=" followed by [A-Z_]* up to its end.
// Only a whole line counts: other keys end in "state=" and an SSID may hold
// any text.
std::optional<std::string> find_state_line(std::string const& reply) {
    static constexpr std::string_view key = "state=";
    // "at" stands at the start of a line in each round. The break at the bottom is needed for the
    // last line: find() would give npos, and npos + 1 wraps to 0 and starts over.
    // "ssid=x\nstate=DFS\nfreq=1" gives "DFS", while "state=dfs" is passed over.
    for (std::size_t at = 0; at < reply.size(); at = reply.find('\n', at) + 1) {
        if (reply.compare(at, key.size(), key) == 0) {
            std::size_t end = at + key.size();
            while (end < reply.size() && ((reply[end] >= 'A' && reply[end] <= 'Z') || reply[end] == '_'))
                ++end;
            // The reply's own last line break was taken off with the reply.
            if (end == reply.size() || reply[end] == '\n')
                return reply.substr(at + key.size(), end - at - key.size());
        }
        if (reply.find('\n', at) == std::string::npos) break;
    }
    return std::nullopt;
}

// Throws for a word that is not in the table, including the empty one that a bare "state=" line
// gives.
hapd_state hapd_state_from_text(std::string const& text) {
    for (std::size_t i = 0; i < std::size(hapd_state_texts); ++i)
        if (text == hapd_state_texts[i]) return static_cast<hapd_state>(i);
    throw std::out_of_range("unknown hostapd state " + text);
}

// Wireless-mode bits of the daemon's configuration.
constexpr unsigned wlan_mode_n = 8;
constexpr unsigned wlan_mode_ac = 16;
constexpr unsigned wlan_mode_ax = 32;
constexpr unsigned wlan_mode_be = 64;

// WPA's limits of a passphrase.
constexpr std::size_t passphrase_min = 8;
constexpr std::size_t passphrase_max = 63;
// 64 characters are the PSK itself, in hex.
constexpr std::size_t psk_hex_size = 64;
// The longest SSID and WPS device name that 802.11 and WPS carry.
constexpr std::size_t ssid_max = 32;
constexpr std::size_t wps_name_max = 32;
// hostapd refuses a push-button start this long after an overlap.
constexpr auto wps_overlap_window = std::chrono::seconds(120);

char const* flag(bool on) noexcept {
    return on ? "1" : "0";
}

// 802.11 fields are little-endian, also in hex.
std::string little_endian_hex(uint16_t value) {
    // With two digits per byte, 100 (0x0064) becomes "6400".
    return hex2str(value & 0xff, 2) + hex2str(value >> 8, 2);
}

// Stops at the first code without a name, where all_names_of() skips it: ciphers {2, 0, 1} give
// "CCMP " here and "CCMP TKIP " there. Each name brings a blank behind it, and callers take the
// last one off with rtrim().
template <std::size_t N>
std::string names_of(uint8_t const (&codes)[N], std::string_view (*name)(unsigned char) noexcept) {
    std::string list;
    for (uint8_t code : codes) {
        std::string_view const text = name(code);
        if (text.empty()) break;
        list += std::string(text) + " ";
    }
    return list;
}

// hostapd has one group cipher and one group management cipher: of two
// slots the first named one is sent, and a different second one is dropped
// with a warning.
template <std::size_t N>
std::string first_name_of(hal_hapd_role_control const& control, char const* what, uint8_t const (&codes)[N],
                          std::string_view (*name)(unsigned char) noexcept) {
    std::string_view first;
    for (uint8_t code : codes) {
        std::string_view const text = name(code);
        if (text.empty() || text == first) continue;
        if (first.empty())
            first = text;
        else
            OSTRA_LOG_WARNING(control << "hostapd takes one " << what << ": " << first << " sent, " << text
                                      << " dropped");
    }
    return std::string(first);
}

// Indexed by override_index(), as is the next table. The blank at the end of each name separates
// it from the value.
char const* const rsn_pairwise_names[] = {"rsn_pairwise ", "rsn_override_pairwise ",
                                          "rsn_override_pairwise_2 "};
char const* const key_mgmt_names[] = {"wpa_key_mgmt ", "rsn_override_key_mgmt ", "rsn_override_key_mgmt_2 "};

// Refuses values above 2, which would index past the three names.
std::size_t override_index(wifi_rsn_override which) {
    auto const index = static_cast<std::size_t>(which);
    if (index > 2) throw kestrix_status_exception(-22);
    return index;
}

// Higher preference first, then by BSSID. In a set, equal on both means the same element: a BSSID
// given twice with preference 200 is kept once, but with 200 and 100 it is kept twice.
struct candidate_order {
    bool operator()(kestrix_btm_candidate_t const& a, kestrix_btm_candidate_t const& b) const noexcept {
        if (a.preference != b.preference) return a.preference > b.preference;
        return mac_addr(a.bssid) < mac_addr(b.bssid);
    }
};

}  // namespace

std::ostream& operator<<(std::ostream& os, hapd_state state) {
    auto const index = static_cast<std::size_t>(state);
    return os << (index < std::size(hapd_state_names) ? hapd_state_names[index] : "unknown");
}

hal_hapd_role_control::hal_hapd_role_control(std::filesystem::path const& socket_path, hapd_event_sink& owner)
    : hal_hapd_event_socket(socket_path, owner), control(socket_path) {
    control.hostapd_connect(false, false);
}

hal_hapd_role_control::~hal_hapd_role_control() {
    if (!role.bss_up()) return;
    try {
        disable();
    } catch (std::exception const&) {
        OSTRA_LOG_WARNING(*this << "Failed to disable hapd before stopping, might be dead already");
    }
}

std::string hal_hapd_role_control::send(std::string const& cmd) const {
    return control.send_cmd_sync(cmd);
}

// Sends on the control connection. The inherited send_cmd_sync_success() would use the event
// connection, where an event line could be read as the reply.
void hal_hapd_role_control::send_success(std::string const& cmd) const {
    if (send(cmd).find("OK") != std::string::npos) return;
    OSTRA_LOG_ERROR(*this << "sending cmd to hostapd failed: " << cmd);
    throw kestrix_status_exception(status_failure);
}

void hal_hapd_role_control::set_flag(std::string const& name, bool on) const {
    send_success("SET " + name + " " + flag(on));
}

// True if this call enabled the BSS, false if it was enabled before. After false no AP-ENABLED
// follows, so a caller must not wait for it.
bool hal_hapd_role_control::enable() const {
    if (send("ENABLE").find("OK") != std::string::npos) return true;
    // hostapd refuses to enable an enabled BSS again and then reports nothing.
    if (get_state() == hapd_state::enabled) return false;
    OSTRA_LOG_ERROR(*this << "sending cmd to hostapd failed: ENABLE");
    throw kestrix_status_exception(status_failure);
}

void hal_hapd_role_control::disable() const {
    send("DISABLE");
    role.bss_down();
}

void hal_hapd_role_control::reload() const {
    send_success("RELOAD");
}

// A wrong answer is only logged, but no answer at all throws from send().
void hal_hapd_role_control::ping() const {
    if (send("PING").find("PONG") == std::string::npos)
        OSTRA_LOG_ERROR(*this << "Did not reply to hostapd ping request!");
}

// Counts bytes, not characters: an SSID of 20 two-byte characters has 40 and is refused. The log
// gets the length and leaves the value out.
void hal_hapd_role_control::check_length(char const* what, std::string const& value,
                                         std::size_t limit) const {
    if (value.size() <= limit) return;
    OSTRA_LOG_ERROR(*this << what << " longer than " << limit << " bytes: " << value.size());
    throw kestrix_status_exception(-22);
}

// The SSID goes out as it is, without quotes, so blanks in it belong to the value. One with a line
// break or a NUL byte is stopped by check_command().
void hal_hapd_role_control::set_ssid(std::string const& ssid) const {
    check_length("SSID", ssid, ssid_max);
    send_success("SET ssid " + ssid);
}

void hal_hapd_role_control::set_country(std::string const& code) const {
    send_success("SET country_code " + code);
}

void hal_hapd_role_control::set_channel(int channel) const {
    send_success("SET channel " + std::to_string(channel));
}

void hal_hapd_role_control::set_bssid(mac_addr const& bssid) const {
    std::ostringstream cmd;
    cmd << "SET bssid " << bssid;
    send_success(cmd.str());
}

// The reply is not looked at, nor is it in the next two setters: a hostapd that refuses the
// parameter does not end the configuration. A failed exchange still throws.
void hal_hapd_role_control::set_ignore_broadcast_ssid(int value) const {
    send("SET ignore_broadcast_ssid " + std::to_string(value));
}

void hal_hapd_role_control::set_isolate(bool on) const {
    send(std::string("SET ap_isolate ") + flag(on));
}

void hal_hapd_role_control::set_beacon_prot(bool on) const {
    send(std::string("SET beacon_prot ") + flag(on));
}

void hal_hapd_role_control::set_bss_transition(bool on) const {
    set_flag("bss_transition", on);
}

void hal_hapd_role_control::set_rrm_neighbor_report(bool on) const {
    set_flag("rrm_neighbor_report", on);
}

void hal_hapd_role_control::set_rrm_beacon_report(bool on) const {
    set_flag("rrm_beacon_report", on);
}

void hal_hapd_role_control::set_stationary_ap(bool on) const {
    set_flag("stationary_ap", on);
}

void hal_hapd_role_control::set_rnr(bool on) const {
    set_flag("rnr", on);
}

void hal_hapd_role_control::set_wpa_group_rekey(std::chrono::seconds interval) const {
    send_success("SET wpa_group_rekey " + std::to_string(interval.count()));
}

void hal_hapd_role_control::set_hw_mode(hostapd_hw_mode mode) const {
    send_success("SET hw_mode " + std::string(hal_hostapd_hw_mode_map.at(mode)));
}

// Bit n selects token n: flags 0x09 have bits 0 and 3 set and give "[HT40+][SHORT-GI-20]". Bits
// above 5 are ignored, and 0 sends an empty pair of quotes.
void hal_hapd_role_control::set_ht_capab(unsigned int flags) const {
    static char const* const tokens[] = {"[HT40+]",       "[HT40-]",       "[40-INTOLERANT]",
                                         "[SHORT-GI-20]", "[SHORT-GI-40]", "[DSSS_CCK-40]"};
    std::string cmd = "SET ht_capab \"";
    for (std::size_t bit = 0; bit < std::size(tokens); ++bit)
        if (flags & (1u << bit)) cmd += tokens[bit];
    send_success(cmd + "\"");
}

// Sends all four flags each time, so a mode that is no longer wanted is turned off as well. With
// modes 40 = 8 + 32, n and ax go on while ac and be go off.
void hal_hapd_role_control::set_wlan_mode(unsigned int modes) const {
    set_flag("ieee80211ac", modes & wlan_mode_ac);
    set_flag("ieee80211ax", modes & wlan_mode_ax);
    set_flag("ieee80211be", modes & wlan_mode_be);
    set_flag("ieee80211n", modes & wlan_mode_n);
}

void hal_hapd_role_control::set_owe_transition_bssid(mac_addr const& bssid) const {
    std::ostringstream cmd;
    cmd << "SET owe_transition_bssid " << bssid;
    send_success(cmd.str());
}

void hal_hapd_role_control::set_owe_transition_ifname(std::string const& ifname) const {
    check_ifname(ifname);
    send_success("SET owe_transition_ifname " + ifname);
}

// The value is quoted here, unlike in set_ssid(); the limit of 32 bytes applies to the SSID
// without the quotes.
void hal_hapd_role_control::set_owe_transition_ssid(std::string const& ssid) const {
    check_length("SSID", ssid, ssid_max);
    send_success("SET owe_transition_ssid \"" + ssid + "\"");
}

void hal_hapd_role_control::disable_owe_transition() const {
    send_success("QOR_RESET_OWE_PARAMS");
}

void hal_hapd_role_control::set_owe_transition_role(int role_index) const {
    std::string const* const name = role.sibling_name(role_index);
    if (name == nullptr) {
        OSTRA_LOG_ERROR(*this << "Transition Role " << role_index << " is not existing!");
        throw kestrix_status_exception(-22);
    }
    set_owe_transition_ifname(*name);
}

// Code 1 becomes "wpa 0" and code 2 becomes "wpa 2". Any other code throws before the command, so
// the older WPA and mixed modes cannot be set from here.
void hal_hapd_role_control::set_wpa(unsigned char mode) const {
    constexpr unsigned char open = 1;
    constexpr unsigned char rsn = 2;
    if (mode != open && mode != rsn) {
        OSTRA_LOG_ERROR(*this << "Legacy Encryption Types are forbidden!");
        throw kestrix_status_exception(status_failure);
    }
    send_success(mode == open ? "SET wpa 0" : "SET wpa 2");
}

// Code 2 sends sae_require_mfp 1 and ieee80211w 1: protection is optional in general but demanded
// of SAE clients. Code 3 sends 0 and 2, since 2 already demands it of all clients. A code outside
// 1 to 3 throws std::out_of_range.
void hal_hapd_role_control::set_ieee80211w(unsigned char pmf) const {
    constexpr unsigned char optional = 2;
    set_flag("sae_require_mfp", pmf == optional);
    send_success("SET ieee80211w " + std::to_string(static_cast<int>(hal_pmf_mode_map.at(pmf))));
}

// Value 3 sends rsn_override_omit_rsnxe 1 and sae_pwe 2. The flag is sent each time, so leaving 3
// resets it. A value without an entry in the map, such as 0, leaves sae_pwe as it is.
void hal_hapd_role_control::set_sae_pwe(int value) const {
    constexpr int omit_rsnxe = 3;
    set_flag("rsn_override_omit_rsnxe", value == omit_rsnxe);
    // Tested before the cast, as 257 would turn into 1 and select a mode.
    if (value < 0 || value > 255) return;
    auto const found = hal_sae_pwe_map.find(static_cast<unsigned char>(value));
    if (found == hal_sae_pwe_map.end()) return;
    send_success("SET sae_pwe " + std::to_string(static_cast<int>(found->second)));
}

// An empty list sends nothing, and hostapd keeps the groups it has. {19, 20} sends "SET sae_groups
// 19 20".
void hal_hapd_role_control::set_sae_groups(std::vector<int> const& groups) const {
    if (groups.empty()) return;
    std::string cmd = "SET sae_groups";
    for (int group : groups) cmd += " " + std::to_string(group);
    send_success(cmd);
}

void hal_hapd_role_control::set_group_cipher(kestrix_cfg_security_extended_t const& security) const {
    send_success(rtrim("SET group_cipher " +
                       first_name_of(*this, "group cipher", security.group_cipher, hal_wpa_cipher)));
}

void hal_hapd_role_control::set_group_mgmt_cipher(kestrix_cfg_security_extended_t const& security) const {
    send_success(
        rtrim("SET group_mgmt_cipher " + first_name_of(*this, "group management cipher",
                                                       security.group_mgmt_cipher, hal_wpa_group_cipher)));
}

// For the base an empty list is an error, because RSN needs a pairwise cipher. An override may be
// unused; it is then sent as NONE, which replaces a value set earlier. Codes {2, 3, 0} for the
// base send "SET rsn_pairwise CCMP GCMP-256".
void hal_hapd_role_control::set_rsn_pairwise(kestrix_cfg_security_extended_t const& security,
                                             wifi_rsn_override which) const {
    std::size_t const index = override_index(which);
    std::string list = names_of(security.pairwise_cipher, hal_wpa_cipher);
    if (list.empty()) {
        if (which == wifi_rsn_override::base) {
            OSTRA_LOG_ERROR(*this << "No valid or supported rsn_pairwise given!");
            throw kestrix_status_exception(-22);
        }
        list = "NONE";
    }
    send_success(rtrim(std::string("SET ") + rsn_pairwise_names[index] + list));
}

// Follows the same rules as set_rsn_pairwise(): an empty list throws for the base and becomes NONE
// for an override. Codes {1, 2} for the base send "SET wpa_key_mgmt WPA-PSK SAE".
void hal_hapd_role_control::set_wpa_key_mgmt(kestrix_cfg_security_extended_t const& security,
                                             wifi_rsn_override which) const {
    std::size_t const index = override_index(which);
    std::string list = names_of(security.key_mgmt, hal_wpa_key_mgmt);
    if (list.empty()) {
        if (which == wifi_rsn_override::base) {
            OSTRA_LOG_ERROR(*this << "No valid or supported wpa_key_mgmt given!");
            throw kestrix_status_exception(-22);
        }
        list = "NONE";
    }
    send_success(rtrim(std::string("SET ") + key_mgmt_names[index] + list));
}

// Does nothing for the base, whose value set_ieee80211w() sends. An unknown mfp code counts as 0,
// disabled, here, while set_ieee80211w() throws on it.
void hal_hapd_role_control::set_mfp_override(kestrix_cfg_security_extended_t const& security,
                                             wifi_rsn_override which) const {
    if (override_index(which) == 0) return;
    auto const found = hal_pmf_mode_map.find(security.mfp);
    int const value = found == hal_pmf_mode_map.end() ? 0 : static_cast<int>(found->second);
    send_success(std::string("SET ") +
                 (which == wifi_rsn_override::first ? "rsn_override_mfp " : "rsn_override_mfp_2 ") +
                 std::to_string(value));
}

// The caller passes a pointer to two records in a row, the first override and then the second.
// Only null can be detected; the length is the caller's duty.
void hal_hapd_role_control::set_rsn_overrides(kestrix_cfg_security_extended_t const* pair) const {
    if (pair == nullptr) throw kestrix_status_exception(-22);
    for (auto which : {wifi_rsn_override::first, wifi_rsn_override::second}) {
        auto const& record = pair[static_cast<int>(which) - 1];
        set_wpa_key_mgmt(record, which);
        set_rsn_pairwise(record, which);
        set_mfp_override(record, which);
    }
}

// An open network is done after "wpa 0". Otherwise the base parameters follow, and the group
// management cipher only with mfp 2 or 3, because it protects management frames and has no use
// without protection. The passphrase and the overrides are not sent here and need their own calls.
void hal_hapd_role_control::set_security(kestrix_cfg_security_extended_t const& security) const {
    constexpr unsigned char open = 1;
    constexpr unsigned char mfp_optional = 2;
    constexpr unsigned char mfp_required = 3;
    set_wpa(security.mode);
    if (security.mode == open) return;
    set_ieee80211w(security.mfp);
    set_rsn_pairwise(security, wifi_rsn_override::base);
    set_group_cipher(security);
    set_wpa_key_mgmt(security, wifi_rsn_override::base);
    if (security.mfp == mfp_optional || security.mfp == mfp_required) set_group_mgmt_cipher(security);
}

// 64 hex digits go out as wpa_psk, the key itself; 8 to 63 characters go out as wpa_passphrase,
// from which hostapd derives the key. 64 characters with one that is not a hex digit fit neither
// form and are refused.
void hal_hapd_role_control::set_wpa_passphrase(std::string const& passphrase) const {
    bool const is_psk =
        passphrase.size() == psk_hex_size &&
        std::all_of(passphrase.begin(), passphrase.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (!is_psk && (passphrase.size() < passphrase_min || passphrase.size() > passphrase_max)) {
        OSTRA_LOG_ERROR(*this << "the psk is invalid. It must have a length between 8 and 64");
        throw kestrix_status_exception(-22);
    }
    // The reply is checked here and not in send_success(), whose error line would put the
    // passphrase into the log.
    if (send((is_psk ? "SET wpa_psk " : "SET wpa_passphrase ") + passphrase).find("OK") != std::string::npos)
        return;
    OSTRA_LOG_ERROR(*this << "setting wpa_passphrase failed");
    throw kestrix_status_exception(status_failure);
}

void hal_hapd_role_control::set_wps_enabled(bool enabled, std::string const& name, uuid const& id,
                                            std::set<unsigned char> const& bands) const {
    if (enabled) {
        check_length("WPS device name", name, wps_name_max);
        // Refused before the first command, not in the middle of the sequence.
        control.check_command("SET device_name " + name);
    }
    // In hostapd, wps_state 2 is WPS enabled and configured, and 0 is off. Turning it off needs
    // nothing else.
    send_success(std::string("SET wps_state ") + (enabled ? "2" : "0"));
    if (!enabled) return;
    std::ostringstream uuid_text;
    uuid_text << id;
    std::string rf_bands;
    // hostapd names the bands by letter: both together give "ag", 2.4 GHz alone gives "g".
    if (bands.count(KESTRIX_RADIO_BAND_5G) != 0) rf_bands += "a";
    if (bands.count(KESTRIX_RADIO_BAND_2G4) != 0) rf_bands += "g";
    std::string const sequence[] = {
        "SET config_methods push_button",
        "SET eap_server 1",
        "SET pbc_in_m1 1",
        "SET manufacturer QOR",
        "SET uuid " + uuid_text.str(),
        "SET device_name " + name,
        "SET model_name " + name,
        "SET device_type 6-0050F204-1",
        "SET wps_rf_bands " + rf_bands,
        "SET wps_independent 1",
    };
    // The first refusal throws and ends the sequence; settings already sent, wps_state among them,
    // stay as they are in hostapd.
    for (std::string const& cmd : sequence) send_success(cmd);
}

bool hal_hapd_role_control::wps_pbc_start() const {
    OSTRA_LOG_INFO(*this << "Send WPS start");
    try {
        send_success("WPS_PBC");
        role.set_wps_active(true);
        return true;
    } catch (std::exception const&) {
        // The zero time point is "never": the monotonic clock starts at boot,
        // and a router is configured within its first two minutes.
        auto const overlap = role.get_last_wps_overlap();
        if (overlap == std::chrono::steady_clock::time_point{} ||
            std::chrono::steady_clock::now() - overlap >= wps_overlap_window)
            throw;
        OSTRA_LOG_INFO(*this << "WPS start failed due to OVERLAP");
        ostra_event_wps_pbc_overlap(role.bss_id());
        return false;
    }
}

// The flag is cleared first, so it is off even if hostapd refuses the command, and a WPS-TIMEOUT
// handled later finds no session to report.
void hal_hapd_role_control::wps_pbc_stop() const {
    OSTRA_LOG_INFO(*this << "Send WPS stop");
    role.set_wps_active(false);
    send_success("WPS_CANCEL");
}

// Gives nullopt if the reply has neither a state line nor is a bare OK; get_state() turns that
// into an error. A state word that the table lacks throws std::out_of_range.
std::optional<hapd_state> parse_hapd_status(std::string const& reply) {
    // The state line decides: an SSID or a name in the reply may contain "OK".
    if (auto const state = find_state_line(reply)) return hapd_state_from_text(*state);
    // The whole reply has to be "OK"; text that merely contains it does not count.
    if (reply == "OK") return hapd_state::uninitialized;
    return std::nullopt;
}

hapd_state hal_hapd_role_control::get_state() const {
    std::string const reply = send("STATUS");
    if (auto const state = parse_hapd_status(reply)) return *state;
    OSTRA_LOG_ERROR(*this << "STATUS reply does not contain a state:\n'" << printable(reply) << "'");
    throw kestrix_status_exception(status_failure);
}

bool hal_hapd_role_control::send_beacon_request(mac_addr const& client,
                                                kestrix_beacon_report_rrm_req_params_t const& params) const {
    std::ostringstream cmd;
    cmd << "REQ_BEACON " << client << " "
        << "req_mode=" << hex2str(params.request_mode, 2) << " " << hex2str(params.operating_class, 2)
        << hex2str(params.channel, 2) << little_endian_hex(params.randomization_interval)
        << little_endian_hex(params.measurement_duration) << hex2str(params.measurement_mode, 2)
        << std::pair<mac_addr const, std::string const>(mac_addr(params.bssid), "");
    // The optional sub-elements follow the body in the same hex string.
    cmd << convert_ssid_to_wifi_ie(params.ssid) << convert_beacon_reporting_to_wifi_ie(params.reporting_info)
        << convert_rep_detail_to_wifi_ie(params.reporting_detail);
    // An empty Request sub-element asks for nothing, and clients refuse the
    // whole request for it unless the reporting detail is 1.
    if (params.request_element.count != 0) cmd << convert_request_element_to_wifi_ie(params.request_element);
    for (auto const& ie : convert_ap_channel_report_table_to_wifi_ies(params.ap_channel_reports)) cmd << ie;
    for (auto const& ie : convert_tlv_table_to_wifi_ies(params.tlvs)) cmd << ie;
    return is_ok_or_none_negative_number(send(cmd.str()));
}

bool hal_hapd_role_control::send_bss_transition_request(
    mac_addr const& client, kestrix_bss_transition_mgmt_req_params const& params) const {
    // A null pointer is fine with a count of 0, as the set below is then built from an empty
    // range.
    if (params.candidate_count != 0 && params.candidates == nullptr) throw kestrix_status_exception(-22);
    std::ostringstream cmd;
    // Bit 1 of request_mode says that a candidate list is included, 2 that it is abridged, 4 that
    // disassociation is imminent: mode 5 sends pref=1, disassoc_imminent=1 and abridged=0. The
    // timer is multiplied by 100, so 5 goes out as 500.
    cmd << "BSS_TM_REQ " << client << " "
        << "pref=" << flag(params.request_mode & 1) << " "
        << "disassoc_imminent=" << flag(params.request_mode & 4) << " "
        << "abridged=" << flag(params.request_mode & 2) << " "
        << "disassoc_timer=" << static_cast<unsigned>(params.disassoc_timer) * 100u << " "
        << "dialog_token=" << static_cast<unsigned>(params.dialog_token) << " "
        << "valid_int=" << static_cast<unsigned>(params.validity_interval) << " ";
    // The set sorts by candidate_order and drops exact repeats, so the order of the caller's array
    // does not matter. The preference itself is not written into the command; only the order of
    // the entries shows it.
    std::set<kestrix_btm_candidate_t, candidate_order> const candidates(
        params.candidates, params.candidates + params.candidate_count);
    for (auto const& candidate : candidates) {
        cmd << "neighbor=" << mac_addr(candidate.bssid) << "," << candidate.bssid_info << ","
            << static_cast<unsigned>(candidate.operating_class) << ","
            << static_cast<unsigned>(candidate.channel) << "," << static_cast<unsigned>(candidate.phy_type);
        mac_addr const mld(candidate.mld_mac);
        if (!mld.is_empty()) {
            // Control and common-info length ahead of the MLD address.
            std::vector<unsigned char> data(3 + mld.bytes().size());
            // The length counts itself and the six address bytes, 1 + 6 = 7. The two control bytes
            // before it stay zero, and the total of 3 + 6 = 9 is the length passed to wifi_ie
            // below. parse_neighbor_hex_entries() reads the same layout.
            data[2] = 0x07;
            std::copy(mld.bytes().begin(), mld.bytes().end(), data.begin() + 3);
            cmd << "," << wifi_ie(static_cast<unsigned char>(wifi_ie_id::basic_multi_link), 9, data);
        }
        cmd << " ";
    }
    return is_ok_or_none_negative_number(send(cmd.str()));
}

std::ostream& operator<<(std::ostream& os, hal_hapd_role_control const& control) {
    return os << "Role-Control " << control.get_control();
}

}  // namespace qor::ostra_hal
