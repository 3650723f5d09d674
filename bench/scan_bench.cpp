// A scan of N BSSs (the argument) from the driver's NEW_SCAN_RESULTS
// announcement to the daemon's results event: the event receiver, the
// GET_SCAN dump through the simulated kernel and each entry's conversion with
// its elements. Two floors: libnl's own dump of the same N messages through
// the same simulated kernel, parsed and read as an entry needs them (what any
// client of this transport pays), and libnl's parse of the N messages held in
// memory (what the parse alone costs).
#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_wrapper.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"

#include <benchmark/benchmark.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <runtime/runtime_sim.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qor::ostra_hal;
using qor::sim::message;

constexpr unsigned rai0_index = 21;

// A typical beacon's elements: SSID, rates, DS set, RSN (WPA2-PSK, CCMP).
std::vector<uint8_t> elements(int i) {
    static constexpr uint8_t tail[] = {1,    8,    0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c, 3, 1,
                                       36,   48,   20,   1,    0,    0,    0x0f, 0xac, 4,    1,    0, 0,
                                       0x0f, 0xac, 4,    1,    0,    0,    0x0f, 0xac, 2,    0,    0};
    std::string const ssid = "network-" + std::to_string(i);
    // Two header bytes, the name, then the fixed tail. For i = 0 the name has 9 characters and the
    // result is 2 + 9 + 35 = 46 bytes; from i = 100 it is 48.
    std::vector<uint8_t> ie(2 + ssid.size() + sizeof tail);
    ie[0] = 0;
    ie[1] = static_cast<uint8_t>(ssid.size());
    std::copy(ssid.begin(), ssid.end(), ie.begin() + 2);
    std::copy(std::begin(tail), std::end(tail), ie.begin() + 2 + static_cast<std::ptrdiff_t>(ssid.size()));
    return ie;
}

std::vector<message> dump(int bss_count) {
    std::vector<message> parts;
    for (int i = 0; i < bss_count; ++i) {
        message m(NL80211_CMD_NEW_SCAN_RESULTS, 1, 512);
        m.put_u32(NL80211_ATTR_GENERATION, 1).put_u32(NL80211_ATTR_IFINDEX, rai0_index);
        m.begin_nest(NL80211_ATTR_BSS)
            .put_data(NL80211_BSS_BSSID, std::vector<uint8_t>{2, 0xaa, 0, 0, uint8_t(i >> 8), uint8_t(i)})
            .put_u32(NL80211_BSS_FREQUENCY, 5180 + 20 * static_cast<unsigned>(i % 8))
            .put_u64(NL80211_BSS_TSF, 1000000)
            .put_u16(NL80211_BSS_BEACON_INTERVAL, 100)
            .put_u16(NL80211_BSS_CAPABILITY, 0x0011)
            .put_data(NL80211_BSS_INFORMATION_ELEMENTS, elements(i))
            .put_u32(NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(-4000 - 10 * i))
            .put_u32(NL80211_BSS_SEEN_MS_AGO, 20)
            .put_u64(NL80211_BSS_LAST_SEEN_BOOTTIME, 5000000)
            .end_nest();
        parts.push_back(m);
    }
    return parts;
}

// The simulated driver with rai0, answering GET_SCAN with `parts`.
void serve_scan_results(qor::sim::sim_kernel& kernel, std::vector<message> const& parts) {
    kernel.add_interface("rai0", rai0_index);
    kernel.on(qor::sim::command::standard(NL80211_CMD_GET_SCAN),
              [&parts](qor::sim::request const& req, auto&) {
                  if (!req.is_dump() || req.ifindex != rai0_index)
                      return qor::sim::outcome::error(EOPNOTSUPP);
                  return qor::sim::outcome::reply(parts);
              });
}

void count_bss(benchmark::State& state, int bss_count) {
    state.counters["BSS/s"] =
        benchmark::Counter(double(bss_count) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["per_BSS"] = benchmark::Counter(double(bss_count) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// What an entry is made of, read from one dump message's payload; false when
// the message holds no BSS.
bool read_entry(nlattr* first, int length, uint64_t& sum) {
    nlattr* attrs[NL80211_ATTR_MAX + 1];
    nlattr* bss[NL80211_BSS_MAX + 1];
    if (nla_parse(attrs, NL80211_ATTR_MAX, first, length, nullptr) < 0 ||
        attrs[NL80211_ATTR_BSS] == nullptr ||
        nla_parse_nested(bss, NL80211_BSS_MAX, attrs[NL80211_ATTR_BSS], nullptr) < 0)
        return false;
    sum += nla_get_u32(bss[NL80211_BSS_FREQUENCY]) + nla_get_u16(bss[NL80211_BSS_CAPABILITY]) +
           nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]) + nla_len(bss[NL80211_BSS_INFORMATION_ELEMENTS]) +
           static_cast<const uint8_t*>(nla_data(bss[NL80211_BSS_BSSID]))[5];
    return true;
}

void scan_results(benchmark::State& state) {
    int const bss_count = static_cast<int>(state.range(0));
    qor::runtime::reset();
    auto root = std::make_unique<qor::sim::board_root>("/bin/true");
    set_filesystem_root(root->path());
    qor::sim::sim_kernel kernel;
    set_kernel(&kernel);
    std::vector<message> const parts = dump(bss_count);
    serve_scan_results(kernel, parts);
    {
        global_state_machine machine;
        machine.transition(global_state::module_initialized);
        qor::sim::hw_infos infos(qor::sim::default_board());
        hardware_context hardware(*infos.get(), machine);
        hardware.config().get_radio(1).get_channels().update_channel_list_from_get_wiphy();
        for (auto _ : state) {
            kernel.queue_event("scan", message(NL80211_CMD_NEW_SCAN_RESULTS).put_u32(NL80211_ATTR_WIPHY, 1));
            qor::runtime::run_until_idle();
            auto const& events = qor::runtime::events();
            auto const* results =
                events.size() == 1 && events[0].channel == "scan_results"
                    ? static_cast<kestrix_event_scan_results_t const*>(events[0].object.get())
                    : nullptr;
            if (results == nullptr || results->results->table.count != static_cast<uint32_t>(bss_count)) {
                state.SkipWithError("the scan did not report every BSS");
                break;
            }
            state.PauseTiming();
            qor::runtime::clear_events();
            qor::runtime::clear_logs();
            kernel.clear_requests();
            state.ResumeTiming();
        }
    }
    set_kernel(nullptr);
    set_filesystem_root("/");
    count_bss(state, bss_count);
}

// The floor through the transport: one family lookup and the GET_SCAN dump
// on a bare libnl socket of the same simulated kernel, each part parsed.
struct dump_reader {
    uint64_t sum = 0;
    int entries = 0;
    bool done = false;

    static int on_part(nl_msg* msg, void* arg) {
        auto& self = *static_cast<dump_reader*>(arg);
        genlmsghdr* ghdr = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
        if (read_entry(genlmsg_attrdata(ghdr, 0), genlmsg_attrlen(ghdr, 0), self.sum)) ++self.entries;
        return NL_SKIP;
    }
    static int on_finish(nl_msg*, void* arg) {
        static_cast<dump_reader*>(arg)->done = true;
        return NL_STOP;
    }
};

void libnl_dump(benchmark::State& state) {
    int const bss_count = static_cast<int>(state.range(0));
    qor::sim::sim_kernel kernel;
    std::vector<message> const parts = dump(bss_count);
    serve_scan_results(kernel, parts);
    nl_sock* sock = nl_socket_alloc();
    if (kernel.netlink_connect(sock, NETLINK_GENERIC) != 0) {
        state.SkipWithError("no socket on the simulated kernel");
        nl_socket_free(sock);
        return;
    }
    for (auto _ : state) {
        dump_reader reader;
        nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, &dump_reader::on_part, &reader);
        nl_socket_modify_cb(sock, NL_CB_FINISH, NL_CB_CUSTOM, &dump_reader::on_finish, &reader);
        nl_msg* msg = nlmsg_alloc();
        genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, genl_ctrl_resolve(sock, "nl80211"), 0, NLM_F_DUMP,
                    NL80211_CMD_GET_SCAN, 0);
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, rai0_index);
        int err = nl_send_auto(sock, msg);
        nlmsg_free(msg);
        while (err >= 0 && !reader.done) err = nl_recvmsgs_default(sock);
        if (err < 0 || reader.entries != bss_count) {
            state.SkipWithError("the dump did not bring every BSS");
            break;
        }
        benchmark::DoNotOptimize(reader.sum);
        state.PauseTiming();
        kernel.clear_requests();
        state.ResumeTiming();
    }
    kernel.netlink_disconnect(sock);
    nl_socket_free(sock);
    count_bss(state, bss_count);
}

// The parse floor: libnl's parse of the same messages held in memory.
void libnl_parse(benchmark::State& state) {
    int const bss_count = static_cast<int>(state.range(0));
    std::vector<std::vector<uint8_t>> payloads;
    for (auto const& m : dump(bss_count)) payloads.push_back(m.payload());
    for (auto _ : state) {
        uint64_t sum = 0;
        for (auto& p : payloads)
            read_entry(reinterpret_cast<nlattr*>(p.data() + GENL_HDRLEN),
                       static_cast<int>(p.size() - GENL_HDRLEN), sum);
        benchmark::DoNotOptimize(sum);
    }
    count_bss(state, bss_count);
}

// The argument: BSSs in the scan.
void sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("bss")->Arg(25)->Arg(200)->Arg(800)->Unit(benchmark::kMicrosecond);
}
BENCHMARK(scan_results)->Apply(sizes);
BENCHMARK(libnl_dump)->Apply(sizes);
BENCHMARK(libnl_parse)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
