#include "ostra_hal_nl80211_events.hpp"

#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role.hpp"
#include "ostra_hal_role_ap.hpp"

#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <runtime/runtime.h>

#include <linux/netlink.h>

#include <algorithm>

namespace qor::ostra_hal {

namespace {

// The multicast groups of the nl80211 family that carry driver events.
constexpr char const* event_groups[] = {"config", "scan", "regulatory", "mlme", "vendor"};

template <class List, class F>
void remove_stored(List& list, F const& stored) {
    list.remove_if([&](auto const& element) { return &element == &stored; });
}

}  // namespace

nl80211_event_handler::nl80211_event_handler(global_state_machine& state, hardware_context& hardware)
    : socket_(NETLINK_GENERIC),
      state_(state),
      hardware_(hardware),
      descriptor_(socket_.get_fd()),
      name_("qor::ostra_hal::nl80211_event_handler") {
    for (char const* group : event_groups) socket_.add_membership("nl80211", group);

    nl_socket_disable_seq_check(socket_.get());
    nl_socket_disable_auto_ack(socket_.get());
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

nl80211_event_handler::~nl80211_event_handler() {
    if (registered_) fd_mgr_remove(descriptor_);
}

nl80211_event_handler::standard_cb const* nl80211_event_handler::register_standard_event_cb(
    int cmd, standard_cb&& cb) {
    auto& list = standard_handlers_[cmd];
    list.push_back(std::move(cb));
    return &list.back();
}

void nl80211_event_handler::unregister_standard_event_cb(int cmd, standard_cb const& cb) {
    auto found = standard_handlers_.find(cmd);
    if (found != standard_handlers_.end()) remove_stored(found->second, cb);
}

nl80211_event_handler::vendor_cb const* nl80211_event_handler::register_vendor_event_cb(int subcmd,
                                                                                        vendor_cb&& cb) {
    auto& list = vendor_handlers_[subcmd];
    list.push_back(std::move(cb));
    return &list.back();
}

void nl80211_event_handler::unregister_vendor_event_cb(int subcmd, vendor_cb const& cb) {
    auto found = vendor_handlers_.find(subcmd);
    if (found != vendor_handlers_.end()) remove_stored(found->second, cb);
}

void nl80211_event_handler::fd_mgr_event_cb(int fd, void* context) {
    auto* self = static_cast<nl80211_event_handler*>(context);
    try {
        if (fd != self->descriptor_) {
            OSTRA_LOG_ERROR("fd_mgr called handle_events with invalid fd: " << fd
                                                                            << " != " << self->descriptor_);
            return;
        }
        int const result = nl_recvmsgs_default(self->socket_.get());
        // An empty queue is no error: the descriptor may have been readable
        // for a message that an earlier round already took.
        if (result < 0 && result != -NLE_AGAIN)
            OSTRA_LOG_WARNING("Error receiving nl80211 events: " << nl_geterror(result));
    } catch (...) {
        // Nothing may reach the event loop's C frame.
    }
}

int nl80211_event_handler::nl_msg_event_cb(nl_msg* msg, void* context) {
    auto* self = static_cast<nl80211_event_handler*>(context);
    try {
        std::vector<nlattr*> const attrs = nl_msg_wrapper::parse_msg(msg);
        self->handle_standard_event(nl_msg_wrapper::get_standard_cmd_id(msg), attrs);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Exception while processing nl80211 event: " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Exception while processing nl80211 event: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR("Exception while processing nl80211 event: unknown exception");
    }
    return NL_SKIP;
}

void nl80211_event_handler::handle_standard_event(int cmd, std::vector<nlattr*> const& attrs) {
    if (!state_.is_initialised()) {
        OSTRA_LOG_WARNING("HAL module not initialised");
        return;
    }
    try {
        switch (cmd) {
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
            case NL80211_CMD_SCAN_ABORTED:
                standard_event_scan_aborted(attrs);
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
    run_temporary_standard_handlers(cmd, attrs);
}

void nl80211_event_handler::run_temporary_standard_handlers(int cmd, std::vector<nlattr*> const& attrs) {
    auto found = standard_handlers_.find(cmd);
    if (found == standard_handlers_.end() || found->second.empty()) return;
    auto& list = found->second;
    OSTRA_LOG_INFO("number of temporary standard event " << cmd << " handlers: " << list.size());
    for (auto it = list.begin(); it != list.end();) {
        bool remove = false;
        try {
            remove = (*it)(attrs);
        } catch (std::exception const& e) {
            OSTRA_LOG_WARNING("Exception in temporary handler of standard event " << cmd << ": " << e.what());
            remove = true;
        }
        it = remove ? list.erase(it) : std::next(it);
    }
    // A standard temporary handler waits for one event only.
    standard_handlers_[cmd].clear();
}

void nl80211_event_handler::standard_event_new_wiphy(std::vector<nlattr*> const& attrs) {
    auto const id = attr_u32(attrs, NL80211_ATTR_WIPHY);
    if (!id) {
        OSTRA_LOG_ERROR("Missing wiphy ID");
        throw kestrix_status_exception(-22);
    }
    auto const name = attr_string(attrs, NL80211_ATTR_WIPHY_NAME);
    if (!name) {
        OSTRA_LOG_ERROR("Missing wiphy name");
        throw kestrix_status_exception(-22);
    }
    OSTRA_LOG_INFO("new wiphy " << *name << " with ID " << *id);
}

namespace {

template <class T>
T required(std::optional<T> value, char const* missing) {
    if (!value) {
        OSTRA_LOG_ERROR(missing);
        throw kestrix_status_exception(-22);
    }
    return *value;
}

}  // namespace

void nl80211_event_handler::standard_event_new_interface(std::vector<nlattr*> const& attrs) {
    unsigned const index = required(attr_u32(attrs, NL80211_ATTR_IFINDEX), "Missing interface ifindex");
    unsigned const wiphy = required(attr_u32(attrs, NL80211_ATTR_WIPHY), "Missing interface wiphy ID");
    std::string const name = required(attr_string(attrs, NL80211_ATTR_IFNAME), "Missing interface name");
    OSTRA_LOG_INFO("new interface " << name << " with ifindex " << index << " on wiphy " << wiphy);
    for (auto const& [id, owned] : hardware_.config().get_radios()) {
        radio& r = *owned;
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

void nl80211_event_handler::standard_event_del_interface(std::vector<nlattr*> const& attrs) {
    auto const name = attr_string(attrs, NL80211_ATTR_IFNAME);
    auto const index = attr_u32(attrs, NL80211_ATTR_IFINDEX);
    if (!name || !index) {
        OSTRA_LOG_ERROR("Missing interface name or index");
        throw kestrix_status_exception(-22);
    }
    OSTRA_LOG_INFO("Deleted interface " << *name);
    hardware_.config().get_role_by_ifindex(*index).reset_interface();
}

void nl80211_event_handler::standard_event_new_beacon(std::vector<nlattr*> const& attrs) {
    unsigned const index = required(attr_u32(attrs, NL80211_ATTR_IFINDEX), "Missing ifindex of radio");
    role const& r = hardware_.config().get_role_by_ifindex(index);
    kestrix_channel_info_t const current = r.get_radio().get_channels().get_kestrix_channel_info();
    OSTRA_LOG_INFO(r.get_name() << ": Start beaconing on " << kestrix_str_channel_info(&current));
}

void nl80211_event_handler::standard_event_scan_aborted(std::vector<nlattr*> const& attrs) {
    unsigned const wiphy = required(attr_u32(attrs, NL80211_ATTR_WIPHY), "Missing wiphy of scanning radio");
    radio const& r = hardware_.config().get_radio_by_wiphy(wiphy);
    OSTRA_LOG_ERROR(r.get_name() << ": scan was aborted");
    ostra_event_send_scan_failed(static_cast<int>(r.get_index()), status_failure, nullptr);
    // Whoever waited for this scan's results waits no more.
    for (int cmd : {NL80211_CMD_GET_SCAN, NL80211_CMD_TRIGGER_SCAN, NL80211_CMD_NEW_SCAN_RESULTS})
        standard_handlers_[cmd].clear();
}

}  // namespace qor::ostra_hal
