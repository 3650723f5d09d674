// Arbitrary bytes from the kernel through libnl's receive path into
// nl_msg_wrapper::parse_msg and the typed reads: as the answer to a
// synchronous command (first byte even) or as a multicast event (odd).
#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "sim_kernel.hpp"

#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <runtime/runtime_sim.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace qor::ostra_hal;

// Reads everything a handler of the library could read from the message.
int read_all(nl_msg* msg, void* arg) {
    auto* sum = static_cast<std::uint64_t*>(arg);
    try {
        auto const attrs = nl_msg_wrapper::parse_msg(msg);
        *sum += static_cast<unsigned>(nl_msg_wrapper::get_standard_cmd_id(msg));
        for (std::size_t type = 0; type < attrs.size(); ++type) {
            nlattr const* a = attrs[type];
            if (a == nullptr) continue;
            *sum += attr_u8(a).value_or(0) + attr_u16(a).value_or(0) + attr_u32(a).value_or(0) +
                    attr_u64(a).value_or(0) + attr_string(a).value_or("").size();
            if (auto mac = attr_mac(a)) *sum += (*mac)[5];
            if (auto inner = parse_nested(a, 7))
                for (nlattr const* i : *inner)
                    if (auto bytes = attr_bytes(i))
                        *sum += bytes->le32(3).value_or(0) + bytes->u8(7).value_or(0);
        }
        // The command-kind decoding of a held message, on a reference of its own.
        nlmsg_get(msg);
        nl_msg_wrapper held(msg);
        auto const id = held.get_netlink_id();
        *sum += id.index();
    } catch (std::exception const&) {
    }
    return NL_SKIP;
}

// Let a reply pass libnl's sequence check so that its contents get read.
void address_to(std::vector<std::uint8_t>& bytes, qor::sim::request const& req) {
    std::size_t at = 0;
    while (at <= bytes.size() && bytes.size() - at >= sizeof(nlmsghdr)) {
        nlmsghdr hdr;
        std::memcpy(&hdr, bytes.data() + at, sizeof hdr);
        hdr.nlmsg_seq = req.seq;
        hdr.nlmsg_pid = req.port;
        std::memcpy(bytes.data() + at, &hdr, sizeof hdr);
        if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > bytes.size() - at) break;
        at += NLMSG_ALIGN(hdr.nlmsg_len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    bool const as_event = (data[0] & 1) != 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    std::uint64_t sum = 0;

    qor::runtime::clear_logs();
    qor::sim::sim_kernel kernel;
    set_kernel(&kernel);
    try {
        netlink_socket sock(netlink_protocol_generic);
        if (as_event) {
            sock.add_membership("nl80211", "vendor");
            nl_socket_disable_seq_check(sock.get());
            nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, read_all, &sum);
            kernel.inject_event_bytes("vendor", bytes);
            nl_recvmsgs_default(sock.get());
        } else {
            kernel.script_next(qor::sim::command::standard(NL80211_CMD_GET_SCAN),
                               [&bytes](qor::sim::request const& req, qor::sim::sim_kernel&) {
                                   address_to(bytes, req);
                                   return qor::sim::outcome::raw(bytes);
                               });
            auto msg = sock.prepare_standard_cmd(NL80211_CMD_GET_SCAN);
            nlmsg_hdr(msg.get())->nlmsg_flags |= NLM_F_DUMP;
            sock.send_sync(std::move(msg), read_all, &sum);
        }
    } catch (std::exception const&) {
    }
    set_kernel(nullptr);
    return 0;
}
