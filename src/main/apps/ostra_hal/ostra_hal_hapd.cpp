/*
 * Starts hostapd as a child process, asks it over its global control socket to add and remove
 * interfaces, and holds the tables that turn numeric security codes into hostapd's words and
 * values. hal_hostapd relies on its member order: the paths come first, then the logger on the log
 * path, then the child, then the global connection. That connection only begins a retrying
 * connect, because the socket does not exist until the child has created it. Callers therefore
 * wait for is_ready() before the first ADD or REMOVE.
 */
#include "ostra_hal_hapd.hpp"

#include "ostra_hal_wrapper.hpp"

#include <runtime/runtime.h>

namespace qor::ostra_hal {

std::string_view hal_wpa_cipher(unsigned char code) noexcept {
    switch (code) {
        case 1:
            return "TKIP";
        case 2:
            return "CCMP";
        case 3:
            return "GCMP-256";
        default:
            return {};
    }
}

std::string_view hal_wpa_group_cipher(unsigned char code) noexcept {
    switch (code) {
        case 1:
            return "AES-128-CMAC";
        case 2:
            return "BIP-GMAC-256";
        default:
            return {};
    }
}

std::string_view hal_wpa_key_mgmt(unsigned char code) noexcept {
    switch (code) {
        case 1:
            return "WPA-PSK";
        case 2:
            return "SAE";
        case 3:
            return "OWE";
        case 4:
            return "SAE-EXT-KEY";
        default:
            return {};
    }
}

std::unordered_map<unsigned char, hal_hapd_pmf_mode> const hal_pmf_mode_map{
    {1, hal_hapd_pmf_mode::disabled},
    {2, hal_hapd_pmf_mode::optional},
    {3, hal_hapd_pmf_mode::required},
};

// Codes 2 and 3 both give sae_pwe 2. They differ only in set_sae_pwe(), which also turns on
// rsn_override_omit_rsnxe for 3.
std::unordered_map<unsigned char, hal_sae_pwe> const hal_sae_pwe_map{
    {1, hal_sae_pwe::hunting_and_pecking},
    {4, hal_sae_pwe::hash_to_element},
    {2, hal_sae_pwe::both},
    {3, hal_sae_pwe::both},
};

std::unordered_map<hostapd_hw_mode, std::string_view> const hal_hostapd_hw_mode_map{
    {hostapd_hw_mode::b, "b"},   {hostapd_hw_mode::g, "g"},     {hostapd_hw_mode::a, "a"},
    {hostapd_hw_mode::ad, "ad"}, {hostapd_hw_mode::any, "any"},
};

// Looks at the first key management code alone: a list that starts with OWE (3) needs no
// passphrase, whatever follows it.
bool does_security_require_psk(unsigned char mode, unsigned char first_key_mgmt) noexcept {
    constexpr unsigned char open = 1;
    constexpr unsigned char owe = 3;
    return mode != open && first_key_mgmt != owe;
}

hal_hapd_global_control::hal_hapd_global_control(std::filesystem::path const& path)
    : hal_hapd_control_socket(path) {
    hostapd_connect(true, false);
}

void hal_hapd_global_control::add_interface(std::string const& ifname) const {
    // The name becomes one word of a blank-separated command, so a blank in it would shift the
    // words behind it.
    check_ifname(ifname);
    send_cmd_sync_success("ADD " + ifname + " " + target_path("/var/run/hostapd").string() + " nl80211");
}

void hal_hapd_global_control::remove_interface(std::string const& ifname) const {
    check_ifname(ifname);
    send_cmd_sync_success("REMOVE " + ifname);
}

hal_hostapd::hal_hostapd()
    : log_path(target_path("/tmp/hostapd.log")),
      program_path(target_path("/sbin/hostapd")),
      global_control_path(target_path("/var/run/hostapd/global")),
      logger(log_path),
      // "-B" stands in the program-name position: hostapd parses only -f and
      // -g and stays in the foreground as our direct child, the one we stop.
      child(program_path, {"-B", "-f", log_path.c_str(), "-g", global_control_path.c_str()}),
      global(global_control_path) {
    // The child is already running here, so a failed announcement is logged and does not undo the
    // start.
    int status = watchdog_announce("hostapd", 40);
    if (status != 0) OSTRA_LOG_WARNING("Failed to announce hostapd watchdog with status code " << status);
}

hal_hostapd::~hal_hostapd() = default;

}  // namespace qor::ostra_hal
