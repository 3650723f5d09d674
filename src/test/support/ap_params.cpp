#include "ap_params.hpp"

namespace ostra_test {

std::vector<uint8_t> text_param(std::string const& text) {
    // The zero in front puts the text at byte 1 and the one behind ends it: "home" gives 6 bytes,
    // an empty string 2.
    std::vector<uint8_t> bytes{0};
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> ssid_param(std::string const& text) {
    std::vector<uint8_t> bytes = text_param(text);
    bytes[0] = static_cast<uint8_t>(text.size());
    return bytes;
}

param_list_builder ap_param_list(ap_settings const& s) {
    param_list_builder params;
    params.add(99, {0x02, 0x11, 0x22, 0x33, 0x44, s.mac_last}).add_u8(5, s.enabled).add_u32(8, s.wlan_mode);
    params.add(9, {static_cast<uint8_t>(s.width), static_cast<uint8_t>(s.width >> 8)}).add_u32(10, s.channel);
    params.add_u8(13, 0).add_u8(16, 1).add(17, text_param(s.passphrase)).add(19, ssid_param(s.ssid));
    params.add_mac_list(20, 0, 0, {}).add_u8(21, 6).add_u8(22, s.owe_transition);
    params.add(23, {0x02, 0x11, 0x22, 0x33, 0x44, 0x99});
    std::vector<uint8_t> owe_ssid(34, 0);
    owe_ssid[0] = 4;
    owe_ssid[1] = 'o';
    owe_ssid[2] = 'p';
    owe_ssid[3] = 'e';
    owe_ssid[4] = 'n';
    params.add(24, owe_ssid).add_u32(25, static_cast<uint32_t>(s.owe_partner)).add_u8(27, s.wps);
    std::string const device = "Ostra";
    std::vector<uint8_t> name{static_cast<uint8_t>(device.size())};
    name.insert(name.end(), device.begin(), device.end());
    params.add(29, name);
    params.add(
        31, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
    params.add_u32(47, s.features).add_u8(68, s.pmf).add(110, s.security).add(111, s.overrides);
    params.add_u8(121, s.sae_pwe);
    if (!s.links.empty()) params.add_role_ids(3, s.links);
    return params;
}

}  // namespace ostra_test
