// Events to the daemon: the records it receives, their ids, and the
// functions that build and send them. Records are filled zeroed, fields in
// the platform's byte order; every record lives only for the sending call
// unless a field says otherwise.
//
// The record layouts and the id constants here are usable without the
// library's objects (the event decoder of the simulated router reads them).
#pragma once

#include "ostra_hal_types.hpp"

#include <kestrix/kestrix_types.h>
#include <runtime/runtime.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qor::ostra_hal {

// ---- event ids of the event manager ----
namespace event_id {
constexpr uint32_t interference = 0x01000020;
constexpr uint32_t channel_change = 0x01000040;
constexpr uint32_t client_connect_info = 0x03000002;
constexpr uint32_t client_state = 0x03000004;
constexpr uint32_t sta_idle = 0x03000010;
constexpr uint32_t beacon_report_resp = 0x03000020;
constexpr uint32_t btm_resp = 0x03000040;
constexpr uint32_t power_consumption = 0x04000020;
constexpr uint32_t antenna_test_finished = 0x04000040;
constexpr uint32_t airtime_data = 0x04000080;
constexpr uint32_t wps_pbc_start = 0x09000001;
constexpr uint32_t wps_pbc_stop = 0x09000002;
constexpr uint32_t wps_pbc_result = 0x09000004;
constexpr uint32_t greenap = 0x0A000001;
constexpr uint32_t radar_blocked = 0x0C000001;
constexpr uint32_t nop_finished = 0x0C000002;
constexpr uint32_t client_probe_req_received = 0x0C000008;
}  // namespace event_id

constexpr std::size_t event_text_max = 256;
constexpr std::size_t event_ifname_max = 16;
constexpr std::size_t event_initiator_max = 16;

// ---- records of the dedicated senders ----

struct ostra_hal_event_status_t {
    int32_t status;
    char text[event_text_max + 1];
    uint8_t reserved[11];
};
static_assert(sizeof(ostra_hal_event_status_t) == 272);
static_assert(offsetof(ostra_hal_event_status_t, text) == 4);
static_assert(offsetof(ostra_hal_event_status_t, reserved) == 261);

// One layout, one type per sender so that a record cannot go to the wrong one.
struct ostra_hal_event_hw_init_t : ostra_hal_event_status_t {};
struct ostra_hal_event_hw_deinit_t : ostra_hal_event_status_t {};
struct ostra_hal_event_set_config_t : ostra_hal_event_status_t {};
struct ostra_hal_event_check_config_t : ostra_hal_event_status_t {};
static_assert(sizeof(ostra_hal_event_hw_init_t) == 272);

struct ostra_hal_event_scan_fail_t {
    int32_t radio_id;
    int32_t status;
    // The sender's, for the duration of the call; may be null.
    kestrix_scan_parameter_t* params;
};
static_assert(sizeof(void*) == 8, "the daemon's records carry 64-bit pointers");
static_assert(sizeof(ostra_hal_event_scan_fail_t) == 16);
static_assert(offsetof(ostra_hal_event_scan_fail_t, status) == 4);
static_assert(offsetof(ostra_hal_event_scan_fail_t, params) == 8);

// The firmware-reset attachment of a sanity finding: when the assert happened.
struct fw_reset_info {
    time_t time;
};
using sanity_attachment = std::variant<std::monostate, fw_reset_info>;

struct ostra_hal_event_sanity_t {
    uint8_t codes[2];
    char description[event_text_max + 1];
    uint8_t reserved1[5];
    // Heap copy owned by the daemon until it hands it back to
    // lib_hal_write_sanity_report, which frees it.
    sanity_attachment* attachment;
    uint8_t flag;
    uint8_t reserved2[7];
};
static_assert(sizeof(ostra_hal_event_sanity_t) == 280);
static_assert(offsetof(ostra_hal_event_sanity_t, description) == 2);
static_assert(offsetof(ostra_hal_event_sanity_t, reserved1) == 259);
static_assert(offsetof(ostra_hal_event_sanity_t, attachment) == 264);
static_assert(offsetof(ostra_hal_event_sanity_t, flag) == 272);

// ---- records of the event manager ----

struct event_mgr_ev_radar_blocked {
    int32_t radio_id;
    uint32_t reserved1;
    int64_t end_time_s;  // steady clock
    uint32_t lowest_frequency_khz;
    uint32_t highest_frequency_khz;
    uint32_t radar_code;  // 10 for a radar event, 0 without history
    uint16_t radar_mask;  // 0x7FFF for a radar event, 0 without history
    uint8_t reserved2[10];
};
static_assert(sizeof(event_mgr_ev_radar_blocked) == 40);
static_assert(offsetof(event_mgr_ev_radar_blocked, end_time_s) == 8);
static_assert(offsetof(event_mgr_ev_radar_blocked, lowest_frequency_khz) == 16);
static_assert(offsetof(event_mgr_ev_radar_blocked, highest_frequency_khz) == 20);
static_assert(offsetof(event_mgr_ev_radar_blocked, radar_code) == 24);
static_assert(offsetof(event_mgr_ev_radar_blocked, radar_mask) == 28);
static_assert(offsetof(event_mgr_ev_radar_blocked, reserved2) == 30);

struct event_mgr_ev_channel_change {
    int32_t radio_id;
    kestrix_channel_info_t channel_prev;
    kestrix_channel_info_t channel_new;
    uint32_t reason;  // types-library channel-change reason
    int64_t time_s;   // steady clock
};
static_assert(sizeof(event_mgr_ev_channel_change) == 40);
static_assert(offsetof(event_mgr_ev_channel_change, channel_prev) == 4);
static_assert(offsetof(event_mgr_ev_channel_change, channel_new) == 16);
static_assert(offsetof(event_mgr_ev_channel_change, reason) == 28);
static_assert(offsetof(event_mgr_ev_channel_change, time_s) == 32);

// Filled by the access-point role, completed and sent by the client events.
struct event_mgr_ev_client_connect_info {
    uint8_t mac[6];
    uint8_t reserved1[6];
    char ifname[event_ifname_max + 1];    // zero-terminated
    char initiator[event_initiator_max];  // no forced terminator
    uint8_t reserved2;
    uint8_t state;
    uint8_t code;
    uint8_t mld_mac[6];
    uint8_t reserved3[2];
    uint32_t mlo_mode;
    int32_t mlo_link_id;
    uint8_t reserved4[8];
};
static_assert(sizeof(event_mgr_ev_client_connect_info) == 72);
static_assert(offsetof(event_mgr_ev_client_connect_info, ifname) == 12);
static_assert(offsetof(event_mgr_ev_client_connect_info, initiator) == 29);
static_assert(offsetof(event_mgr_ev_client_connect_info, state) == 46);
static_assert(offsetof(event_mgr_ev_client_connect_info, code) == 47);
static_assert(offsetof(event_mgr_ev_client_connect_info, mld_mac) == 48);
static_assert(offsetof(event_mgr_ev_client_connect_info, mlo_mode) == 56);
static_assert(offsetof(event_mgr_ev_client_connect_info, mlo_link_id) == 60);

struct event_mgr_ev_client_state {
    uint8_t mac[6];
    uint8_t reserved1[6];
    char ifname[event_ifname_max];  // no forced terminator
    uint8_t reserved2;
    char initiator[event_initiator_max];  // no forced terminator
    uint8_t reserved3;
    uint8_t state;
    uint8_t reserved4;
};
static_assert(sizeof(event_mgr_ev_client_state) == 48);
static_assert(offsetof(event_mgr_ev_client_state, ifname) == 12);
static_assert(offsetof(event_mgr_ev_client_state, initiator) == 29);
static_assert(offsetof(event_mgr_ev_client_state, state) == 46);

struct event_mgr_ev_greenap {
    int32_t radio_id;
    uint8_t enabled;
    uint8_t reserved[3];
};
static_assert(sizeof(event_mgr_ev_greenap) == 8);
static_assert(offsetof(event_mgr_ev_greenap, enabled) == 4);

struct event_mgr_ev_interference {
    int32_t radio_id;
    uint8_t detected;
    uint8_t second_flag;
    uint8_t reserved[2];
    uint32_t frequency_khz;
};
static_assert(sizeof(event_mgr_ev_interference) == 12);
static_assert(offsetof(event_mgr_ev_interference, detected) == 4);
static_assert(offsetof(event_mgr_ev_interference, second_flag) == 5);
static_assert(offsetof(event_mgr_ev_interference, frequency_khz) == 8);

struct event_mgr_ev_sta_idle {
    uint8_t mac[6];
    char ifname[event_ifname_max];  // no forced terminator
    uint8_t reserved;
    uint8_t idle;  // 1 idle, 2 active again
};
static_assert(sizeof(event_mgr_ev_sta_idle) == 24);
static_assert(offsetof(event_mgr_ev_sta_idle, ifname) == 6);
static_assert(offsetof(event_mgr_ev_sta_idle, idle) == 23);

struct event_mgr_ev_wps_pbc {
    int32_t role_id;
    int32_t result;
};
static_assert(sizeof(event_mgr_ev_wps_pbc) == 8);

struct event_mgr_ev_wps_pbc_result {
    int32_t role_id;
    int32_t result;  // 0 success, -2 timeout, -6 overlap
    uint8_t mac[6];
    uint8_t reserved[110];
};
static_assert(sizeof(event_mgr_ev_wps_pbc_result) == 124);
static_assert(offsetof(event_mgr_ev_wps_pbc_result, mac) == 8);

struct event_mgr_ev_probe_req {
    uint8_t mac[6];
    uint8_t bss[6];
    uint8_t marker[3];  // all 0xFF
};
static_assert(sizeof(event_mgr_ev_probe_req) == 15);
static_assert(offsetof(event_mgr_ev_probe_req, bss) == 6);

struct event_mgr_ev_antenna_test_finished {
    int32_t radio_id;
    int32_t status;
};
static_assert(sizeof(event_mgr_ev_antenna_test_finished) == 8);

struct event_mgr_ev_airtime {
    int32_t radio_id;
    kestrix_channel_info_t channel;
    int64_t time_ms;  // steady clock
    uint8_t metrics[3];
    uint8_t reserved1;
    int16_t value;
    uint8_t reserved2[2];
};
static_assert(sizeof(event_mgr_ev_airtime) == 32);
static_assert(offsetof(event_mgr_ev_airtime, channel) == 4);
static_assert(offsetof(event_mgr_ev_airtime, time_ms) == 16);
static_assert(offsetof(event_mgr_ev_airtime, metrics) == 24);
static_assert(offsetof(event_mgr_ev_airtime, value) == 28);

// ---- reasons, initiators, sanity findings ----

enum class hw_init_error_reason : uint32_t {
    no_antenna_config = 0,
    driver_precondition_failed = 1,
    driver_load_failed = 2,
    hostapd_init_failed = 3,
};

enum class set_config_error_reason : uint32_t {
    config_timer_expired = 0,
};

std::string get_error_message_from_reason(hw_init_error_reason reason);
std::string get_error_message_from_reason(set_config_error_reason reason);

enum class connect_initiator : uint32_t {
    driver = 0,
    client = 1,
};
char const* to_string(connect_initiator initiator) noexcept;

// An IEEE 802.11 reason code as a client or the driver reports it.
enum class ieee80211_connect_reason : uint16_t {};
// The types library's reason code of an 802.11 code; 78 for codes it has none for.
uint8_t ieee80211_to_kestrix_connect_reason(ieee80211_connect_reason code) noexcept;

enum class sanity_report_reason : uint32_t {
    active_on_radar_blocked_channel = 0,
    active_on_non_available_channel = 1,
    fw_assert = 2,
    zwdfs_on_wrong_channel = 3,
};

struct sanity_report_options {
    uint8_t first_code;
    uint8_t second_code;
    std::string description;
    bool flag;
};

extern __attribute__((visibility("default")))
std::map<sanity_report_reason, sanity_report_options> const sanity_report_map;

// ---- status events ----
// Constructing one sends it. Write `ostra_event_send_hw_init{status};`: with
// parentheses and a lone variable the statement declares that variable.

// Sends one status record through the daemon's function Send when constructed.
template <class Record, void (*Send)(void const*)>
class ostra_event_send {
public:
    ostra_event_send(int32_t status, std::string_view text) noexcept;
};

class ostra_event_send_hw_init : ostra_event_send<ostra_hal_event_hw_init_t, &lib_hal_event_send_hw_init> {
public:
    explicit ostra_event_send_hw_init(int32_t status) noexcept;
    ostra_event_send_hw_init(int32_t status, hw_init_error_reason reason);
};

class ostra_event_send_hw_deinit
    : ostra_event_send<ostra_hal_event_hw_deinit_t, &lib_hal_event_send_hw_deinit> {
public:
    explicit ostra_event_send_hw_deinit(int32_t status) noexcept;
};

class ostra_event_send_set_config
    : ostra_event_send<ostra_hal_event_set_config_t, &lib_hal_event_send_set_config> {
public:
    explicit ostra_event_send_set_config(int32_t status) noexcept;
    ostra_event_send_set_config(int32_t status, set_config_error_reason reason);
};

class ostra_event_send_check_config
    : ostra_event_send<ostra_hal_event_check_config_t, &lib_hal_event_send_check_config> {
public:
    explicit ostra_event_send_check_config(int32_t status) noexcept;
};

// ---- direct senders ----

// A status other than -16 or -22 reaches the daemon as 0x80000001. The
// parameters (may be null) pass to the daemon with the event.
void ostra_event_send_scan_failed(int radio_id, int32_t status, kestrix_scan_parameter_t* params) noexcept;
// The caller keeps and frees the results after the call.
void ostra_event_send_scan_results(kestrix_event_scan_results_t const* results) noexcept;
// Throws std::out_of_range for a reason missing from sanity_report_map.
void ostra_event_send_sanity(sanity_report_reason reason, sanity_attachment const& attachment = {});

// ---- event-manager events ----

void ostra_event_power_consumption(uint32_t percent) noexcept;
void ostra_event_greenap(int radio_id, bool enabled) noexcept;
void ostra_event_interference_detected(int radio_id, bool detected, bool second_flag,
                                       uint32_t frequency_khz) noexcept;
void ostra_event_sta_idle(std::string const& ifname, mac_addr const& client, bool idle) noexcept;
void ostra_event_wps_pbc_start(int role_id, int32_t result) noexcept;
void ostra_event_wps_pbc_stop(int role_id, int32_t result) noexcept;
void ostra_event_wps_pbc_success(int role_id, mac_addr const& client) noexcept;
void ostra_event_wps_pbc_timeout(int role_id) noexcept;
void ostra_event_wps_pbc_overlap(int role_id) noexcept;
void ostra_event_channel_change(event_mgr_ev_channel_change const& record) noexcept;
void ostra_event_send_radar_blocked(event_mgr_ev_radar_blocked const& record) noexcept;
void ostra_event_send_nop_finished(event_mgr_ev_radar_blocked const& record) noexcept;
void ostra_event_client_probe_req_received(mac_addr const& client, mac_addr const& bss) noexcept;
void ostra_event_send_btm_resp(std::vector<uint8_t> const& bytes) noexcept;
void ostra_event_send_beacon_report_resp(std::vector<uint8_t> const& bytes) noexcept;
void ostra_event_send_antenna_test_finished(int radio_id, int32_t status) noexcept;
void ostra_event_send_airtime_data(int radio_id, kestrix_channel_info_t const& channel, int64_t time_ms,
                                   uint8_t m1, uint8_t m2, uint8_t m3, int16_t value) noexcept;

// ---- client events ----
// Each completes the caller's record (initiator, state, code) and sends it,
// most also followed by a client-state event.

void ostra_event_client_authenticated(event_mgr_ev_client_connect_info& info);
void ostra_event_client_associated(event_mgr_ev_client_connect_info& info);
void ostra_event_client_connected(event_mgr_ev_client_connect_info& info);
void ostra_event_client_disconnected(event_mgr_ev_client_connect_info& info, connect_initiator initiator,
                                     uint8_t state, uint32_t kestrix_reason);
void ostra_event_client_disconnected(event_mgr_ev_client_connect_info& info, connect_initiator initiator,
                                     uint8_t state, ieee80211_connect_reason reason);
void ostra_event_client_psk_mismatch(event_mgr_ev_client_connect_info& info);
void ostra_event_client_sae_mismatch(event_mgr_ev_client_connect_info& info);

}  // namespace qor::ostra_hal
