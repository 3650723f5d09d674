// The simulated driver's scans, with cfg80211's rules: TRIGGER_SCAN starts
// one scan per wiphy and announces it on the "scan" group; the test ends it
// with finish_scan() (NEW_SCAN_RESULTS) or abort_scan() (SCAN_ABORTED); the
// GET_SCAN dump lists the wiphy's cached BSS entries, one message each.
//
// Tests put BSSes "on the air" of a wiphy; a scan hears those on the
// channels it covers:
//
//   scans(k).set_clock([] { return rt::now_ms(); });
//   scans(k).add_bss(1, sim_bss{bssid, 5180}.with_ssid("net").signal(-5500));
//   ... library sends TRIGGER_SCAN ...
//   finish_scan(k, 1);
//
// Refusals on cue: `k.fail_next(command::standard(NL80211_CMD_TRIGGER_SCAN), EBUSY)`.
#pragma once

#include "sim_kernel.hpp"
#include "sim_kernel_station.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qor::sim {

// An information element: id, length, data.
std::vector<std::uint8_t> element(std::uint8_t id, std::vector<std::uint8_t> const& data);

// One BSS as the driver reports it (struct cfg80211_bss).
struct sim_bss {
    sim_bss(mac_bytes const& bss, unsigned mhz) : bssid(bss), frequency_mhz(mhz) {}

    mac_bytes bssid{};
    unsigned frequency_mhz = 0;
    std::int32_t signal_mbm = -6000;
    std::uint16_t capability = 0x0001;  // ESS
    std::uint16_t beacon_interval = 100;
    std::uint64_t tsf = 0;
    // The elements of the last frame heard (NL80211_BSS_INFORMATION_ELEMENTS);
    // the kernel leaves the attribute out when there are none.
    std::vector<std::uint8_t> ies;
    // Elements of a beacon, when one was heard (NL80211_BSS_BEACON_IES).
    std::optional<std::vector<std::uint8_t>> beacon_ies;
    // The last frame heard was a probe response (NL80211_BSS_PRESP_DATA).
    bool probe_response = false;
    // NL80211_BSS_LAST_SEEN_BOOTTIME in ns; by default the clock when a scan heard it.
    std::optional<std::uint64_t> last_seen_boottime_ns;
    // NL80211_BSS_* attributes left out of its dump entry, as a faulty driver would.
    std::set<int> omit;

    sim_bss& with_ssid(std::string const& ssid);  // appends the SSID element
    sim_bss& with_element(std::uint8_t id, std::vector<std::uint8_t> const& data);
    sim_bss& signal(std::int32_t mbm) {
        signal_mbm = mbm;
        return *this;
    }
};

// A scan request the driver accepted, decoded.
struct scan_request {
    std::uint32_t ifindex = 0;
    std::uint32_t wiphy = 0;
    std::uint32_t flags = 0;                       // NL80211_ATTR_SCAN_FLAGS
    std::vector<std::vector<std::uint8_t>> ssids;  // as sent: a zero byte is a 1-byte SSID, not the wildcard
    std::vector<unsigned> requested_mhz;           // NL80211_ATTR_SCAN_FREQUENCIES, empty without
    std::vector<unsigned> scanned_mhz;             // the channels the scan covers
};

class scan_model {
public:
    // The clock (ms) for last-seen times and the 30-second expiry of cached
    // entries; without one, entries never age.
    void set_clock(std::function<std::uint64_t()> now_ms) { clock_ = std::move(now_ms); }
    // The wiphy of an interface that does not operate a channel (one that
    // does is found from the regulatory model and counts as beaconing).
    void set_interface_wiphy(std::uint32_t ifindex, std::uint32_t wiphy) { wiphy_of_[ifindex] = wiphy; }
    // NL80211_ATTR_MAX_NUM_SCAN_SSIDS of every wiphy.
    unsigned max_scan_ssids = 4;
    // NL80211_FEATURE_AP_SCAN: a beaconing interface may scan with NL80211_SCAN_FLAG_AP.
    bool ap_scan = true;

    // What the wiphy's radio hears; a BSS with the same BSSID and frequency is replaced.
    void add_bss(std::uint32_t wiphy, sim_bss bss);
    void clear_air(std::uint32_t wiphy) { air_.erase(wiphy); }

    std::vector<scan_request> const& requests() const noexcept { return requests_; }
    std::optional<scan_request> running(std::uint32_t wiphy) const;
    // The cached entries the next GET_SCAN dump of the wiphy would list.
    std::vector<sim_bss> results(std::uint32_t wiphy) const;

    // ---- for the handlers ----
    // The wiphy given with set_interface_wiphy.
    std::optional<std::uint32_t> wiphy_of(std::uint32_t ifindex) const;
    std::uint64_t now_ms() const { return clock_ ? clock_() : 0; }
    void start(scan_request request);
    // Ends the running scan; the heard BSSes enter the cache, which a flush
    // scan empties first. Empty when no scan runs.
    std::optional<scan_request> end(std::uint32_t wiphy, bool aborted);
    void expire(std::uint32_t wiphy);
    std::uint32_t generation() const noexcept { return generation_; }

private:
    struct cached {
        sim_bss bss;
        std::uint64_t seen_ms;
    };
    std::function<std::uint64_t()> clock_;
    std::map<std::uint32_t, std::uint32_t> wiphy_of_;
    std::map<std::uint32_t, std::vector<sim_bss>> air_;
    std::map<std::uint32_t, scan_request> running_;
    std::map<std::uint32_t, std::vector<cached>> cache_;
    std::vector<scan_request> requests_;
    std::uint32_t generation_ = 1;
};

// The scan model of a kernel, created on first use.
scan_model& scans(sim_kernel& kernel);

// Ends the wiphy's running scan and queues NEW_SCAN_RESULTS on "scan",
// with the driver's scan start TSF when given. False when no scan runs.
bool finish_scan(sim_kernel& kernel, std::uint32_t wiphy, std::optional<std::uint64_t> start_tsf = {});
// Ends it and queues SCAN_ABORTED; nothing enters the cache.
bool abort_scan(sim_kernel& kernel, std::uint32_t wiphy);

}  // namespace qor::sim
