/*
 * Turns recorded events into names and text fields, then prints them as a text line or a JSON
 * object. Both printers call decode_event, which asks find_decoder for a table entry: records on
 * the event_mgr channel are matched by numeric id, others by channel name. The chosen function
 * checks the record's size, copies the bytes into a struct or reads them at fixed offsets, and
 * returns each value already formatted as a string. Size errors travel as exceptions up to
 * decode_event, which turns them into an "error" field, so the printers handle good and bad
 * records alike. The lookup tables are constant once built.
 */
#include "event_decoder.hpp"

#include "ostra_hal_events.hpp"

#include <kestrix/kestrix_types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <type_traits>

namespace qor::sim {

namespace {

namespace ev = qor::ostra_hal;

using bytes = std::vector<uint8_t>;
using fields = std::vector<event_field>;

// Writes two lower-case digits per byte, high nibble first: the bytes 0x0a 0xff give "0aff". An
// empty input gives an empty string.
std::string hex_bytes(uint8_t const* data, std::size_t size) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

// The buffer holds "0x", eight digits and the terminator, 11 characters in all. Small values are
// zero-padded, so 26 becomes "0x0000001a".
std::string hex32(uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Reads six bytes without a length check, so the caller must guarantee them. The text is six digit
// pairs and five colons, 17 characters plus the terminator.
std::string mac_text(uint8_t const* mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

// A text field that need not be terminated.
std::string text_of(char const* field, std::size_t size) {
    // strnlen stops at the first NUL or at size, whichever comes first, so a field filled to its
    // last byte is taken whole without reading past it.
    return std::string(field, strnlen(field, size));
}

// The general failure code is printed as the hex form of its 32 bits; other codes stay signed
// decimals, so a small negative code reads as "-2".
std::string status_text(int32_t status) {
    return status == KESTRIX_STATUS_FAILURE ? hex32(static_cast<uint32_t>(status)) : std::to_string(status);
}

// Prints megahertz when nothing is lost by it and falls back to kilohertz otherwise: 5180000 gives
// "5180 MHz", 2412500 gives "2412500 kHz".
std::string frequency_text(uint32_t khz) {
    return khz % 1000 == 0 ? std::to_string(khz / 1000) + " MHz" : std::to_string(khz) + " kHz";
}

// The library may return null for the description. That case becomes an empty string, because
// building a std::string from a null pointer is undefined.
std::string channel_text(kestrix_channel_info_t const& channel) {
    char const* text = kestrix_str_channel_info(&channel);
    return text != nullptr ? text : std::string();
}

// Keeps the stored number instead of reducing it to true or false, so a flag byte with a value
// other than 0 or 1 stays visible.
std::string flag_text(uint8_t value) {
    return std::to_string(value);
}

// Puts the number first and adds the name in parentheses when it is known. A reason missing from
// the table still prints as its plain number, so new codes are not lost.
std::string channel_change_reason_text(uint32_t reason) {
    static std::map<uint32_t, char const*> const names = {
        {KESTRIX_CHANNEL_CHANGE_REASON_NONE, "none"},
        {KESTRIX_CHANNEL_CHANGE_REASON_INTERFERENCE, "interference"},
        {KESTRIX_CHANNEL_CHANGE_REASON_RADAR, "radar"},
        {KESTRIX_CHANNEL_CHANGE_REASON_COEX, "coex"},
        {KESTRIX_CHANNEL_CHANGE_REASON_PRECAC, "precac"},
        {KESTRIX_CHANNEL_CHANGE_REASON_CAC_FINISHED, "cac_finished"},
        {KESTRIX_CHANNEL_CHANGE_REASON_ACS, "acs"},
    };
    auto const found = names.find(reason);
    return std::to_string(reason) + (found != names.end() ? std::string(" (") + found->second + ")" : "");
}

// Little-endian reads at fixed offsets of a record whose size was checked.
class byte_reader {
public:
    // Keeps a reference to the bytes, not a copy, so the vector must outlive the reader and must
    // not be resized meanwhile.
    explicit byte_reader(bytes const& data) noexcept : data_(data) {}
    // Assembles width bytes into an unsigned value, independent of the host's byte order and of
    // alignment. Width may be at most 8, since higher bytes would be shifted out of the result.
    uint64_t le(std::size_t offset, std::size_t width) const {
        check(offset, width);
        uint64_t value = 0;
        // Runs from the last byte down to the first, as the last is the most significant. Bytes 34
        // 12 give 0x12 first, then 0x1234.
        for (std::size_t i = width; i-- > 0;) value = (value << 8) | data_[offset + i];
        return value;
    }
    uint8_t u8(std::size_t offset) const { return static_cast<uint8_t>(le(offset, 1)); }
    // mac_text does not check its input, so the six bytes are checked here before the pointer is
    // handed over.
    std::string mac(std::size_t offset) const {
        check(offset, 6);
        return mac_text(data_.data() + offset);
    }

private:
    void check(std::size_t offset, std::size_t width) const {
        // The offset is compared first so that the subtraction cannot wrap, and no sum is formed
        // that could overflow. In a 48-byte record, offset 44 with width 4 passes and offset 45
        // with width 4 throws.
        if (offset > data_.size() || width > data_.size() - offset)
            throw std::out_of_range("record too short");
    }
    bytes const& data_;
};

// Thrown when a record's size does not fit its event. decode_event catches it through
// std::exception and shows its message in the "error" field.
struct malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Copies the record's bytes into a struct of the same size. Both shorter and longer records are
// refused, so a struct whose layout differs in size from the recorded one shows up as an error
// instead of as shifted fields.
template <class Record>
Record as(bytes const& data) {
    // Filling an object with memcpy is defined for trivially copyable types alone, so a struct
    // that gains a std::string, for instance, stops the build here.
    static_assert(std::is_trivially_copyable_v<Record>);
    if (data.size() != sizeof(Record))
        throw malformed("size " + std::to_string(data.size()) + ", expected " +
                        std::to_string(sizeof(Record)));
    Record record;
    // A copy is used instead of a cast because the byte vector promises neither the alignment nor
    // the object type of Record.
    std::memcpy(&record, data.data(), sizeof record);
    return record;
}

// Shared by the four configuration and hardware events in dedicated_decoders, which carry the same
// status struct.
fields status_fields(bytes const& data) {
    auto const r = as<ev::ostra_hal_event_status_t>(data);
    return {{"status", status_text(r.status)}, {"text", text_of(r.text, sizeof r.text)}};
}

// The params pointer was captured with the bytes and may no longer point at anything, so it is
// tested for null and not followed.
fields scan_fail_fields(bytes const& data) {
    auto const r = as<ev::ostra_hal_event_scan_fail_t>(data);
    return {{"radio_id", std::to_string(r.radio_id)},
            {"status", status_text(r.status)},
            {"params", r.params != nullptr ? "given" : "none"}};
}

// An SSID is counted, not terminated, and may contain NUL bytes, so the length decides where it
// ends. The length is capped at the array size to keep a bad value from reading past it.
std::string ssid_text(kestrix_ssid_t const& ssid) {
    return std::string(reinterpret_cast<char const*>(ssid.ssid),
                       std::min<std::size_t>(ssid.length, sizeof ssid.ssid));
}

// The bytes hold only pointers; the recorder's deep copy holds the entries.
fields scan_results_fields(runtime::event_record const& record) {
    // Used for the index and the null test of params; everything that needs a pointer followed
    // comes from the deep copy below.
    auto const r = as<kestrix_event_scan_results_t>(record.data);
    fields out = {{"radio_index", std::to_string(r.radio_index)},
                  {"params", r.params != nullptr ? "given" : "none"}};
    auto const* copy = static_cast<kestrix_event_scan_results_t const*>(record.object.get());
    // Without the deep copy the result stops at these two fields, which is a normal result and not
    // an error.
    if (copy == nullptr) return out;
    if (copy->params != nullptr && copy->params->frequencies.entries != nullptr) {
        // Builds a comma-separated list in whole megahertz: entries of 2412000 and 2437000 give
        // "2412,2437". A count of zero gives an empty value, while a missing list leaves the field
        // out.
        std::string list;
        for (uint32_t i = 0; i < copy->params->frequencies.count; ++i)
            list += (i != 0 ? "," : "") + std::to_string(copy->params->frequencies.entries[i] / 1000);
        out.push_back({"scan_frequencies_mhz", list});
    }
    // "none" marks a scan that delivered no result object, as distinct from a result whose table
    // is empty, which reports entries as 0.
    if (copy->results == nullptr) {
        out.push_back({"results", "none"});
        return out;
    }
    auto const& table = copy->results->table;
    // A table without an entries pointer counts as empty whatever its count says, so the loop
    // below does not touch a null array.
    uint32_t const count = table.entries != nullptr ? table.count : 0;
    out.push_back({"timestamp_ms", std::to_string(copy->results->timestamp)});
    out.push_back({"entries", std::to_string(count)});
    for (uint32_t i = 0; i < count; ++i) {
        auto const& entry = table.entries[i];
        // The index makes the field names unique, as in "entry0.bssid" and "entry1.bssid". This
        // matters because decoded_event::field returns the first match and JSON keys should not
        // repeat.
        std::string const prefix = "entry" + std::to_string(i) + ".";
        out.push_back({prefix + "bssid", mac_text(entry.bssid)});
        out.push_back({prefix + "ssid", ssid_text(entry.ssid)});
        out.push_back({prefix + "frequency", frequency_text(entry.frequency)});
        out.push_back({prefix + "signal_dbm", std::to_string(entry.signal)});
        out.push_back({prefix + "channel", std::to_string(entry.channel)});
        out.push_back({prefix + "security", std::to_string(entry.security)});
    }
    return out;
}

// The two texts around the pointer differ in kind: the description lies inside the record and is
// copied out, while the attachment is an address that is reported as present or absent.
fields sanity_fields(bytes const& data) {
    auto const r = as<ev::ostra_hal_event_sanity_t>(data);
    return {{"first_code", std::to_string(r.codes[0])},
            {"second_code", std::to_string(r.codes[1])},
            {"description", text_of(r.description, sizeof r.description)},
            {"attachment", r.attachment != nullptr ? "given" : "none"},
            {"flag", flag_text(r.flag)}};
}

// The whole record is one 32-bit number with no struct around it, so as() accepts exactly four
// bytes.
fields power_consumption_fields(bytes const& data) {
    return {{"percent", std::to_string(as<uint32_t>(data))}};
}

fields greenap_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_greenap>(data);
    return {{"radio_id", std::to_string(r.radio_id)}, {"enabled", flag_text(r.enabled)}};
}

fields interference_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_interference>(data);
    return {{"radio_id", std::to_string(r.radio_id)},
            {"detected", flag_text(r.detected)},
            {"second_flag", flag_text(r.second_flag)},
            {"frequency", frequency_text(r.frequency_khz)}};
}

fields sta_idle_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_sta_idle>(data);
    // 1 means idle and 2 means active; any other value, 0 included, leaves the pointer null and is
    // printed as a number below.
    char const* idle = r.idle == 1 ? "idle" : r.idle == 2 ? "active" : nullptr;
    return {{"mac", mac_text(r.mac)},
            {"ifname", text_of(r.ifname, sizeof r.ifname)},
            {"idle", idle != nullptr ? idle : std::to_string(r.idle)}};
}

// Serves both the start and the stop event, which share one layout; the event's name comes from
// the table entry.
fields wps_pbc_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_wps_pbc>(data);
    return {{"role_id", std::to_string(r.role_id)}, {"result", std::to_string(r.result)}};
}

fields wps_pbc_result_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_wps_pbc_result>(data);
    // Names the three known results. An empty outcome suppresses the parentheses below, so -2
    // prints as "-2 (timeout)" and -1 as "-1".
    char const* outcome = r.result == 0    ? "success"
                          : r.result == -2 ? "timeout"
                          : r.result == -6 ? "overlap"
                                           : "";
    return {
        {"role_id", std::to_string(r.role_id)},
        {"result", std::to_string(r.result) + (*outcome != '\0' ? std::string(" (") + outcome + ")" : "")},
        {"mac", mac_text(r.mac)}};
}

fields channel_change_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_channel_change>(data);
    return {{"radio_id", std::to_string(r.radio_id)},
            {"channel_prev", channel_text(r.channel_prev)},
            {"channel_new", channel_text(r.channel_new)},
            {"reason", channel_change_reason_text(r.reason)},
            {"time_s", std::to_string(r.time_s)}};
}

// Also decodes nop_finished, so both events produce the same field names and a change here affects
// both.
fields radar_blocked_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_radar_blocked>(data);
    return {{"radio_id", std::to_string(r.radio_id)},
            {"end_time_s", std::to_string(r.end_time_s)},
            {"lowest_frequency", frequency_text(r.lowest_frequency_khz)},
            {"highest_frequency", frequency_text(r.highest_frequency_khz)},
            {"radar_code", std::to_string(r.radar_code)},
            {"radar_mask", std::to_string(r.radar_mask)}};
}

fields probe_req_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_probe_req>(data);
    return {{"mac", mac_text(r.mac)}, {"bss", mac_text(r.bss)}};
}

fields antenna_test_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_antenna_test_finished>(data);
    return {{"radio_id", std::to_string(r.radio_id)}, {"status", status_text(r.status)}};
}

fields airtime_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_airtime>(data);
    return {{"radio_id", std::to_string(r.radio_id)},     {"channel", channel_text(r.channel)},
            {"time_ms", std::to_string(r.time_ms)},       {"busy_percent", std::to_string(r.metrics[0])},
            {"rx_percent", std::to_string(r.metrics[1])}, {"tx_percent", std::to_string(r.metrics[2])},
            {"noise_dbm", std::to_string(r.value)}};
}

// State, code and mode are left as plain numbers because no table of their meanings is kept here.
fields connect_info_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_client_connect_info>(data);
    return {{"mac", mac_text(r.mac)},
            {"ifname", text_of(r.ifname, sizeof r.ifname)},
            {"initiator", text_of(r.initiator, sizeof r.initiator)},
            {"state", std::to_string(r.state)},
            {"code", std::to_string(r.code)},
            {"mld_mac", mac_text(r.mld_mac)},
            {"mlo_mode", std::to_string(r.mlo_mode)},
            {"mlo_link_id", std::to_string(r.mlo_link_id)}};
}

fields client_state_fields(bytes const& data) {
    auto const r = as<ev::event_mgr_ev_client_state>(data);
    return {{"mac", mac_text(r.mac)},
            {"ifname", text_of(r.ifname, sizeof r.ifname)},
            {"initiator", text_of(r.initiator, sizeof r.initiator)},
            {"state", std::to_string(r.state)}};
}

// BSS transition response: 20 bytes, then 24 per candidate.
fields btm_resp_fields(bytes const& data) {
    constexpr std::size_t header = 20;
    constexpr std::size_t candidate_size = 24;
    // The candidate count sits inside the header, so the header must be complete before the count
    // is read.
    if (data.size() < header)
        throw malformed("size " + std::to_string(data.size()) + ", expected at least 20");
    byte_reader const in(data);
    // The count is a single byte, so the size computed from it is at most 20 + 255 * 24 = 6140 and
    // cannot overflow.
    std::size_t const count = in.u8(16);
    // The size must match exactly, so trailing bytes are refused as well as missing ones. A count
    // of 2 requires 20 + 2 * 24 = 68 bytes.
    if (data.size() != header + count * candidate_size)
        throw malformed("size " + std::to_string(data.size()) + ", expected " +
                        std::to_string(header + count * candidate_size) + " for " + std::to_string(count) +
                        " candidates");
    fields out = {{"sta_mac", in.mac(0)},
                  {"dialog_token", std::to_string(in.u8(6))},
                  {"status_code", std::to_string(in.u8(7))},
                  {"termination_delay", std::to_string(in.u8(8))},
                  {"target_bssid", in.mac(9)},
                  {"candidates", std::to_string(count)}};
    for (std::size_t i = 0; i < count; ++i) {
        // Candidates follow the header without gaps, so the one with index 1 starts at 20 + 24 =
        // 44.
        std::size_t const at = header + i * candidate_size;
        std::string const prefix = "candidate" + std::to_string(i) + ".";
        out.push_back({prefix + "bssid", in.mac(at)});
        // The 4-byte number starts at offset 8, leaving the two bytes after the 6-byte address
        // unread. le() returns 64 bits, and four bytes fit the cast without loss.
        out.push_back({prefix + "bssid_info", hex32(static_cast<uint32_t>(in.le(at + 8, 4)))});
        out.push_back({prefix + "operating_class", std::to_string(in.u8(at + 12))});
        out.push_back({prefix + "channel", std::to_string(in.u8(at + 13))});
        out.push_back({prefix + "phy_type", std::to_string(in.u8(at + 14))});
        out.push_back({prefix + "preference", std::to_string(in.u8(at + 15))});
        out.push_back({prefix + "mld_mac", in.mac(at + 16)});
    }
    return out;
}

// Read by offsets instead of through a struct. The fixed size covers a 16-byte head and one
// 32-byte entry, and the fields below describe that single entry whatever number the head gives.
fields beacon_report_resp_fields(bytes const& data) {
    constexpr std::size_t size = 48;
    if (data.size() != size) throw malformed("size " + std::to_string(data.size()) + ", expected 48");
    byte_reader const in(data);
    // Offsets inside the entry are written relative to its start. The last field, four bytes at 16
    // + 28 = 44, ends exactly at 48, so a larger offset or width there would throw.
    constexpr std::size_t entry = 16;
    return {{"sta_mac", in.mac(0)},
            {"entries", std::to_string(static_cast<int32_t>(in.le(8, 4)))},
            {"dialog_token", std::to_string(in.u8(entry + 0))},
            {"report_mode", std::to_string(in.u8(entry + 1))},
            {"operating_class", std::to_string(in.u8(entry + 2))},
            {"channel", std::to_string(in.u8(entry + 3))},
            {"measurement_start_time", std::to_string(in.le(entry + 8, 8))},
            {"measurement_duration", std::to_string(in.le(entry + 16, 2))},
            {"reported_frame_info", std::to_string(in.u8(entry + 18))},
            {"rcpi", std::to_string(in.u8(entry + 19))},
            {"rsni", std::to_string(in.u8(entry + 20))},
            {"bssid", in.mac(entry + 21)},
            {"antenna_id", std::to_string(in.u8(entry + 27))},
            {"parent_tsf", std::to_string(in.le(entry + 28, 4))}};
}

// Pairs an event's printed name with the function that extracts its fields. The name is a bare
// pointer and is not copied, so it must outlive the table; the entries use string literals.
struct decoder {
    char const* name;
    std::function<fields(runtime::event_record const&)> decode;

    // Wraps a function that needs nothing but the bytes, so that both kinds of decoder are called
    // the same way.
    decoder(char const* event_name, fields (*of_bytes)(bytes const&))
        : name(event_name), decode([of_bytes](runtime::event_record const& r) { return of_bytes(r.data); }) {}
    // For functions that also need the recorder's deep copy. The parameter type of the function
    // passed in selects the constructor, so table entries look the same for both kinds.
    decoder(char const* event_name, fields (*of_record)(runtime::event_record const&))
        : name(event_name), decode(of_record) {}
};

// Keyed by channel name, for channels that carry one kind of event. The key does the matching and
// the name inside the entry is what gets printed, so keep the two equal.
std::map<std::string, decoder, std::less<>> const& dedicated_decoders() {
    static std::map<std::string, decoder, std::less<>> const table = {
        {"hw_init", {"hw_init", status_fields}},
        {"hw_deinit", {"hw_deinit", status_fields}},
        {"set_config", {"set_config", status_fields}},
        {"check_config", {"check_config", status_fields}},
        {"scan_fail", {"scan_fail", scan_fail_fields}},
        {"scan_results", {"scan_results", scan_results_fields}},
        {"sanity", {"sanity", sanity_fields}},
    };
    return table;
}

// Keyed by event id, for the one channel that many kinds of event share. To support a new event,
// add its id here with a function that checks the record's size.
std::map<uint32_t, decoder> const& event_mgr_decoders() {
    namespace id = ev::event_id;
    static std::map<uint32_t, decoder> const table = {
        {id::interference, {"interference", interference_fields}},
        {id::channel_change, {"channel_change", channel_change_fields}},
        {id::client_connect_info, {"client_connect_info", connect_info_fields}},
        {id::client_state, {"client_state", client_state_fields}},
        {id::sta_idle, {"sta_idle", sta_idle_fields}},
        {id::beacon_report_resp, {"beacon_report_resp", beacon_report_resp_fields}},
        {id::btm_resp, {"btm_resp", btm_resp_fields}},
        {id::power_consumption, {"power_consumption", power_consumption_fields}},
        {id::antenna_test_finished, {"antenna_test_finished", antenna_test_fields}},
        {id::airtime_data, {"airtime_data", airtime_fields}},
        {id::wps_pbc_start, {"wps_pbc_start", wps_pbc_fields}},
        {id::wps_pbc_stop, {"wps_pbc_stop", wps_pbc_fields}},
        {id::wps_pbc_result, {"wps_pbc_result", wps_pbc_result_fields}},
        {id::greenap, {"greenap", greenap_fields}},
        {id::radar_blocked, {"radar_blocked", radar_blocked_fields}},
        {id::nop_finished, {"nop_finished", radar_blocked_fields}},
        {id::client_probe_req_received, {"client_probe_req_received", probe_req_fields}},
    };
    return table;
}

// Returns a pointer into one of the static tables, which stays valid because they are not changed
// after construction. Null means that the event is unknown.
decoder const* find_decoder(runtime::event_record const& record) {
    if (record.channel == "event_mgr") {
        auto const found = event_mgr_decoders().find(record.id);
        return found != event_mgr_decoders().end() ? &found->second : nullptr;
    }
    // The id plays no part on these channels; the name alone decides.
    auto const found = dedicated_decoders().find(record.channel);
    return found != dedicated_decoders().end() ? &found->second : nullptr;
}

std::string unicode_escape(unsigned char byte) {
    char escaped[7];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
    return escaped;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 if none.
std::size_t utf8_sequence_length(std::string_view text) {
    // Reads through unsigned char because a plain char may be signed, and bytes from 0x80 up would
    // then compare as negative numbers.
    auto const at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte without a size check, so the text must not be empty.
    auto const lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // The lead byte gives the length. C0 and C1 could only start overlong forms, so they are
    // refused along with stray continuation bytes and everything above F4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first and protects the reads after it. For example, C3 A9 passes with
    // length 2, while C3 alone or C3 28 gives 0.
    if (text.size() < length || at(1) < low || at(1) > high) return 0;
    // Only the second byte has a special range; the third and fourth may be any continuation byte.
    for (std::size_t i = 2; i < length; ++i)
        if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    return length;
}

// An empty value is quoted so that it appears as name="" instead of leaving nothing after the
// equals sign. A backslash also forces quotes, because escaping is applied to quoted values alone.
bool needs_quotes(std::string const& value) {
    return value.empty() || value.find_first_of(" \t\"=\\\n\r") != std::string::npos;
}

}  // namespace

std::string const& decoded_event::field(std::string_view field_name) const {
    // Gives the function something to refer to when nothing matches. An absent field therefore
    // looks the same as one with an empty value.
    static std::string const none;
    for (auto const& f : fields)
        if (f.name == field_name) return f.value;
    return none;
}

// Produces a printable result for each of three cases: an unknown event, a decoded one, and one
// whose decoder threw. The first and last keep the raw bytes in hex, so nothing recorded is lost.
decoded_event decode_event(runtime::event_record const& record) {
    decoder const* found = find_decoder(record);
    if (found == nullptr) {
        return {"unknown",
                {{"channel", record.channel},
                 {"id", hex32(record.id)},
                 {"bytes", hex_bytes(record.data.data(), record.data.size())}}};
    }
    // Decoders report bad records by throwing, malformed from the size checks and
    // std::out_of_range from byte_reader. Any partly built field list is discarded, and the error
    // takes its place under the event's own name.
    try {
        return {found->name, found->decode(record)};
    } catch (std::exception const& error) {
        return {found->name,
                {{"error", error.what()}, {"bytes", hex_bytes(record.data.data(), record.data.size())}}};
    }
}

// Joins the name and the fields with single blanks, so a blank inside a value has to be quoted to
// keep the line splittable.
std::string event_to_text(runtime::event_record const& record) {
    auto const event = decode_event(record);
    std::string line = event.name;
    for (auto const& f : event.fields) {
        line += ' ';
        line += f.name;
        line += '=';
        // Quoted values use JSON escapes, so a newline becomes \n and the event stays on one line.
        // A value such as 5180 MHz prints as "5180 MHz", while 36 stays bare.
        line += needs_quotes(f.value) ? '"' + json_escape(f.value) + '"' : f.value;
    }
    return line;
}

// Apart from time_ms, the values are strings, including those that look like numbers, so a reader
// must convert them. The id is printed in hex for unknown and known events alike.
std::string event_to_json(runtime::event_record const& record) {
    auto const event = decode_event(record);
    std::string json = "{\"time_ms\":" + std::to_string(record.time_ms) + ",\"channel\":\"" +
                       json_escape(record.channel) + "\",\"id\":\"" + hex32(record.id) + "\",\"event\":\"" +
                       json_escape(event.name) + "\",\"fields\":{";
    for (std::size_t i = 0; i < event.fields.size(); ++i) {
        // The comma goes before each field but the first, so an event without fields still yields
        // the valid object {}.
        if (i != 0) json += ',';
        json += '"' + json_escape(event.fields[i].name) + "\":\"" + json_escape(event.fields[i].value) + '"';
    }
    return json + "}}";
}

// Escapes text for use between double quotes; the quotes themselves are added by the callers.
std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char const c = text[i];
        // The comparisons below need the unsigned value. With a signed char, the byte C3 would be
        // negative, miss the UTF-8 branch and be taken for a control character.
        auto const byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // Valid UTF-8 passes; any other byte is written as its code point
            // so that the object stays valid JSON.
            std::size_t const length = utf8_sequence_length(text.substr(i));
            if (length != 0) {
                // The whole sequence is copied at once, so its continuation bytes are not examined
                // again as if they stood alone.
                out.append(text.substr(i, length));
                i += length;
            } else {
                out += unicode_escape(byte);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // JSON forbids raw control characters below 0x20 inside strings. DEL is allowed
                // but is escaped too, as it would not be visible in printed output.
                if (byte < 0x20 || byte == 0x7F)
                    out += unicode_escape(byte);
                else
                    out += c;
        }
        ++i;
    }
    return out;
}

}  // namespace qor::sim
