// Building and parsing a vendor sub-command and a WAPP request through the
// library's classes, against the same work in bare libnl calls (the floor).
// "command" runs include the family resolution that every command of the
// library does (through the simulated kernel's controller, for both);
// "message" runs build and parse only, with the family id known. The library
// parses into tables it keeps, as its receivers do; "new_tables" shows the
// forms that return a new table for each message.
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "sim_kernel.hpp"

#include <benchmark/benchmark.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace qor::ostra_hal;

// Eight benchmarks form four pairs: a library path and a bare libnl path that build a comparable
// vendor message, parse it back in the same iteration and hand the fields to DoNotOptimize. The
// built message is not sent; the parser reads it straight from its buffer. In the command pairs
// only the family lookup crosses the simulated transport, so sim() has to install the kernel
// before a socket is opened. The message pairs use the fixed family id and touch neither socket
// nor kernel.
constexpr unsigned ifindex = 5;
constexpr int family_id = qor::sim::sim_kernel::nl80211_family_id;

// The kernel is built on the first call and lives until the process exits. Each call also installs
// it again through set_kernel, which is why the library runs call this and ignore the result.
qor::sim::sim_kernel& sim() {
    static qor::sim::sim_kernel kernel;
    set_kernel(&kernel);
    return kernel;
}

// The controller keeps a record of each probe; drop it now and then so that
// memory stays flat over millions of iterations.
void forget_requests(benchmark::State const& state) {
    if ((state.iterations() & 1023) == 0) sim().clear_requests();
}

// ---- the library ----

// The tables a receiver keeps from one message to the next, as the event
// receiver and the scan dump do.
struct tables {
    std::vector<nlattr*> attrs;
    std::vector<nlattr*> inner;
};

void library_vendor_parse(nl_msg* msg, tables& t) {
    nl_msg_wrapper::parse_msg(msg, t.attrs);
    benchmark::DoNotOptimize(attr_u32(t.attrs, NL80211_ATTR_VENDOR_ID));
    benchmark::DoNotOptimize(attr_u32(t.attrs, NL80211_ATTR_VENDOR_SUBCMD));
    benchmark::DoNotOptimize(attr_u32(t.attrs, NL80211_ATTR_IFINDEX));
    parse_nested(attr_at(t.attrs, NL80211_ATTR_VENDOR_DATA), 7, t.inner);
    benchmark::DoNotOptimize(attr_u32(t.inner, 1));
    benchmark::DoNotOptimize(attr_u8(t.inner, 2));
}

// The same through the forms that return a new table each time.
void library_vendor_parse_new_tables(nl_msg* msg) {
    auto const attrs = nl_msg_wrapper::parse_msg(msg);
    benchmark::DoNotOptimize(attr_u32(attrs, NL80211_ATTR_VENDOR_ID));
    benchmark::DoNotOptimize(attr_u32(attrs, NL80211_ATTR_VENDOR_SUBCMD));
    benchmark::DoNotOptimize(attr_u32(attrs, NL80211_ATTR_IFINDEX));
    auto const inner = parse_nested(attr_at(attrs, NL80211_ATTR_VENDOR_DATA), 7);
    benchmark::DoNotOptimize(attr_u32(*inner, 1));
    benchmark::DoNotOptimize(attr_u8(*inner, 2));
}

void library_wapp_parse(nl_msg* msg, tables& t) {
    nl_msg_wrapper::parse_msg(msg, t.attrs);
    benchmark::DoNotOptimize(attr_u32(t.attrs, NL80211_ATTR_VENDOR_SUBCMD));
    parse_nested(attr_at(t.attrs, NL80211_ATTR_VENDOR_DATA), mtk_vendor_attr_wapp_max, t.inner);
    auto const record = attr_bytes(t.inner, mtk_vendor_attr_wapp_req);
    benchmark::DoNotOptimize(record->u8(0));
    benchmark::DoNotOptimize(record->le32(2));
}

void vendor_command_library(benchmark::State& state) {
    sim();  // the library's socket, on the simulated transport
    netlink_socket sock(netlink_protocol_generic);
    tables t;
    for (auto _ : state) {
        nl_msg_wrapper msg = sock.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_SET_CHANNEL, ifindex);
        nlattr* data = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
        msg.put_u32(1, 36);
        msg.put_u8(2, 2);
        nla_nest_end(msg.get(), data);
        library_vendor_parse(msg.get(), t);
        forget_requests(state);
    }
}

void wapp_command_library(benchmark::State& state) {
    sim();  // the library's socket, on the simulated transport
    netlink_socket sock(netlink_protocol_generic);
    tables t;
    for (auto _ : state) {
        wapp_req const req(WAPP_REQ_GET_OUTBAND_INFO, ifindex);
        nl_msg_wrapper msg = sock.prepare_wapp_cmd(ifindex, req);
        library_wapp_parse(msg.get(), t);
        forget_requests(state);
    }
}

nl_msg_wrapper library_vendor_message() {
    nl_msg_wrapper msg;
    genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_id, 0, 0, NL80211_CMD_VENDOR, 0);
    msg.put_u32(NL80211_ATTR_VENDOR_ID, mtk_vendor_oui);
    msg.put_u32(NL80211_ATTR_VENDOR_SUBCMD, MTK_NL80211_VENDOR_SUBCMD_SET_CHANNEL);
    msg.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    nlattr* data = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    msg.put_u32(1, 36);
    msg.put_u8(2, 2);
    nla_nest_end(msg.get(), data);
    return msg;
}

void vendor_message_library(benchmark::State& state) {
    tables t;
    for (auto _ : state) library_vendor_parse(library_vendor_message().get(), t);
}

void vendor_message_library_new_tables(benchmark::State& state) {
    for (auto _ : state) library_vendor_parse_new_tables(library_vendor_message().get());
}

void wapp_message_library(benchmark::State& state) {
    tables t;
    for (auto _ : state) {
        wapp_req const req(WAPP_REQ_GET_OUTBAND_INFO, ifindex);
        nl_msg_wrapper msg;
        genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_id, 0, 0, NL80211_CMD_VENDOR, 0);
        msg.put_u32(NL80211_ATTR_VENDOR_ID, mtk_vendor_oui);
        msg.put_u32(NL80211_ATTR_VENDOR_SUBCMD, MTK_NL80211_VENDOR_SUBCMD_WAPP_REQUEST);
        msg.put_u32(NL80211_ATTR_IFINDEX, ifindex);
        nlattr* data = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
        msg.put_data(mtk_vendor_attr_wapp_req, &req, sizeof req);
        nla_nest_end(msg.get(), data);
        library_wapp_parse(msg.get(), t);
    }
}

// ---- bare libnl ----

nl_msg* bare_vendor_build(int family, std::uint32_t subcmd) {
    // The caller owns the result and must release it with nlmsg_free. The vendor data is left out,
    // so one of the two data functions has to run before the matching parse.
    nl_msg* msg = nlmsg_alloc();
    genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, 0, NL80211_CMD_VENDOR, 0);
    nla_put_u32(msg, NL80211_ATTR_VENDOR_ID, mtk_vendor_oui);
    nla_put_u32(msg, NL80211_ATTR_VENDOR_SUBCMD, subcmd);
    nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex);
    return msg;
}

void bare_vendor_data(nl_msg* msg) {
    nlattr* data = nla_nest_start(msg, NL80211_ATTR_VENDOR_DATA);
    nla_put_u32(msg, 1, 36);
    nla_put_u8(msg, 2, 2);
    nla_nest_end(msg, data);
}

void bare_wapp_data(nl_msg* msg) {
    // Zero-filled, so only byte 0 and bytes 2 to 5 carry values. With its header and padding the
    // attribute takes 648 bytes, and the nest around it 652.
    unsigned char record[642] = {};
    record[0] = WAPP_REQ_GET_OUTBAND_INFO;
    std::uint32_t const index = ifindex;
    // Offset 2 is not aligned for a 32-bit store, hence the copy. The index goes in host byte
    // order, and bare_wapp_parse copies it out the same way.
    std::memcpy(record + 2, &index, sizeof index);
    nlattr* data = nla_nest_start(msg, NL80211_ATTR_VENDOR_DATA);
    nla_put(msg, 1, sizeof record, record);
    nla_nest_end(msg, data);
}

void bare_vendor_parse(nl_msg* msg) {
    // nla_parse writes slots 0 up to and including the maximum type, so this table needs at least
    // nl80211_attr_max_decoded + 1 entries. Types that are absent leave a null slot, and the
    // getters below do not test for one: they rely on bare_vendor_build and bare_vendor_data
    // having run.
    nlattr* tb[nl80211_attr_table_size];
    genlmsghdr* ghdr = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nla_parse(tb, nl80211_attr_max_decoded, genlmsg_attrdata(ghdr, 0), genlmsg_attrlen(ghdr, 0), nullptr);
    benchmark::DoNotOptimize(nla_get_u32(tb[NL80211_ATTR_VENDOR_ID]));
    benchmark::DoNotOptimize(nla_get_u32(tb[NL80211_ATTR_VENDOR_SUBCMD]));
    benchmark::DoNotOptimize(nla_get_u32(tb[NL80211_ATTR_IFINDEX]));
    nlattr* inner[8];
    nla_parse_nested(inner, 7, tb[NL80211_ATTR_VENDOR_DATA], nullptr);
    benchmark::DoNotOptimize(nla_get_u32(inner[1]));
    benchmark::DoNotOptimize(nla_get_u8(inner[2]));
}

void bare_wapp_parse(nl_msg* msg) {
    nlattr* tb[nl80211_attr_table_size];
    genlmsghdr* ghdr = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nla_parse(tb, nl80211_attr_max_decoded, genlmsg_attrdata(ghdr, 0), genlmsg_attrlen(ghdr, 0), nullptr);
    benchmark::DoNotOptimize(nla_get_u32(tb[NL80211_ATTR_VENDOR_SUBCMD]));
    // Slots 0 and 1 for a maximum type of 1, by the same rule that gives the vendor parse 8 slots
    // for a maximum of 7.
    nlattr* inner[2];
    nla_parse_nested(inner, 1, tb[NL80211_ATTR_VENDOR_DATA], nullptr);
    auto const* record = static_cast<unsigned char const*>(nla_data(inner[1]));
    std::uint32_t index;
    std::memcpy(&index, record + 2, sizeof index);
    benchmark::DoNotOptimize(record[0]);
    benchmark::DoNotOptimize(index);
}

// A socket on the same simulated transport as the library's.
struct bare_socket {
    // Calling sim() here also installs the kernel, so a bare run does not depend on a library run
    // having gone first.
    bare_socket() : sock(nl_socket_alloc()) { sim().netlink_connect(sock, NETLINK_GENERIC); }
    ~bare_socket() {
        // Disconnect needs a live handle, so it has to precede the free.
        sim().netlink_disconnect(sock);
        nl_socket_free(sock);
    }
    nl_sock* sock;
};

void vendor_command_bare(benchmark::State& state) {
    bare_socket s;
    for (auto _ : state) {
        // Resolving inside the loop is deliberate: the controller round trip is part of the
        // measured cost, as it is for the library's command. Moving it out would turn this into
        // the message benchmark.
        nl_msg* msg =
            bare_vendor_build(genl_ctrl_resolve(s.sock, "nl80211"), MTK_NL80211_VENDOR_SUBCMD_SET_CHANNEL);
        bare_vendor_data(msg);
        bare_vendor_parse(msg);
        nlmsg_free(msg);
        forget_requests(state);
    }
}

void wapp_command_bare(benchmark::State& state) {
    bare_socket s;
    for (auto _ : state) {
        nl_msg* msg =
            bare_vendor_build(genl_ctrl_resolve(s.sock, "nl80211"), MTK_NL80211_VENDOR_SUBCMD_WAPP_REQUEST);
        bare_wapp_data(msg);
        bare_wapp_parse(msg);
        nlmsg_free(msg);
        forget_requests(state);
    }
}

// No forget_requests here, since a fixed family id means no controller probe and so no record to
// drop.
void vendor_message_bare(benchmark::State& state) {
    for (auto _ : state) {
        nl_msg* msg = bare_vendor_build(family_id, MTK_NL80211_VENDOR_SUBCMD_SET_CHANNEL);
        bare_vendor_data(msg);
        bare_vendor_parse(msg);
        nlmsg_free(msg);
    }
}

void wapp_message_bare(benchmark::State& state) {
    for (auto _ : state) {
        nl_msg* msg = bare_vendor_build(family_id, MTK_NL80211_VENDOR_SUBCMD_WAPP_REQUEST);
        bare_wapp_data(msg);
        bare_wapp_parse(msg);
        nlmsg_free(msg);
    }
}

BENCHMARK(vendor_command_library);
BENCHMARK(vendor_command_bare);
BENCHMARK(wapp_command_library);
BENCHMARK(wapp_command_bare);
BENCHMARK(vendor_message_library);
BENCHMARK(vendor_message_bare);
BENCHMARK(vendor_message_library_new_tables);
BENCHMARK(wapp_message_library);
BENCHMARK(wapp_message_bare);

}  // namespace

BENCHMARK_MAIN();
