// The selection work a radar handler runs through apply_best_channel: the
// block split and the choice of the best block with its width, on a full
// 5 GHz list and on a 6 GHz list with both sets of 320 MHz blocks.
#include "../src/test/support/fake_channel_owner.hpp"
#include "ostra_hal_channel_block.hpp"
#include "ostra_hal_channel_info.hpp"

#include <benchmark/benchmark.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qor::ostra_hal;

struct bench_radio : ostra_test::fake_channel_owner {
    bench_radio(unsigned char b, unsigned p) {
        band = b;
        preferred = p;
    }
};

struct bench_freq {
    unsigned mhz;
    std::optional<uint32_t> dfs_state;
};

// One GET_WIPHY reply part with these frequencies.
void load(channel_info& info, std::vector<bench_freq> const& freqs) {
    std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(nlmsg_alloc(), &nlmsg_free);
    genlmsg_put(msg.get(), 0, 0, 0x1c, 0, 0, NL80211_CMD_NEW_WIPHY, 1);
    nlattr* bands = nla_nest_start(msg.get(), NL80211_ATTR_WIPHY_BANDS);
    nlattr* band = nla_nest_start(msg.get(), 0);
    nlattr* list = nla_nest_start(msg.get(), NL80211_BAND_ATTR_FREQS);
    int index = 0;
    for (auto const& f : freqs) {
        nlattr* entry = nla_nest_start(msg.get(), index++);
        nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_FREQ, f.mhz);
        if (f.dfs_state) {
            nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_DFS_STATE, *f.dfs_state);
            nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_DFS_CAC_TIME, 60000);
        }
        nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_MAX_TX_POWER, 2300);
        nla_nest_end(msg.get(), entry);
    }
    nla_nest_end(msg.get(), list);
    nla_nest_end(msg.get(), band);
    nla_nest_end(msg.get(), bands);
    channel_info::reported_frequencies reported;
    info.process_wiphy_message(msg.get(), reported);
    info.drop_unreported(reported);
}

// 36-64, 100-144 and 149-165 (25 channels); the radar channels cleared
// except 116-128, which a radar has just blocked.
std::vector<bench_freq> full_5ghz() {
    std::vector<bench_freq> freqs;
    auto add = [&](unsigned first, unsigned last, std::optional<uint32_t> state) {
        for (unsigned c = first; c <= last; c += 4) freqs.push_back({5000 + 5 * c, state});
    };
    add(36, 48, std::nullopt);
    add(52, 64, NL80211_DFS_AVAILABLE);
    add(100, 112, NL80211_DFS_AVAILABLE);
    add(116, 128, NL80211_DFS_UNAVAILABLE);
    add(132, 144, NL80211_DFS_AVAILABLE);
    add(149, 165, std::nullopt);
    return freqs;
}

// Channels 1-233 (59 channels): six 320 MHz blocks, three of each set.
std::vector<bench_freq> full_6ghz() {
    std::vector<bench_freq> freqs;
    for (unsigned c = 1; c <= 233; c += 4) freqs.push_back({5950 + 5 * c, std::nullopt});
    return freqs;
}

// The choice apply_best_channel makes: the best block's primary and the width there.
void choose(channel_info const& info, benchmark::State& state) {
    for (auto _ : state) {
        frequency const primary = info.get_biggest_available_frequency();
        benchmark::DoNotOptimize(info.get_available_bandwidth(primary));
    }
}

void BM_split_5ghz(benchmark::State& state) {
    bench_radio radio(KESTRIX_RADIO_BAND_5G, 0);
    channel_info info(radio);
    load(info, full_5ghz());
    for (auto _ : state) benchmark::DoNotOptimize(info.split_into_blocks());
}
BENCHMARK(BM_split_5ghz)->Unit(benchmark::kMicrosecond);

void BM_choice_5ghz(benchmark::State& state) {
    // Preferred channel 120 lies in the blocked block: the sorted search passes it.
    bench_radio radio(KESTRIX_RADIO_BAND_5G, static_cast<unsigned>(state.range(0)));
    channel_info info(radio);
    load(info, full_5ghz());
    choose(info, state);
}
BENCHMARK(BM_choice_5ghz)->Arg(0)->Arg(120)->Unit(benchmark::kMicrosecond);

void BM_split_6ghz(benchmark::State& state) {
    bench_radio radio(KESTRIX_RADIO_BAND_6G, 0);
    channel_info info(radio);
    load(info, full_6ghz());
    for (auto _ : state) benchmark::DoNotOptimize(info.split_into_blocks());
}
BENCHMARK(BM_split_6ghz)->Unit(benchmark::kMicrosecond);

void BM_choice_6ghz(benchmark::State& state) {
    bench_radio radio(KESTRIX_RADIO_BAND_6G, static_cast<unsigned>(state.range(0)));
    channel_info info(radio);
    load(info, full_6ghz());
    choose(info, state);
}
BENCHMARK(BM_choice_6ghz)->Arg(0)->Arg(197)->Unit(benchmark::kMicrosecond);

// The longest search: interference everywhere but on channel 233, so every
// block of every width is looked at before the last 20 MHz one.
void BM_choice_6ghz_last_channel(benchmark::State& state) {
    bench_radio radio(KESTRIX_RADIO_BAND_6G, 0);
    channel_info info(radio);
    load(info, full_6ghz());
    for (auto const& [f, entry] : info.get_channel_list())
        if (f != frequency::in_MHz(7115)) info.set_channel_state_flag(f, channel_state::interference);
    choose(info, state);
}
BENCHMARK(BM_choice_6ghz_last_channel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
