// The simulated driver's channel commands: the MediaTek vendor sub-commands
// 204 (a setting as "key=value" text), 211 (channel, width, coexistence),
// 212 (ACS trigger), 222 (DFS start/stop) and 228 (transmit power), checked
// as the driver checks them and recorded decoded. A 211 that changes what an
// interface transmits on moves it: GET_INTERFACE reports the new channel and
// the "mlme" group gets the channel-switch notification. Tests cue the end
// of an ACS (vendor event 10) with complete_acs().
//
// Refusals on cue: `k.fail_next(command::vendor(211), EBUSY)`.
#pragma once

#include "sim_kernel.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::sim {

// The driver's reason in the channel-switch notification (its attribute 428).
constexpr int chan_switch_reason_attr = 428;
constexpr std::uint32_t chan_switch_reason_user = 3;

struct set_channel_request {  // 211
    std::uint32_t ifindex = 0;
    std::optional<std::uint8_t> channel;  // attribute 1
    std::optional<std::uint32_t> width;   // attribute 3, WAPP coding
    std::optional<std::uint8_t> coex;     // attribute 5
};

// The driver's ACS channel array: 59 channel bytes and the count.
constexpr std::size_t acs_array_size = 60;
constexpr std::size_t acs_array_max_channels = 59;

struct acs_request {  // 212
    std::uint32_t ifindex = 0;
    std::uint8_t trigger = 0;                          // attribute 1
    std::optional<std::vector<std::uint8_t>> allowed;  // attribute 8
    std::optional<std::vector<std::uint8_t>> skipped;  // attribute 9
};

// The DFS control record (246 bytes): command, mode, channel, width, start.
constexpr std::size_t dfs_record_size = 246;
struct dfs_control {
    std::uint8_t command = 0;  // 2 start, 0 stop
    std::uint8_t mode = 0;     // 1 in band, 2 zero-wait antenna; 0 in a stop
    std::uint8_t channel = 0;
    std::uint8_t width = 0;  // WAPP coding
    std::uint8_t start = 0;
};
struct dfs_request {  // 222
    std::uint32_t ifindex = 0;
    std::optional<dfs_control> control;  // attribute 1
    bool stop_in_band = false;           // flag attribute 3
};

struct parameter_request {  // 204
    std::uint32_t ifindex = 0;
    std::string key;
    std::string value;
};

struct txpower_request {  // 228
    std::uint32_t ifindex = 0;
    std::uint8_t percentage = 0;  // attribute 5
};

// What the driver accepted, in order. Refused requests are only in
// sim_kernel::requests().
struct channel_model {
    std::vector<set_channel_request> set_channel;
    std::vector<acs_request> acs;
    std::vector<dfs_request> dfs;
    std::vector<parameter_request> parameters;
    std::vector<txpower_request> txpower;
    // The coexistence switch last set, by interface index.
    std::map<std::uint32_t, std::uint8_t> coex;
};

channel_model& channel_commands(sim_kernel& kernel);

struct interface_channel;
// Queues NL80211_CMD_CH_SWITCH_NOTIFY on "mlme" for an interface now on `now`.
void notify_channel_switch(sim_kernel& kernel, std::uint32_t ifindex, interface_channel const& now,
                           std::uint32_t reason);

// The interface `ifindex` (named `ifname`) of `wiphy` operates on the
// channel of `mhz` with the nl80211 width; the centre follows the channel
// plan of the wiphy's band.
void operate_interface(sim_kernel& kernel, std::string const& ifname, std::uint32_t ifindex,
                       std::uint32_t wiphy, unsigned mhz, std::uint32_t nl80211_width);

// Centre frequency in MHz of a channel of a band at an nl80211 width, 0 when
// the band's plan has no such block.
unsigned center_mhz(unsigned band, unsigned channel, std::uint32_t nl80211_width) noexcept;

// Queues the ACS-complete vendor event (10) for `wiphy`, with the chosen
// primary frequency, or without it when `mhz` is empty.
void complete_acs(sim_kernel& kernel, std::uint32_t wiphy, std::optional<unsigned> mhz);

}  // namespace qor::sim
