// The simulated driver's channel survey: cumulative counters per interface
// and frequency, reported by GET_SURVEY dumps. Tests set each channel's
// counters and how fast they grow with the loop's clock.
#pragma once

#include "sim_kernel.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace qor::sim {

// One channel's counters as the driver keeps them, in ms.
struct survey_counters {
    std::int8_t noise = -95;  // dBm
    std::uint64_t time = 0;
    std::uint64_t busy = 0;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
};

// Growth of a channel's counters while the clock runs: the channel time by
// 1 ms per ms, the others by these shares of it, in percent.
struct survey_load {
    unsigned busy = 0;
    unsigned rx = 0;
    unsigned tx = 0;
};

class survey_model {
public:
    // The clock (ms) the counters grow with; without one they stay as set.
    void set_clock(std::function<std::uint64_t()> now_ms) { clock_ = std::move(now_ms); }

    // The channel reports `counters` now and grows with `load` from here;
    // setting lower values stands for a driver that reset its counters.
    void set_channel(std::uint32_t ifindex, unsigned mhz, survey_counters counters, survey_load load = {});
    void remove_channel(std::uint32_t ifindex, unsigned mhz);
    // Leaves a NL80211_SURVEY_INFO_* attribute out of the channel's entries,
    // as a driver that does not measure it.
    void omit(std::uint32_t ifindex, unsigned mhz, int attribute);

    // The counters the next dump reports for the channel.
    survey_counters read(std::uint32_t ifindex, unsigned mhz) const;
    // The interface's entries, in frequency order.
    std::vector<message> entries(std::uint32_t ifindex) const;

private:
    struct channel {
        survey_counters base;
        survey_load load;
        std::uint64_t since = 0;
        std::set<int> omitted;
    };
    std::uint64_t now() const { return clock_ ? clock_() : 0; }

    std::function<std::uint64_t()> clock_;
    std::map<std::pair<std::uint32_t, unsigned>, channel> channels_;
};

// The survey model of a kernel, created on first use.
survey_model& survey(sim_kernel& kernel);

}  // namespace qor::sim
