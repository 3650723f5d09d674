// The library's own parsers on the kernel installed (the real one in the
// real-kernel guest, a simulated one replaying captures of it elsewhere):
// the channel model of a wiphy's band, the scan records of a results dump,
// and what Debian's hostapd beacons in the guest (see kernel_parity.hpp).
#pragma once

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostra_test {

// The channel list a radio of `band` on `wiphy` loads, one line per entry:
// frequency, capabilities, power and DFS state.
std::vector<std::string> channel_model(unsigned char band, std::uint32_t wiphy = 0);

// The scan records the library makes of the GET_SCAN dump of `ifindex`.
std::vector<kestrix_scan_entry_t> scan_records(unsigned ifindex);

// Checks that the records hold the three BSSes of
// realkernel_start_access_points as their beacons describe them.
void expect_guest_access_points(std::vector<kestrix_scan_entry_t> const& records);

}  // namespace ostra_test
