// Builds the daemon's parameter lists for tests: any ids, any claimed
// lengths and counts, repeats allowed.
#pragma once

#include <kestrix/kestrix_types.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>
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

// A hardware description as the daemon hands it to hardware start.
class hw_description {
public:
    explicit hw_description(uint32_t revision, uint16_t country_code = 276);
    hw_description& radio(int32_t radio_id, uint8_t band, uint8_t chip_type, char const* ifname,
                          mac_bytes const& mac = {0x02, 0, 0, 0, 0, 1});
    hw_description& lifetest(bool on);
    hw_description& outdoor(bool on);
    hw_description& sub_revision(uint32_t value);
    hw_description& country(uint16_t code);

    kestrix_hw_infos& get();

private:
    std::vector<kestrix_hw_info> entries_;
    kestrix_hw_infos infos_{};
};

// A daemon configuration: role entries, each with its own parameter list.
class configuration_builder {
public:
    // `params` null gives an entry without a parameter list.
    configuration_builder& role(int32_t role_id, int32_t radio_id, uint8_t opmode, char const* ifname,
                                param_list_builder* params);
    configuration_builder& tlv(uint8_t type, std::vector<uint8_t> const& value);

    kestrix_hal_configuration& get();

private:
    std::vector<kestrix_cfg_station> entries_;
    std::vector<std::vector<kestrix_tlv_t>> tlvs_;
    std::vector<std::vector<std::pair<uint8_t, std::vector<uint8_t>>>> tlv_values_;
    kestrix_hal_configuration configuration_{};
};

}  // namespace ostra_test
