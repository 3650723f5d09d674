/*
 * Turns what the library observes into fixed-layout records and hands them to the daemon. Status,
 * scan and sanity events go through dedicated lib_hal functions, the others through
 * event_mgr_trigger_event with an id and a byte count. Records built field by field are zeroed
 * first, then filled and sent within the same call; those supplied by callers are passed on
 * directly. Client events complete the caller's connect record, send it, and in most cases derive
 * a second, smaller state record from it.
 */
#include "ostra_hal_events.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <ostream>
#include <type_traits>

namespace qor::ostra_hal {

namespace {

// Clears reserved fields and padding as well as the named ones, so no leftover stack bytes reach
// the daemon. The assertion keeps memset away from types that have real constructors or owned
// memory.
template <class Record>
void zero(Record& record) noexcept {
    static_assert(std::is_trivially_copyable_v<Record>);
    std::memset(&record, 0, sizeof record);
}

// The length sent is the size of the deduced type, so the argument must have exactly the type the
// receiver expects for this id: a uint32_t goes out as 4 bytes, an event_mgr_ev_greenap as 8.
template <class Record>
void trigger(uint32_t id, Record const& record) noexcept {
    static_assert(std::is_trivially_copyable_v<Record>);
    event_mgr_trigger_event(id, &record, sizeof record);
}

// Copies at most `field_size` characters; the field must be zero already.
void copy_text(char* field, std::size_t field_size, std::string_view text) noexcept {
    // A default string_view has a null data pointer, which memcpy must not receive even for zero
    // bytes. In a 16-byte field "DRIVER" leaves ten zero bytes behind it, while a text of 16 or
    // more characters fills the field and leaves no terminator.
    if (!text.empty()) std::memcpy(field, text.data(), std::min(text.size(), field_size));
}

// The interface name of a record the role filled; bounded by its field even
// when the terminator is missing.
std::string_view ifname_of(event_mgr_ev_client_connect_info const& info) noexcept {
    return std::string_view(info.ifname, strnlen(info.ifname, sizeof info.ifname));
}

// Changes the caller's record: initiator, state and code are overwritten, and the remaining fields
// go out as the caller filled them.
void send_connect_info(event_mgr_ev_client_connect_info& info, connect_initiator initiator, uint8_t state,
                       uint8_t code) noexcept {
    // The record may be reused, and copy_text writes no terminator: "DRIVER" over an earlier
    // "UNKNOWN" would otherwise read "DRIVERN".
    std::memset(info.initiator, 0, sizeof info.initiator);
    copy_text(info.initiator, sizeof info.initiator, to_string(initiator));
    info.state = state;
    info.code = code;
    trigger(event_id::client_connect_info, info);
}

void send_client_state(event_mgr_ev_client_connect_info const& info, connect_initiator initiator,
                       uint8_t state) noexcept {
    event_mgr_ev_client_state record;
    zero(record);
    std::memcpy(record.mac, info.mac, sizeof record.mac);
    // The source field has 17 bytes and this one 16, so a 16-character name arrives complete but
    // unterminated.
    copy_text(record.ifname, sizeof record.ifname, ifname_of(info));
    copy_text(record.initiator, sizeof record.initiator, to_string(initiator));
    record.state = state;
    trigger(event_id::client_state, record);
}

// The shared tail of the three push-button outcomes; they use one event id, and the receiver tells
// them apart by result.
void send_wps_result(int role_id, int32_t result, mac_addr const& client) noexcept {
    event_mgr_ev_wps_pbc_result record;
    zero(record);
    record.role_id = role_id;
    record.result = result;
    client.copy_to_kestrix_mac(record.mac);
    trigger(event_id::wps_pbc_result, record);
}

// Sends the bytes as they are, without a header or a copy. An empty vector still triggers the
// event, with length 0.
void send_bytes(uint32_t id, std::vector<uint8_t> const& bytes) noexcept {
    event_mgr_trigger_event(id, bytes.data(), bytes.size());
}

// Types-library reason of the 802.11 reason codes 2 to 101.
constexpr uint8_t connect_reason_unknown = 78;
constexpr uint16_t connect_reason_first = 2;
// Slot 0 stands for code 2. Every slot starts as unknown and the listed pairs then overwrite
// theirs: code 15 goes to slot 13 and becomes 56, while code 25 is not listed and stays 78. The
// table is computed at compile time, so a listed code outside 2 to 101 would stop the build.
constexpr std::array<uint8_t, 100> connect_reason_table = [] {
    std::array<uint8_t, 100> table{};
    for (auto& entry : table) entry = connect_reason_unknown;
    constexpr std::pair<uint16_t, uint8_t> known[] = {
        {2, 3},   {3, 19},  {4, 4},   {5, 22},  {6, 34},  {7, 35},  {8, 19},   {9, 28},
        {10, 8},  {11, 8},  {12, 9},  {13, 8},  {14, 55}, {15, 56}, {16, 56},  {17, 39},
        {18, 15}, {19, 15}, {20, 15}, {21, 39}, {22, 39}, {23, 16}, {24, 54},  {33, 9},
        {34, 20}, {36, 19}, {39, 4},  {45, 55}, {46, 22}, {49, 81}, {100, 10}, {101, 9},
    };
    for (auto const& [code, reason] : known) table[code - connect_reason_first] = reason;
    return table;
}();

}  // namespace

std::string get_error_message_from_reason(hw_init_error_reason reason) {
    switch (reason) {
        case hw_init_error_reason::no_antenna_config:
            return "no antenna config";
        case hw_init_error_reason::driver_precondition_failed:
            return "driver precondition failed";
        case hw_init_error_reason::driver_load_failed:
            return "driver load failed";
        case hw_init_error_reason::hostapd_init_failed:
            return "hostapd init failed";
    }
    // Reached only by a number cast to the enum that matches no enumerator. With no default label,
    // compilers can warn when a new enumerator lacks a case.
    return "unknown reason " + std::to_string(static_cast<uint32_t>(reason));
}

std::string get_error_message_from_reason(set_config_error_reason reason) {
    switch (reason) {
        case set_config_error_reason::config_timer_expired:
            return "config timer expired";
    }
    return "unknown reason " + std::to_string(static_cast<uint32_t>(reason));
}

// Returns string literals, so the pointer stays valid. The longest has 7 characters and fits the
// 16-byte initiator fields with zeros to spare.
char const* to_string(connect_initiator initiator) noexcept {
    switch (initiator) {
        case connect_initiator::driver:
            return "DRIVER";
        case connect_initiator::client:
            return "CLIENT";
    }
    return "UNKNOWN";
}

uint8_t ieee80211_to_kestrix_connect_reason(ieee80211_connect_reason code) noexcept {
    auto const value = static_cast<uint16_t>(code);
    // The range check comes before the subtraction, so the index stays within 0 to 99. Codes 0, 1
    // and 102 give 78; code 101 reads slot 99 and gives 9.
    if (value < connect_reason_first || value >= connect_reason_first + connect_reason_table.size())
        return connect_reason_unknown;
    return connect_reason_table[value - connect_reason_first];
}

// Each entry lists the two codes, the description and the flag. A new reason needs an entry here,
// because ostra_event_send_sanity looks it up with at().
std::map<sanity_report_reason, sanity_report_options> const sanity_report_map = {
    {sanity_report_reason::active_on_radar_blocked_channel, {2, 1, "Active on RADAR blocked channel", true}},
    {sanity_report_reason::active_on_non_available_channel, {2, 1, "Active on non-available channel", true}},
    {sanity_report_reason::fw_assert, {3, 5, "FW assert was triggered", true}},
    {sanity_report_reason::zwdfs_on_wrong_channel, {2, 1, "ZWDFS started on wrong channel", true}},
};

// The constructor does all the work: by the time it returns, the daemon's function has been called
// and the record is gone. A text of 300 characters is cut to 256, and text[256] stays zero.
template <class Record, void (*Send)(void const*)>
ostra_event_send<Record, Send>::ostra_event_send(int32_t status, std::string_view text) noexcept {
    Record record;
    zero(record);
    record.status = status;
    // The zeroed byte after the copied characters terminates the text.
    copy_text(record.text, event_text_max, text);
    Send(&record);
}

// The constructor template is defined only in this source file, so these lines emit it for the
// four status senders. Code elsewhere that uses another Record and Send pair needs its own
// instantiation here.
template class ostra_event_send<ostra_hal_event_hw_init_t, &lib_hal_event_send_hw_init>;
template class ostra_event_send<ostra_hal_event_hw_deinit_t, &lib_hal_event_send_hw_deinit>;
template class ostra_event_send<ostra_hal_event_set_config_t, &lib_hal_event_send_set_config>;
template class ostra_event_send<ostra_hal_event_check_config_t, &lib_hal_event_send_check_config>;

// Without a reason the text stays all zeros, which reads as an empty string.
ostra_event_send_hw_init::ostra_event_send_hw_init(int32_t status) noexcept : ostra_event_send(status, {}) {}

// The base takes a view of a temporary string, which lives until the base constructor returns, and
// by then the event is sent. driver_load_failed gives "hw_init: driver load failed". Building the
// string can allocate, so this overload is not noexcept.
ostra_event_send_hw_init::ostra_event_send_hw_init(int32_t status, hw_init_error_reason reason)
    : ostra_event_send(status, "hw_init: " + get_error_message_from_reason(reason)) {}

ostra_event_send_hw_deinit::ostra_event_send_hw_deinit(int32_t status) noexcept
    : ostra_event_send(status, {}) {}

ostra_event_send_set_config::ostra_event_send_set_config(int32_t status) noexcept
    : ostra_event_send(status, {}) {}

ostra_event_send_set_config::ostra_event_send_set_config(int32_t status, set_config_error_reason reason)
    : ostra_event_send(status, "set_config: " + get_error_message_from_reason(reason)) {}

ostra_event_send_check_config::ostra_event_send_check_config(int32_t status) noexcept
    : ostra_event_send(status, {}) {}

void ostra_event_send_scan_failed(int radio_id, int32_t status, kestrix_scan_parameter_t* params) noexcept {
    ostra_hal_event_scan_fail_t record;
    zero(record);
    record.radio_id = radio_id;
    // The daemon knows only busy and invalid argument as specific causes.
    record.status = (status == -16 || status == -22) ? status : status_failure;
    // Only the pointer is stored, so the parameters must stay alive during the call.
    record.params = params;
    lib_hal_event_send_scan_fail(&record);
}

void ostra_event_send_scan_results(kestrix_event_scan_results_t const* results) noexcept {
    lib_hal_event_send_scan_results(results);
}

void ostra_event_send_sanity(sanity_report_reason reason, sanity_attachment const& attachment) {
    // The lookup comes first, so an unknown reason throws before anything is allocated or sent.
    auto const& options = sanity_report_map.at(reason);
    ostra_hal_event_sanity_t record;
    zero(record);
    record.codes[0] = options.first_code;
    record.codes[1] = options.second_code;
    copy_text(record.description, event_text_max, options.description);
    record.flag = options.flag ? 1 : 0;
    // The caller's attachment may be a temporary, while the daemon keeps the pointer after this
    // call, hence the heap copy. The pointer is set even for the default attachment, which then
    // holds monostate.
    auto copy = std::make_unique<sanity_attachment>(attachment);
    record.attachment = copy.get();
    lib_hal_event_send_sanity(&record);
    // The daemon owns it now and hands it back with lib_hal_write_sanity_report.
    copy.release();
}

// The payload is the bare 4-byte number, not a struct.
void ostra_event_power_consumption(uint32_t percent) noexcept {
    trigger(event_id::power_consumption, percent);
}

void ostra_event_greenap(int radio_id, bool enabled) noexcept {
    event_mgr_ev_greenap record;
    zero(record);
    record.radio_id = radio_id;
    record.enabled = enabled ? 1 : 0;
    trigger(event_id::greenap, record);
}

void ostra_event_interference_detected(int radio_id, bool detected, bool second_flag,
                                       uint32_t frequency_khz) noexcept {
    event_mgr_ev_interference record;
    zero(record);
    record.radio_id = radio_id;
    record.detected = detected ? 1 : 0;
    record.second_flag = second_flag ? 1 : 0;
    record.frequency_khz = frequency_khz;
    trigger(event_id::interference, record);
}

void ostra_event_sta_idle(std::string const& ifname, mac_addr const& client, bool idle) noexcept {
    event_mgr_ev_sta_idle record;
    zero(record);
    client.copy_to_kestrix_mac(record.mac);
    copy_text(record.ifname, sizeof record.ifname, ifname);
    // Neither state uses 0, so a cleared field cannot be mistaken for "active again".
    record.idle = idle ? 1 : 2;
    trigger(event_id::sta_idle, record);
}

void ostra_event_wps_pbc_start(int role_id, int32_t result) noexcept {
    // The braces set both fields and the struct has no padding, so zero() is not needed. The
    // temporary lives until the send returns.
    trigger(event_id::wps_pbc_start, event_mgr_ev_wps_pbc{role_id, result});
}

void ostra_event_wps_pbc_stop(int role_id, int32_t result) noexcept {
    trigger(event_id::wps_pbc_stop, event_mgr_ev_wps_pbc{role_id, result});
}

// Only success names a client; timeout and overlap pass a default-constructed mac_addr instead.
void ostra_event_wps_pbc_success(int role_id, mac_addr const& client) noexcept {
    send_wps_result(role_id, 0, client);
}

void ostra_event_wps_pbc_timeout(int role_id) noexcept {
    send_wps_result(role_id, -2, mac_addr());
}

void ostra_event_wps_pbc_overlap(int role_id) noexcept {
    send_wps_result(role_id, -6, mac_addr());
}

// The caller's record goes out unchanged, reserved bytes included, so the caller must zero it
// before filling it.
void ostra_event_channel_change(event_mgr_ev_channel_change const& record) noexcept {
    trigger(event_id::channel_change, record);
}

void ostra_event_send_radar_blocked(event_mgr_ev_radar_blocked const& record) noexcept {
    trigger(event_id::radar_blocked, record);
}

// Uses the same record type as the radar-blocked event; only the id tells the start of a block
// from its end.
void ostra_event_send_nop_finished(event_mgr_ev_radar_blocked const& record) noexcept {
    trigger(event_id::nop_finished, record);
}

void ostra_event_client_probe_req_received(mac_addr const& client, mac_addr const& bss) noexcept {
    event_mgr_ev_probe_req record;
    zero(record);
    client.copy_to_kestrix_mac(record.mac);
    bss.copy_to_kestrix_mac(record.bss);
    // Overwrites the zeros from above; the receiver gets three 0xFF bytes after the two addresses.
    std::memset(record.marker, 0xFF, sizeof record.marker);
    trigger(event_id::client_probe_req_received, record);
}

void ostra_event_send_btm_resp(std::vector<uint8_t> const& bytes) noexcept {
    send_bytes(event_id::btm_resp, bytes);
}

void ostra_event_send_beacon_report_resp(std::vector<uint8_t> const& bytes) noexcept {
    send_bytes(event_id::beacon_report_resp, bytes);
}

void ostra_event_send_antenna_test_finished(int radio_id, int32_t status) noexcept {
    trigger(event_id::antenna_test_finished, event_mgr_ev_antenna_test_finished{radio_id, status});
}

void ostra_event_send_airtime_data(int radio_id, kestrix_channel_info_t const& channel, int64_t time_ms,
                                   uint8_t m1, uint8_t m2, uint8_t m3, int16_t value) noexcept {
    event_mgr_ev_airtime record;
    zero(record);
    record.radio_id = radio_id;
    // A struct copy, so the caller's channel need not outlive the call.
    record.channel = channel;
    record.time_ms = time_ms;
    record.metrics[0] = m1;
    record.metrics[1] = m2;
    record.metrics[2] = m3;
    record.value = value;
    trigger(event_id::airtime_data, record);
}

// The connect record goes first, the state record second. Through the normal sequence the state
// number is one above the connect number: authenticated sends 1 and 2, associated 2 and 3,
// connected 3 and 4, each with code 1.
void ostra_event_client_authenticated(event_mgr_ev_client_connect_info& info) {
    send_connect_info(info, connect_initiator::driver, 1, 1);
    send_client_state(info, connect_initiator::driver, 2);
}

void ostra_event_client_associated(event_mgr_ev_client_connect_info& info) {
    OSTRA_LOG_INFO(ifname_of(info) << ": Client associated: " << mac_addr(info.mac));
    send_connect_info(info, connect_initiator::driver, 2, 1);
    send_client_state(info, connect_initiator::driver, 3);
}

void ostra_event_client_connected(event_mgr_ev_client_connect_info& info) {
    OSTRA_LOG_INFO(ifname_of(info) << ": Client connected: " << mac_addr(info.mac));
    send_connect_info(info, connect_initiator::driver, 3, 1);
    send_client_state(info, connect_initiator::driver, 4);
}

// Whatever connect state the caller passes, the state record reports 1. The reason is taken as a
// kestrix reason and is not translated.
void ostra_event_client_disconnected(event_mgr_ev_client_connect_info& info, connect_initiator initiator,
                                     uint8_t state, uint32_t kestrix_reason) {
    OSTRA_LOG_INFO(ifname_of(info) << ": Client disconnected: " << mac_addr(info.mac) << " (kestrix reason "
                                   << kestrix_reason << ")");
    // The record has one byte for the code, so only the low 8 bits go out: 0x137 is logged as 311
    // but sent as 0x37, which is 55.
    send_connect_info(info, initiator, state, static_cast<uint8_t>(kestrix_reason & 0xFF));
    send_client_state(info, initiator, 1);
}

// Translates an 802.11 reason, then calls the overload above: code 15 is sent as 56. The enum type
// selects this overload, so a plain 802.11 number must be cast to it or it goes out untranslated.
void ostra_event_client_disconnected(event_mgr_ev_client_connect_info& info, connect_initiator initiator,
                                     uint8_t state, ieee80211_connect_reason reason) {
    ostra_event_client_disconnected(info, initiator, state,
                                    static_cast<uint32_t>(ieee80211_to_kestrix_connect_reason(reason)));
}

void ostra_event_client_psk_mismatch(event_mgr_ev_client_connect_info& info) {
    OSTRA_LOG_INFO(ifname_of(info) << ": Client PSK mismatch: " << mac_addr(info.mac));
    // Code 55 is also what the reason table gives for 802.11 code 14. The state record then
    // reports 1, as after a disconnect.
    send_connect_info(info, connect_initiator::driver, 4, 55);
    send_client_state(info, connect_initiator::driver, 1);
}

void ostra_event_client_sae_mismatch(event_mgr_ev_client_connect_info& info) {
    OSTRA_LOG_INFO(ifname_of(info) << ": Client SAE mismatch: " << mac_addr(info.mac));
    // Shares connect state 1 with authentication, so only code 85 instead of 1 marks the failure.
    // No state record follows.
    send_connect_info(info, connect_initiator::driver, 1, 85);
}

}  // namespace qor::ostra_hal
