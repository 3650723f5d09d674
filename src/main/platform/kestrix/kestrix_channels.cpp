// Channel numbers, frequencies, widths and the IEEE channel groupings.
#include "kestrix_internal.hpp"

#include <kestrix/kestrix_types.h>

#include <array>
#include <cstdint>
#include <utility>

namespace qor::kestrix::detail {
namespace {

// Converts between channel numbers, frequencies and width codes, and works out which 20 MHz
// channels form a wider one. A wide channel is handled as a block named by its lowest and highest
// 20 MHz channel, whose numbers rise in steps of four. derive_block and block_groupings go from a
// primary to its blocks, is_valid_block checks a block, and channel_info_block goes from
// frequencies back to a checked block. The exported functions build on these;
// kestrix_create_channel_info sends given and derived centres alike through channel_info_block
// before writing its output.
constexpr uint32_t khz_per_mhz = 1000;

// First 20 MHz channel of each 5 GHz block, per width (IEEE 802.11 Annex E).
constexpr std::array<uint32_t, 14> blocks_5g_40{36,  44,  52,  60,  100, 108, 116,
                                                124, 132, 140, 149, 157, 165, 173};
// The start 52 stands for channels 52, 56, 60 and 64.
constexpr std::array<uint32_t, 7> blocks_5g_80{36, 52, 100, 116, 132, 149, 165};
constexpr std::array<uint32_t, 3> blocks_5g_160{36, 100, 149};
// 6 GHz 320 MHz: the 320-1 grouping first (preferred by the derivation), then 320-2.
constexpr std::array<uint32_t, 3> blocks_6g_320_1{1, 65, 129};
// These blocks overlap the 320-1 ones: 33 to 93 shares channels with both 1 to 61 and 65 to 125,
// so one primary can belong to two blocks.
constexpr std::array<uint32_t, 3> blocks_6g_320_2{33, 97, 161};

template <typename Blocks>
bool is_block_start(Blocks const& blocks, uint32_t channel) {
    for (uint32_t start : blocks)
        if (start == channel) return true;
    return false;
}

// Finds the block that holds a channel. Blocks within one table do not overlap, so the first match
// is the only one; lowest is left alone when there is none.
template <typename Blocks>
bool find_block(Blocks const& blocks, uint32_t subchannels, uint32_t channel, uint32_t& lowest) {
    for (uint32_t start : blocks) {
        // For 80 MHz and channel 44, the block at 36 reaches 36 + 12 = 48 and 44 - 36 is a
        // multiple of 4, so it matches. The remainder test turns away numbers in between, such as
        // the centre 42. Testing channel >= start first keeps the unsigned subtraction from
        // wrapping.
        if (channel >= start && channel <= start + 4 * (subchannels - 1) && (channel - start) % 4 == 0) {
            lowest = start;
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t subchannel_count(uint16_t width) {
    switch (width) {
        case KESTRIX_CHANNEL_WIDTH_20:
            return 1;
        case KESTRIX_CHANNEL_WIDTH_40:
            return 2;
        case KESTRIX_CHANNEL_WIDTH_80:
            return 4;
        case KESTRIX_CHANNEL_WIDTH_160:
            return 8;
        case KESTRIX_CHANNEL_WIDTH_320:
            return 16;
        default:
            // Callers must rule out zero before computing 4 * (n - 1), which would wrap.
            return 0;
    }
}

uint32_t channel_frequency_mhz(uint8_t band, uint32_t channel) {
    switch (band) {
        case KESTRIX_RADIO_BAND_2G4:
            if (channel >= 1 && channel <= 13) return 2407 + 5 * channel;
            // Channel 14 sits 12 MHz above channel 13, not 5, so the formula does not cover it.
            if (channel == 14) return 2484;
            return 0;
        case KESTRIX_RADIO_BAND_5G:
            // Every number of the 5 MHz raster is a channel number, centre indices included.
            if (channel >= 32 && channel <= 177) return 5000 + 5 * channel;
            return 0;
        case KESTRIX_RADIO_BAND_6G:
            // Channel 2 has a frequency of its own; the formula below would put it at 5960.
            if (channel == 2) return 5935;
            // 20 MHz channels are 1, 5, 9, ...; wider channels' centres are the other odd numbers.
            if (channel >= 1 && channel <= 233 && channel % 2 == 1) return 5950 + 5 * channel;
            return 0;
        default:
            return 0;
    }
}

// The inverse of channel_frequency_mhz. Centre indices are returned too, so 5210000 gives 42; a
// caller that needs a usable primary must also ask is_primary_channel.
uint32_t frequency_channel(uint32_t frequency_khz, uint8_t& band) {
    band = 0;
    // Channels lie on whole megahertz, so 2437500 kHz is rejected, not rounded down to channel 6.
    if (frequency_khz % khz_per_mhz != 0) return 0;
    uint32_t const mhz = frequency_khz / khz_per_mhz;
    uint32_t channel = 0;
    if (mhz == 2484) {
        band = KESTRIX_RADIO_BAND_2G4;
        return 14;
    }
    if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0) {
        band = KESTRIX_RADIO_BAND_2G4;
        return (mhz - 2407) / 5;
    }
    if (mhz >= 5160 && mhz <= 5885 && mhz % 5 == 0) {
        band = KESTRIX_RADIO_BAND_5G;
        return (mhz - 5000) / 5;
    }
    if (mhz == 5935) {
        band = KESTRIX_RADIO_BAND_6G;
        return 2;
    }
    if (mhz >= 5955 && mhz <= 7115 && (mhz - 5950) % 5 == 0) {
        channel = (mhz - 5950) / 5;
        // 5960 MHz would compute to an even 2 and be mistaken for the special channel at 5935; odd
        // numbers only prevents that.
        if (channel % 2 == 1) {
            band = KESTRIX_RADIO_BAND_6G;
            return channel;
        }
    }
    return 0;
}

bool is_primary_channel(uint8_t band, uint32_t channel) {
    switch (band) {
        case KESTRIX_RADIO_BAND_2G4:
            return channel >= 1 && channel <= 14;
        // The numbering shifts by one between the ranges: up to 144 the channels are multiples of
        // 4, from 149 on they leave a remainder of 1.
        case KESTRIX_RADIO_BAND_5G:
            if (channel == 32) return true;
            if (channel >= 36 && channel <= 64) return channel % 4 == 0;
            if (channel >= 100 && channel <= 144) return channel % 4 == 0;
            if (channel >= 149 && channel <= 177) return channel % 4 == 1;
            return false;
        case KESTRIX_RADIO_BAND_6G:
            return channel == 2 || (channel >= 1 && channel <= 233 && channel % 4 == 1);
        default:
            return false;
    }
}

bool is_valid_block(uint8_t band, uint16_t width, uint32_t lowest, uint32_t highest) {
    uint32_t const n = subchannel_count(width);
    if (n == 0 || highest < lowest) return false;
    // Single channels are settled here, which also covers 2.4 GHz channel 14 and 6 GHz channel 2.
    if (n == 1) return lowest == highest && is_primary_channel(band, lowest);
    // The span must fit the width exactly: 80 MHz has n = 4, so 36 needs 48 as its highest
    // channel.
    if (highest - lowest != 4 * (n - 1)) return false;
    switch (band) {
        case KESTRIX_RADIO_BAND_2G4:
            // 2.4 GHz has no fixed pairs; any two channels four apart from 1 to 13 are accepted.
            return n == 2 && lowest >= 1 && highest <= 13;
        case KESTRIX_RADIO_BAND_5G:
            if (n == 2) return is_block_start(blocks_5g_40, lowest);
            if (n == 4) return is_block_start(blocks_5g_80, lowest);
            if (n == 8) return is_block_start(blocks_5g_160, lowest);
            return false;
        case KESTRIX_RADIO_BAND_6G:
            if (lowest < 1 || highest > 233 || lowest % 4 != 1) return false;
            if (n == 16)
                return is_block_start(blocks_6g_320_1, lowest) || is_block_start(blocks_6g_320_2, lowest);
            // Blocks are aligned from channel 1. For 80 MHz they start at 1, 17, 33 and so on; 5
            // leaves 4 modulo 16 and is refused.
            return (lowest - 1) % (4 * n) == 0;
        default:
            return false;
    }
}

// Chooses a single block where several are possible; block_groupings lists them all. Use lowest
// only after a true result, since the 6 GHz branch writes it before its last check.
bool derive_block(uint8_t band, uint16_t width, uint32_t primary, uint32_t& lowest) {
    uint32_t const n = subchannel_count(width);
    if (n == 0 || !is_primary_channel(band, primary)) return false;
    if (n == 1) {
        lowest = primary;
        return true;
    }
    switch (band) {
        case KESTRIX_RADIO_BAND_2G4:
            // HT40+ whenever the upper secondary channel exists, HT40- otherwise.
            if (n != 2) return false;
            // Primary 6 gives 6 to 10. Primary 10 would need 14, so it takes the lower branch and
            // also gives 6 to 10.
            if (primary + 4 <= 13) {
                lowest = primary;
                return true;
            }
            if (primary <= 13 && primary >= 5) {
                lowest = primary - 4;
                return true;
            }
            return false;
        case KESTRIX_RADIO_BAND_5G:
            if (n == 2) return find_block(blocks_5g_40, n, primary, lowest);
            if (n == 4) return find_block(blocks_5g_80, n, primary, lowest);
            if (n == 8) return find_block(blocks_5g_160, n, primary, lowest);
            return false;
        case KESTRIX_RADIO_BAND_6G:
            if (primary == 2) return false;
            if (n == 16) {
                // 320-1 first; 320-2 covers the primaries 193 to 221 that 320-1 leaves out.
                return find_block(blocks_6g_320_1, n, primary, lowest) ||
                       find_block(blocks_6g_320_2, n, primary, lowest);
            }
            // Integer division rounds down to the block start: primary 37 at 80 MHz gives 36 / 16
            // * 16 + 1 = 33. Primary 233 at 40 MHz gives 233, whose upper half would be 237, so
            // the next line refuses it.
            lowest = (primary - 1) / (4 * n) * (4 * n) + 1;
            return lowest + 4 * (n - 1) <= 233;
        default:
            return false;
    }
}

// Writes the lowest channel of each possible block in ascending order and returns how many there
// are. The array needs room for two entries, and only the returned number of them is meaningful.
uint32_t block_groupings(uint8_t band, uint16_t width, uint32_t channel, uint32_t* lowest) {
    uint32_t const n = subchannel_count(width);
    if (n == 0 || !is_primary_channel(band, channel)) return 0;
    if (n == 1) {
        lowest[0] = channel;
        return 1;
    }
    uint32_t count = 0;
    switch (band) {
        case KESTRIX_RADIO_BAND_2G4:
            // Channel 14 lies off the 5 MHz raster and pairs with nothing.
            if (n != 2 || channel > 13) return 0;
            // Channel 6 yields both 2 and 6, since the secondary can lie on either side; channel 1
            // yields only itself.
            if (channel >= 5) lowest[count++] = channel - 4;
            if (channel + 4 <= 13) lowest[count++] = channel;
            return count;
        case KESTRIX_RADIO_BAND_5G:
            if (n == 2) return find_block(blocks_5g_40, n, channel, lowest[0]) ? 1 : 0;
            if (n == 4) return find_block(blocks_5g_80, n, channel, lowest[0]) ? 1 : 0;
            if (n == 8) return find_block(blocks_5g_160, n, channel, lowest[0]) ? 1 : 0;
            return 0;
        case KESTRIX_RADIO_BAND_6G:
            if (channel == 2) return 0;
            if (n == 16) {
                // Both groupings, lowest first.
                if (find_block(blocks_6g_320_1, n, channel, lowest[count])) ++count;
                if (find_block(blocks_6g_320_2, n, channel, lowest[count])) ++count;
                // Channel 65 finds 65 in the first grouping and 33 in the second, so the two are
                // swapped.
                if (count == 2 && lowest[1] < lowest[0]) std::swap(lowest[0], lowest[1]);
                return count;
            }
            lowest[0] = (channel - 1) / (4 * n) * (4 * n) + 1;
            return lowest[0] + 4 * (n - 1) <= 233 ? 1 : 0;
        default:
            return 0;
    }
}

// Recovers the block from the centre and width, then checks it against the groupings and the
// primary. The outputs may already be written when it returns false, so callers pass locals.
bool channel_info_block(kestrix_channel_info_t const& info, uint8_t& band, uint32_t& lowest,
                        uint32_t& highest) {
    uint32_t const primary = frequency_channel(info.primary_frequency, band);
    uint32_t const n = subchannel_count(info.channel_width);
    if (primary == 0 || n == 0 || !is_primary_channel(band, primary)) return false;
    uint32_t const half_span_khz = n * 10 * khz_per_mhz;
    uint32_t const sub_khz = 10 * khz_per_mhz;
    // Keeps the subtraction below from wrapping for a tiny or zero centre.
    if (info.center_frequency < half_span_khz) return false;
    uint8_t low_band = 0;
    uint8_t high_band = 0;
    // The 6 GHz channel 2 lies off the raster of the other 6 GHz channels: it is only ever its own block.
    if (band == KESTRIX_RADIO_BAND_6G && primary == 2) {
        if (n != 1 || info.center_frequency != info.primary_frequency) return false;
        lowest = highest = 2;
        return true;
    }
    // Steps from the centre to the middle of the outermost 20 MHz channels. Centre 5210000 at 80
    // MHz gives 5180000 and 5240000, channels 36 and 48.
    lowest = frequency_channel(info.center_frequency - half_span_khz + sub_khz, low_band);
    highest = frequency_channel(info.center_frequency + half_span_khz - sub_khz, high_band);
    if (lowest == 0 || highest == 0 || low_band != band || high_band != band) return false;
    if (!is_valid_block(band, info.channel_width, lowest, highest)) return false;
    // The primary must be one of the block's own channels. At 20 MHz this forces centre and
    // primary to be the same channel.
    if (primary < lowest || primary > highest || (primary - lowest) % 4 != 0) return false;
    return true;
}

}  // namespace qor::kestrix::detail

using namespace qor::kestrix::detail;

extern "C" {

// The number alone does not identify a frequency, because bands reuse it: 2412000 and 5955000 both
// give 1.
KESTRIX_API uint32_t kestrix_frequency_to_channel(uint32_t frequency_khz) {
    uint8_t band = 0;
    return frequency_channel(frequency_khz, band);
}

KESTRIX_API uint32_t kestrix_radio_band_and_channel_to_frequency(uint8_t band, uint32_t channel) {
    return channel_frequency_mhz(band, channel) * 1000;
}

KESTRIX_API uint32_t kestrix_frequency_from_channel_and_band(uint32_t channel, uint8_t band) {
    return channel_frequency_mhz(band, channel) * 1000;
}

// The ranges are wider than the channels inside them, so a frequency can have a band but no
// channel: 5150000 is 5 GHz, yet frequency_channel returns 0 for it.
KESTRIX_API uint8_t kestrix_frequency_to_radio_band(uint32_t frequency_khz) {
    if (frequency_khz >= 2400000 && frequency_khz <= 2500000) return KESTRIX_RADIO_BAND_2G4;
    if (frequency_khz >= 5150000 && frequency_khz <= 5895000) return KESTRIX_RADIO_BAND_5G;
    if (frequency_khz >= 5925000 && frequency_khz <= 7125000) return KESTRIX_RADIO_BAND_6G;
    return 0;
}

KESTRIX_API uint32_t kestrix_channel_width_to_frequency(uint16_t width) {
    return subchannel_count(width) * 20000;
}

// Only exact spans are recognised; a value in between gives 0 and is not rounded.
KESTRIX_API uint16_t kestrix_frequency_to_channel_width(uint32_t span_khz) {
    switch (span_khz) {
        case 20000:
            return KESTRIX_CHANNEL_WIDTH_20;
        case 40000:
            return KESTRIX_CHANNEL_WIDTH_40;
        case 80000:
            return KESTRIX_CHANNEL_WIDTH_80;
        case 160000:
            return KESTRIX_CHANNEL_WIDTH_160;
        case 320000:
            return KESTRIX_CHANNEL_WIDTH_320;
        default:
            return 0;
    }
}

KESTRIX_API bool kestrix_channel_info_to_lowest_and_highest_channel(const kestrix_channel_info_t* info,
                                                                    uint32_t* lowest, uint32_t* highest) {
    if (info == nullptr || lowest == nullptr || highest == nullptr) return false;
    uint8_t band = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    // Works on locals, so the caller's values change only on success.
    if (!channel_info_block(*info, band, low, high)) return false;
    *lowest = low;
    *highest = high;
    return true;
}

KESTRIX_API bool kestrix_create_channel_info(uint32_t primary_khz, uint16_t width, uint32_t center_khz,
                                             uint16_t puncture_map, kestrix_channel_info_t* out) {
    if (out == nullptr) return false;
    kestrix_channel_info_t info{primary_khz, center_khz, width, puncture_map};
    // A zero centre asks for the block to be derived from the primary and width.
    if (center_khz == 0) {
        uint8_t band = 0;
        uint32_t const primary = frequency_channel(primary_khz, band);
        uint32_t lowest = 0;
        if (primary == 0 || !derive_block(band, width, primary, lowest)) return false;
        uint32_t const highest = lowest + 4 * (subchannel_count(width) - 1);
        // The centre is the midpoint of the outer channels: 36 and 48 give (5180 + 5240) / 2 =
        // 5210 MHz. They lie a multiple of 20 MHz apart, so the halving is exact.
        info.center_frequency =
            (channel_frequency_mhz(band, lowest) + channel_frequency_mhz(band, highest)) / 2 * 1000;
    }
    uint8_t band = 0;
    uint32_t lowest = 0;
    uint32_t highest = 0;
    // Derived centres pass the same check as supplied ones, and out is written only after it.
    if (!channel_info_block(info, band, lowest, highest)) return false;
    *out = info;
    return true;
}

KESTRIX_API uint32_t kestrix_channel_groupings(uint8_t band, uint16_t width, uint32_t channel,
                                               uint32_t lowest[2]) {
    if (lowest == nullptr) return 0;
    return block_groupings(band, width, channel, lowest);
}

KESTRIX_API kestrix_status kestrix_create_channel_info_auto(uint32_t primary_khz, uint16_t width,
                                                            kestrix_channel_info_t* out) {
    // Each failure, a null out included, is reported as the same status.
    return kestrix_create_channel_info(primary_khz, width, 0, 0, out) ? KESTRIX_STATUS_OK
                                                                      : KESTRIX_STATUS_INVALID;
}

}  // extern "C"
