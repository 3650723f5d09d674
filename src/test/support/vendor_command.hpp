// A MediaTek vendor command as a test sends it to whichever kernel is
// installed, through the library's own socket.
#pragma once

#include "ostra_hal_netlink_socket.hpp"
#include "status_of.hpp"

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

#include <cstdint>
#include <functional>
#include <utility>

namespace ostra_test {

// `fill` writes the vendor data; each reply goes to `on_reply` with
// `context`. The status the refusal throws (a positive errno from the
// driver), 0 when the command is accepted.
inline int32_t send_vendor(unsigned subcmd, unsigned ifindex, std::function<void(nl_msg*)> const& fill,
                           int (*on_reply)(nl_msg*, void*) = nullptr, void* context = nullptr,
                           bool dump = false) {
    return status_of([&] {
        qor::ostra_hal::netlink_socket socket(NETLINK_GENERIC);
        qor::ostra_hal::nl_msg_wrapper msg = socket.prepare_vendor_cmd(static_cast<int>(subcmd), ifindex);
        if (dump) nlmsg_hdr(msg.get())->nlmsg_flags |= NLM_F_DUMP;
        nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
        fill(msg.get());
        nla_nest_end(msg.get(), nest);
        socket.send_sync(std::move(msg), on_reply, context);
    });
}

}  // namespace ostra_test
