// A BSS's running configuration as hostapd 2.10 keeps it: which SET names
// it knows, which values it refuses, what its start-up check changes, and
// how STATUS prints it. Each rule was observed on Debian's hostapd.
#include "sim_hostapd.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qor::sim::hostapd {

namespace {

using validator = bool (*)(simulator const&, std::string const&);

// What a refused wpa_key_mgmt leaves behind.
std::string const every_key_mgmt = "*";

// Used where a value is stored unparsed. An empty or non-numeric text is accepted too, and
// int_param later reads such a text as 0.
bool any_value(simulator const&, std::string const&) {
    return true;
}

// True for an empty text, so callers that need digits must check the length themselves. The lambda
// takes unsigned char because isxdigit is undefined for negative values.
bool is_hex(std::string const& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// hwaddr_aton: six hex pairs with colons; what follows them is not read.
bool mac_value(simulator const&, std::string const& value) {
    // Six pairs and five colons make 17 characters; this test also keeps the indexing below in
    // range.
    if (value.size() < 17) return false;
    for (size_t i = 0; i < 17; ++i) {
        // Colons belong at 2, 5, 8, 11 and 14. "00:11:22:33:44:55xyz" therefore passes, while
        // "0:11:22:33:44:55" is too short.
        bool const colon = i % 3 == 2;
        if (colon ? value[i] != ':' : std::isxdigit(static_cast<unsigned char>(value[i])) == 0) return false;
    }
    return true;
}

// Never yields an empty word: repeated, leading and trailing blanks are skipped, so " CCMP  TKIP "
// gives two words and a value of blanks gives none.
std::vector<std::string> words(std::string const& value) {
    // hostapd's lists are separated by blanks only; a tab belongs to the word.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < value.size()) {
        while (at < value.size() && value[at] == ' ') ++at;
        // find returns npos for the last word; min turns that into the end of the text.
        size_t const end = std::min(value.find(' ', at), value.size());
        // After trailing blanks `at` has reached the end, so end equals at and nothing is added.
        if (end > at) out.push_back(value.substr(at, end - at));
        at = end;
    }
    return out;
}

// One unknown word refuses the whole list; set_parameter then replaces the stored value with
// every_key_mgmt instead of keeping the old one.
bool key_mgmt_value(simulator const& sim, std::string const& value) {
    static char const* const known[] = {"WPA-PSK",
                                        "WPA-EAP",
                                        "FT-PSK",
                                        "FT-EAP",
                                        "FT-EAP-SHA384",
                                        "WPA-PSK-SHA256",
                                        "WPA-EAP-SHA256",
                                        "SAE",
                                        "FT-SAE",
                                        "WPA-EAP-SUITE-B",
                                        "WPA-EAP-SUITE-B-192",
                                        "OWE",
                                        "DPP",
                                        "OSEN"};
    auto const list = words(value);
    // all_of is true for an empty list, so without this line an empty or blank value would be
    // accepted.
    if (list.empty()) return false;
    return std::all_of(list.begin(), list.end(), [&sim](std::string const& word) {
        // Extensions are decided here and never reach the table, so the same word can be accepted
        // for the target and refused for stock hostapd.
        if (is_extension(extension::kind::key_mgmt, word)) return sim.knows(extension::kind::key_mgmt, word);
        return std::find(std::begin(known), std::end(known), word) != std::end(known);
    });
}

// Compares the whole word. The names include NONE and the WEP ciphers, which pairwise_value
// excludes again.
bool is_cipher(std::string const& word) {
    for (char const* name :
         {"CCMP-256", "GCMP-256", "CCMP", "GCMP", "TKIP", "WEP104", "WEP40", "NONE", "GTK_NOT_USED"})
        if (word == name) return true;
    return false;
}

// The target's overrides take "NONE" for an override without key management.
bool override_key_mgmt_value(simulator const& sim, std::string const& value) {
    // Only the exact text "NONE" takes the short way; anything else must be a valid key management
    // list.
    return value == "NONE" || key_mgmt_value(sim, value);
}

bool pairwise_value(simulator const&, std::string const& value) {
    auto const list = words(value);
    if (list.empty()) return false;
    // A list passes only if every word does: "CCMP TKIP" is taken, "CCMP WEP40" is not.
    return std::all_of(list.begin(), list.end(), [](std::string const& word) {
        return is_cipher(word) && word != "NONE" && word != "WEP40" && word != "WEP104";
    });
}

// The target's overrides take "NONE" for an override without a pairwise cipher.
bool override_pairwise_value(simulator const& sim, std::string const& value) {
    // "NONE" counts only when it stands alone. "NONE CCMP" goes on to pairwise_value, which
    // refuses it.
    return value == "NONE" || pairwise_value(sim, value);
}

// Takes a single name, not a list: the value is compared without being split, so "CCMP TKIP" or a
// trailing blank is refused.
bool group_cipher_value(simulator const&, std::string const& value) {
    for (char const* name : {"TKIP", "CCMP", "GCMP", "CCMP-256", "GCMP-256"})
        if (value == name) return true;
    return false;
}

bool group_mgmt_cipher_value(simulator const&, std::string const& value) {
    for (char const* name : {"AES-128-CMAC", "BIP-GMAC-128", "BIP-GMAC-256", "BIP-CMAC-256"})
        if (value == name) return true;
    return false;
}

bool hw_mode_value(simulator const&, std::string const& value) {
    for (char const* name : {"a", "b", "g", "ad", "any"})
        if (value == name) return true;
    return false;
}

bool country_value(simulator const&, std::string const& value) {
    // Only the first two characters are read: "DE" and "DEx" pass, "de" does not. The length test
    // comes first to protect both index accesses.
    return value.size() >= 2 && std::isupper(static_cast<unsigned char>(value[0])) != 0 &&
           std::isupper(static_cast<unsigned char>(value[1])) != 0;
}

bool passphrase_value(simulator const&, std::string const& value) {
    // The limits are inclusive and count bytes, so a character encoded in several bytes counts
    // more than once. A text of 64 bytes is refused here, even if it would be a valid wpa_psk.
    return value.size() >= 8 && value.size() <= 63;
}

bool psk_value(simulator const&, std::string const& value) {
    // 64 hex digits spell a 32-byte key.
    return value.size() == 64 && is_hex(value);
}

bool wps_state_value(simulator const&, std::string const& value) {
    // atoi reads a text without a leading number as 0, which passes; "2x" counts as 2, while "3"
    // and "-1" are refused.
    int const state = std::atoi(value.c_str());
    return state >= 0 && state <= 2;
}

// The limit is a template argument so that each instance has the plain validator signature and
// fits the table. The limit itself and an empty value are accepted.
template <size_t limit>
bool at_most(simulator const&, std::string const& value) {
    return value.size() <= limit;
}

bool uuid_value(simulator const&, std::string const& value) {
    if (value.size() < 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        // The dashes separate groups of 8, 4, 4, 4 and 12 digits, 36 characters in total; what
        // follows them is not read.
        bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? value[i] != '-' : std::isxdigit(static_cast<unsigned char>(value[i])) == 0) return false;
    }
    return true;
}

// "<category>-<OUI as 8 hex digits>-<sub-category>".
bool device_type_value(simulator const&, std::string const& value) {
    size_t const dash = value.find('-');
    // A dash at position 0 would mean an empty category. The category is otherwise not checked.
    if (dash == std::string::npos || dash == 0) return false;
    // For "1-0050F204-1" dash is 1, so the size must exceed 11 (it is 12), positions 2 to 9 must
    // be hex and position 10 the second dash. The size test must come first: it keeps the later
    // accesses in range and demands at least one character of sub-category.
    return value.size() > dash + 10 && is_hex(value.substr(dash + 1, 8)) && value[dash + 9] == '-';
}

bool rf_bands_value(simulator const&, std::string const& value) {
    for (char const* name : {"a", "g", "b", "ad", "ag", "ga"})
        if (value == name) return true;
    return false;
}

// A quoted text, P"..." with escapes, or hex; at most 32 bytes.
bool ssid_string_value(simulator const&, std::string const& value) {
    // The minimum of 2 stops a lone quote from serving as both opening and closing quote. The
    // quotes do not count towards the 32 bytes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.size() - 2 <= 32;
    if (value.rfind("P\"", 0) == 0) return value.back() == '"';
    // Two digits make a byte, so 64 digits are the 32-byte limit. An empty value also passes, as
    // is_hex accepts it.
    return value.size() % 2 == 0 && value.size() <= 64 && is_hex(value);
}

// The SET names set_parameter recognises, each with the check its value must pass; a name without
// a row is refused. A new parameter needs a row here, and its validator may only judge the value,
// since side effects belong in set_parameter.
std::map<std::string, validator> const& known_parameters() {
    static std::map<std::string, validator> const table = {
        {"ssid", any_value},  // checked in set_parameter: its length is stored even when refused
        {"ap_isolate", any_value},
        {"beacon_prot", any_value},
        {"bss_transition", any_value},
        {"bssid", mac_value},
        {"channel", any_value},
        {"config_methods", any_value},
        {"country_code", country_value},
        {"device_name", at_most<32>},
        {"device_type", device_type_value},
        {"eap_server", any_value},
        {"group_cipher", group_cipher_value},
        {"group_mgmt_cipher", group_mgmt_cipher_value},
        {"ht_capab", any_value},
        {"hw_mode", hw_mode_value},
        {"ieee80211ac", any_value},
        {"ieee80211ax", any_value},
        {"ieee80211be", any_value},
        {"ieee80211n", any_value},
        {"ieee80211w", any_value},
        {"ignore_broadcast_ssid", any_value},
        {"manufacturer", at_most<64>},
        {"model_name", at_most<32>},
        {"owe_transition_bssid", mac_value},
        {"owe_transition_ifname", any_value},
        {"owe_transition_ssid", ssid_string_value},
        {"pbc_in_m1", any_value},
        {"rnr", any_value},
        {"rrm_beacon_report", any_value},
        {"rrm_neighbor_report", any_value},
        {"rsn_override_key_mgmt", override_key_mgmt_value},
        {"rsn_override_key_mgmt_2", override_key_mgmt_value},
        {"rsn_override_mfp", any_value},
        {"rsn_override_mfp_2", any_value},
        {"rsn_override_omit_rsnxe", any_value},
        {"rsn_override_pairwise", override_pairwise_value},
        {"rsn_override_pairwise_2", override_pairwise_value},
        {"rsn_pairwise", pairwise_value},
        {"sae_groups", any_value},
        {"sae_pwe", any_value},
        {"sae_require_mfp", any_value},
        {"stationary_ap", any_value},
        {"uuid", uuid_value},
        {"wpa", any_value},
        {"wpa_group_rekey", any_value},
        {"wpa_key_mgmt", key_mgmt_value},
        {"wpa_pairwise", pairwise_value},
        {"wpa_passphrase", passphrase_value},
        {"wpa_psk", psk_value},
        {"wps_independent", any_value},
        {"wps_rf_bands", rf_bands_value},
        {"wps_state", wps_state_value},
    };
    return table;
}

// The fallback stands in only for a parameter that was never stored; a stored empty text is
// returned as it is.
std::string param(ctrl_socket const& bss, char const* name, std::string fallback = {}) {
    auto found = bss.params.find(name);
    return found == bss.params.end() ? fallback : found->second;
}

// A stored text that is no number gives 0, not the fallback.
int int_param(ctrl_socket const& bss, char const* name, int fallback = 0) {
    auto found = bss.params.find(name);
    return found == bss.params.end() ? fallback : std::atoi(found->second.c_str());
}

// Compares whole words, because a substring search would find "CCMP" in "CCMP-256".
bool has_word(std::string const& list, std::string const& word) {
    auto const all = words(list);
    return std::find(all.begin(), all.end(), word) != all.end();
}

// hostapd's printf_encode into its 129-byte buffer.
std::string printf_encode(unsigned char const* data, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // The longest escape takes 4 characters and the buffer needs one more for its terminator.
        // From at most 124 characters the text can grow to 128, so 32 unprintable bytes just fit
        // and anything after them is dropped.
        if (out.size() + 4 >= 129) break;
        unsigned char const c = data[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\033') {
            out += "\\e";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 32 && c <= 126) {
            out += static_cast<char>(c);
        } else {
            // Backslash, x, two digits and the terminator. As c is unsigned, a byte such as 0xff
            // prints as two digits and is not sign-extended.
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Starting from 0x000c, "[HT40+][SHORT-GI-40]" gives 0x004e and a secondary channel of 1. A later
// "[LDPC][SMPS-STATIC]" gives 0x0043 and a secondary channel of 0.
void add_ht_capab(ctrl_socket& bss, std::string const& value) {
    static struct {
        char const* token;
        unsigned bits;
    } const flags[] = {{"[LDPC]", 0x0001},        {"[HT40-]", 0x0002},         {"[HT40+]", 0x0002},
                       {"[GF]", 0x0010},          {"[SHORT-GI-20]", 0x0020},   {"[SHORT-GI-40]", 0x0040},
                       {"[TX-STBC]", 0x0080},     {"[RX-STBC1]", 0x0100},      {"[RX-STBC12]", 0x0200},
                       {"[RX-STBC123]", 0x0300},  {"[DELAYED-BA]", 0x0400},    {"[MAX-AMSDU-7935]", 0x0800},
                       {"[DSSS_CCK-40]", 0x1000}, {"[40-INTOLERANT]", 0x4000}, {"[LSIG-TXOP-PROT]", 0x8000}};
    // The tokens include their brackets, so "[RX-STBC1]" is not found inside "[RX-STBC12]". Set
    // one after the other, the two add up to 0x0300.
    for (auto const& flag : flags)
        if (value.find(flag.token) != std::string::npos) bss.ht_capab |= flag.bits;
    // The bits add up, the secondary channel does not.
    bss.secondary_channel = 0;
    if (value.find("[HT40-]") != std::string::npos) bss.secondary_channel = -1;
    // Tested after HT40-, so it wins if a value names both.
    if (value.find("[HT40+]") != std::string::npos) bss.secondary_channel = 1;
    // The SMPS field occupies the bits 0x000c and must be cleared rather than added to. No token
    // sets it back to 0x000c, so a static or dynamic setting outlives later SETs that do not
    // mention SMPS.
    if (value.find("[SMPS-STATIC]") != std::string::npos) bss.ht_capab &= ~0x000cu;
    if (value.find("[SMPS-DYNAMIC]") != std::string::npos) bss.ht_capab = (bss.ht_capab & ~0x000cu) | 0x0004;
}

// The pairwise ciphers of RSN: unless set, those of WPA, TKIP by default.
bool strong_pairwise(ctrl_socket const& bss) {
    // The inner call supplies the fallback: rsn_pairwise, then wpa_pairwise, then TKIP. One strong
    // cipher is enough, so "TKIP CCMP" counts as strong.
    std::string const pairwise = param(bss, "rsn_pairwise", param(bss, "wpa_pairwise", "TKIP"));
    return has_word(pairwise, "CCMP") || has_word(pairwise, "GCMP") || has_word(pairwise, "CCMP-256") ||
           has_word(pairwise, "GCMP-256");
}

}  // namespace

bool rsn_keys_possible(ctrl_socket const& bss) {
    // Bit 2 of wpa stands for WPA2. With TKIP alone, wpa=1 still passes, while 2 and 3 do not.
    return (int_param(bss, "wpa") & 2) == 0 || strong_pairwise(bss);
}

// Looks the name up, lets its validator judge the value, then stores the text and updates the
// fields derived from it. A refused value normally leaves the configuration as it was; ssid and
// wpa_key_mgmt are the exceptions.
bool set_parameter(simulator const& sim, ctrl_socket& bss, std::string const& name,
                   std::string const& value) {
    auto found = known_parameters().find(name);
    if (found == known_parameters().end() || !sim.knows(extension::kind::parameter, name)) return false;
    if (name == "ssid") {
        // Must come before the checks. A refused 40-byte SSID leaves the old bytes in place with a
        // length of 40, and an empty one leaves a length of 0; status_text shows both.
        bss.ssid_len = value.size();
        if (value.empty() || value.size() > bss.ssid.size()) return false;
        // Clears the rest of a longer, earlier SSID, which would otherwise show up once a refused
        // SET makes STATUS print the whole array.
        bss.ssid.fill(0);
        std::memcpy(bss.ssid.data(), value.data(), value.size());
        return true;
    }
    if (!found->second(sim, value)) {
        // hostapd stores the parser's -1 before it refuses: every key management bit.
        if (name == "wpa_key_mgmt") bss.params[name] = every_key_mgmt;
        return false;
    }
    // Stored as text; the numbers are parsed only when they are read.
    bss.params[name] = value;
    // The comma puts both assignments under the if. A new passphrase cancels an earlier wpa_psk,
    // but wpa_psk leaves passphrase_set alone, so both flags can be true.
    if (name == "wpa_passphrase") bss.passphrase_set = true, bss.psk_set = false;
    // The capability bits live outside params because they depend on the whole series of SETs, not
    // just on the last text.
    if (name == "ht_capab") add_ht_capab(bss, value);
    if (name == "wpa_psk") bss.psk_set = true;
    return true;
}

// Refuses on missing or impossible key settings first, then switches off features that do not fit
// and still returns true. WPA2 with only TKIP passes when a key is set; rsn_keys_possible reports
// that case separately.
bool check_configuration(simulator& sim, ctrl_socket& bss) {
    int const wpa = int_param(bss, "wpa");
    std::string const key_mgmt = param(bss, "wpa_key_mgmt", "WPA-PSK");
    bool const every = key_mgmt == every_key_mgmt;
    // The marker "*" contains none of these words, so it has to be tested on its own.
    bool const psk = every || has_word(key_mgmt, "WPA-PSK") || has_word(key_mgmt, "FT-PSK") ||
                     has_word(key_mgmt, "WPA-PSK-SHA256");
    // Comes before the fast transition test, so a refused wpa_key_mgmt without a key logs this
    // message and not the other. With wpa at 0 no key is needed.
    if (wpa != 0 && psk && !bss.passphrase_set && !bss.psk_set) {
        sim.log("WPA-PSK enabled, but PSK or passphrase is not configured.");
        return false;
    }
    // Fast transition is among every bit, and nothing here configures it.
    if (wpa != 0 && every) {
        sim.log("FT (IEEE 802.11r) requires nas_identifier to be configured as a 1..48 octet string");
        return false;
    }
    // An unset hw_mode counts as "b". The flag keeps the message from being logged again at the
    // next check, and a later SET hw_mode does not clear it.
    if (int_param(bss, "ieee80211n") != 0 && param(bss, "hw_mode", "b") == "b" && !bss.disable_11n) {
        sim.log("HT (IEEE 802.11n) in 11b mode is not allowed, disabling HT capabilities");
        bss.disable_11n = true;
    }
    // Applies to WPA and WPA2 alike. The parameters keep their "1" and only the flags change, so
    // readers must test both, as status_text does. HT already disabled for 11b mode is not logged
    // a second time.
    if (wpa != 0 && !strong_pairwise(bss)) {
        if (int_param(bss, "ieee80211n") != 0 && !bss.disable_11n) {
            sim.log(
                "HT (IEEE 802.11n) with WPA/WPA2 requires CCMP/GCMP to be enabled, disabling HT "
                "capabilities");
            bss.disable_11n = true;
        }
        if (int_param(bss, "ieee80211ac") != 0 && !bss.disable_11ac) {
            sim.log(
                "VHT (IEEE 802.11ac) with WPA/WPA2 requires CCMP/GCMP to be enabled, disabling VHT "
                "capabilities");
            bss.disable_11ac = true;
        }
        if (int_param(bss, "ieee80211ax") != 0 && !bss.disable_11ax) {
            sim.log(
                "HE (IEEE 802.11ax) with WPA/WPA2 requires CCMP/GCMP to be enabled, disabling HE "
                "capabilities");
            bss.disable_11ax = true;
        }
    }
    // These turn WPS off in the configuration itself, for good.
    if (int_param(bss, "wps_state") != 0 && int_param(bss, "ignore_broadcast_ssid") != 0) {
        sim.log("WPS: ignore_broadcast_ssid configuration forced WPS to be disabled");
        bss.params["wps_state"] = "0";
    }
    // With wpa=1 WPS goes off even with CCMP; with wpa=2 it goes off only without a strong cipher.
    // An open BSS (wpa=0) keeps it.
    if (int_param(bss, "wps_state") != 0 && wpa != 0 && ((wpa & 2) == 0 || !strong_pairwise(bss))) {
        sim.log("WPS: WPA/TKIP configuration without WPA2/CCMP/GCMP forced WPS to be disabled");
        bss.params["wps_state"] = "0";
    }
    return true;
}

std::optional<std::string> interface_mac(std::string const& ifname) {
    // The socket carries no traffic; the ioctl merely needs a descriptor to address the network
    // stack.
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    ifreq request{};
    // Cuts a name that is too long for the field and always terminates it.
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", ifname.c_str());
    // The result is kept so that the descriptor is closed on success and failure alike.
    int const result = ::ioctl(fd, SIOCGIFHWADDR, &request);
    ::close(fd);
    if (result != 0) return std::nullopt;
    // sa_data is plain char; read as signed, a byte of 0x80 or more would print as eight digits.
    auto const* b = reinterpret_cast<unsigned char const*>(request.ifr_hwaddr.sa_data);
    // 17 characters and the terminator.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return std::string(text);
}

std::string status_text(ctrl_socket const& bss) {
    // Indexed by the value of bss_state, so the order must follow the enum.
    static char const* const state_names[] = {"UNINITIALIZED", "DISABLED", "ENABLED"};
    // HT turned off by the check takes the secondary channel with it.
    int const secondary = bss.disable_11n ? 0 : bss.secondary_channel;
    // The three flags are bools, which the stream prints as 0 or 1.
    bool const ht = int_param(bss, "ieee80211n") != 0 && !bss.disable_11n;
    bool const vht = int_param(bss, "ieee80211ac") != 0 && !bss.disable_11ac;
    bool const he = int_param(bss, "ieee80211ax") != 0 && !bss.disable_11ax;
    std::ostringstream out;
    // beacon_int and dtim_period have no row in known_parameters, so SET cannot store them and the
    // defaults 100 and 2 are what a BSS configured through SET prints.
    out << "state=" << state_names[static_cast<int>(bss.state)] << "\nphy=\nfreq=0\n"
        << "num_sta_non_erp=0\nnum_sta_no_short_slot_time=0\nnum_sta_no_short_preamble=0\nolbc=0\n"
        << "num_sta_ht_no_gf=0\nnum_sta_no_ht=0\nnum_sta_ht_20_mhz=0\nnum_sta_ht40_intolerant=0\nolbc_ht=0\n"
        << "ht_op_mode=0x0\ncac_time_seconds=0\ncac_time_left_seconds=N/A\n"
        << "channel=" << int_param(bss, "channel") << "\nedmg_enable=0\nedmg_channel=0\n"
        << "secondary_channel=" << secondary << "\nieee80211n=" << ht << "\nieee80211ac=" << vht
        << "\nieee80211ax=" << he << "\nbeacon_int=" << int_param(bss, "beacon_int", 100)
        << "\ndtim_period=" << int_param(bss, "dtim_period", 2) << "\n";
    if (he)
        out << "he_oper_chwidth=" << int_param(bss, "he_oper_chwidth")
            << "\nhe_oper_centr_freq_seg0_idx=" << int_param(bss, "he_oper_centr_freq_seg0_idx")
            << "\nhe_oper_centr_freq_seg1_idx=0\n";
    if (vht)
        out << "vht_oper_chwidth=" << int_param(bss, "vht_oper_chwidth")
            << "\nvht_oper_centr_freq_seg0_idx=" << int_param(bss, "vht_oper_centr_freq_seg0_idx")
            << "\nvht_oper_centr_freq_seg1_idx=0\nvht_caps_info=00000000\n";
    if (ht) {
        // The label, up to eight hex digits, the newline and the terminator take 23 bytes.
        char caps[32];
        std::snprintf(caps, sizeof(caps), "ht_caps_info=%04x\n", bss.ht_capab);
        out << caps;
    }
    // Past the 32 bytes of an over-long SSID hostapd prints the length that follows them.
    unsigned char image[40] = {};
    std::memcpy(image, bss.ssid.data(), bss.ssid.size());
    uint64_t const length = bss.ssid_len;
    // Writes the length low byte first behind the SSID. After a refused 33-byte SSID, STATUS
    // prints the 32 stored bytes, zeros as \x00, and then byte 33 as "!".
    for (size_t i = 0; i < 8; ++i) image[32 + i] = static_cast<unsigned char>(length >> (8 * i));
    // The min on the SSID length keeps printf_encode inside the 40-byte image however long the
    // refused value was.
    out << "bss[0]=" << bss.name << "\nbssid[0]=" << (bss.own_mac.empty() ? "00:00:00:00:00:00" : bss.own_mac)
        << "\nssid[0]=" << printf_encode(image, std::min<size_t>(bss.ssid_len, sizeof(image)))
        << "\nnum_sta[0]=" << bss.stations.size() << "\n";
    return out.str();
}

}  // namespace qor::sim::hostapd
