// The receiver of the driver's nl80211 multicast events: one socket joined to
// the family's groups, watched by the event loop, each message decoded into
// an attribute table and offered to its handler and to temporary handlers.
#pragma once

#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_types.hpp"

#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

struct nl_msg;
struct nlattr;

namespace qor::ostra_hal {

class global_state_machine;
class hardware_context;

class nl80211_event_handler {
public:
    using standard_cb = std::function<bool(std::vector<nlattr*> const&)>;
    using vendor_cb = std::function<bool(std::vector<nlattr*>)>;

    nl80211_event_handler(global_state_machine& state, hardware_context& hardware);
    nl80211_event_handler(nl80211_event_handler const&) = delete;
    nl80211_event_handler& operator=(nl80211_event_handler const&) = delete;
    ~nl80211_event_handler();

    // Returns the address of the stored function, which unregistering takes.
    standard_cb const* register_standard_event_cb(int cmd, standard_cb&& cb);
    void unregister_standard_event_cb(int cmd, standard_cb const& cb);
    vendor_cb const* register_vendor_event_cb(int subcmd, vendor_cb&& cb);
    void unregister_vendor_event_cb(int subcmd, vendor_cb const& cb);

    static void fd_mgr_event_cb(int fd, void* context);
    static int nl_msg_event_cb(nl_msg* msg, void* context);
    void handle_standard_event(int cmd, std::vector<nlattr*> const& attrs);

    int get_fd() const noexcept { return descriptor_; }
    std::string const& name() const noexcept { return name_; }

private:
    void standard_event_new_wiphy(std::vector<nlattr*> const& attrs);
    void standard_event_new_interface(std::vector<nlattr*> const& attrs);
    void standard_event_del_interface(std::vector<nlattr*> const& attrs);
    void standard_event_new_beacon(std::vector<nlattr*> const& attrs);
    void standard_event_scan_aborted(std::vector<nlattr*> const& attrs);
    void run_temporary_standard_handlers(int cmd, std::vector<nlattr*> const& attrs);

    netlink_socket socket_;
    global_state_machine& state_;
    hardware_context& hardware_;
    std::map<int, std::list<standard_cb>> standard_handlers_;
    std::map<int, std::list<vendor_cb>> vendor_handlers_;
    int descriptor_;
    std::string name_;
    bool registered_ = false;
};

}  // namespace qor::ostra_hal
