// Helpers shared by the library's source files; not installed.
#pragma once

#include <kestrix/kestrix_types.h>

#include <cstdint>

namespace qor::kestrix::detail {

// Number of 20 MHz channels of a width code; 0 for an unknown code.
uint32_t subchannel_count(uint16_t width);
// MHz of a channel of a band; 0 when the pair does not exist.
uint32_t channel_frequency_mhz(uint8_t band, uint32_t channel);
// Channel number and band of a frequency; 0 (and band 0) when none.
uint32_t frequency_channel(uint32_t frequency_khz, uint8_t& band);
// A channel that can be the primary 20 MHz channel of a BSS.
bool is_primary_channel(uint8_t band, uint32_t channel);
// Whether lowest..highest is one channel of the width in the IEEE groupings.
bool is_valid_block(uint8_t band, uint16_t width, uint32_t lowest, uint32_t highest);
// Lowest channel of the block of that width containing the primary.
bool derive_block(uint8_t band, uint16_t width, uint32_t primary, uint32_t& lowest);
// Band and covered channels of a channel info, checked against the groupings.
bool channel_info_block(kestrix_channel_info_t const& info, uint8_t& band, uint32_t& lowest,
                        uint32_t& highest);

}  // namespace qor::kestrix::detail
