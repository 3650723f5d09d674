// The simulated driver's interference reports: the WAPP request that asks it
// to simulate interference (44) is answered at once with the interference
// WAPP event (92) for the radio, on the "vendor" group; report_interference()
// sends the same event on a test's cue.
#pragma once

#include "sim_kernel.hpp"

#include <cstdint>
#include <vector>

namespace qor::sim {

constexpr unsigned wapp_simulate_interference = 44;
constexpr std::uint8_t wapp_event_interference = 92;

struct interference_model {
    // The interference type a simulated report carries (2 is the one the
    // library checks against the channel load).
    std::uint32_t simulated_type = 1;
    // The radios' interface indexes that asked, in order.
    std::vector<std::uint32_t> requests;
};

interference_model& interference(sim_kernel& kernel);

// Queues the driver's interference report for the radio of `ifindex`.
void report_interference(sim_kernel& kernel, std::uint32_t ifindex, std::uint32_t type);

}  // namespace qor::sim
