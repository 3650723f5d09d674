// What the simulated logan driver adds to the regulatory database: the
// channels it registers, the weather-radar CAC time and the lifetest country.
#include "regulatory.hpp"

#include <linux/nl80211.h>

namespace qor::sim {

namespace {

// The antenna test runs under a code of the driver's own; it has the world rules.
constexpr char lifetest_alpha2[] = "XC";
constexpr char world_alpha2[] = "00";

// ETSI's weather radars (5600-5650 MHz) need a ten-minute CAC.
constexpr unsigned weather_first_mhz = 5600;
constexpr unsigned weather_last_mhz = 5650;
constexpr std::uint32_t weather_cac_ms = 600000;

std::vector<unsigned> plan(std::initializer_list<std::pair<unsigned, unsigned>> runs, unsigned step) {
    std::vector<unsigned> mhz;
    for (auto const& [first, last] : runs)
        for (unsigned f = first; f <= last; f += step) mhz.push_back(f);
    return mhz;
}

}  // namespace

std::vector<unsigned> const& driver_channels(unsigned band) {
    static std::vector<unsigned> const b2 = plan({{2412, 2472}, {2484, 2484}}, 5);
    static std::vector<unsigned> const b5 = plan({{5180, 5320}, {5500, 5720}, {5745, 5885}}, 20);
    // 6 GHz channel 2 (5935 MHz) sits below channel 1.
    static std::vector<unsigned> const b6 = plan({{5935, 5935}, {5955, 7115}}, 20);
    static std::vector<unsigned> const none;
    switch (band) {
        case NL80211_BAND_2GHZ:
            return b2;
        case NL80211_BAND_5GHZ:
            return b5;
        case NL80211_BAND_6GHZ:
            return b6;
        default:
            return none;
    }
}

std::uint32_t driver_cac_ms(reg_domain const& domain, unsigned mhz, std::uint32_t kernel_cac_ms) {
    if (domain.dfs_region == NL80211_DFS_ETSI && mhz >= weather_first_mhz && mhz <= weather_last_mhz)
        return weather_cac_ms;
    return kernel_cac_ms;
}

std::optional<reg_domain> driver_domain(std::string const& alpha2, regulatory_db const& db) {
    if (alpha2 != lifetest_alpha2) return std::nullopt;
    auto const world = db.find(world_alpha2);
    if (world == db.end()) return std::nullopt;
    reg_domain domain = world->second;
    domain.alpha2 = lifetest_alpha2;
    return domain;
}

}  // namespace qor::sim
