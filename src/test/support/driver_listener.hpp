// A listener on nl80211's multicast groups, as any process may join them:
// what the driver (real or simulated) announced, each message decoded as it
// is read. The simulated kernel queues the events a command causes, so one
// read after the command finds them all.
#pragma once

#include "ostra_hal_netlink_socket.hpp"

#include <linux/netlink.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <functional>
#include <utility>
#include <vector>

namespace ostra_test {

template <class Event>
class driver_listener {
public:
    using decoder = std::function<Event(nl_msg*)>;

    // `groups`: the names of nl80211's multicast groups to join.
    template <class... Groups>
    explicit driver_listener(decoder decode, Groups const&... groups)
        : socket_(NETLINK_GENERIC), decode_(std::move(decode)) {
        (socket_.add_membership("nl80211", groups), ...);
        nl_socket_disable_seq_check(socket_.get());
        nl_socket_modify_cb(socket_.get(), NL_CB_VALID, NL_CB_CUSTOM, &driver_listener::on_message, this);
    }
    driver_listener(driver_listener const&) = delete;
    driver_listener& operator=(driver_listener const&) = delete;

    // What arrived since the last read, in order.
    std::vector<Event> read() {
        seen_.clear();
        for (int round = 0; round < 100 && nl_recvmsgs_default(socket_.get()) >= 0; ++round) {
        }
        return std::move(seen_);
    }

private:
    static int on_message(nl_msg* msg, void* context) {
        auto* self = static_cast<driver_listener*>(context);
        self->seen_.push_back(self->decode_(msg));
        return NL_SKIP;
    }

    qor::ostra_hal::netlink_socket socket_;
    decoder decode_;
    std::vector<Event> seen_;
};

}  // namespace ostra_test
