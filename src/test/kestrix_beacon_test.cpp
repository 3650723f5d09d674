// Scan entries filled from beacon information elements.
#include <gtest/gtest.h>
#include <kestrix/kestrix_types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Beacon bodies are put together from small element builders and handed to
// extract_scan_infos_from_beacon, whose scan entry is then compared field by field. The builders
// nest: ssid, rsn and the others make an element through ie, and join strings elements together in
// the given order. Good beacons must fill the network description and keep the fields set by the
// caller; malformed ones must return -22 and change nothing.
bytes ie(uint8_t id, bytes const& data) {
    // Sized once: growing a two-byte vector by insertion trips GCC 12's
    // bounds analysis at -O3.
    bytes out(data.size() + 2);
    out[0] = id;
    // The length field is one byte, so the data may hold at most 255 bytes. 256 would be written
    // as length 0 and the data read as further elements.
    out[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), out.begin() + 2);
    return out;
}

// Order is kept, which matters where two elements of one kind compete, as in the row with two
// SSIDs. An empty part adds nothing.
bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (auto const& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// An empty name still gives a two-byte element with length 0, the form of a hidden network. The
// length is not limited to 32, so the malformed rows can build a name of 33 bytes.
bytes ssid(std::string const& name) {
    return ie(0, bytes(name.begin(), name.end()));
}

// RSN element with CCMP and the given AKM suite types (OUI 00-0F-AC).
bytes rsn(std::initializer_list<uint8_t> akms) {
    // Little-endian version 1, the group cipher, a pairwise count of 1 with its cipher, then the
    // AKM count. With two AKMs the data is 14 + 8 + 2 = 24 bytes long.
    bytes data{0x01,
               0x00,
               0x00,
               0x0F,
               0xAC,
               0x04,
               0x01,
               0x00,
               0x00,
               0x0F,
               0xAC,
               0x04,
               static_cast<uint8_t>(akms.size()),
               0x00};
    for (uint8_t akm : akms) data.insert(data.end(), {0x00, 0x0F, 0xAC, akm});
    // The two RSN capability bytes that close the element.
    data.insert(data.end(), {0x00, 0x00});
    return ie(48, data);
}

// The vendor element with OUI 00-50-F2 and type 1, which announced WPA before RSN: version 1, TKIP
// as group cipher, one pairwise cipher (TKIP) and one AKM (PSK).
bytes wpa_psk() {
    return ie(221, {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01,
                    0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02});
}

// Rates count in units of 500 kb/s and the top bit marks a basic rate: 0x82 is 1 Mb/s, basic, and
// 0x0c is 6 Mb/s. The 802.11b rates stand beside OFDM rates here, while the next list has OFDM
// rates alone.
bytes const rates_bg = ie(1, {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24});
bytes const rates_ofdm = ie(1, {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c});
bytes const ht_cap = ie(45, bytes(26, 0));
bytes const vht_cap = ie(191, bytes(12, 0));
// Id 255 is the extension element, whose first data byte is the real id: 35 for HE and 108 for EHT
// capabilities.
bytes const he_cap = ie(255, {35, 0, 0, 0, 0, 0, 0});
bytes const eht_cap = ie(255, {108, 0, 0});

// The low two bits of info give the secondary channel: 1 above, 3 below. Bit 2 permits widths over
// 20 MHz. For primary 11 with 0x07 the centre is 2462 - 10 = 2452 MHz.
bytes ht_op(uint8_t primary, uint8_t info) {
    bytes data(22, 0);
    data[0] = primary;
    data[1] = info;
    return ie(61, data);
}

// The fields up to capability are input, the rest is the expected entry. Frequencies are in MHz
// and multiplied by 1000 for the entry, which holds kHz. The expected widths 1, 2, 4, 16 and 32
// stand for 20, 40, 80, 160 and 320 MHz.
struct beacon_row {
    const char* name;
    uint32_t frequency_mhz;
    bytes ies;
    uint16_t capability;
    const char* ssid;
    uint8_t channel;
    uint8_t security;
    uint32_t mode;
    uint16_t width;
    uint32_t centre_mhz;
    uint16_t puncture;
};

// Security follows from the AKM types: 2 is PSK, 8 SAE, 18 OWE and 24 SAE with the extended key.
// An RSN element that ends before its AKM list means 802.1X. With neither RSN nor WPA, the privacy
// bit 0x0010 of the capability decides between WEP and open.
TEST(kestrix_beacon, fills_the_network_description) {
    // VHT centres 42 and 50 are 8 apart, which means 160 MHz around channel 50, or 5250 MHz.
    // Centre 58 spans 5250 to 5330 MHz and misses primary 36, so the entry falls back to 20 MHz.
    // In the 6 GHz band the base is 5950: centre 31 gives 5950 + 155 = 6105 MHz.
    beacon_row const rows[] = {
        {"2g4_wpa2_psk", 2437, join({ssid("home"), rates_bg, ie(3, {6}), ht_cap, ht_op(6, 0x00), rsn({2})}),
         0x0411, "home", 6, KESTRIX_SECURITY_WPA2_PSK, 14, 1, 2437, 0},
        {"2g4_ht40_below", 2462, join({ssid("x"), ht_cap, ht_op(11, 0x07)}), 0x0001, "x", 11,
         KESTRIX_SECURITY_OPEN, 8, 2, 2452, 0},
        {"5g_vht80", 5180,
         join({ssid("five"), rates_ofdm, ht_cap, ht_op(36, 0x05), vht_cap, ie(192, {1, 42, 0, 0, 0}),
               rsn({8})}),
         0x0011, "five", 36, KESTRIX_SECURITY_WPA3_SAE, 25, 4, 5210, 0},
        {"5g_vht160", 5200, join({ssid("v"), ie(192, {1, 42, 50, 0, 0})}), 0, "v", 40, KESTRIX_SECURITY_OPEN,
         0, 16, 5250, 0},
        {"5g_vht_centre_outside_plan_gives_20", 5180, join({ssid("v"), ie(192, {1, 58, 0, 0, 0})}), 0, "v",
         36, KESTRIX_SECURITY_OPEN, 0, 1, 5180, 0},
        {"6g_he_160", 5955,
         join({ssid("six"), he_cap, ie(255, {36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 1, 0x03, 7, 15, 0}),
               rsn({24})}),
         0x0011, "six", 1, KESTRIX_SECURITY_WPA3_SAE_EXT_KEY, 32, 16, 6025, 0},
        {"6g_eht_320_punctured", 5955,
         join({ssid("be"), he_cap, eht_cap, ie(255, {106, 0x03, 0, 0, 0, 0, 0x04, 15, 31, 0x06, 0x00})}), 0,
         "be", 1, KESTRIX_SECURITY_OPEN, 96, 32, 6105, 0x0006},
        {"sae_transition", 5180, join({ssid("t"), rsn({2, 8})}), 0x0011, "t", 36,
         KESTRIX_SECURITY_WPA2_WPA3_PSK, 0, 1, 5180, 0},
        {"owe", 5180, join({ssid("o"), rsn({18})}), 0x0011, "o", 36, KESTRIX_SECURITY_OWE, 0, 1, 5180, 0},
        {"wpa_and_wpa2", 2412, join({ssid("w"), wpa_psk(), rsn({2})}), 0x0011, "w", 1,
         KESTRIX_SECURITY_WPA_WPA2_PSK, 0, 1, 2412, 0},
        {"wpa_only", 2412, join({ssid("w"), wpa_psk()}), 0x0011, "w", 1, KESTRIX_SECURITY_WPA_PSK, 0, 1, 2412,
         0},
        {"rsn_without_akm_list_is_8021x", 2412,
         join({ssid("e"), ie(48, {1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4})}), 0x0011, "e", 1,
         KESTRIX_SECURITY_WPA2_ENTERPRISE, 0, 1, 2412, 0},
        {"wep", 2412, ssid("old"), 0x0011, "old", 1, KESTRIX_SECURITY_WEP, 0, 1, 2412, 0},
        {"hidden_open", 2412, ssid(""), 0x0001, "", 1, KESTRIX_SECURITY_OPEN, 0, 1, 2412, 0},
        {"no_elements", 2412, {}, 0x0001, "", 1, KESTRIX_SECURITY_OPEN, 0, 1, 2412, 0},
        {"second_ssid_ignored", 2412, join({ssid("first"), ssid("second")}), 0, "first", 1,
         KESTRIX_SECURITY_OPEN, 0, 1, 2412, 0},
        {"unknown_frequency_uses_ds_channel", 0, join({ssid("d"), ie(3, {44})}), 0, "d", 44,
         KESTRIX_SECURITY_OPEN, 0, 0, 0, 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        kestrix_scan_entry_t entry{};
        entry.frequency = row.frequency_mhz * 1000;
        entry.signal = -50;
        ASSERT_EQ(extract_scan_infos_from_beacon(row.ies.data(), row.ies.size(), row.capability, &entry), 0);
        // The string is built from the stored length, because the SSID bytes need not end in a
        // zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.ssid.ssid), entry.ssid.length), row.ssid);
        EXPECT_EQ(entry.ssid.terminator, 0);
        EXPECT_EQ(entry.channel, row.channel);
        EXPECT_EQ(entry.security, row.security) << kestrix_str_security(entry.security);
        EXPECT_EQ(entry.wlan_mode, row.mode) << kestrix_str_wlan_mode(entry.wlan_mode);
        EXPECT_EQ(entry.capability, row.capability);
        EXPECT_EQ(entry.signal, -50) << "the HAL's fields stay";
        EXPECT_EQ(entry.channel_info.channel_width, row.width);
        EXPECT_EQ(entry.channel_info.center_frequency, row.centre_mhz * 1000);
        EXPECT_EQ(entry.channel_info.puncture_map, row.puncture);
    }
}

// The entry must be written only once the whole beacon has been accepted. The row with a lone
// trailing byte shows why: its SSID is valid and comes first, yet must not reach the entry. The
// count rows announce more suites than the element holds, for example 3 AKMs with one present.
TEST(kestrix_beacon, malformed_elements_leave_the_entry_untouched) {
    struct row {
        const char* name;
        bytes ies;
    } const rows[] = {
        {"element_longer_than_data", {0, 5, 'a', 'b'}},
        {"lone_trailing_byte", join({ssid("a"), bytes{3}})},
        {"ssid_of_33_bytes", ssid(std::string(33, 'x'))},
        {"rsn_akm_count_past_the_end",
         ie(48, {1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 3, 0, 0, 0x0F, 0xAC, 2})},
        {"rsn_pairwise_count_past_the_end", ie(48, {1, 0, 0, 0x0F, 0xAC, 4, 9, 0, 0, 0x0F, 0xAC, 4})},
        {"wpa_truncated_group", ie(221, {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50})},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        kestrix_scan_entry_t entry{};
        entry.frequency = 2412000;
        // The entry starts with a name of its own, so clearing it on failure would show up as well
        // as a partial write.
        entry.ssid.length = 3;
        std::memcpy(entry.ssid.ssid, "old", 3);
        kestrix_scan_entry_t const before = entry;
        EXPECT_EQ(extract_scan_infos_from_beacon(r.ies.data(), r.ies.size(), 0, &entry), -22);
        EXPECT_EQ(std::memcmp(&entry, &before, sizeof entry), 0);
    }
}

// A null entry is refused even with valid data. Null data is refused with a size of 2 but accepted
// with size 0, where it is simply a beacon without elements.
TEST(kestrix_beacon, null_arguments) {
    kestrix_scan_entry_t entry{};
    uint8_t const element[2] = {0, 0};
    EXPECT_EQ(extract_scan_infos_from_beacon(element, sizeof element, 0, nullptr), -22);
    EXPECT_EQ(extract_scan_infos_from_beacon(nullptr, 2, 0, &entry), -22);
    EXPECT_EQ(extract_scan_infos_from_beacon(nullptr, 0, 0, &entry), 0);
}

}  // namespace
