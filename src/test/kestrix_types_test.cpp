// The types library: conversions, country codes, MAC texts, the parameter
// iterator, printers and the record functions.
#include <gtest/gtest.h>
#include <kestrix/kestrix_types.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The short names keep the tables below to one line a row. They must stay the header's own values,
// because rows compare them with what the band lookup returns.
constexpr uint8_t band_2g4 = KESTRIX_RADIO_BAND_2G4;
constexpr uint8_t band_5g = KESTRIX_RADIO_BAND_5G;
constexpr uint8_t band_6g = KESTRIX_RADIO_BAND_6G;

// The library works in kHz while the tables are written in MHz, so mhz(2412) is 2412000. The
// product stays within 32 bits up to 4294967 MHz.
uint32_t mhz(uint32_t value) {
    return value * 1000;
}

// ---- channel <-> frequency ----

struct channel_row {
    const char* name;
    uint8_t band;
    uint32_t channel;
    uint32_t frequency_khz;  // 0: the pair does not exist
};

// Regular channels lie 5 MHz apart: 2407 + 5n at 2.4 GHz, 5000 + 5n at 5 GHz and 5950 + 5n at 6
// GHz, so 5 GHz channel 36 gives 5180. Two channels break the rule: 14 is at 2484 instead of 2477,
// and 6 GHz channel 2 is at 5935 instead of 5960. Centre indexes such as 42 convert too, although
// they cannot serve as a primary channel.
TEST(kestrix_channels, channel_to_frequency_and_back) {
    channel_row const rows[] = {
        {"2g4_first", band_2g4, 1, mhz(2412)},
        {"2g4_last_regular", band_2g4, 13, mhz(2472)},
        {"2g4_channel_14_off_raster", band_2g4, 14, mhz(2484)},
        {"2g4_zero", band_2g4, 0, 0},
        {"2g4_beyond", band_2g4, 15, 0},
        {"5g_32", band_5g, 32, mhz(5160)},
        {"5g_36", band_5g, 36, mhz(5180)},
        {"5g_centre_index_42", band_5g, 42, mhz(5210)},
        {"5g_144", band_5g, 144, mhz(5720)},
        {"5g_165", band_5g, 165, mhz(5825)},
        {"5g_177", band_5g, 177, mhz(5885)},
        {"5g_below", band_5g, 31, 0},
        {"5g_above", band_5g, 178, 0},
        {"6g_1", band_6g, 1, mhz(5955)},
        {"6g_channel_2", band_6g, 2, mhz(5935)},
        {"6g_centre_index_7", band_6g, 7, mhz(5985)},
        {"6g_233", band_6g, 233, mhz(7115)},
        {"6g_even_is_none", band_6g, 4, 0},
        {"6g_beyond", band_6g, 235, 0},
        {"unknown_band", 3, 36, 0},
        {"no_band", 0, 1, 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrix_radio_band_and_channel_to_frequency(row.band, row.channel), row.frequency_khz);
        // This function takes the same pair with the arguments swapped. Both are unsigned
        // integers, so a mix-up would compile without complaint.
        EXPECT_EQ(kestrix_frequency_from_channel_and_band(row.channel, row.band), row.frequency_khz);
        // A frequency of 0 means that there is no such channel, so there is nothing to convert
        // back.
        if (row.frequency_khz != 0) {
            EXPECT_EQ(kestrix_frequency_to_channel(row.frequency_khz), row.channel);
            EXPECT_EQ(kestrix_frequency_to_radio_band(row.frequency_khz), row.band);
        }
    }
}

// A frequency can lie in a band without being a channel. 2412.5 MHz would pass for channel 1 if
// the kHz remainder were dropped, and 2477 is where the 5 MHz raster would put channel 14. Band 0
// is expected for the gap at 5900 MHz, whereas 7125 still counts as 6 GHz though it lies past
// channel 233.
TEST(kestrix_channels, frequencies_without_channel) {
    struct row {
        const char* name;
        uint32_t frequency_khz;
        uint8_t band;  // band by range, independent of the raster
    } const rows[] = {
        {"not_whole_mhz", 2412500, band_2g4},
        {"2g4_between_channels", mhz(2414), band_2g4},
        {"2g4_between_13_and_14", mhz(2477), band_2g4},
        {"5g_below_channel_32", mhz(5155), band_5g},
        {"5g_off_raster", mhz(5182), band_5g},
        {"gap_between_5_and_6", mhz(5900), 0},
        {"6g_even_number", mhz(5960), band_6g},
        {"6g_beyond_233", mhz(7125), band_6g},
        {"sub_ghz", mhz(900), 0},
        {"zero", 0, 0},
        {"huge", UINT32_MAX, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kestrix_frequency_to_channel(r.frequency_khz), 0u);
        EXPECT_EQ(kestrix_frequency_to_radio_band(r.frequency_khz), r.band);
    }
}

// The code is not a plain multiple of 20 MHz: 4 stands for 80 MHz, but 160 MHz is 16 and 320 MHz
// is 32. Code 8 is unassigned, so computing the span as 20 times the code would give wrong answers
// from there on.
TEST(kestrix_channels, width_codes_and_spans) {
    struct row {
        uint16_t code;
        uint32_t span_khz;
    } const known[] = {{1, mhz(20)}, {2, mhz(40)}, {4, mhz(80)}, {16, mhz(160)}, {32, mhz(320)}};
    for (auto const& r : known) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(kestrix_channel_width_to_frequency(r.code), r.span_khz);
        EXPECT_EQ(kestrix_frequency_to_channel_width(r.span_khz), r.code);
    }
    for (uint16_t unknown : {0, 3, 8, 64, 0xFFFF}) EXPECT_EQ(kestrix_channel_width_to_frequency(unknown), 0u);
    // The last value, 20u, is 20 kHz. It catches a width handed over in MHz, which must not pass
    // for 20 MHz.
    for (uint32_t unknown : {0u, mhz(10), mhz(60), mhz(100), 20u})
        EXPECT_EQ(kestrix_frequency_to_channel_width(unknown), 0);
}

// ---- centre derivation and channel ranges ----

struct centre_row {
    const char* name;
    uint8_t band;
    uint32_t primary;  // channel number
    // The width code from the table above, not a width in MHz: 4 is 80 MHz and 16 is 160 MHz.
    uint16_t width;
    uint32_t centre_mhz;  // 0: refused
    // Numbers of the outermost 20 MHz channels inside the span. For 80 MHz around 5210 the span
    // runs from 5170 to 5250, so they are 36 (5180) and 48 (5240).
    uint32_t lowest;
    uint32_t highest;
};

// Wide channels come in fixed blocks, and the primary selects its block: 5 GHz channel 44 at 80
// MHz falls in 36 to 48, centre 5210. At 2.4 GHz the 40 MHz partner lies four channels up while
// that stays within 13, so 9 pairs with 13 but 10 pairs with 6. At 6 GHz the first 320 MHz set
// ends at channel 189; channel 193 therefore takes the overlapping block 161 to 221.
TEST(kestrix_channels, centre_derivation_follows_the_ieee_groupings) {
    centre_row const rows[] = {
        {"2g4_20", band_2g4, 6, 1, 2437, 6, 6},
        {"2g4_14_20", band_2g4, 14, 1, 2484, 14, 14},
        {"2g4_40_plus", band_2g4, 1, 2, 2422, 1, 5},
        {"2g4_40_plus_while_possible", band_2g4, 9, 2, 2462, 9, 13},
        {"2g4_40_minus_at_10", band_2g4, 10, 2, 2447, 6, 10},
        {"2g4_40_minus_at_13", band_2g4, 13, 2, 2462, 9, 13},
        {"2g4_14_has_no_40", band_2g4, 14, 2, 0, 0, 0},
        {"2g4_no_80", band_2g4, 6, 4, 0, 0, 0},
        {"5g_20", band_5g, 36, 1, 5180, 36, 36},
        {"5g_32_20", band_5g, 32, 1, 5160, 32, 32},
        {"5g_32_no_40", band_5g, 32, 2, 0, 0, 0},
        {"5g_40_upper", band_5g, 40, 2, 5190, 36, 40},
        {"5g_80", band_5g, 44, 4, 5210, 36, 48},
        {"5g_160_last", band_5g, 64, 16, 5250, 36, 64},
        {"5g_160_upper", band_5g, 100, 16, 5570, 100, 128},
        {"5g_144_40", band_5g, 144, 2, 5710, 140, 144},
        {"5g_144_80", band_5g, 144, 4, 5690, 132, 144},
        {"5g_144_no_160", band_5g, 144, 16, 0, 0, 0},
        {"5g_165_40", band_5g, 165, 2, 5835, 165, 169},
        {"5g_165_80", band_5g, 165, 4, 5855, 165, 177},
        {"5g_177_160", band_5g, 177, 16, 5815, 149, 177},
        {"5g_no_320", band_5g, 36, 32, 0, 0, 0},
        {"5g_centre_index_is_no_primary", band_5g, 42, 1, 0, 0, 0},
        {"5g_unlisted_68", band_5g, 68, 1, 0, 0, 0},
        {"6g_20", band_6g, 1, 1, 5955, 1, 1},
        {"6g_channel_2", band_6g, 2, 1, 5935, 2, 2},
        {"6g_channel_2_no_40", band_6g, 2, 2, 0, 0, 0},
        {"6g_40", band_6g, 5, 2, 5965, 1, 5},
        {"6g_80", band_6g, 21, 4, 6065, 17, 29},
        {"6g_160", band_6g, 37, 16, 6185, 33, 61},
        {"6g_233_20", band_6g, 233, 1, 7115, 233, 233},
        {"6g_233_no_40", band_6g, 233, 2, 0, 0, 0},
        {"6g_229_40", band_6g, 229, 2, 7085, 225, 229},
        {"6g_225_no_80", band_6g, 225, 4, 0, 0, 0},
        {"6g_320_1", band_6g, 1, 32, 6105, 1, 61},
        {"6g_320_1_middle", band_6g, 129, 32, 6745, 129, 189},
        {"6g_320_2_where_320_1_ends", band_6g, 193, 32, 6905, 161, 221},
        {"6g_no_320_beyond_221", band_6g, 225, 32, 0, 0, 0},
        {"6g_off_raster_primary", band_6g, 3, 1, 0, 0, 0},
        {"unknown_width", band_5g, 36, 3, 0, 0, 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A refused row may still have a valid frequency here. Channel 42 converts to 5210 MHz,
        // and it is the derivation that has to reject it as a primary.
        uint32_t const primary = kestrix_radio_band_and_channel_to_frequency(row.band, row.primary);
        kestrix_channel_info_t info{};
        // Four different nonzero values make a write to one of the fields visible, so the
        // comparison below proves that a refusal leaves the caller's structure as it was.
        kestrix_channel_info_t const untouched{11, 22, 33, 44};
        kestrix_channel_info_t refused = untouched;
        if (row.centre_mhz == 0) {
            EXPECT_FALSE(kestrix_create_channel_info(primary, row.width, 0, 0, &refused));
            EXPECT_EQ(kestrix_types_channel_info_compare(&refused, &untouched), 0);
            // -22 is -EINVAL. The two functions report the same refusal differently: the one above
            // returns false, this one a negative errno value.
            EXPECT_EQ(kestrix_create_channel_info_auto(primary, row.width, &info), -22);
            continue;
        }
        // A failed ASSERT leaves the whole test, so the remaining rows do not run. It is used
        // where the checks that follow would read a result that was never filled in.
        ASSERT_EQ(kestrix_create_channel_info_auto(primary, row.width, &info), 0);
        EXPECT_EQ(info.primary_frequency, primary);
        EXPECT_EQ(info.center_frequency, mhz(row.centre_mhz));
        EXPECT_EQ(info.channel_width, row.width);
        EXPECT_EQ(info.puncture_map, 0);
        uint32_t lowest = 0;
        uint32_t highest = 0;
        // The derived structure is fed straight back into the range function, so the derivation
        // and the grouping check have to agree on every accepted row.
        ASSERT_TRUE(kestrix_channel_info_to_lowest_and_highest_channel(&info, &lowest, &highest));
        EXPECT_EQ(lowest, row.lowest);
        EXPECT_EQ(highest, row.highest);
    }
}

// Here the caller names the centre, and it has to fit both the primary and the block layout.
// Centre 5230 at 80 MHz does contain primary 5200, but it spans channels 40 to 52 and so crosses
// two blocks. At 2.4 GHz the caller has a choice: for primary 2432 (channel 5) the centre 2422 is
// accepted, although channel 5 could also pair upwards with 9. In the last row, 100 MHz less half
// of 320 MHz would wrap below zero in unsigned arithmetic.
TEST(kestrix_channels, given_centre_is_checked_against_the_groupings) {
    struct row {
        const char* name;
        uint32_t primary_mhz;
        uint16_t width;
        uint32_t centre_mhz;
        bool valid;
    } const rows[] = {
        {"5g_80_right_centre", 5180, 4, 5210, true},
        {"5g_80_centre_of_other_block", 5180, 4, 5290, false},
        {"5g_80_straddling_blocks", 5200, 4, 5230, false},
        {"2g4_40_minus_chosen_by_caller", 2432, 2, 2422, true},
        {"2g4_40_minus_below_channel_1", 2412, 2, 2402, false},
        {"2g4_40_including_14", 2484, 2, 2474, false},
        {"6g_320_2_given", 6135, 32, 6265, true},
        {"6g_320_misaligned", 6135, 32, 6185, false},
        {"6g_channel_2_with_other_centre", 5935, 1, 5955, false},
        {"20_centre_must_be_primary", 5180, 1, 5200, false},
        {"centre_below_span", 2412, 32, 100, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        kestrix_channel_info_t info{};
        EXPECT_EQ(kestrix_create_channel_info(mhz(r.primary_mhz), r.width, mhz(r.centre_mhz), 0x0006, &info),
                  r.valid);
        uint32_t lowest = 0;
        uint32_t highest = 0;
        // Built by hand instead of taken from the call above, so the range function has to refuse
        // a bad centre by itself. The initialiser relies on the field order primary, centre,
        // width, puncture map.
        kestrix_channel_info_t const given{mhz(r.primary_mhz), mhz(r.centre_mhz), r.width, 0};
        EXPECT_EQ(kestrix_channel_info_to_lowest_and_highest_channel(&given, &lowest, &highest), r.valid);
        if (r.valid) {
            // The map is handed through as given, also for the 40 MHz row.
            EXPECT_EQ(info.puncture_map, 0x0006);
        }
    }
}

// Each call gets one null pointer while its other arguments are valid, so a refusal can be put
// down to that pointer.
TEST(kestrix_channels, null_arguments_are_refused) {
    kestrix_channel_info_t info{mhz(5180), mhz(5180), 1, 0};
    uint32_t value = 0;
    EXPECT_FALSE(kestrix_channel_info_to_lowest_and_highest_channel(nullptr, &value, &value));
    EXPECT_FALSE(kestrix_channel_info_to_lowest_and_highest_channel(&info, nullptr, &value));
    EXPECT_FALSE(kestrix_channel_info_to_lowest_and_highest_channel(&info, &value, nullptr));
    EXPECT_FALSE(kestrix_create_channel_info(mhz(5180), 1, 0, 0, nullptr));
    EXPECT_EQ(kestrix_create_channel_info_auto(mhz(5180), 1, nullptr), -22);
}

// ---- countries ----

TEST(kestrix_countries, numeric_codes_to_alpha2) {
    struct row {
        uint16_t numeric;
        const char* alpha2;  // null: unknown
    } const rows[] = {{276, "DE"}, {840, "US"}, {4, "AF"},    {894, "ZM"},  {248, "AX"},    {826, "GB"},
                      {158, "TW"}, {535, "BQ"}, {0, nullptr}, {1, nullptr}, {999, nullptr}, {65535, nullptr}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.numeric);
        const char* code = kestrix_get_iso3166_alpha_from_num(r.numeric);
        if (r.alpha2 == nullptr) {
            EXPECT_EQ(code, nullptr);
        } else {
            ASSERT_NE(code, nullptr);
            EXPECT_STREQ(code, r.alpha2);
        }
    }
}

TEST(kestrix_countries, every_assigned_code_has_two_capital_letters) {
    int known = 0;
    for (uint32_t numeric = 0; numeric <= 999; ++numeric) {
        const char* code = kestrix_get_iso3166_alpha_from_num(static_cast<uint16_t>(numeric));
        // Gaps between assigned numbers are normal and are skipped. An entry that went missing
        // shows up in the total after the loop.
        if (code == nullptr) continue;
        ++known;
        // The length is asserted first because the next line reads code[0] and code[1].
        ASSERT_EQ(std::strlen(code), 2u) << numeric;
        EXPECT_TRUE(code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z') << numeric;
    }
    EXPECT_EQ(known, 249);  // all of ISO 3166-1
}

// ---- MAC texts ----

TEST(kestrix_mac, parses_the_three_forms_and_refuses_everything_else) {
    struct row {
        const char* text;
        bool valid;
    } const rows[] = {
        {"00:1a:2B:3c:4d:5e", true},  {"00-1a-2b-3c-4d-5e", true},
        {"001a2b3c4d5e", true},       {"", false},
        {"00:1a:2b:3c:4d", false},    {"00:1a:2b:3c:4d:5e:", false},
        {"00:1a-2b:3c:4d:5e", false}, {"00:1a:2b:3c:4d:5g", false},
        {"001a2b3c4d5", false},       {" 00:1a:2b:3c:4d:5e", false},
        {"00.1a.2b.3c.4d.5e", false}, {"0:1a:2b:3c:4d:5e:f", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        // The filler 9 occurs in none of the expected bytes. A parser that stored bytes before
        // finding the error, as it could with the bad last digit of "5g", would fail the
        // comparison below.
        uint8_t out[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(kestrix_mac_from_str(r.text, out, 0), r.valid);
        if (r.valid) {
            uint8_t const expected[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
            EXPECT_EQ(std::memcmp(out, expected, 6), 0);
        } else {
            uint8_t const untouched[6] = {9, 9, 9, 9, 9, 9};
            EXPECT_EQ(std::memcmp(out, untouched, 6), 0);
        }
    }
    uint8_t out[6];
    EXPECT_FALSE(kestrix_mac_from_str(nullptr, out, 0));
    EXPECT_FALSE(kestrix_mac_from_str("00:1a:2b:3c:4d:5e", nullptr, 0));
    // The text and the buffer are valid here, so the refusal comes from the third argument, which
    // has to be 0.
    EXPECT_FALSE(kestrix_mac_from_str("00:1a:2b:3c:4d:5e", out, 1));
}

// ---- parameter lists ----

// A list in a heap buffer of exactly `size` bytes, so that a read beyond it is caught by ASan.
class param_buffer {
public:
    explicit param_buffer(std::size_t records) : bytes_(records * sizeof(kestrix_param)) {}
    // Stores the length as given, even one larger than the payload, so that tests can build bad
    // records. The index is not checked and must be below the number of records passed to the
    // constructor. The record is copied bytewise because the byte buffer promises no alignment for
    // it.
    void set(std::size_t index, uint32_t id, uint16_t length, uint8_t fill) {
        kestrix_param record{};
        record.id = id;
        record.length = length;
        std::memset(record.payload, fill, sizeof record.payload);
        std::memcpy(bytes_.data() + index * sizeof record, &record, sizeof record);
    }
    // The count is the caller's claim while the size is the true buffer size, which lets a test
    // claim more records than there are. The list points into bytes_, so this object has to
    // outlive it.
    kestrix_param_list list(uint32_t count) {
        return kestrix_param_list{count, static_cast<uint32_t>(bytes_.size()),
                                  bytes_.empty() ? nullptr : reinterpret_cast<kestrix_param*>(bytes_.data())};
    }

private:
    std::vector<uint8_t> bytes_;
};

// A refused list gives the single value UINT32_MAX, which keeps it apart from a valid empty list.
std::vector<uint32_t> iterate_ids(kestrix_param_list const& list) {
    kestrix_paramlist_iter iter{};
    std::vector<uint32_t> ids;
    if (kestrix_paramlist_iter_init(&iter, &list, 0) != 0) return {UINT32_MAX};
    while (const kestrix_param* record = kestrix_paramlist_iter_next(&iter)) {
        uint32_t id = 0;
        // Copied out bytewise because a record need not be aligned in its buffer. This relies on
        // the id being the first member.
        std::memcpy(&id, record, sizeof id);
        ids.push_back(id);
    }
    return ids;
}

TEST(kestrix_param_list, iterates_consistent_lists_and_refuses_the_rest) {
    param_buffer two(2);
    two.set(0, 5, 1, 0x01);
    two.set(1, 99, 160, 0xAB);
    EXPECT_EQ(iterate_ids(two.list(2)), (std::vector<uint32_t>{5, 99}));
    // The count decides where iteration ends: with room for two records and a count of 1, the
    // second record is not visited.
    EXPECT_EQ(iterate_ids(two.list(1)), (std::vector<uint32_t>{5})) << "a buffer with room to spare";
    EXPECT_EQ(iterate_ids(two.list(0)), std::vector<uint32_t>{});

    kestrix_paramlist_iter iter{};
    kestrix_param_list oversized = two.list(3);
    EXPECT_EQ(kestrix_paramlist_iter_init(&iter, &oversized, 0), -22) << "count larger than the buffer holds";
    // The iterator has to be harmless after a failed init as well, since a caller may ignore the
    // error and go on to call next.
    EXPECT_EQ(kestrix_paramlist_iter_next(&iter), nullptr);

    // Multiplied by the record size, this count no longer fits in 32 bits, so the size check must
    // not be fooled by a wrapped product.
    kestrix_param_list huge_count = two.list(UINT32_MAX);
    EXPECT_EQ(kestrix_paramlist_iter_init(&iter, &huge_count, 0), -22);

    param_buffer long_record(2);
    long_record.set(0, 5, 1, 0);
    // The bad length sits in the second record. Init has to look through the whole list, otherwise
    // the first record would be handed out before the error is found. The longest accepted length
    // is 160, as used in the list above.
    long_record.set(1, 6, 161, 0);
    kestrix_param_list too_long = long_record.list(2);
    EXPECT_EQ(kestrix_paramlist_iter_init(&iter, &too_long, 0), -22) << "length 161";
    EXPECT_EQ(kestrix_paramlist_iter_next(&iter), nullptr) << "a refused list yields nothing";

    kestrix_param_list empty{0, 0, nullptr};
    EXPECT_EQ(iterate_ids(empty), std::vector<uint32_t>{});
    // A count of 1 promises a record, so a null buffer is an error here, while the empty list
    // above may have one.
    kestrix_param_list missing_buffer{1, 166, nullptr};
    EXPECT_EQ(kestrix_paramlist_iter_init(&iter, &missing_buffer, 0), -22);

    kestrix_param_list good = two.list(2);
    EXPECT_EQ(kestrix_paramlist_iter_init(nullptr, &good, 0), -22);
    EXPECT_EQ(kestrix_paramlist_iter_init(&iter, nullptr, 0), -22);
    EXPECT_EQ(kestrix_paramlist_iter_init(&iter, &good, 1), -22);
    EXPECT_EQ(kestrix_paramlist_iter_next(nullptr), nullptr);
}

// The iterator refers to the caller's list and does not work on a copy, so the list must live as
// long as the iteration. After the first record the size drops to one record while the count still
// says 2; next has to notice and stop.
TEST(kestrix_param_list, next_rechecks_a_list_that_shrank) {
    param_buffer two(2);
    two.set(0, 1, 0, 0);
    two.set(1, 2, 0, 0);
    kestrix_param_list list = two.list(2);
    kestrix_paramlist_iter iter{};
    ASSERT_EQ(kestrix_paramlist_iter_init(&iter, &list, 0), 0);
    ASSERT_NE(kestrix_paramlist_iter_next(&iter), nullptr);
    list.size = sizeof(kestrix_param);
    EXPECT_EQ(kestrix_paramlist_iter_next(&iter), nullptr);
}

TEST(kestrix_param_list, built_lists_iterate_in_order) {
    kestrix_param_list* list = kestrix_types_param_list_create();
    ASSERT_NE(list, nullptr);
    uint8_t const payload[3] = {1, 2, 3};
    EXPECT_EQ(kestrix_types_param_list_add_entry(list, 3, sizeof payload, payload), 0);
    // A null payload is fine when the length is 0; with length 2, two lines below, it is refused.
    EXPECT_EQ(kestrix_types_param_list_add_entry(list, 8, 0, nullptr), 0);
    // The payload array holds 3 bytes, so the length has to be rejected before anything is copied
    // from it.
    EXPECT_EQ(kestrix_types_param_list_add_entry(list, 9, 161, payload), -22);
    EXPECT_EQ(kestrix_types_param_list_add_entry(list, 9, 2, nullptr), -22);
    // The two refused entries must leave no trace: count and size still describe two records.
    EXPECT_EQ(list->count, 2u);
    EXPECT_EQ(list->size, 2 * sizeof(kestrix_param));
    EXPECT_EQ(iterate_ids(*list), (std::vector<uint32_t>{3, 8}));
    // The checks since the creation are EXPECTs, which do not return early, so this release is
    // reached even when one of them fails.
    kestrix_types_param_list_free(list);
}

// ---- printers ----

TEST(kestrix_printers, channel_info_text) {
    struct row {
        kestrix_channel_info_t info;
        const char* text;
    } const rows[] = {
        {{mhz(5180), mhz(5210), 4, 0}, "PF: 5180 MHz (CH: 36) | CF: 5210 MHz | BW: 80 MHz | punctured: no"},
        {{mhz(5180), mhz(5210), 4, 6},
         "PF: 5180 MHz (CH: 36) | CF: 5210 MHz | BW: 80 MHz | punctured: 0x0006"},
        {{mhz(2484), mhz(2484), 1, 0xFFFF},
         "PF: 2484 MHz (CH: 14) | CF: 2484 MHz | BW: 20 MHz | punctured: invalid"},
        {{5180500, 0, 3, 0}, "PF: 5180.500 MHz (CH: 0) | CF: 0 MHz | BW: unknown(3) | punctured: no"},
    };
    for (auto const& r : rows) EXPECT_STREQ(kestrix_str_channel_info(&r.info), r.text);
    EXPECT_STREQ(kestrix_str_channel_info(nullptr), "(null)");
}

TEST(kestrix_printers, names_and_unknown_values) {
    EXPECT_STREQ(kestrix_str_security(KESTRIX_SECURITY_WPA2_PSK), "WPA2-PSK");
    EXPECT_STREQ(kestrix_str_security(200), "unknown");
    // Modes are bit sets printed from the lowest bit up: 44 is 4 + 8 + 32 and gives three names,
    // 121 is 1 + 8 + 16 + 32 + 64 and gives five. An empty set prints "none", a bit without a name
    // "unknown".
    EXPECT_STREQ(kestrix_str_wlan_mode(44), "g/n/ax");
    EXPECT_STREQ(kestrix_str_wlan_mode(121), "a/n/ac/ax/be");
    EXPECT_STREQ(kestrix_str_wlan_mode(0), "none");
    EXPECT_STREQ(kestrix_str_wlan_mode(0x80), "unknown");
    EXPECT_STREQ(kestrix_str_sta_state(2), "authenticated");
    EXPECT_STREQ(kestrix_str_sta_state(9), "unknown");
    EXPECT_STREQ(kestrix_str_role_opmode(1), "AP");
    EXPECT_STREQ(kestrix_str_role_opmode(99), "unknown");
    EXPECT_STREQ(kestrix_str_radio_band(2), "5.0 GHz");
    EXPECT_STREQ(kestrix_str_radio_band(3), "unknown");
    EXPECT_STREQ(kestrix_str_mlo_mode(10), "AP|EMLSR");
    EXPECT_STREQ(kestrix_str_mlo_mode(0), "none");
    EXPECT_STREQ(kestrix_str_mlo_mode(0x20), "unknown");
    // INT32_MIN is the marker for no id. Other negative numbers, such as -3, are printed as they
    // are.
    EXPECT_STREQ(kestrix_str_id(INT32_MIN), "none");
    EXPECT_STREQ(kestrix_str_id(-3), "-3");
    // The two halves overlap in the third hex pair: 0xA8 | 0x05 is 0xAD, hence 0xc0ad7814.
    EXPECT_STREQ(kestrix_str_capabilities(0xC0A80000u | 0x57814u), "0xc0ad7814 [5GHz]");
    EXPECT_STREQ(kestrix_str_capabilities(0), "0x00000000");
}

// Equal fields are left out, so the unchanged primary does not appear. The arguments are not
// symmetric for null: without a new value the old one is printed in full, without an old value the
// text is "(null)".
TEST(kestrix_printers, print_diff_writes_the_differing_fields) {
    kestrix_channel_info_t const old_info{mhz(5180), mhz(5180), 1, 0};
    kestrix_channel_info_t const new_info{mhz(5180), mhz(5210), 4, 0};
    char out[128];
    std::string const expected = "CF: 5180 MHz -> 5210 MHz | BW: 20 MHz -> 80 MHz";
    EXPECT_EQ(print_diff(&old_info, &new_info, out, sizeof out), expected.size());
    EXPECT_EQ(out, expected);
    print_diff(&old_info, &old_info, out, sizeof out);
    EXPECT_STREQ(out, "no difference");
    print_diff(&old_info, nullptr, out, sizeof out);
    EXPECT_STREQ(out, "PF: 5180 MHz | CF: 5180 MHz | BW: 20 MHz | punctured: no");
    print_diff(nullptr, &new_info, out, sizeof out);
    EXPECT_STREQ(out, "(null)");

    char small[8];
    // As with snprintf, the return value is the length of the full text without its terminator,
    // even when the buffer is too short. Eight bytes hold seven characters and the terminator.
    EXPECT_EQ(print_diff(&old_info, &new_info, small, sizeof small), expected.size());
    EXPECT_STREQ(small, expected.substr(0, 7).c_str());
    // A null buffer of size 0 writes nothing and just measures the text.
    EXPECT_EQ(print_diff(&old_info, &new_info, nullptr, 0), expected.size());
}

}  // namespace
