// Width and reason conversions between the types library, nl80211, WAPP and
// the driver profile, and the text forms of channel records.
#include "ostra_hal_channel_util.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qor::ostra_hal {
namespace {

// An exception thrown by the type's own operator<< passes straight through to the caller, which
// the refused bandwidth in text_forms relies on.
template <class T>
std::string text(T const& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// Seven converters share one table because they are wrapped to take plain unsigned values, so a
// row can also hold an input that is no valid enumerator. The directions do not mirror each other:
// 32 becomes 13 on the way to nl80211, yet 13 coming from nl80211 is refused.
TEST(channel_util_test, width_conversions) {
    using conversion = std::function<unsigned(unsigned)>;
    conversion const nl_to_k = [](unsigned v) {
        return nl80211_to_kestrix_channel_width(nl80211_chan_width(v));
    };
    conversion const k_to_nl = [](unsigned v) { return kestrix_to_nl80211_channel_width(uint16_t(v)); };
    conversion const wapp_to_k = [](unsigned v) { return wapp_to_kestrix_channel_width(_bandWidth(v)); };
    conversion const k_to_wapp = [](unsigned v) { return kestrix_to_wapp_channel_width(uint16_t(v)); };
    conversion const ht = [](unsigned v) { return kestrix_to_driver_ht_channel_width(uint16_t(v)); };
    conversion const vht = [](unsigned v) { return kestrix_to_driver_vht_channel_width(uint16_t(v)); };
    conversion const eht = [](unsigned v) { return kestrix_to_driver_eht_channel_width(uint16_t(v)); };
    struct row {
        char const* name;
        // Held by reference, because the message check below compares addresses to tell which
        // converter a row uses; a copy would have an address of its own.
        conversion const& convert;
        unsigned input;
        std::optional<unsigned> expected;  // empty: refused
    };
    // In the library's numbering 1, 2, 4, 16 and 32 stand for 20, 40, 80, 160 and 320 MHz. The HT
    // form knows two values, so 2, 4 and 16 all become 1, while the VHT form puts 20 and 40 MHz
    // together as 0.
    row const rows[] = {
        {"nl_20_noht", nl_to_k, 0, 1},
        {"nl_20", nl_to_k, 1, 1},
        {"nl_40", nl_to_k, 2, 2},
        {"nl_80", nl_to_k, 3, 4},
        {"nl_80p80", nl_to_k, 4, {}},
        {"nl_160", nl_to_k, 5, 16},
        {"nl_320", nl_to_k, 13, {}},
        {"nl_5mhz", nl_to_k, 6, {}},
        {"to_nl_20", k_to_nl, 1, 1},
        {"to_nl_40", k_to_nl, 2, 2},
        {"to_nl_80", k_to_nl, 4, 3},
        {"to_nl_160", k_to_nl, 16, 5},
        {"to_nl_320", k_to_nl, 32, 13},
        {"to_nl_3", k_to_nl, 3, {}},
        {"wapp_20", wapp_to_k, 0, 1},
        {"wapp_40", wapp_to_k, 1, 2},
        {"wapp_80", wapp_to_k, 2, 4},
        {"wapp_160", wapp_to_k, 3, 16},
        {"wapp_4", wapp_to_k, 4, {}},
        {"to_wapp_20", k_to_wapp, 1, 0},
        {"to_wapp_40", k_to_wapp, 2, 1},
        {"to_wapp_80", k_to_wapp, 4, 2},
        {"to_wapp_160", k_to_wapp, 16, 3},
        {"to_wapp_320", k_to_wapp, 32, {}},
        {"ht_20", ht, 1, 0},
        {"ht_40", ht, 2, 1},
        {"ht_80", ht, 4, 1},
        {"ht_160", ht, 16, 1},
        {"ht_320", ht, 32, {}},
        {"vht_20", vht, 1, 0},
        {"vht_40", vht, 2, 0},
        {"vht_80", vht, 4, 1},
        {"vht_160", vht, 16, 2},
        {"vht_320", vht, 32, {}},
        {"eht_20", eht, 1, 0},
        {"eht_40", eht, 2, 1},
        {"eht_80", eht, 4, 2},
        {"eht_160", eht, 16, 3},
        {"eht_320", eht, 32, {}},
    };
    for (auto const& r : rows) {
        // The refused rows for 320 MHz expect the same text, so a message left from an earlier row
        // would satisfy a later one.
        runtime::clear_logs();
        if (r.expected) {
            EXPECT_EQ(r.convert(r.input), *r.expected) << r.name;
            continue;
        }
        try {
            r.convert(r.input);
            ADD_FAILURE() << r.name << " was converted";
        } catch (kestrix_status_exception const& e) {
            EXPECT_EQ(e.status(), -22) << r.name;
        }
        // wapp_4 must log "Unsupported wapp channel width 4", while to_nl_3 must log "Unsupported
        // channel width 3".
        std::string const message = std::string(&r.convert == &wapp_to_k ? "Unsupported wapp channel width "
                                                                         : "Unsupported channel width ") +
                                    std::to_string(r.input);
        EXPECT_TRUE(runtime::logged(CLOG_LEVEL_ERROR, message)) << r.name;
    }
}

TEST(channel_util_test, channel_change_reasons) {
    struct row {
        unsigned driver;
        char const* name;
        uint32_t reported;
    };
    row const rows[] = {
        {0, "UNKNOWN REASON", 0},
        {1, "RADAR", 2},
        {2, "CAC_FINISH", 5},
        {3, "USER", 0},
        {4, "ACS_SCAN", 0},
        {5, "ACS_SCAN_RESTORE", 0},
        {6, "ACS", 6},
        {7, "COEX", 3},
        {8, "INIT", 0},
        {9, "UNKNOWN REASON", 0},
    };
    for (auto const& r : rows) {
        auto const reason = CHAN_SWITCH_REASON(r.driver);
        EXPECT_EQ(text(reason), std::string("(driver) channel switch reason code: ") + r.name) << r.driver;
        EXPECT_EQ(nl80211_to_kestrix_channel_change_reason(reason), r.reported) << r.driver;
    }
}

TEST(channel_util_test, text_forms) {
    // Frequencies go in as kHz and come out as MHz, and the channel number belongs to the primary
    // frequency: 5180 lies 36 steps of 5 MHz above 5000. A puncturing bitmap of 0 prints as "no"
    // and 0xFFFF as "invalid", while 6 prints as four hex digits.
    EXPECT_EQ(text(kestrix_channel_info_t{5180000, 5210000, KESTRIX_CHANNEL_WIDTH_80, 6}),
              "PF: 5180 MHz (CH: 36) | CF: 5210 MHz | BW: 80 MHz | punctured: 0x0006");
    EXPECT_EQ(text(kestrix_channel_info_t{2437000, 2437000, KESTRIX_CHANNEL_WIDTH_20, 0}),
              "PF: 2437 MHz (CH: 6) | CF: 2437 MHz | BW: 20 MHz | punctured: no");
    EXPECT_EQ(text(kestrix_channel_info_t{5955000, 6105000, KESTRIX_CHANNEL_WIDTH_320, 0xFFFF}),
              "PF: 5955 MHz (CH: 1) | CF: 6105 MHz | BW: 320 MHz | punctured: invalid");

    EXPECT_EQ(text(BW_20), "20 MHz");
    EXPECT_EQ(text(BW_160), "160 MHz");
    runtime::clear_logs();
    try {
        text(_bandWidth(4));
        ADD_FAILURE() << "width 4 printed";
    } catch (kestrix_status_exception const& e) {
        EXPECT_EQ(e.status(), -22);
    }
    EXPECT_TRUE(runtime::logged(CLOG_LEVEL_ERROR, "Invalid bandwidth: 4"));
}

// A wide channel is named by the lowest 20 MHz channel in it. At 40 MHz in the 2.4 GHz band the
// partner lies four channels away, so 5 pairs with 1 or 9 and gives {1, 5}. The 320 MHz groups at
// 6 GHz overlap, so 33 is found both in the group from 1 and in the one from 33.
TEST(channel_util_test, groupings_of_a_channel) {
    struct row {
        char const* name;
        unsigned char band;
        uint16_t width;
        uint32_t channel;
        std::vector<uint32_t> lowest;
    } const rows[] = {
        {"2g4_1_pairs_above_only", KESTRIX_RADIO_BAND_2G4, KESTRIX_CHANNEL_WIDTH_40, 1, {1}},
        {"2g4_5_pairs_both_ways", KESTRIX_RADIO_BAND_2G4, KESTRIX_CHANNEL_WIDTH_40, 5, {1, 5}},
        {"2g4_13_pairs_below_only", KESTRIX_RADIO_BAND_2G4, KESTRIX_CHANNEL_WIDTH_40, 13, {9}},
        {"2g4_14_pairs_with_nothing", KESTRIX_RADIO_BAND_2G4, KESTRIX_CHANNEL_WIDTH_40, 14, {}},
        {"5g_40_fixed_pair", KESTRIX_RADIO_BAND_5G, KESTRIX_CHANNEL_WIDTH_40, 40, {36}},
        {"5g_160_outside_the_plan", KESTRIX_RADIO_BAND_5G, KESTRIX_CHANNEL_WIDTH_160, 132, {}},
        {"5g_centre_index_is_no_channel", KESTRIX_RADIO_BAND_5G, KESTRIX_CHANNEL_WIDTH_20, 42, {}},
        {"6g_320_in_both_sets", KESTRIX_RADIO_BAND_6G, KESTRIX_CHANNEL_WIDTH_320, 33, {1, 33}},
        {"6g_320_second_set_only", KESTRIX_RADIO_BAND_6G, KESTRIX_CHANNEL_WIDTH_320, 193, {161}},
        {"6g_320_first_set_only", KESTRIX_RADIO_BAND_6G, KESTRIX_CHANNEL_WIDTH_320, 29, {1}},
        {"6g_320_none_at_the_top", KESTRIX_RADIO_BAND_6G, KESTRIX_CHANNEL_WIDTH_320, 225, {}},
        {"6g_channel_2_alone", KESTRIX_RADIO_BAND_6G, KESTRIX_CHANNEL_WIDTH_20, 2, {2}},
        {"6g_channel_2_never_wider", KESTRIX_RADIO_BAND_6G, KESTRIX_CHANNEL_WIDTH_40, 2, {}},
        {"unknown_width", KESTRIX_RADIO_BAND_5G, 8, 36, {}},
    };
    for (auto const& r : rows) {
        uint32_t lowest[2] = {};
        uint32_t const count = kestrix_channel_groupings(r.band, r.width, r.channel, lowest);
        // The count is capped at the array size before it serves as an end pointer, so a larger
        // count cannot cause a read past the two slots.
        EXPECT_EQ(std::vector<uint32_t>(lowest, lowest + std::min<uint32_t>(count, 2)), r.lowest) << r.name;
    }
    // A null output array yields zero, although channel 36 at 20 MHz is a grouping of its own.
    EXPECT_EQ(kestrix_channel_groupings(KESTRIX_RADIO_BAND_5G, KESTRIX_CHANNEL_WIDTH_20, 36, nullptr), 0u);
}

}  // namespace
}  // namespace qor::ostra_hal
