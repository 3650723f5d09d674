// The tables that turn the daemon's security and mode codes into hostapd's.
#include "ostra_hal_hapd.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

using namespace qor::ostra_hal;

namespace {

// Pins the translation from the daemon's numeric codes to hostapd's words and values, table by
// table. The two kinds of lookup treat an unknown code differently: the name functions return an
// empty text, while the maps throw std::out_of_range. A caller of the first has to test for empty,
// and a caller of the second has to be ready for the exception. The last test covers the rule that
// combines security mode and key management to tell whether a passphrase is needed.
TEST(hapd_mapping, name_functions_name_known_codes_only) {
    struct row {
        char const* table;
        // Since C++17 noexcept is part of the type, so a function that lost it would no longer
        // compile here.
        std::string_view (*name)(unsigned char) noexcept;
        unsigned char code;
        std::string_view expected;
    } const rows[] = {
        {"cipher", hal_wpa_cipher, 0, ""},
        {"cipher", hal_wpa_cipher, 1, "TKIP"},
        {"cipher", hal_wpa_cipher, 2, "CCMP"},
        {"cipher", hal_wpa_cipher, 3, "GCMP-256"},
        {"cipher", hal_wpa_cipher, 4, ""},
        {"group cipher", hal_wpa_group_cipher, 0, ""},
        {"group cipher", hal_wpa_group_cipher, 1, "AES-128-CMAC"},
        {"group cipher", hal_wpa_group_cipher, 2, "BIP-GMAC-256"},
        {"group cipher", hal_wpa_group_cipher, 3, ""},
        {"key mgmt", hal_wpa_key_mgmt, 0, ""},
        {"key mgmt", hal_wpa_key_mgmt, 1, "WPA-PSK"},
        {"key mgmt", hal_wpa_key_mgmt, 2, "SAE"},
        {"key mgmt", hal_wpa_key_mgmt, 3, "OWE"},
        {"key mgmt", hal_wpa_key_mgmt, 4, "SAE-EXT-KEY"},
        {"key mgmt", hal_wpa_key_mgmt, 5, ""},
        {"key mgmt", hal_wpa_key_mgmt, 255, ""},
    };
    // The cast prints the code as a number; an unsigned char would come out as a character.
    for (auto const& r : rows) EXPECT_EQ(r.name(r.code), r.expected) << r.table << " " << int(r.code);
}

TEST(hapd_mapping, maps_translate_and_refuse_missing_codes) {
    EXPECT_EQ(hal_pmf_mode_map.at(1), hal_hapd_pmf_mode::disabled);
    EXPECT_EQ(hal_pmf_mode_map.at(2), hal_hapd_pmf_mode::optional);
    EXPECT_EQ(hal_pmf_mode_map.at(3), hal_hapd_pmf_mode::required);
    // The number matters as well as the name: code 3 becomes 2.
    EXPECT_EQ(static_cast<int>(hal_pmf_mode_map.at(3)), 2);
    EXPECT_THROW(hal_pmf_mode_map.at(0), std::out_of_range);
    EXPECT_THROW(hal_pmf_mode_map.at(4), std::out_of_range);

    struct pwe_row {
        unsigned char code;
        // The values do not follow the order of the codes: 4 gives 1, while 2 and 3 both give 2.
        int value;
    } const pwe[] = {{1, 0}, {4, 1}, {2, 2}, {3, 2}};
    for (auto const& r : pwe) EXPECT_EQ(static_cast<int>(hal_sae_pwe_map.at(r.code)), r.value) << int(r.code);
    EXPECT_THROW(hal_sae_pwe_map.at(0), std::out_of_range);
    EXPECT_THROW(hal_sae_pwe_map.at(5), std::out_of_range);

    EXPECT_EQ(hal_hostapd_hw_mode_map.at(hostapd_hw_mode::b), "b");
    EXPECT_EQ(hal_hostapd_hw_mode_map.at(hostapd_hw_mode::g), "g");
    EXPECT_EQ(hal_hostapd_hw_mode_map.at(hostapd_hw_mode::a), "a");
    EXPECT_EQ(hal_hostapd_hw_mode_map.at(hostapd_hw_mode::ad), "ad");
    EXPECT_EQ(hal_hostapd_hw_mode_map.at(hostapd_hw_mode::any), "any");
    // The cast makes a value outside the five modes above, to reach the missing-key case.
    EXPECT_THROW(hal_hostapd_hw_mode_map.at(static_cast<hostapd_hw_mode>(5)), std::out_of_range);
}

// Mode 1 needs no key whatever the key management, so mode 1 with code 1 is false although that
// code is WPA-PSK. In mode 2 the same code gives true, and of the codes tried only 3, OWE, does
// without.
TEST(hapd_mapping, psk_is_needed_unless_open_or_owe) {
    struct row {
        char const* name;
        unsigned char mode, key_mgmt;
        bool psk;
    } const rows[] = {
        {"open, no key management", 1, 0, false},
        {"open with WPA-PSK", 1, 1, false},
        {"open with SAE", 1, 2, false},
        {"RSN OWE", 2, 3, false},
        {"RSN WPA-PSK", 2, 1, true},
        {"RSN SAE", 2, 2, true},
        {"RSN SAE-EXT-KEY", 2, 4, true},
    };
    for (auto const& r : rows) EXPECT_EQ(does_security_require_psk(r.mode, r.key_mgmt), r.psk) << r.name;
}

}  // namespace
