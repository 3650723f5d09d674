// The simulated driver's interface and access-point commands: the kernel's
// NEW_INTERFACE and DEL_INTERFACE (with their "config" notifications), and
// the MediaTek MAC filter (vendor sub-command 214) and the WAPP request that
// hands a BSS its vendor elements (42), checked and recorded decoded.
#pragma once

#include "sim_kernel.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::sim {

struct new_interface_request {
    std::uint32_t wiphy = 0;
    std::uint32_t iftype = 0;
    std::string name;
    std::uint32_t ifindex = 0;  // the index the kernel gave it
};

struct mac_filter_request {  // 214
    std::uint32_t ifindex = 0;
    bool clear = false;                             // flag attribute 5
    std::optional<std::uint8_t> policy;             // attribute 1
    std::vector<std::array<std::uint8_t, 6>> macs;  // attribute 2
    bool has_list = false;
};

struct ie_tlv {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> value;
};
struct ie_tlvs_request {  // WAPP 42
    std::uint32_t ifindex = 0;
    std::uint64_t used = 0;
    std::vector<ie_tlv> tlvs;
};

// What the driver accepted, in order.
struct interface_model {
    std::vector<new_interface_request> created;
    std::vector<std::uint32_t> deleted;
    std::vector<mac_filter_request> mac_filter;
    std::vector<ie_tlvs_request> ie_tlvs;
    // Indexes of created interfaces start above those tests give by hand.
    std::uint32_t next_ifindex = 100;
    // Interface types other than the driver's access points (by index).
    std::map<std::uint32_t, std::uint32_t> types;
};

interface_model& interface_commands(sim_kernel& kernel);

// An interface as nl80211 describes it (GET_INTERFACE, NEW_INTERFACE and
// DEL_INTERFACE): index, name, type, wiphy, wireless device, address and
// generation, the channel while it operates, and its transmit power.
message interface_message(sim_kernel& kernel, std::uint8_t cmd, std::uint32_t ifindex);

}  // namespace qor::sim
