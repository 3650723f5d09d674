// The simulated driver's regulatory model: per country a table of channel
// rules, per wiphy its bands and the DFS state of each radar channel, per
// interface its operating channel. It answers GET_WIPHY (as a split dump over
// several messages), GET_INTERFACE, GET_REG and REQ_SET_REG.
//
// Other handlers and tests drive it through `regulatory(kernel)`: a CAC or
// radar model moves a channel with set_dfs_state(), a channel-setting
// command records the operating channel in `interfaces`, and a test may add
// a set of its own to `sets` and select it with set_country().
#pragma once

#include "sim_kernel.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qor::sim {

// Channel flags of a rule, as the kernel reports them per frequency.
namespace reg_flag {
constexpr std::uint32_t disabled = 0x01;
constexpr std::uint32_t dfs = 0x02;
constexpr std::uint32_t no_ht40_minus = 0x04;
constexpr std::uint32_t no_ht40_plus = 0x08;
constexpr std::uint32_t no_80mhz = 0x10;
constexpr std::uint32_t no_160mhz = 0x20;
constexpr std::uint32_t no_20mhz = 0x40;
constexpr std::uint32_t no_ht40 = no_ht40_minus | no_ht40_plus;
}  // namespace reg_flag

// Channels `first` to `last` of a band (every channel number of the band's
// plan in between: 1 apart on 2.4 GHz, 4 apart on 5 and 6 GHz).
struct channel_rule {
    unsigned band;  // nl80211_band
    unsigned first;
    unsigned last;
    std::uint32_t max_power_mbm;
    std::uint32_t flags;
    std::uint32_t cac_ms;  // radar channels
};

struct regulatory_set {
    std::string alpha2;
    std::uint8_t dfs_region;  // nl80211_dfs_regions
    std::vector<channel_rule> rules;
};

// The built-in sets: "00" (world), "DE" (ETSI) and "US" (FCC), each with
// 2.4, 5 and 6 GHz channels.
std::vector<regulatory_set> const& builtin_regulatory_sets();

// One frequency as a wiphy reports it under the current country.
struct reg_channel {
    unsigned band;  // nl80211_band
    unsigned channel;
    unsigned mhz;
    std::uint32_t max_power_mbm;
    std::uint32_t flags;
    std::uint32_t cac_ms;
    std::uint32_t dfs_state;  // nl80211_dfs_state; radar channels only
};

struct interface_channel {
    std::uint32_t wiphy = 0;
    unsigned frequency_mhz = 0;
    unsigned center_freq1_mhz = 0;
    std::uint32_t width = 0;  // nl80211_chan_width
};

struct regulatory_model {
    regulatory_model();

    std::string alpha2 = "00";
    std::map<std::string, regulatory_set> sets;
    // Bands of each wiphy. By default wiphy 0 is 2.4 GHz, 1 is 5 GHz, 2 is 6 GHz.
    std::map<std::uint32_t, std::set<unsigned>> wiphy_bands;
    // DFS states that differ from "usable", by wiphy and MHz; a change of country clears them.
    std::map<std::pair<std::uint32_t, unsigned>, std::uint32_t> dfs_states;
    // CAC times that differ from the country's table, by MHz (for malformed driver data).
    std::map<unsigned, std::uint32_t> cac_overrides;
    std::map<std::uint32_t, interface_channel> interfaces;  // by interface index
    // Frequencies per message of a split dump.
    unsigned frequencies_per_part = 8;

    // The wiphy's channels under the current country, in frequency order.
    std::vector<reg_channel> channels(std::uint32_t wiphy) const;
    void set_dfs_state(std::uint32_t wiphy, unsigned mhz, std::uint32_t state);
    // Replaces the country; false (and nothing changes) when there is no set for it.
    bool set_country(std::string const& alpha2);
};

// The model of a kernel, created on first use.
regulatory_model& regulatory(sim_kernel& kernel);

// Frequency in MHz of a channel of an nl80211 band; 0 when none.
unsigned channel_to_mhz(unsigned band, unsigned channel) noexcept;

// The GET_WIPHY answer for one wiphy: split over several messages when
// `split`, else one message.
std::vector<message> wiphy_dump_parts(regulatory_model const& model, std::uint32_t wiphy, bool split);

}  // namespace qor::sim
