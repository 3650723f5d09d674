// A complete access-point parameter list as the daemon sends it, with the
// values a test changes given by name.
#pragma once

#include "param_list_builder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ostra_test {

struct ap_settings {
    uint8_t mac_last = 1;  // own MAC 02:11:22:33:44:<mac_last>
    uint8_t enabled = 1;
    uint32_t wlan_mode = 0x79;  // a, n, ac, ax, be; bit 6 also keeps the multi-link links
    uint32_t channel = 36;
    uint16_t width = 4;
    std::string ssid = "home";
    std::string passphrase = "correct horse";
    // 11-byte security record: mode, PMF, key management x3, group x2,
    // group management x2, pairwise x2.
    std::vector<uint8_t> security{2, 1, 1, 0, 0, 2, 0, 0, 0, 2, 0};
    std::vector<uint8_t> overrides = std::vector<uint8_t>(22, 0);
    uint8_t pmf = 1;
    uint8_t sae_pwe = 1;
    uint32_t features = 0;  // parameter 47
    uint8_t wps = 0;
    uint8_t owe_transition = 0;
    int32_t owe_partner = 0;
    std::vector<int32_t> links;
};

// Every parameter the access point reads.
param_list_builder ap_param_list(ap_settings const& settings = {});

// Payloads of single parameters, for partial lists.
std::vector<uint8_t> text_param(std::string const& text);  // byte 0 unread, text from byte 1
// Parameter 19: the types library's SSID record, its length byte, then the text.
std::vector<uint8_t> ssid_param(std::string const& text);

}  // namespace ostra_test
