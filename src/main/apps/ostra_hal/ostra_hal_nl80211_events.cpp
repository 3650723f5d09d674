#include "ostra_hal_nl80211_events.hpp"

#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_wrapper.hpp"

#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <runtime/runtime.h>

#include <linux/netlink.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

namespace qor::ostra_hal {

namespace {

// The multicast groups of the nl80211 family that carry driver events.
constexpr char const* event_groups[] = {"config", "scan", "regulatory", "mlme", "vendor"};

// 802.11 reason 3: the access point left its BSS.
constexpr ieee80211_connect_reason interface_gone_reason{3};

// Names come zero-terminated within the kernel's bound (IFNAMSIZ for an
// interface, 20 for a wiphy); anything else is refused, not read up to some length.
constexpr std::size_t wiphy_name_size = 20;

// Looks for the terminating zero within the smaller of payload and bound, so neither is overrun.
// With a bound of 16, the payload "wlan0" plus its zero gives "wlan0", while 16 bytes without a
// zero give nothing. An empty name counts as missing too.
std::optional<std::string> attr_name(std::vector<nlattr*> const& attrs, int type, std::size_t bound) {
    auto const bytes = attr_bytes(attrs, type);
    if (!bytes || bytes->size() == 0) return std::nullopt;
    auto const* begin = reinterpret_cast<char const*>(bytes->data());
    auto const* end = static_cast<char const*>(std::memchr(begin, 0, std::min(bytes->size(), bound)));
    if (end == nullptr || end == begin) return std::nullopt;
    return std::string(begin, end);
}

}  // namespace

// Sets up the socket completely before the event loop learns of it, because fd_mgr may call back
// with this pointer once the descriptor is registered. Both callbacks keep the raw pointer, so the
// object must stay at its address for as long as it is registered. A failing step throws and
// leaves no handler behind.
nl80211_event_handler::nl80211_event_handler(global_state_machine& state, hardware_context& hardware)
    : socket_(NETLINK_GENERIC),
      state_(state),
      hardware_(hardware),
      descriptor_(socket_.get_fd()),
      name_("qor::ostra_hal::nl80211_event_handler") {
    for (char const* group : event_groups) socket_.add_membership("nl80211", group);

    // A wake-up without a message must not block the loop in the receive.
    if (nl_socket_get_fd(socket_.get()) >= 0) {
        // With the socket non-blocking, a receive on an empty queue comes back with -NLE_AGAIN,
        // which receive() accepts as normal.
        int const result = nl_socket_set_nonblocking(socket_.get());
        if (result < 0) {
            OSTRA_LOG_ERROR("Failed to make the nl80211 event socket non-blocking: " << nl_geterror(result));
            throw kestrix_status_exception(status_failure);
        }
    }
    // Notifications answer no request, so their sequence numbers match nothing this socket has
    // sent; with the check left on, libnl would refuse them. For the same reason no
    // acknowledgement is to be waited for.
    nl_socket_disable_seq_check(socket_.get());
    nl_socket_disable_auto_ack(socket_.get());
    // From here on each valid message that nl_recvmsgs_default reads ends up in nl_msg_event_cb,
    // with this object as its context.
    int const result = nl_socket_modify_cb(socket_.get(), NL_CB_VALID, NL_CB_CUSTOM,
                                           &nl80211_event_handler::nl_msg_event_cb, this);
    if (result != 0) {
        OSTRA_LOG_ERROR("Failed to set custom callback handler: " << result);
        throw kestrix_status_exception(status_failure);
    }

    if (!fd_mgr_add(descriptor_, name_.c_str(), &nl80211_event_handler::fd_mgr_event_cb, nullptr, nullptr,
                    this)) {
        OSTRA_LOG_ERROR("Failed to register fd");
        throw kestrix_status_exception(status_failure);
    }
    registered_ = true;
}

// The descriptor leaves the event loop in the destructor body, thus before the members are
// destroyed. The other way round, the loop could watch a closed descriptor or call into a dead
// object.
nl80211_event_handler::~nl80211_event_handler() {
    if (registered_) fd_mgr_remove(descriptor_);
}

// Files the callback under its number and creates the list on first use. One counter serves the
// standard, vendor and WAPP tables, so a token is not handed out twice across them, but removal
// still needs the right table and number.
template <class F>
handler_token nl80211_event_handler::add_handler(handler_lists<F>& lists, int number, F&& cb) {
    handler_token const token = next_token_++;
    lists[number].emplace_back(token, std::move(cb));
    return token;
}

namespace {

// An unknown number or token is no error, so a handler that has already removed itself may be
// unregistered once more. The emptied list stays in the map, which keeps references to it valid.
template <class Lists>
void remove_handler(Lists& lists, int number, handler_token token) {
    auto found = lists.find(number);
    if (found == lists.end()) return;
    found->second.remove_if([token](auto const& entry) { return entry.first == token; });
}

}  // namespace

// Offers the event to the handlers registered under this number, in the order of registration. A
// handler returns true when it is done and wants to be removed, false to see the next event as
// well. One that is added during the walk is not in the copy and waits for the next event. If
// tokens 4, 5 and 6 are registered and handler 4 unregisters 5, then 5 is skipped and 6 still
// runs.
template <class F, class Event>
void nl80211_event_handler::run_temporary_handlers(handler_lists<F>& lists, int number, Event const& event,
                                                   char const* kind) {
    auto found = lists.find(number);
    if (found == lists.end() || found->second.empty()) return;
    // Going through string_view compares the text; two plain char pointers would compare
    // addresses.
    if (kind != std::string_view("wapp"))
        OSTRA_LOG_INFO("number of temporary " << kind << " event " << number
                                              << " handlers: " << found->second.size());
    // A handler may register or unregister others: walk a copy, and run only
    // those that are still registered when their turn comes.
    auto const snapshot = found->second;
    for (auto const& [token, handler] : snapshot) {
        auto& live = lists[number];
        // The search is done afresh for each entry, since the handler before it may have changed
        // the list. The callable that runs is the one in the copy, so a handler can unregister
        // itself without destroying the code it is running.
        auto const current = std::find_if(
            live.begin(), live.end(), [token = token](auto const& entry) { return entry.first == token; });
        if (current == live.end()) continue;
        bool remove = false;
        try {
            remove = handler(event);
        } catch (std::exception const& e) {
            OSTRA_LOG_WARNING("Exception in temporary handler of " << kind << " event " << number << ": "
                                                                   << e.what());
            // A handler that throws is dropped as if it had finished, so it cannot fail again on
            // each later event, and the handlers after it still get their turn.
            remove = true;
        } catch (...) {
            OSTRA_LOG_WARNING("Exception in temporary handler of " << kind << " event " << number
                                                                   << ": unknown exception");
            remove = true;
        }
        if (remove) remove_handler(lists, number, token);
    }
}

// The vendor and WAPP events' handlers run from their own file.
template void nl80211_event_handler::run_temporary_handlers(handler_lists<vendor_cb>&, int,
                                                            std::vector<nlattr*> const&, char const*);
template void nl80211_event_handler::run_temporary_handlers(handler_lists<wapp_cb>&, int, wapp_event const&,
                                                            char const*);

// The caller must keep the token: together with the command it is the only key to unregister the
// callback. The callback gets the attribute table of the message and must copy whatever it needs
// later.
handler_token nl80211_event_handler::register_standard_event_cb(int cmd, standard_cb&& cb) {
    return add_handler(standard_handlers_, cmd, std::move(cb));
}

void nl80211_event_handler::unregister_standard_event_cb(int cmd, handler_token token) {
    remove_handler(standard_handlers_, cmd, token);
}

// Keyed by vendor sub-command. The callback receives the outer attribute table, so it has to
// unpack NL80211_ATTR_VENDOR_DATA itself.
handler_token nl80211_event_handler::register_vendor_event_cb(int subcmd, vendor_cb&& cb) {
    return add_handler(vendor_handlers_, subcmd, std::move(cb));
}

void nl80211_event_handler::unregister_vendor_event_cb(int subcmd, handler_token token) {
    remove_handler(vendor_handlers_, subcmd, token);
}

// Keyed by the WAPP event id inside the record, not by the vendor sub-command that carried it. The
// callback gets the copied record instead of an attribute table.
handler_token nl80211_event_handler::register_vendor_wapp_event_cb(int event, wapp_cb&& cb) {
    return add_handler(wapp_handlers_, event, std::move(cb));
}

void nl80211_event_handler::unregister_vendor_wapp_event_cb(int event, handler_token token) {
    remove_handler(wapp_handlers_, event, token);
}

// The callbacks run inside this call: when it returns, the messages it read have been parsed,
// handled and offered to the temporary handlers. listen_until relies on that when it looks at its
// status right afterwards.
void nl80211_event_handler::receive() const {
    int const result = nl_recvmsgs_default(socket_.get());
    // An empty queue is no error: the descriptor may have been readable
    // for a message that an earlier round already took.
    if (result < 0 && result != -NLE_AGAIN)
        OSTRA_LOG_WARNING("Error receiving nl80211 events: " << nl_geterror(result));
}

namespace {

// Two rounds make a second, which is where the factor 2 in listen_until comes from; the two must
// change together.
constexpr std::chrono::milliseconds listen_round{500};

}  // namespace

// Waits until a handler, run from within receive(), has set the referenced status to 0. A limit of
// 3 seconds gives 6 rounds of 500 ms. The status is checked before the sleep, so an event that is
// already queued ends the wait without delay. With 0 seconds there is no round at all and the call
// throws at once, whatever the status holds.
void nl80211_event_handler::listen_until(processing_status const& status, unsigned int seconds) const {
    // Bounded rounds that look at the descriptor first: a missing event
    // never blocks in the receive.
    for (unsigned round = 0; round < 2 * seconds; ++round) {
        pollfd ready{descriptor_, POLLIN, 0};
        // A timeout of 0 only asks whether something is readable; the waiting is left to the
        // kernel seam's sleep. A failing poll returns a negative value and counts as nothing to
        // read.
        if (::poll(&ready, 1, 0) > 0) receive();
        if (status == 0) return;
        kernel().sleep_for(listen_round);
    }
    OSTRA_LOG_ERROR("Synchronous event processing timed out after " << seconds << " seconds");
    throw kestrix_status_exception(status_failure);
}

// Entry point from the event loop, whose context is the pointer given to fd_mgr_add. A foreign
// descriptor is logged and ignored, so this socket is read only for its own wake-ups.
void nl80211_event_handler::fd_mgr_event_cb(int fd, void* context) {
    auto* self = static_cast<nl80211_event_handler*>(context);
    try {
        if (fd != self->descriptor_) {
            OSTRA_LOG_ERROR("fd_mgr called handle_events with invalid fd: " << fd
                                                                            << " != " << self->descriptor_);
            return;
        }
        self->receive();
    } catch (...) {
        // Nothing may reach the event loop's C frame.
    }
}

int nl80211_event_handler::nl_msg_event_cb(nl_msg* msg, void* context) {
    auto* self = static_cast<nl80211_event_handler*>(context);
    try {
        // A handler that waits for further events parses them into a table
        // of its own: this one is taken while it is in use.
        std::vector<nlattr*> attrs = std::move(self->spare_attrs_);
        nl_msg_wrapper::parse_msg(msg, attrs);
        self->handle_standard_event(nl_msg_wrapper::get_standard_cmd_id(msg), attrs);
        self->spare_attrs_ = std::move(attrs);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Exception while processing nl80211 event: " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Exception while processing nl80211 event: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR("Exception while processing nl80211 event: unknown exception");
    }
    return NL_SKIP;
}

// Before the HAL is initialised an event is dropped entirely, temporary handlers included.
// Afterwards a built-in handler that throws is only logged, so a caller waiting through a
// temporary handler still sees the event.
void nl80211_event_handler::handle_standard_event(int cmd, std::vector<nlattr*> const& attrs) {
    if (!state_.is_initialised()) {
        OSTRA_LOG_WARNING("HAL module not initialised");
        return;
    }
    try {
        switch (cmd) {
            // These commands need no built-in action. They are listed so that they raise no
            // warning as unknown, and they still reach the temporary handlers below.
            case NL80211_CMD_GET_WIPHY:
            case NL80211_CMD_NEW_STATION:
            case NL80211_CMD_DEL_STATION:
            case NL80211_CMD_GET_SCAN:
            case NL80211_CMD_TRIGGER_SCAN:
            case NL80211_CMD_FRAME_TX_STATUS:
            case NL80211_CMD_RADAR_DETECT:
                break;
            case NL80211_CMD_NEW_WIPHY:
                standard_event_new_wiphy(attrs);
                break;
            case NL80211_CMD_NEW_INTERFACE:
                standard_event_new_interface(attrs);
                break;
            case NL80211_CMD_DEL_INTERFACE:
                standard_event_del_interface(attrs);
                break;
            case NL80211_CMD_NEW_BEACON:
                standard_event_new_beacon(attrs);
                break;
            case NL80211_CMD_NEW_SCAN_RESULTS:
                standard_event_new_scan_results(attrs);
                break;
            case NL80211_CMD_SCAN_ABORTED:
                standard_event_scan_aborted(attrs);
                break;
            case NL80211_CMD_CH_SWITCH_NOTIFY:
                standard_event_channel_change(attrs);
                break;
            // A vendor message passes through its own dispatch first; handlers registered for
            // NL80211_CMD_VENDOR itself then run below like those of any other command.
            case NL80211_CMD_VENDOR:
                handle_vendor_event(attrs);
                break;
            default:
                OSTRA_LOG_WARNING("unknown nl80211 standard event " << cmd);
                break;
        }
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING("Exception while processing standard event " << cmd << ": " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING("Exception while processing standard event " << cmd << ": " << e.what());
    }
    run_temporary_handlers(standard_handlers_, cmd, attrs, "standard");
}

// Only checks and logs the announcement, no radio is changed. A missing ID or name throws, which
// handle_standard_event turns into a warning.
void nl80211_event_handler::standard_event_new_wiphy(std::vector<nlattr*> const& attrs) {
    auto const id = attr_u32(attrs, NL80211_ATTR_WIPHY);
    if (!id) {
        OSTRA_LOG_ERROR("Missing wiphy ID");
        throw kestrix_status_exception(-22);
    }
    auto const name = attr_name(attrs, NL80211_ATTR_WIPHY_NAME, wiphy_name_size);
    if (!name) {
        OSTRA_LOG_ERROR("Missing wiphy name");
        throw kestrix_status_exception(-22);
    }
    OSTRA_LOG_INFO("new wiphy " << *name << " with ID " << *id);
}

// Matches by name, since the ifindex is the very thing that is new here. Nothing is changed until
// all three attributes have been read. A name that belongs to no role or radio has no effect
// beyond the log line.
void nl80211_event_handler::standard_event_new_interface(std::vector<nlattr*> const& attrs) {
    unsigned const index = required(attr_u32(attrs, NL80211_ATTR_IFINDEX), "Missing interface ifindex");
    unsigned const wiphy = required(attr_u32(attrs, NL80211_ATTR_WIPHY), "Missing interface wiphy ID");
    std::string const name =
        required(attr_name(attrs, NL80211_ATTR_IFNAME, IFNAMSIZ), "Missing interface name");
    OSTRA_LOG_INFO("new interface " << name << " with ifindex " << index << " on wiphy " << wiphy);
    for (auto const& [id, owned] : hardware_.config().get_radios()) {
        radio& r = *owned;
        // The walk does not stop at a matching role, because the radio itself may bear the same
        // name and then needs the new index too. Only a matching radio ends the search.
        for (auto& [role_id, ap] : r.get_roles()) {
            if (ap.get_name() != name) continue;
            OSTRA_LOG_INFO("update role " << name << " with ifindex " << index);
            ap.update_from_new_interface(index);
        }
        if (r.get_name() == name) {
            OSTRA_LOG_INFO("update radio " << name << " with ifindex " << index);
            r.update_from_new_interface(index);
            return;
        }
    }
}

// The index picks the role; the name is required but serves only the log.
void nl80211_event_handler::standard_event_del_interface(std::vector<nlattr*> const& attrs) {
    auto const name = attr_name(attrs, NL80211_ATTR_IFNAME, IFNAMSIZ);
    auto const index = attr_u32(attrs, NL80211_ATTR_IFINDEX);
    if (!name || !index) {
        OSTRA_LOG_ERROR("Missing interface name or index");
        throw kestrix_status_exception(-22);
    }
    OSTRA_LOG_INFO("Deleted interface " << *name);
    // Clients exist only on access point roles, hence the cast; a role of another kind just has
    // its interface reset. The clients are reported as gone before the reset, while the role has
    // not yet been changed.
    role& gone = hardware_.config().get_role_by_ifindex(*index);
    // Its clients went with it: the daemon must not keep them.
    if (auto* ap = dynamic_cast<role_ap*>(&gone)) ap->all_clients_disconnected(interface_gone_reason);
    gone.reset_interface();
}

// Changes no channel state. The channel in the log is what the radio's channel object currently
// holds; nothing but the ifindex is taken from the event.
void nl80211_event_handler::standard_event_new_beacon(std::vector<nlattr*> const& attrs) {
    unsigned const index = required(attr_u32(attrs, NL80211_ATTR_IFINDEX), "Missing ifindex of radio");
    role const& r = hardware_.config().get_role_by_ifindex(index);
    kestrix_channel_info_t const current = r.get_radio().get_channels().get_kestrix_channel_info();
    OSTRA_LOG_INFO(r.get_name() << ": Start beaconing on " << kestrix_str_channel_info(&current));
}

// The message names the radio by wiphy, not by interface. The whole table goes to the radio, and
// handlers waiting for NL80211_CMD_NEW_SCAN_RESULTS run after it has taken the results.
void nl80211_event_handler::standard_event_new_scan_results(std::vector<nlattr*> const& attrs) {
    unsigned const wiphy = required(attr_u32(attrs, NL80211_ATTR_WIPHY), "Missing wiphy of scanning radio");
    hardware_.config().get_radio_by_wiphy(wiphy).process_scan_results(attrs);
}

// Reports the failure, then drops the handlers waiting on the scan commands without calling them.
// Handlers registered for NL80211_CMD_SCAN_ABORTED are not among them and still run after this
// method, so a waiter that must learn of the abort has to register there.
void nl80211_event_handler::standard_event_scan_aborted(std::vector<nlattr*> const& attrs) {
    unsigned const wiphy = required(attr_u32(attrs, NL80211_ATTR_WIPHY), "Missing wiphy of scanning radio");
    radio const& r = hardware_.config().get_radio_by_wiphy(wiphy);
    OSTRA_LOG_ERROR(r.get_name() << ": scan was aborted");
    ostra_event_send_scan_failed(static_cast<int>(r.get_index()), status_failure, nullptr);
    // Whoever waited for this scan's results waits no more.
    for (int cmd : {NL80211_CMD_GET_SCAN, NL80211_CMD_TRIGGER_SCAN, NL80211_CMD_NEW_SCAN_RESULTS})
        standard_handlers_[cmd].clear();
}

void nl80211_event_handler::standard_event_channel_change(std::vector<nlattr*> const& attrs) {
    unsigned const index = required(attr_u32(attrs, NL80211_ATTR_IFINDEX), "Missing ifindex attribute");
    // The lookup stays outside the try block: only the -22 of channel_change itself is swallowed
    // below. Any other status travels on to handle_standard_event, which logs it.
    radio& target = hardware_.config().get_radio_by_ifindex(index);
    try {
        target.get_channels().channel_change(attrs);
    } catch (kestrix_status_exception const& e) {
        // The handler has logged what the notification lacked.
        if (e.status() != -22) throw;
    }
}

}  // namespace qor::ostra_hal
