// Scripted answers to a scan request, until the simulated kernel scans on
// its own: what cfg80211 checks of a request that an access point sends.
#pragma once

#include "sim_kernel.hpp"

#include <cstdint>
#include <set>

namespace ostra_test {

// Acknowledges TRIGGER_SCAN on the given interfaces; refuses it as the
// kernel does for another interface (ENODEV), without the AP flag on a
// beaconing interface (EOPNOTSUPP) or with an SSID longer than 32 bytes (EINVAL).
void accept_scans(qor::sim::sim_kernel& kernel, std::set<std::uint32_t> ifindexes);

}  // namespace ostra_test
