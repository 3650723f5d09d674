// Channel widths and channel-switch reasons as each party numbers them, their
// text forms, and small helpers on channel numbers.
#pragma once

#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_types.hpp"
#include "ostra_hal_unit.hpp"

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace qor::ostra_hal {

// The MediaTek WAPP interface's channel widths.
enum _bandWidth : uint8_t {
    BW_20 = 0,
    BW_40 = 1,
    BW_80 = 2,
    BW_160 = 3,
};

// Which antenna a CAC runs on.
enum dfs_mode : uint8_t {
    DFS_MODE_CAC = 1,    // in band, on the operating antenna
    DFS_MODE_ZWDFS = 2,  // out of band, on the dedicated zero-wait antenna
};

// The driver's ACS trigger, passed through as a byte.
enum ACS_TRIGGER : uint8_t {
    ACS_TRIGGER_AVOID_UNAVAILABLE = 3,
    ACS_TRIGGER_AVOID_INTERFERENCE = 7,
};

// Why the driver switched channel, as its channel-switch notification says.
enum CHAN_SWITCH_REASON : uint32_t {
    CHAN_SWITCH_REASON_RADAR = 1,
    CHAN_SWITCH_REASON_CAC_FINISH = 2,
    CHAN_SWITCH_REASON_USER = 3,
    CHAN_SWITCH_REASON_ACS_SCAN = 4,
    CHAN_SWITCH_REASON_ACS_SCAN_RESTORE = 5,
    CHAN_SWITCH_REASON_ACS = 6,
    CHAN_SWITCH_REASON_COEX = 7,
    CHAN_SWITCH_REASON_INIT = 8,
};

// The driver's DFS vendor event types.
enum mtk_nl80211_dfs_event_type : uint32_t {
    MTK_NL80211_DFS_RADAR_DETECTED = 1,
    MTK_NL80211_DFS_CAC_FINISHED = 2,
    MTK_NL80211_DFS_CAC_ABORTED = 3,
    MTK_NL80211_DFS_NOP_FINISHED = 4,
    MTK_NL80211_DFS_CAC_STARTED = 5,
};

// Width conversions; each logs and throws -22 for a value outside its table.
uint16_t nl80211_to_kestrix_channel_width(nl80211_chan_width width);
// The same for a width number as the driver sent it, which need not be one
// of the enumeration's values.
uint16_t nl80211_to_kestrix_channel_width(uint32_t width);
nl80211_chan_width kestrix_to_nl80211_channel_width(uint16_t width);
uint16_t wapp_to_kestrix_channel_width(_bandWidth width);
_bandWidth kestrix_to_wapp_channel_width(uint16_t width);
// Values of the driver profile's HT, VHT and EHT bandwidth settings.
unsigned kestrix_to_driver_ht_channel_width(uint16_t width);
unsigned kestrix_to_driver_vht_channel_width(uint16_t width);
unsigned kestrix_to_driver_eht_channel_width(uint16_t width);

// The types library's channel-change reason for a driver switch reason (0 when none applies).
uint32_t nl80211_to_kestrix_channel_change_reason(CHAN_SWITCH_REASON reason) noexcept;

std::ostream& operator<<(std::ostream& os, kestrix_channel_info_t const& info);
std::ostream& operator<<(std::ostream& os, CHAN_SWITCH_REASON reason);
// Throws -22 (after logging) for a value outside the WAPP widths.
std::ostream& operator<<(std::ostream& os, _bandWidth width);

// Every field of `info` in the types library's diff form, for log lines.
std::string channel_info_fields(kestrix_channel_info_t const& info);

// A change of the puncture map alone is no move.
bool same_channel(kestrix_channel_info_t const& a, kestrix_channel_info_t const& b) noexcept;

// Channel number of a frequency; 0 outside the Wi-Fi bands.
inline unsigned channel_of(frequency f) noexcept {
    return kestrix_frequency_to_channel(f.as_kHz());
}
// Frequency of a channel of a band; 0 kHz when the band has no such channel.
inline frequency frequency_of(unsigned char band, unsigned channel) noexcept {
    return frequency(kestrix_radio_band_and_channel_to_frequency(band, channel));
}
// Span of a width code; 0 kHz for an unknown code.
inline frequency width_span(uint16_t width) noexcept {
    return frequency(kestrix_channel_width_to_frequency(width));
}

struct channel_range {
    unsigned lowest;
    unsigned highest;
};
// The 20 MHz channel numbers a channel covers; empty for an invalid record.
std::optional<channel_range> get_channel_range(kestrix_channel_info_t const& info) noexcept;

}  // namespace qor::ostra_hal
