// The comparison of the simulated kernel with captures of the real one: per
// row, the simulated kernel is put in the state the guest was in when the
// capture was taken, sent the same request (or made to send the same event),
// and its answer's summary compared with the capture's.
#pragma once

#include "nl_capture.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ostra_test {

struct parity_row {
    std::string name;  // the capture file, without ".nl"
    // Why the row's capture is compared only in part; empty when in full.
    std::string kept_difference;
};

std::vector<parity_row> const& parity_rows();

// The difference lines (empty when both kernels agree).
std::vector<std::string> compare_with_sim(parity_row const& row, std::filesystem::path const& captures);

std::string join(std::vector<std::string> const& lines);

// The channels a wiphy registers, by nl80211 band, read from a split wiphy
// dump (S1G left out); with them a simulated wiphy has mac80211_hwsim's.
std::map<unsigned, std::vector<unsigned>> channel_plan(nl_answer const& wiphy);
// Wiphys 0-2 of `kernel` register `plan` on its bands, with the kernel's own
// CAC times instead of the vendor driver's.
void mirror_hwsim_wiphys(qor::sim::sim_kernel& kernel, std::map<unsigned, std::vector<unsigned>> const& plan);

// Shell commands run in the guest: Debian's hostapd with an open BSS (SSID
// "a") and a hidden one on wlan1 (channel 1, beacons every 15 TU), and a WPA2 BSS with a 32-byte
// SSID on wlan2 (channel 6); waits until both radios beacon.
std::string realkernel_start_access_points();
std::string realkernel_stop_access_points();

}  // namespace ostra_test
