// The regulatory sets of the simulated driver. Rows follow the regulatory
// database's rules for each country, narrowed to what the tests need to tell
// apart: radar channels with their CAC time, weather-radar channels, channels
// the country forbids and widths the channel plan or the band edge rules out.
#include "regulatory.hpp"

#include <linux/nl80211.h>

namespace qor::sim {

namespace {

using namespace reg_flag;

constexpr unsigned b2 = NL80211_BAND_2GHZ;
constexpr unsigned b5 = NL80211_BAND_5GHZ;
constexpr unsigned b6 = NL80211_BAND_6GHZ;

// 2.4 GHz carries neither 80 nor 160 MHz channels.
constexpr std::uint32_t ht_only = no_80mhz | no_160mhz;

constexpr std::uint32_t cac_ms = 60000;
// ETSI weather-radar channels (5600-5650 MHz) need a ten-minute CAC.
constexpr std::uint32_t weather_cac_ms = 600000;

regulatory_set const world{
    "00",
    NL80211_DFS_UNSET,
    {
        {b2, 1, 4, 2000, ht_only | no_ht40_minus, 0},
        {b2, 5, 7, 2000, ht_only, 0},
        {b2, 8, 11, 2000, ht_only | no_ht40_plus, 0},
        {b2, 12, 14, 2000, disabled, 0},
        {b5, 36, 48, 2000, 0, 0},
        {b5, 52, 64, 2000, dfs, cac_ms},
        {b5, 100, 144, 2000, dfs | no_160mhz, cac_ms},
        {b5, 149, 165, 2000, no_160mhz, 0},
        {b5, 169, 177, 2000, disabled, 0},
        {b6, 1, 233, 2000, disabled, 0},
    },
};

regulatory_set const germany{
    "DE",
    NL80211_DFS_ETSI,
    {
        {b2, 1, 4, 2000, ht_only | no_ht40_minus, 0},
        {b2, 5, 9, 2000, ht_only, 0},
        {b2, 10, 13, 2000, ht_only | no_ht40_plus, 0},
        {b2, 14, 14, 2000, disabled, 0},
        {b5, 36, 48, 2300, 0, 0},
        {b5, 52, 64, 2000, dfs, cac_ms},
        {b5, 100, 116, 2700, dfs, cac_ms},
        {b5, 120, 128, 2700, dfs, weather_cac_ms},
        // The band ends at 5725 MHz: no 80 MHz channel above 128, and 144 is outside.
        {b5, 132, 136, 2700, dfs | no_80mhz | no_160mhz, cac_ms},
        {b5, 140, 140, 2700, dfs | no_ht40_plus | no_80mhz | no_160mhz, cac_ms},
        {b5, 144, 144, 2700, disabled, 0},
        {b5, 149, 177, 1400, disabled, 0},
        // Low-power indoor use of 5945-6425 MHz only.
        {b6, 1, 93, 2300, 0, 0},
        {b6, 97, 233, 2300, disabled, 0},
    },
};

regulatory_set const united_states{
    "US",
    NL80211_DFS_FCC,
    {
        {b2, 1, 4, 3000, ht_only | no_ht40_minus, 0},
        {b2, 5, 7, 3000, ht_only, 0},
        {b2, 8, 11, 3000, ht_only | no_ht40_plus, 0},
        {b2, 12, 14, 3000, disabled, 0},
        {b5, 36, 48, 2300, 0, 0},
        {b5, 52, 64, 2400, dfs, cac_ms},
        {b5, 100, 128, 2400, dfs, cac_ms},
        {b5, 132, 144, 2400, dfs | no_160mhz, cac_ms},
        {b5, 149, 161, 3000, no_160mhz, 0},
        {b5, 165, 165, 3000, no_ht40 | no_80mhz | no_160mhz, 0},
        {b5, 169, 177, 3000, disabled, 0},
        {b6, 1, 233, 2400, 0, 0},
    },
};

}  // namespace

std::vector<regulatory_set> const& builtin_regulatory_sets() {
    static std::vector<regulatory_set> const sets{world, germany, united_states};
    return sets;
}

}  // namespace qor::sim
