// Builds the daemon's parameter lists for tests: any ids, any claimed
// lengths and counts, repeats allowed.
#pragma once

#include <kestrix/kestrix_types.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ostra_test {

using mac_bytes = std::array<uint8_t, 6>;

class param_list_builder {
public:
    // Length = the payload's size (at most 160 bytes are kept).
    param_list_builder& add(uint32_t id, std::vector<uint8_t> const& payload);
    // A record that claims `length` whatever its payload holds.
    param_list_builder& add_claiming(uint32_t id, uint16_t length, std::vector<uint8_t> const& payload);
    param_list_builder& add_u8(uint32_t id, uint8_t value);
    param_list_builder& add_u32(uint32_t id, uint32_t value);
    // Parameter 3 style: signed 32-bit ids.
    param_list_builder& add_role_ids(uint32_t id, std::vector<int32_t> const& ids);
    // Parameter 20 style: filter byte, policy byte, count, then addresses.
    param_list_builder& add_mac_list(uint32_t id, uint8_t enabled, uint8_t policy,
                                     std::vector<mac_bytes> const& macs);
    param_list_builder& add_mac_list_claiming(uint32_t id, uint32_t count,
                                              std::vector<mac_bytes> const& macs);

    // The list points into the builder; it is valid while the builder lives
    // and is not changed. `claimed_count` overrides the record count.
    kestrix_param_list& list();
    kestrix_param_list& list_claiming(uint32_t claimed_count);

    std::vector<kestrix_param> const& records() const noexcept { return records_; }

private:
    std::vector<kestrix_param> records_;
    kestrix_param_list list_{};
};

}  // namespace ostra_test
