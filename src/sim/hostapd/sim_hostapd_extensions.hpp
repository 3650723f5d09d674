// What the router's hostapd build knows beyond stock hostapd 2.10: the one
// list the simulator consults, on by default as on the target; a script's
// `stock()` makes the simulator refuse each of them as 2.10 does.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace qor::sim::hostapd {

struct extension {
    enum class kind {
        parameter,  // a name of SET; stock: "FAIL"
        key_mgmt,   // a word of wpa_key_mgmt and its overrides; stock: "FAIL"
        command,    // a per-BSS command; stock: "UNKNOWN COMMAND"
    };
    kind what;
    std::string_view name;
};

inline constexpr extension target_extensions[] = {
    {extension::kind::parameter, "ieee80211be"},
    {extension::kind::parameter, "rsn_override_key_mgmt"},
    {extension::kind::parameter, "rsn_override_key_mgmt_2"},
    {extension::kind::parameter, "rsn_override_pairwise"},
    {extension::kind::parameter, "rsn_override_pairwise_2"},
    {extension::kind::parameter, "rsn_override_mfp"},
    {extension::kind::parameter, "rsn_override_mfp_2"},
    {extension::kind::parameter, "rsn_override_omit_rsnxe"},
    {extension::kind::key_mgmt, "SAE-EXT-KEY"},
    {extension::kind::command, "QOR_RESET_OWE_PARAMS"},
};

inline bool is_extension(extension::kind what, std::string_view name) {
    return std::any_of(std::begin(target_extensions), std::end(target_extensions),
                       [&](extension const& e) { return e.what == what && e.name == name; });
}

}  // namespace qor::sim::hostapd
