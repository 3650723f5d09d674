/*
 * Checks both directions of the information element code: raw bytes parsed into wifi_ie objects,
 * and driver records converted into them. Most results are compared as printed hex, which shows
 * id, length and data in one string. Refusals are recognised by the status in the exception, and
 * for parsing also by the logged error. The last tests cover the byte-level helpers that copy a
 * tlv into a buffer and append integers to a vector.
 */
#include "ostra_hal_information_elements.hpp"
#include "ostra_hal_types.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace qor::ostra_hal;

namespace {

std::string text(wifi_ie const& ie) {
    std::ostringstream os;
    os << ie;
    return os.str();
}

// A space follows each element, the last one included, so expected strings for lists end in a
// space. An empty list prints as an empty string.
std::string text(std::vector<wifi_ie> const& ies) {
    std::string all;
    for (auto const& ie : ies) all += text(ie) + " ";
    return all;
}

TEST(information_elements, parse) {
    struct parse_case {
        char const* name;
        std::vector<unsigned char> bytes;
        std::string expect;  // printed elements; "" for a refusal
        std::string error;
    };
    // Id 0x34 is 52 and length 0x0d is 13, but the resize leaves only 12 data bytes behind the two
    // header bytes.
    std::vector<unsigned char> short_neighbor{0x34, 0x0d};
    short_neighbor.resize(2 + 12, 0xab);
    // A lone byte is refused when it is the whole input but ignored when it follows a complete
    // element: 03 01 07 34 yields only 030107. An overrun refuses the whole input, even if the
    // elements before it were sound, as with 00 00 followed by dd ff 01.
    std::vector<parse_case> const cases{
        {"empty_ssid", {0x00, 0x00}, "0000 ", ""},
        {"preference_without_data", {0x03, 0x00}, "0300 ", ""},
        {"two_elements", {0x03, 0x01, 0xff, 0xdd, 0x02, 0x0a, 0xff}, "0301ff dd020aff ", ""},
        {"trailing_odd_byte_is_left", {0x03, 0x01, 0x07, 0x34}, "030107 ", ""},
        {"neighbor_one_byte_short", short_neighbor, "",
         "Parsing error: Expected 13 bytes for element ID 52, but only 12 byte(s) available.\n"},
        {"second_element_runs_past_the_end",
         {0x00, 0x00, 0xdd, 0xff, 0x01},
         "",
         "Parsing error: Expected 255 bytes for element ID 221, but only 1 byte(s) available.\n"},
        {"single_byte",
         {0x00},
         "",
         "Invalid data: Requires at least 2 bytes for valid id and length, but received only 1 byte(s).\n"},
        {"nothing",
         {},
         "",
         "Invalid data: Requires at least 2 bytes for valid id and length, but received only 0 byte(s).\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset empties the log, so the error found below belongs to this case.
        qor::runtime::reset();
        if (c.expect.empty()) {
            try {
                wifi_ie::parse_wifi_ies(c.bytes);
                ADD_FAILURE() << "accepted";
            } catch (kestrix_status_exception const& e) {
                EXPECT_EQ(e.status(), status_failure);
            }
            EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, c.error));
            continue;
        }
        EXPECT_EQ(text(wifi_ie::parse_wifi_ies(c.bytes)), c.expect);
    }
}

TEST(information_elements, length_is_kept_as_given) {
    // The length says 2 but there is one data byte. The constructor does not reconcile them, and
    // printing shows the stated length.
    wifi_ie const ie(221, 2, {0x0a});
    EXPECT_EQ(ie.get_length(), 2);
    EXPECT_EQ(text(ie), "dd020a");
}

TEST(information_elements, conversions) {
    kestrix_ssid_t ssid{};
    EXPECT_EQ(text(convert_ssid_to_wifi_ie(ssid)), "0000");
    ssid = string_to_kestrix_ssid("ab");
    EXPECT_EQ(text(convert_ssid_to_wifi_ie(ssid)), "00026162");
    ssid.length = 200;  // claims more than the record holds
    // The data is cut to 32 bytes, whatever length the record claims.
    EXPECT_EQ(convert_ssid_to_wifi_ie(ssid).get_data().size(), 32u);

    EXPECT_EQ(text(convert_beacon_reporting_to_wifi_ie({1, 0x80})), "01020180");
    EXPECT_EQ(text(convert_rep_detail_to_wifi_ie(2)), "020102");

    kestrix_request_element_t request{};
    request.count = 3;
    request.ids[0] = 0;
    request.ids[1] = 48;
    request.ids[2] = 221;
    EXPECT_EQ(text(convert_request_element_to_wifi_ie(request)), "0a030030dd");
    // The claimed count is again limited to what the record's array can hold.
    request.count = 255;
    EXPECT_EQ(convert_request_element_to_wifi_ie(request).get_data().size(),
              size_t{KESTRIX_REQUEST_ELEMENT_MAX_IDS});

    kestrix_ap_channel_report_entry_t reports[3]{};
    // The count covers the operating class as well as the channels: 3 means class 115 (0x73) plus
    // channels 36 (0x24) and 40 (0x28), which gives 33 03 73 24 28.
    reports[0].count = 3;
    reports[0].operating_class = 115;
    reports[0].channels[0] = 36;
    reports[0].channels[1] = 40;
    reports[1].count = 0;
    reports[2].count = 255;
    kestrix_ap_channel_report_table_t report_table{3, 3, reports};
    auto const report_ies = convert_ap_channel_report_table_to_wifi_ies(report_table);
    ASSERT_EQ(report_ies.size(), 2u) << "an entry with a count of 0 is skipped";
    EXPECT_EQ(text(report_ies[0]), "3303732428");
    // A count of 255 is cut to the class byte plus a full channel array.
    EXPECT_EQ(report_ies[1].get_data().size(), 1u + KESTRIX_AP_CHANNEL_REPORT_MAX_CHANNELS);

    unsigned char value[] = {0x01, 0x02};
    // Each entry becomes its own element with id dd, whose data is the type followed by the value,
    // so its length is one more than the entry's: type 7 with two bytes gives dd 03 07 01 02. A
    // null value is accepted when the length is 0.
    kestrix_tlv_t tlvs[2]{{7, 2, value}, {9, 0, nullptr}};
    kestrix_tlv_table_t tlv_table{2, 2, tlvs};
    EXPECT_EQ(text(convert_tlv_table_to_wifi_ies(tlv_table)), "dd03070102 dd0109 ");
}

TEST(information_elements, tables_without_entries_are_refused) {
    kestrix_ap_channel_report_table_t reports{1, 1, nullptr};
    kestrix_tlv_table_t tlvs{1, 1, nullptr};
    // Here the null value comes with a length of 3, which is refused.
    kestrix_tlv_t missing_value{7, 3, nullptr};
    kestrix_tlv_table_t tlvs_without_value{1, 1, &missing_value};
    // Type plus 255 value bytes do not fit one element's length byte.
    std::vector<unsigned char> longest(255, 0x5a);
    kestrix_tlv_t too_long{7, 255, longest.data()};
    kestrix_tlv_table_t tlvs_too_long{1, 1, &too_long};
    for (auto const& action : std::vector<std::function<void()>>{
             [&] { convert_ap_channel_report_table_to_wifi_ies(reports); },
             [&] { convert_tlv_table_to_wifi_ies(tlvs); },
             [&] { convert_tlv_table_to_wifi_ies(tlvs_without_value); },
             [&] { convert_tlv_table_to_wifi_ies(tlvs_too_long); },
         }) {
        try {
            action();
            ADD_FAILURE() << "accepted";
        } catch (kestrix_status_exception const& e) {
            // Refused conversions carry -22, whereas refused parsing carries status_failure.
            EXPECT_EQ(e.status(), -22);
        }
    }
    // A null list is fine as long as the count is 0; the result is then simply empty.
    kestrix_ap_channel_report_table_t empty{0, 0, nullptr};
    EXPECT_TRUE(convert_ap_channel_report_table_to_wifi_ies(empty).empty());
    // The table points at this entry, so the change reaches it without rebuilding. With the type
    // byte, 254 value bytes make 255, the most a length byte can express.
    too_long.length = 254;
    auto const fitting = convert_tlv_table_to_wifi_ies(tlvs_too_long);
    ASSERT_EQ(fitting.size(), 1u);
    EXPECT_EQ(fitting[0].get_length(), 255);
    EXPECT_EQ(fitting[0].get_data().size(), 255u);
}

TEST(information_elements, tlv_copies_into_the_driver_layout) {
    unsigned char value[] = {0xaa, 0xbb, 0xcc};
    kestrix_tlv_t item{5, 3, value};
    tlv const copy(item);
    value[0] = 0;  // the tlv holds its own bytes
    unsigned char area[8];
    // The 0xee filler shows the extent of the copy: type, length and three value bytes fill
    // area[1] to area[5], and the bytes on both sides must stay untouched.
    std::fill(std::begin(area), std::end(area), 0xee);
    copy.deep_copy_into_arr(area + 1);
    EXPECT_EQ(std::vector<unsigned char>(area, area + 7),
              (std::vector<unsigned char>{0xee, 5, 3, 0xaa, 0xbb, 0xcc, 0xee}));
}

TEST(information_elements, append_data_as_bytes_appends) {
    std::vector<unsigned char> out{1};
    append_data_as_bytes(static_cast<unsigned char>(9), out);
    // The low byte goes first, so 0x0102 is appended as 02 01 behind what the vector already
    // holds.
    append_data_as_bytes(static_cast<uint16_t>(0x0102), out);
    EXPECT_EQ(out, (std::vector<unsigned char>{1, 9, 0x02, 0x01}));
}

}  // namespace
