// A scan of 200 BSSes from the driver's NEW_SCAN_RESULTS announcement to the
// daemon's results event: the event receiver, the GET_SCAN dump through the
// simulated kernel and each entry's conversion with its elements. The floor
// parses the same 200 dump messages with libnl alone.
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

// Measures scan handling against a plain libnl parse, both fed by the 200 messages that dump()
// makes. In the full run a queued announcement makes the receiver fetch the dump from a handler on
// the simulated kernel, and the resulting event is checked before the next round. The kernel, the
// filesystem root and the runtime's event list are shared state: they are set up before the
// hardware context and put back after it is gone. Both runs report BSSes per second, so their
// rates compare directly.
constexpr unsigned rai0_index = 21;
constexpr int bss_count = 200;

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

std::vector<message> dump() {
    std::vector<message> parts;
    for (int i = 0; i < bss_count; ++i) {
        message m(NL80211_CMD_NEW_SCAN_RESULTS, 1, 512);
        m.put_u32(NL80211_ATTR_GENERATION, 1).put_u32(NL80211_ATTR_IFINDEX, rai0_index);
        // The index is spread over the last two BSSID bytes, so no two entries share one.
        // Frequencies repeat every eight entries, from 5180 to 5320 MHz. The signal is negative
        // and travels as its two's complement bits: i = 199 gives -5990 mBm, or -59.9 dBm.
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

void scan_results_200_bss(benchmark::State& state) {
    qor::runtime::reset();
    auto root = std::make_unique<qor::sim::board_root>("/bin/true");
    set_filesystem_root(root->path());
    qor::sim::sim_kernel kernel;
    set_kernel(&kernel);
    kernel.add_interface("rai0", rai0_index);
    // Built once so that construction is not timed. The handler below captures it by reference, so
    // it must outlive any GET_SCAN.
    std::vector<message> const parts = dump();
    kernel.on(qor::sim::command::standard(NL80211_CMD_GET_SCAN),
              [&parts](qor::sim::request const& req, auto&) {
                  // Only a dump for rai0 is answered; a request of another form or for another
                  // interface gets an error instead of results.
                  if (!req.is_dump() || req.ifindex != rai0_index)
                      return qor::sim::outcome::error(EOPNOTSUPP);
                  return qor::sim::outcome::reply(parts);
              });
    {
        // This scope ends the hardware context before the kernel and filesystem root it runs on
        // are withdrawn below.
        global_state_machine machine;
        machine.transition(global_state::module_initialized);
        qor::sim::hw_infos infos(qor::sim::default_board());
        hardware_context hardware(*infos.get(), machine);
        hardware.config().get_radio(1).get_channels().update_channel_list_from_get_wiphy();
        for (auto _ : state) {
            kernel.queue_event("scan", message(NL80211_CMD_NEW_SCAN_RESULTS).put_u32(NL80211_ATTR_WIPHY, 1));
            // The receiver, the dump and the conversion run inside this call, so the event can be
            // examined as soon as it returns.
            qor::runtime::run_until_idle();
            auto const& events = qor::runtime::events();
            // The event object is untyped, so the channel name is compared before the cast.
            // Requiring exactly one event also relies on the list having been cleared in the
            // previous round.
            auto const* results =
                events.size() == 1 && events[0].channel == "scan_results"
                    ? static_cast<kestrix_event_scan_results_t const*>(events[0].object.get())
                    : nullptr;
            if (results == nullptr || results->results->table.count != bss_count) {
                state.SkipWithError("the scan did not report every BSS");
                // Leaves the loop rather than the function, so the kernel and root are still
                // reset.
                break;
            }
            // Clearing is housekeeping of the simulation and is kept out of the measured time.
            state.PauseTiming();
            qor::runtime::clear_events();
            qor::runtime::clear_logs();
            kernel.clear_requests();
            state.ResumeTiming();
        }
    }
    set_kernel(nullptr);
    set_filesystem_root("/");
    // kIsRate divides the total by the measured time: 1000 iterations count as 200,000 BSSes.
    state.counters["BSS/s"] =
        benchmark::Counter(double(bss_count) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(scan_results_200_bss)->Unit(benchmark::kMicrosecond);

// The floor: libnl's parse of the same 200 messages and a read of the
// attributes an entry is made of.
void libnl_parse_200_bss(benchmark::State& state) {
    // Payloads are extracted before timing starts. They stay mutable because nla_parse takes a
    // non-const attribute pointer.
    std::vector<std::vector<uint8_t>> payloads;
    for (auto const& m : dump()) payloads.push_back(m.payload());
    for (auto _ : state) {
        uint64_t sum = 0;
        for (auto& p : payloads) {
            nlattr* attrs[NL80211_ATTR_MAX + 1];
            nlattr* bss[NL80211_BSS_MAX + 1];
            auto* first = reinterpret_cast<nlattr*>(p.data() + GENL_HDRLEN);
            // The order matters: the table is read only once the outer parse has succeeded, and
            // the nest only once it is known to be present. The first attribute lies behind the
            // generic netlink header, hence the offset and the shortened length.
            if (nla_parse(attrs, NL80211_ATTR_MAX, first, static_cast<int>(p.size() - GENL_HDRLEN), nullptr) <
                    0 ||
                attrs[NL80211_ATTR_BSS] == nullptr ||
                nla_parse_nested(bss, NL80211_BSS_MAX, attrs[NL80211_ATTR_BSS], nullptr) < 0)
                continue;
            // Summing gives each read a use, so the compiler cannot drop it; the total itself has
            // no meaning.
            sum += nla_get_u32(bss[NL80211_BSS_FREQUENCY]) + nla_get_u16(bss[NL80211_BSS_CAPABILITY]) +
                   nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]) + nla_len(bss[NL80211_BSS_INFORMATION_ELEMENTS]) +
                   static_cast<const uint8_t*>(nla_data(bss[NL80211_BSS_BSSID]))[5];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["BSS/s"] =
        benchmark::Counter(double(bss_count) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(libnl_parse_200_bss)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
