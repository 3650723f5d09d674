// IEEE 802.11 information elements (id, length, data) as the system writes
// them into hostapd commands and reads them from hostapd's answers, and the
// vendor TLVs it passes to the driver.
#pragma once

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <iosfwd>
#include <type_traits>
#include <vector>

namespace qor::ostra_hal {

enum class wifi_ie_id : unsigned char {
    ssid = 0,
    beacon_reporting = 1,
    reporting_detail = 2,
    bss_transition_candidate_preference = 3,
    request = 10,
    ap_channel_report = 51,
    neighbor_report = 52,
    basic_multi_link = 201,
    vendor_specific = 221,
};

class wifi_ie {
public:
    // The length is kept as given, not derived from the data.
    wifi_ie(unsigned char id, unsigned char length, std::vector<unsigned char> const& data);

    wifi_ie_id get_id() const noexcept { return id; }
    unsigned char get_length() const noexcept { return length; }
    std::vector<unsigned char> const& get_data() const noexcept { return data; }

    // Throws kestrix_status_exception(0x80000001) after an error line for
    // fewer than two bytes or an element that runs past the end.
    static std::vector<wifi_ie> parse_wifi_ies(std::vector<unsigned char> const& bytes);

private:
    wifi_ie_id id;
    unsigned char length;
    std::vector<unsigned char> data;
};

bool operator==(wifi_ie const& a, wifi_ie const& b) noexcept;
// Id, length and data as two lowercase hex digits each, without separators.
std::ostream& operator<<(std::ostream& os, wifi_ie const& ie);

wifi_ie convert_ssid_to_wifi_ie(kestrix_ssid_t const& ssid);
wifi_ie convert_beacon_reporting_to_wifi_ie(kestrix_beacon_reporting_info_t const& info);
wifi_ie convert_rep_detail_to_wifi_ie(unsigned char const& detail);
wifi_ie convert_request_element_to_wifi_ie(kestrix_request_element_t const& request);
std::vector<wifi_ie> convert_ap_channel_report_table_to_wifi_ies(
    kestrix_ap_channel_report_table_t const& table);
std::vector<wifi_ie> convert_tlv_table_to_wifi_ies(kestrix_tlv_table_t const& table);

class tlv {
public:
    // Throws kestrix_status_exception(-22) for a value pointer missing behind a length.
    explicit tlv(kestrix_tlv_t const& item);

    uint8_t get_type() const noexcept { return type; }
    uint8_t get_length() const noexcept { return length; }
    std::vector<unsigned char> const& get_value() const noexcept { return value; }

    // The driver's TLV layout: type, length, value; dest holds 2 + length bytes.
    void deep_copy_into_arr(unsigned char* dest) const noexcept;

private:
    uint8_t type;
    uint8_t length;
    std::vector<unsigned char> value;
};

template <typename T>
void append_data_as_bytes(T const& value, std::vector<unsigned char>& out) {
    static_assert(std::is_trivially_copyable_v<T>, "only plain values have bytes of their own");
    auto const* bytes = reinterpret_cast<unsigned char const*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace qor::ostra_hal
