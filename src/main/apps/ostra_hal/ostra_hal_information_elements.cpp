/*
 * Builds 802.11 information elements, either by splitting a raw byte string or from the daemon's C
 * structures. The converters gather an element's body in a byte vector and hand it to make_ie,
 * which derives the length byte from it. Counts in the fixed-size structures are clamped to their
 * arrays, whereas a null table with a nonzero count, an overlong TLV or a truncated byte string
 * throws. The vendor converter reads each entry through tlv, which checks and copies it first.
 */
#include "ostra_hal_information_elements.hpp"

#include "ostra_hal_types.hpp"

#include <algorithm>
#include <ostream>

namespace qor::ostra_hal {

namespace {

constexpr std::size_t ssid_max = sizeof(kestrix_ssid_t::ssid);
constexpr std::size_t request_ids_max = KESTRIX_REQUEST_ELEMENT_MAX_IDS;
constexpr std::size_t report_channels_max = KESTRIX_AP_CHANNEL_REPORT_MAX_CHANNELS;

// The size is narrowed to one byte, so callers must keep data to 255 bytes; 256 would become
// length 0.
wifi_ie make_ie(wifi_ie_id id, std::vector<unsigned char> const& data) {
    return wifi_ie(static_cast<unsigned char>(id), static_cast<unsigned char>(data.size()), data);
}

}  // namespace

wifi_ie::wifi_ie(unsigned char id, unsigned char length, std::vector<unsigned char> const& data)
    : id(static_cast<wifi_ie_id>(id)), length(length), data(data) {}

// Expects id, length and body back to back. Any malformed element throws and discards those
// already parsed.
std::vector<wifi_ie> wifi_ie::parse_wifi_ies(std::vector<unsigned char> const& bytes) {
    std::size_t const size = bytes.size();
    if (size < 2) {
        OSTRA_LOG_ERROR("Invalid data: Requires at least 2 bytes for valid id and length, but received only "
                        << size << " byte(s).\n");
        throw kestrix_status_exception(status_failure);
    }
    std::vector<wifi_ie> elements;
    std::size_t offset = 0;
    // offset never passes size, so the subtraction cannot wrap. A single byte left at the end
    // stops the loop and is ignored.
    while (size - offset >= 2) {
        unsigned char const id = bytes[offset];
        unsigned char const length = bytes[offset + 1];
        std::size_t const available = size - offset - 2;
        // Checked before the copy, which would otherwise read past the input: a length of 5 with 3
        // bytes left throws.
        if (length > available) {
            OSTRA_LOG_ERROR("Parsing error: Expected "
                            << static_cast<unsigned>(length) << " bytes for element ID "
                            << static_cast<unsigned>(id) << ", but only " << available
                            << " byte(s) available.\n");
            throw kestrix_status_exception(status_failure);
        }
        auto const first = bytes.begin() + static_cast<std::ptrdiff_t>(offset + 2);
        elements.emplace_back(id, length, std::vector<unsigned char>(first, first + length));
        // Steps over id, length and body: a length of 3 at offset 0 puts the next element at 5. An
        // empty body still advances by 2, so the loop always ends.
        offset += 2 + length;
    }
    return elements;
}

bool operator==(wifi_ie const& a, wifi_ie const& b) noexcept {
    // Length is compared as well as data, because the constructor takes both as given and does not
    // match them.
    return a.get_id() == b.get_id() && a.get_length() == b.get_length() && a.get_data() == b.get_data();
}

std::ostream& operator<<(std::ostream& os, wifi_ie const& ie) {
    os << hex2str(static_cast<int>(ie.get_id()), 2) << hex2str(ie.get_length(), 2);
    for (unsigned char byte : ie.get_data()) os << hex2str(byte, 2);
    return os;
}

wifi_ie convert_ssid_to_wifi_ie(kestrix_ssid_t const& ssid) {
    // The length field may claim more than the array holds; the clamp keeps the copy inside it.
    std::size_t const length = std::min<std::size_t>(ssid.length, ssid_max);
    return make_ie(wifi_ie_id::ssid, std::vector<unsigned char>(ssid.ssid, ssid.ssid + length));
}

wifi_ie convert_beacon_reporting_to_wifi_ie(kestrix_beacon_reporting_info_t const& info) {
    std::vector<unsigned char> data;
    // Append order is the order in the element: condition, then threshold.
    append_data_as_bytes(info.condition, data);
    append_data_as_bytes(info.threshold, data);
    return make_ie(wifi_ie_id::beacon_reporting, data);
}

wifi_ie convert_rep_detail_to_wifi_ie(unsigned char const& detail) {
    std::vector<unsigned char> data;
    append_data_as_bytes(detail, data);
    return make_ie(wifi_ie_id::reporting_detail, data);
}

wifi_ie convert_request_element_to_wifi_ie(kestrix_request_element_t const& request) {
    // A count of 0 still yields an element, with an empty body.
    std::size_t const count = std::min<std::size_t>(request.count, request_ids_max);
    return make_ie(wifi_ie_id::request, std::vector<unsigned char>(request.ids, request.ids + count));
}

std::vector<wifi_ie> convert_ap_channel_report_table_to_wifi_ies(
    kestrix_ap_channel_report_table_t const& table) {
    // A null pointer is accepted with a count of 0 and then gives an empty result.
    if (table.count != 0 && table.entries == nullptr) throw kestrix_status_exception(-22);
    std::vector<wifi_ie> elements;
    for (uint32_t i = 0; i < table.count; ++i) {
        kestrix_ap_channel_report_entry_t const& entry = table.entries[i];
        // The count covers the operating class too: an entry without it
        // reports nothing, and an element without it would be malformed.
        if (entry.count == 0) continue;
        std::vector<unsigned char> data;
        append_data_as_bytes(entry.operating_class, data);
        // One of the count is the operating class, the rest are channels: a count of 4 copies 3
        // channels and makes a 4-byte body. With a count of 0 the unsigned subtraction would wrap,
        // so the skip above must stay ahead of it.
        std::size_t const channels = std::min<std::size_t>(entry.count - 1u, report_channels_max);
        data.insert(data.end(), entry.channels, entry.channels + channels);
        elements.push_back(make_ie(wifi_ie_id::ap_channel_report, data));
    }
    return elements;
}

std::vector<wifi_ie> convert_tlv_table_to_wifi_ies(kestrix_tlv_table_t const& table) {
    if (table.count != 0 && table.entries == nullptr) throw kestrix_status_exception(-22);
    std::vector<wifi_ie> elements;
    for (uint32_t i = 0; i < table.count; ++i) {
        tlv const item(table.entries[i]);
        // Type plus value must fit the one length byte of the element.
        if (item.get_length() > 254) {
            OSTRA_LOG_ERROR("vendor TLV of type " << static_cast<unsigned>(item.get_type())
                                                  << " too long for one element: "
                                                  << static_cast<unsigned>(item.get_length()) << " bytes");
            throw kestrix_status_exception(-22);
        }
        // The TLV's own length byte is not written, as the element's length implies it: a 3-byte
        // value gives an element of length 4.
        std::vector<unsigned char> data{item.get_type()};
        data.insert(data.end(), item.get_value().begin(), item.get_value().end());
        elements.push_back(make_ie(wifi_ie_id::vendor_specific, data));
    }
    return elements;
}

tlv::tlv(kestrix_tlv_t const& item) : type(item.type), length(item.length) {
    // A null value is valid for length 0 and leaves the value empty.
    if (length != 0 && item.value == nullptr) throw kestrix_status_exception(-22);
    if (length != 0) value.assign(item.value, item.value + length);
}

// dest must have room for length + 2 bytes; nothing here checks it.
void tlv::deep_copy_into_arr(unsigned char* dest) const noexcept {
    dest[0] = type;
    dest[1] = length;
    std::copy(value.begin(), value.end(), dest + 2);
}

}  // namespace qor::ostra_hal
