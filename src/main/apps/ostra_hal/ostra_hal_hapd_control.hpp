// Client side of hostapd's control sockets: naming, binding and connecting a
// UNIX datagram socket (at once or in the background), and exchanging one
// command for one reply; the event connection of a BSS and the BSS's own
// commands.
#pragma once

#include "ostra_hal_timer.hpp"
#include "ostra_hal_types.hpp"
#include "ostra_hal_wrapper.hpp"

#include <kestrix/kestrix_types.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qor::ostra_hal {

// hostapd's text as a log line may quote it: non-printable bytes and the
// backslash escaped (\x0a, \\), cut after 160 bytes with the length told.
std::string printable(std::string_view text);

// hostapd takes the text after an interface name as further arguments
// ("wlan0 config=/any/file"), so only plain names may reach a command or a path.
bool is_valid_ifname(std::string_view name) noexcept;
// Throws kestrix_status_exception(-22) after an error line for an invalid name.
void check_ifname(std::string_view name);

// What the sockets know of the hostapd process behind them: once it is gone
// no command waits for it, and a wait ends as soon as it exits.
class hapd_peer {
public:
    // How hostapd ended or why it is given up ("killed by signal 9
    // (Killed)", "stalled: no answer for 31 s"); empty while it serves.
    virtual std::string const& gone() const noexcept = 0;
    // Readable once hostapd has exited; -1 when there is none to watch.
    virtual int exit_descriptor() const noexcept = 0;
    // Reaps hostapd if it exited; true when it is gone now.
    virtual bool check_exit() noexcept = 0;
    // After each silent second of a wait: true once the kernel has shown
    // hostapd stopped by a signal for several seconds, and it is given up.
    virtual bool check_stopped() noexcept = 0;

protected:
    ~hapd_peer() = default;
};

class hal_hapd_socket {
public:
    hal_hapd_socket(std::filesystem::path const& path, std::function<void(hal_hapd_socket&)> on_connected);
    hal_hapd_socket(hal_hapd_socket const&) = delete;
    hal_hapd_socket& operator=(hal_hapd_socket const&) = delete;
    ~hal_hapd_socket();

    // retry: connect in the background, once a second, 10 repetitions.
    // event: bind the local name of an event socket instead of a control socket.
    void hostapd_connect(bool retry, bool event);

    // Throws kestrix_status_exception(-22) after an error line for a command
    // hostapd would not read as sent.
    void check_command(std::string const& cmd) const;
    std::string send_cmd_sync(std::string const& cmd) const;
    // A command of the keepalive: the reply within `limit`, or nothing (no
    // error line; a late reply is dropped before the next command).
    std::optional<std::string> send_cmd_within(std::string const& cmd, std::chrono::milliseconds limit) const;
    // Throws kestrix_status_exception(0x80000001) unless the reply contains "OK".
    void send_cmd_sync_success(std::string const& cmd) const;
    void attach() const;

    bool is_connected() const noexcept { return state == 1; }
    int get_fd() const noexcept { return fd; }
    std::filesystem::path const& get_path() const noexcept { return path; }
    std::string const& get_name() const noexcept { return name; }

    // The reply deadline; 30 s unless a host that simulates the target shortens it.
    static void set_reply_timeout(std::chrono::milliseconds timeout) noexcept;
    static std::chrono::milliseconds reply_timeout() noexcept;
    // The hostapd every socket talks to; null while none runs.
    static void set_peer(hapd_peer* peer) noexcept;

private:
    bool try_connect() noexcept;
    void connected();
    void give_up() const;
    void discard_stale() const noexcept;
    std::optional<std::string> receive_reply(std::chrono::milliseconds limit) const;
    void refuse_when_gone(std::string const& cmd) const;
    [[noreturn]] void peer_lost() const;
    static std::string reply_text(char const* buffer, size_t length);
    [[noreturn]] void reply_timed_out() const;
    // Puts the reply deadline on the socket's receive; false if it cannot.
    bool receive_waits() const noexcept;

    int32_t state = 0;
    // Set once a reply was missed: it may still come and must not answer a
    // later command.
    mutable bool reply_missed = false;
    // The deadline the socket's receive has; negative before the first.
    mutable std::chrono::milliseconds receive_timeout{-1};
    int fd = -1;
    sockaddr_un remote{};
    std::filesystem::path path;
    std::string name;
    std::function<void(hal_hapd_socket&)> on_connected;
    std::unique_ptr<periodic_timer> retry_timer;
};

std::ostream& operator<<(std::ostream& os, hal_hapd_socket const& socket);

class hal_hapd_control_socket : public hal_hapd_socket {
public:
    explicit hal_hapd_control_socket(std::filesystem::path const& path);
};

std::ostream& operator<<(std::ostream& os, hal_hapd_control_socket const& socket);

class radio;
class role_ap;
enum class hostapd_hw_mode : int;
class hapd_event_queue;
struct event_mgr_ev_client_connect_info;

// The connection of a BSS that hostapd sends its event lines to.
class hal_hapd_event_socket : public hal_hapd_socket {
public:
    using event_handler = std::function<bool(std::string const&)>;
    // Names one registration; never reused within the socket's life.
    using handler_handle = std::uint64_t;

    // Connects at once and attaches; throws when either fails.
    hal_hapd_event_socket(std::filesystem::path const& path, role_ap& role);
    // Lines read but not yet dispatched are dropped with the socket.
    ~hal_hapd_event_socket();

    // The handler runs on each line of that event until it returns true or
    // throws; one registered while that event is dispatched first runs on the
    // next line.
    handler_handle register_hapd_event_cb(std::string_view event, event_handler handler);
    void unregister_hapd_event_cb(std::string_view event, handler_handle handle);

    // One event line: the fixed handler of its event, then the temporary ones.
    void handle_events(std::string const& line);
    static std::string extract_event_type(std::string const& line);
    // The first MAC address in the line; kestrix_status_exception(0x80000001)
    // without one.
    static mac_addr extract_mac(std::string const& line);

    // The daemon's BSS transition response record: 20 bytes and 24 per candidate.
    static std::vector<uint8_t> parse_bss_tm_response(std::string const& line);
    // Candidates of the "neighbor=" fields whose BSSID is not all zero.
    static std::vector<kestrix_btm_candidate_t> parse_neighbor_hex_entries(std::string const& line);
    // The first such field's number; 0 without one. One above 255 is refused
    // with kestrix_status_exception(-22).
    static uint8_t parse_dialog_token(std::string const& line);
    static uint8_t parse_status_code(std::string const& line);
    static uint8_t parse_bss_termination_delay(std::string const& line);
    // All zero without one.
    static mac_addr parse_target_bssid(std::string const& line);
    // The daemon's 48-byte beacon report response record; a token or mode
    // above 255 is refused with kestrix_status_exception(-22).
    static std::vector<uint8_t> parse_beacon_response(std::string const& line);
    static std::vector<uint8_t> create_beacon_report_resp_buffer(mac_addr const& client, int32_t count,
                                                                 kestrix_beacon_report_entry_t const& entry);

protected:
    role_ap& role;

private:
    friend class hapd_event_queue;
    static void handle_events_cb(csock* sock, void* context);
    // False for an event without a fixed handler.
    bool run_fixed_handler(std::string const& type, std::string const& line);
    void run_temporary_handlers(std::string const& type, std::string const& line);
    void client_mismatch(std::string const& line, void (*send)(event_mgr_ev_client_connect_info&)) const;
    // One datagram without waiting; empty when none is queued.
    std::optional<std::string> receive_event() const;

    std::unique_ptr<csock_wrapper> watch;
    // Shared, so that a handler that unregisters itself lives until it returns.
    std::unordered_map<std::string, std::list<std::pair<handler_handle, std::shared_ptr<event_handler>>>>
        temporary_handlers;
    handler_handle next_handle = 1;
};

std::ostream& operator<<(std::ostream& os, hal_hapd_event_socket const& socket);

// hostapd's state of an interface.
enum class hapd_state : int {
    uninitialized = 0,
    disabled = 1,
    country_update = 2,
    acs = 3,
    ht_scan = 4,
    dfs = 5,
    enabled = 6,
};
std::ostream& operator<<(std::ostream& os, hapd_state state);
// The BSS state in a STATUS reply; empty when the reply names none. An
// unknown state name raises the standard out-of-range error.
std::optional<hapd_state> parse_hapd_status(std::string const& reply);

// Which parameter family a security command writes.
enum class wifi_rsn_override : int { base = 0, first = 1, second = 2 };

// Bits of set_ht_capab's flags, in the order hostapd's tokens are written.
constexpr unsigned ht_capab_ht40_plus = 1u << 0;
constexpr unsigned ht_capab_ht40_minus = 1u << 1;
constexpr unsigned ht_capab_40_intolerant = 1u << 2;
constexpr unsigned ht_capab_short_gi_20 = 1u << 3;
constexpr unsigned ht_capab_short_gi_40 = 1u << 4;
constexpr unsigned ht_capab_dsss_cck_40 = 1u << 5;

// Commands of one BSS over its control socket; its events arrive on the base.
class hal_hapd_role_control : public hal_hapd_event_socket {
public:
    hal_hapd_role_control(std::filesystem::path const& path, role_ap& role);
    // Disables a BSS that is up first.
    ~hal_hapd_role_control();

    // True when hostapd takes the command and reports "AP-ENABLED" later;
    // false for a BSS that already is enabled, of which nothing follows.
    // Any other refusal throws kestrix_status_exception(0x80000001).
    bool enable() const;
    void disable() const;
    void reload() const;
    void ping() const;

    void set_ssid(std::string const& ssid) const;
    void set_country(std::string const& code) const;
    void set_channel(int channel) const;
    void set_bssid(mac_addr const& bssid) const;
    void set_ignore_broadcast_ssid(int value) const;
    void set_isolate(bool on) const;
    void set_beacon_prot(bool on) const;
    void set_bss_transition(bool on) const;
    void set_rrm_neighbor_report(bool on) const;
    void set_rrm_beacon_report(bool on) const;
    void set_stationary_ap(bool on) const;
    void set_rnr(bool on) const;
    void set_wpa_group_rekey(std::chrono::seconds interval) const;
    // std::out_of_range for a mode without a name, before anything is sent.
    void set_hw_mode(hostapd_hw_mode mode) const;
    void set_ht_capab(unsigned int flags) const;
    void set_wlan_mode(unsigned int modes) const;

    void set_owe_transition_bssid(mac_addr const& bssid) const;
    void set_owe_transition_ifname(std::string const& ifname) const;
    void set_owe_transition_ssid(std::string const& ssid) const;
    void disable_owe_transition() const;
    void set_owe_transition_role(radio const& owner, int role_index) const;

    void set_wpa(unsigned char mode) const;
    void set_ieee80211w(unsigned char pmf) const;
    void set_sae_pwe(int value) const;
    void set_sae_groups(std::vector<int> const& groups) const;
    void set_group_cipher(kestrix_cfg_security_extended_t const& security) const;
    void set_group_mgmt_cipher(kestrix_cfg_security_extended_t const& security) const;
    void set_rsn_pairwise(kestrix_cfg_security_extended_t const& security, wifi_rsn_override which) const;
    void set_wpa_key_mgmt(kestrix_cfg_security_extended_t const& security, wifi_rsn_override which) const;
    void set_mfp_override(kestrix_cfg_security_extended_t const& security, wifi_rsn_override which) const;
    // Two records: override 1, then override 2.
    void set_rsn_overrides(kestrix_cfg_security_extended_t const* pair) const;
    void set_security(kestrix_cfg_security_extended_t const& security) const;
    // 8 to 63 characters, or the PSK as 64 hex digits; never logged.
    void set_wpa_passphrase(std::string const& passphrase) const;

    void set_wps_enabled(bool enabled, std::string const& name, uuid const& id,
                         std::set<unsigned char> const& bands) const;
    // False when hostapd refused it inside the window after an overlap.
    bool wps_pbc_start() const;
    void wps_pbc_stop() const;

    hapd_state get_state() const;

    // True when hostapd accepted the request (OK or its dialog token).
    bool send_beacon_request(mac_addr const& client,
                             kestrix_beacon_report_rrm_req_params_t const& params) const;
    bool send_bss_transition_request(mac_addr const& client,
                                     kestrix_bss_transition_mgmt_req_params const& params) const;

    hal_hapd_control_socket const& get_control() const noexcept { return control; }

private:
    std::string send(std::string const& cmd) const;
    void send_success(std::string const& cmd) const;
    void check_length(char const* what, std::string const& value, std::size_t limit) const;
    void set_flag(std::string const& name, bool on) const;

    hal_hapd_control_socket control;
};

std::ostream& operator<<(std::ostream& os, hal_hapd_role_control const& control);

}  // namespace qor::ostra_hal
