// The event connection of a BSS: hostapd's event lines, the handlers that
// wait for them and the parsers of their fields.
#pragma once

#include "ostra_hal_hapd_socket.hpp"

#include <kestrix/kestrix_types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qor::ostra_hal {

struct event_mgr_ev_client_connect_info;

// The access point a BSS's hostapd connection reports to: what hostapd said
// of the BSS and its clients, and the BSS's state that its lines change.
class hapd_event_sink {
public:
    virtual int bss_id() const noexcept = 0;
    virtual std::string const& bss_name() const noexcept = 0;
    virtual mac_addr const& bss_mac() const noexcept = 0;
    virtual bool bss_up() const noexcept = 0;
    virtual void bss_down() noexcept = 0;
    // hostapd reported the BSS enabled.
    virtual void bss_enabled() const = 0;
    virtual void client_connected(mac_addr const& client) = 0;

    virtual bool is_wps_active() const noexcept = 0;
    virtual void set_wps_active(bool active) noexcept = 0;
    // The zero time point while hostapd never reported an overlap.
    virtual std::chrono::steady_clock::time_point get_last_wps_overlap() const noexcept = 0;
    virtual void set_last_wps_overlap(std::chrono::steady_clock::time_point when) noexcept = 0;

    // The interface name of another BSS of the same radio; null without one.
    virtual std::string const* sibling_name(int role_id) const noexcept = 0;

protected:
    ~hapd_event_sink() = default;
};

// The connection of a BSS that hostapd sends its event lines to.
class hal_hapd_event_socket : public hapd_event_source {
public:
    using event_handler = std::function<bool(std::string const&)>;
    // Names one registration; never reused within the socket's life.
    using handler_handle = std::uint64_t;

    // Connects at once and attaches; throws when either fails.
    hal_hapd_event_socket(std::filesystem::path const& path, hapd_event_sink& role);
    // Lines read but not yet dispatched are dropped with the socket.
    ~hal_hapd_event_socket();

    // The handler runs on each line of that event until it returns true or
    // throws; one registered while that event is dispatched first runs on the
    // next line.
    handler_handle register_hapd_event_cb(std::string_view event, event_handler handler);
    void unregister_hapd_event_cb(std::string_view event, handler_handle handle);

    // One event line: the fixed handler of its event, then the temporary ones.
    void handle_events(std::string const& line) override;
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
    hapd_event_sink& role;

private:
    static void handle_events_cb(csock* sock, void* context);
    // False for an event without a fixed handler.
    bool run_fixed_handler(std::string const& type, std::string const& line);
    void run_temporary_handlers(std::string const& type, std::string const& line);
    void client_mismatch(std::string const& line, void (*send)(event_mgr_ev_client_connect_info&)) const;
    std::optional<std::string> receive_event() const override;

    std::unique_ptr<csock_wrapper> watch;
    // Shared, so that a handler that unregisters itself lives until it returns.
    std::unordered_map<std::string, std::list<std::pair<handler_handle, std::shared_ptr<event_handler>>>>
        temporary_handlers;
    handler_handle next_handle = 1;
};

}  // namespace qor::ostra_hal
