// The receiver of the driver's nl80211 multicast events: one socket joined to
// the family's groups, watched by the event loop, each message decoded into
// an attribute table and offered to its handler and to temporary handlers.
#pragma once

#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_types.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct nl_msg;
struct nlattr;

namespace qor::ostra_hal {

// An attribute an event cannot do without: an error line and -22 when it is missing.
template <class T>
T required(std::optional<T> value, char const* missing) {
    if (!value) {
        OSTRA_LOG_ERROR(missing);
        throw kestrix_status_exception(-22);
    }
    return *value;
}

class global_state_machine;
class hardware_context;

// A WAPP event record as the driver sent it (little-endian, unaligned),
// copied out of the message. Reads past what arrived are empty.
class wapp_event {
public:
    // Event id at 2, interface index at 3; the data from 7.
    static constexpr std::size_t header_size = 7;

    explicit wapp_event(byte_view received);

    std::uint8_t get_id() const noexcept { return bytes_[2]; }
    std::uint32_t get_ifindex() const noexcept { return *view().le32(3); }
    byte_view view() const noexcept { return byte_view(bytes_.data(), bytes_.size()); }
    std::size_t size() const noexcept { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

// How many bytes the handler of a WAPP event id reads.
std::size_t wapp_event_min_size(std::uint8_t id) noexcept;

// Names a temporary handler; never reused within one receiver.
using handler_token = std::uint64_t;

// What a synchronous wait for events waits on: 0 once the awaited event came.
using processing_status = int;

class nl80211_event_handler {
public:
    using standard_cb = std::function<bool(std::vector<nlattr*> const&)>;
    using vendor_cb = std::function<bool(std::vector<nlattr*>)>;
    using wapp_cb = std::function<bool(wapp_event const&)>;

    nl80211_event_handler(global_state_machine& state, hardware_context& hardware);
    nl80211_event_handler(nl80211_event_handler const&) = delete;
    nl80211_event_handler& operator=(nl80211_event_handler const&) = delete;
    ~nl80211_event_handler();

    // A handler stays registered until it returns true or throws, or is
    // unregistered with the token it was given.
    handler_token register_standard_event_cb(int cmd, standard_cb&& cb);
    void unregister_standard_event_cb(int cmd, handler_token token);
    handler_token register_vendor_event_cb(int subcmd, vendor_cb&& cb);
    void unregister_vendor_event_cb(int subcmd, handler_token token);
    handler_token register_vendor_wapp_event_cb(int event, wapp_cb&& cb);
    void unregister_vendor_wapp_event_cb(int event, handler_token token);

    static void fd_mgr_event_cb(int fd, void* context);
    static int nl_msg_event_cb(nl_msg* msg, void* context);
    void handle_standard_event(int cmd, std::vector<nlattr*> const& attrs);
    void handle_vendor_event(std::vector<nlattr*> const& attrs);
    void handle_vendor_wapp_event(std::vector<nlattr*> const& attrs);

    // Receives events here until `status` reads 0, in rounds of 500 ms;
    // throws 0x80000001 after `seconds`.
    void listen_until(processing_status const& status, unsigned int seconds) const;

    int get_fd() const noexcept { return descriptor_; }
    std::string const& name() const noexcept { return name_; }

private:
    void receive() const;
    void standard_event_new_wiphy(std::vector<nlattr*> const& attrs);
    void standard_event_new_interface(std::vector<nlattr*> const& attrs);
    void standard_event_del_interface(std::vector<nlattr*> const& attrs);
    void standard_event_new_beacon(std::vector<nlattr*> const& attrs);
    void standard_event_new_scan_results(std::vector<nlattr*> const& attrs);
    void standard_event_scan_aborted(std::vector<nlattr*> const& attrs);
    void standard_event_channel_change(std::vector<nlattr*> const& attrs);

    void handle_vendor_acs_complete_event(std::vector<nlattr*> const& attrs);
    void vendor_event_sta_disconnect(std::vector<nlattr*> const& attrs);
    void vendor_wapp_event_sta_connect_reject(wapp_event const& event);
    void vendor_wapp_event_new_sta(wapp_event const& event);
    void vendor_wapp_event_client_query(wapp_event const& event);
    void vendor_event_radar_detected(std::vector<nlattr*> const& attrs);
    void vendor_wapp_event_get_outband_info(wapp_event const& event);
    void vendor_wapp_event_bss_state_change(wapp_event const& event);
    void vendor_wapp_event_punctured_bitmap(wapp_event const& event);
    void vendor_wapp_event_beacon_rssi(wapp_event const& event);
    void vendor_wapp_event_fw_assert(wapp_event const& event);
    void vendor_wapp_event_sta_idle(wapp_event const& event);
    void vendor_wapp_event_greenap(wapp_event const& event);
    void vendor_wapp_event_interference_detected(wapp_event const& event);

    template <class F>
    using handler_lists = std::map<int, std::list<std::pair<handler_token, F>>>;
    template <class F>
    handler_token add_handler(handler_lists<F>& lists, int number, F&& cb);
    // Runs the handlers registered when the event arrived, in order; those
    // that return true or throw are removed, the others stay.
    template <class F, class Event>
    void run_temporary_handlers(handler_lists<F>& lists, int number, Event const& event, char const* kind);

    netlink_socket socket_;
    global_state_machine& state_;
    hardware_context& hardware_;
    handler_lists<standard_cb> standard_handlers_;
    handler_lists<vendor_cb> vendor_handlers_;
    handler_lists<wapp_cb> wapp_handlers_;
    // Every event is parsed into this table's storage.
    std::vector<nlattr*> spare_attrs_;
    handler_token next_token_ = 1;
    int descriptor_;
    std::string name_;
    bool registered_ = false;
};

}  // namespace qor::ostra_hal
