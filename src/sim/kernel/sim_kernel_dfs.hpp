// The simulated driver's DFS: channel availability checks on the operating
// antenna (in band) and on the dedicated zero-wait antenna, radar, the
// non-occupancy period, and the antenna's state as the out-of-band info
// answer (WAPP event 95 to request 0x2B). It sends the MediaTek DFS vendor
// event (28) the way the driver does and keeps the regulatory DFS states
// (regulatory.hpp) in step with every event it sent: a passed CAC makes its
// channels available, a radar makes them unavailable until their NOP ends.
//
// Time comes from the host: install a scheduler (a test passes one backed by
// the runtime's timers), otherwise a CAC never ends and a NOP never runs out.
#pragma once

#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace qor::sim {

// The driver's DFS event types (inner attribute 1 of vendor event 28).
namespace dfs_event {
constexpr std::uint8_t radar_detected = 1;
constexpr std::uint8_t cac_finished = 2;
constexpr std::uint8_t cac_aborted = 3;
constexpr std::uint8_t nop_finished = 4;
constexpr std::uint8_t cac_started = 5;
}  // namespace dfs_event

// The driver's channel-switch reasons (attribute 428).
constexpr std::uint32_t chan_switch_reason_radar = 1;

// The non-occupancy period after a radar, in ms.
constexpr std::uint64_t nop_ms = 1800 * 1000;

// A channel as nl80211 describes it: primary, centre, nl80211 width.
struct dfs_chandef {
    unsigned primary_mhz = 0;
    unsigned center_mhz = 0;
    std::uint32_t width = 0;
    // The 20 MHz channels it covers, in MHz.
    std::vector<unsigned> members() const;
    bool contains(unsigned mhz) const;
};

// A CAC that runs on one antenna of an interface.
struct dfs_cac {
    dfs_chandef chandef;
    std::uint64_t duration_ms = 0;
    std::uint64_t generation = 0;  // a later CAC or its end makes earlier timers void
};

class dfs_model {
public:
    using scheduler = std::function<void(std::uint64_t delay_ms, std::function<void()> fire)>;
    void set_scheduler(scheduler s) { schedule_ = std::move(s); }

    // Running CACs by interface index.
    std::map<std::uint32_t, dfs_cac> in_band;
    std::map<std::uint32_t, dfs_cac> zero_wait;
    // Where the driver moves an interface whose operating channel had a
    // radar, when the host simulates one ("RDDReport=1"); empty: it stays.
    std::optional<unsigned> move_on_radar_mhz;

private:
    friend struct dfs_driver;
    scheduler schedule_;
    std::uint64_t generation_ = 0;
    // Generation of each channel's NOP, by wiphy and MHz.
    std::map<std::pair<std::uint32_t, unsigned>, std::uint64_t> nop_;
};

dfs_model& dfs(sim_kernel& kernel);

// Radar on `mhz` of the interface's wiphy, as its antennas see it: on the
// operating channel (also during an in-band CAC) the event names that
// channel, on the zero-wait CAC that one, elsewhere the 20 MHz channel
// alone. With `move_to_mhz` the driver then moves an interface whose
// operating channel had the radar, at the same width, and notifies it.
// False when the interface is unknown.
bool inject_radar(sim_kernel& kernel, std::uint32_t ifindex, unsigned mhz,
                  std::optional<unsigned> move_to_mhz = std::nullopt);

// Hooks of the channel commands (sim_kernel_channel.cpp), called once a
// request passed their checks; an errno refuses it.
std::optional<int> dfs_command(sim_kernel& kernel, dfs_request const& request);
std::optional<int> dfs_parameter(sim_kernel& kernel, parameter_request const& request);

}  // namespace qor::sim
