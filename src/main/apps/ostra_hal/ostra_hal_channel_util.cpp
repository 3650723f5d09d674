#include "ostra_hal_channel_util.hpp"

#include <array>
#include <ostream>
#include <utility>

namespace qor::ostra_hal {

namespace {

// The result is optional because 0 is a legitimate mapped value, such as BW_20 or the driver's HT
// setting for 20 MHz, and must stay distinct from a miss. From is deduced from both the table and
// the value, so callers cast the value to exactly the table's key type.
template <class From, class To, std::size_t N>
std::optional<To> lookup(std::array<std::pair<From, To>, N> const& table, From value) noexcept {
    for (auto const& [from, to] : table)
        if (from == value) return to;
    return std::nullopt;
}

template <class From, class To, std::size_t N>
To convert_width(std::array<std::pair<From, To>, N> const& table, From value, char const* message) {
    if (auto const result = lookup(table, value)) return *result;
    // The offending number goes to the log here, since the exception is built from -22 alone.
    OSTRA_LOG_ERROR(message << static_cast<unsigned>(value));
    throw kestrix_status_exception(-22);
}

constexpr char const* unsupported = "Unsupported channel width ";

constexpr std::array<std::pair<unsigned, uint16_t>, 5> nl80211_to_kestrix{{
    {NL80211_CHAN_WIDTH_20_NOHT, KESTRIX_CHANNEL_WIDTH_20},
    {NL80211_CHAN_WIDTH_20, KESTRIX_CHANNEL_WIDTH_20},
    {NL80211_CHAN_WIDTH_40, KESTRIX_CHANNEL_WIDTH_40},
    {NL80211_CHAN_WIDTH_80, KESTRIX_CHANNEL_WIDTH_80},
    {NL80211_CHAN_WIDTH_160, KESTRIX_CHANNEL_WIDTH_160},
}};

// Not an exact inverse of the table above: 20_NOHT and 20 both become the 20 MHz code, which
// always goes back as NL80211_CHAN_WIDTH_20.
constexpr std::array<std::pair<uint16_t, unsigned>, 5> kestrix_to_nl80211{{
    {KESTRIX_CHANNEL_WIDTH_20, NL80211_CHAN_WIDTH_20},
    {KESTRIX_CHANNEL_WIDTH_40, NL80211_CHAN_WIDTH_40},
    {KESTRIX_CHANNEL_WIDTH_80, NL80211_CHAN_WIDTH_80},
    {KESTRIX_CHANNEL_WIDTH_160, NL80211_CHAN_WIDTH_160},
    {KESTRIX_CHANNEL_WIDTH_320, NL80211_CHAN_WIDTH_320},
}};

constexpr std::array<std::pair<unsigned, uint16_t>, 4> wapp_to_kestrix{{
    {BW_20, KESTRIX_CHANNEL_WIDTH_20},
    {BW_40, KESTRIX_CHANNEL_WIDTH_40},
    {BW_80, KESTRIX_CHANNEL_WIDTH_80},
    {BW_160, KESTRIX_CHANNEL_WIDTH_160},
}};

constexpr std::array<std::pair<uint16_t, unsigned>, 4> kestrix_to_wapp{{
    {KESTRIX_CHANNEL_WIDTH_20, BW_20},
    {KESTRIX_CHANNEL_WIDTH_40, BW_40},
    {KESTRIX_CHANNEL_WIDTH_80, BW_80},
    {KESTRIX_CHANNEL_WIDTH_160, BW_160},
}};

// The three driver settings count differently, so one width needs a separate lookup in each: 80
// MHz gives HT 1, VHT 1 and EHT 2. HT only separates 20 MHz from anything wider.
constexpr std::array<std::pair<uint16_t, unsigned>, 4> kestrix_to_driver_ht{{
    {KESTRIX_CHANNEL_WIDTH_20, 0},
    {KESTRIX_CHANNEL_WIDTH_40, 1},
    {KESTRIX_CHANNEL_WIDTH_80, 1},
    {KESTRIX_CHANNEL_WIDTH_160, 1},
}};

// 20 and 40 MHz share 0 here; the HT setting is what tells them apart.
constexpr std::array<std::pair<uint16_t, unsigned>, 4> kestrix_to_driver_vht{{
    {KESTRIX_CHANNEL_WIDTH_20, 0},
    {KESTRIX_CHANNEL_WIDTH_40, 0},
    {KESTRIX_CHANNEL_WIDTH_80, 1},
    {KESTRIX_CHANNEL_WIDTH_160, 2},
}};

constexpr std::array<std::pair<uint16_t, unsigned>, 4> kestrix_to_driver_eht{{
    {KESTRIX_CHANNEL_WIDTH_20, 0},
    {KESTRIX_CHANNEL_WIDTH_40, 1},
    {KESTRIX_CHANNEL_WIDTH_80, 2},
    {KESTRIX_CHANNEL_WIDTH_160, 3},
}};

constexpr std::array<std::pair<unsigned, char const*>, 8> switch_reason_names{{
    {1, "RADAR"},
    {2, "CAC_FINISH"},
    {3, "USER"},
    {4, "ACS_SCAN"},
    {5, "ACS_SCAN_RESTORE"},
    {6, "ACS"},
    {7, "COEX"},
    {8, "INIT"},
}};

constexpr std::array<std::pair<unsigned, char const*>, 4> wapp_width_names{{
    {BW_20, "20 MHz"},
    {BW_40, "40 MHz"},
    {BW_80, "80 MHz"},
    {BW_160, "160 MHz"},
}};

constexpr uint16_t puncture_map_invalid = 0xFFFF;

}  // namespace

uint16_t nl80211_to_kestrix_channel_width(nl80211_chan_width width) {
    // The cast selects the uint32_t overload; without it this function would call itself forever.
    return nl80211_to_kestrix_channel_width(static_cast<uint32_t>(width));
}

uint16_t nl80211_to_kestrix_channel_width(uint32_t width) {
    return convert_width(nl80211_to_kestrix, width, unsupported);
}

nl80211_chan_width kestrix_to_nl80211_channel_width(uint16_t width) {
    // A value missing from the table throws before the cast, so only listed enumerators come out.
    return static_cast<nl80211_chan_width>(convert_width(kestrix_to_nl80211, width, unsupported));
}

uint16_t wapp_to_kestrix_channel_width(_bandWidth width) {
    return convert_width(wapp_to_kestrix, static_cast<unsigned>(width), "Unsupported wapp channel width ");
}

_bandWidth kestrix_to_wapp_channel_width(uint16_t width) {
    return static_cast<_bandWidth>(convert_width(kestrix_to_wapp, width, unsupported));
}

unsigned kestrix_to_driver_ht_channel_width(uint16_t width) {
    return convert_width(kestrix_to_driver_ht, width, unsupported);
}

unsigned kestrix_to_driver_vht_channel_width(uint16_t width) {
    return convert_width(kestrix_to_driver_vht, width, unsupported);
}

unsigned kestrix_to_driver_eht_channel_width(uint16_t width) {
    return convert_width(kestrix_to_driver_eht, width, unsupported);
}

uint32_t nl80211_to_kestrix_channel_change_reason(CHAN_SWITCH_REASON reason) noexcept {
    switch (static_cast<unsigned>(reason)) {
        case 1:
            return KESTRIX_CHANNEL_CHANGE_REASON_RADAR;
        case 2:
            return KESTRIX_CHANNEL_CHANGE_REASON_CAC_FINISHED;
        case 6:
            return KESTRIX_CHANNEL_CHANGE_REASON_ACS;
        case 7:
            return KESTRIX_CHANNEL_CHANGE_REASON_COEX;
        default:
            // A move the user, the start or an unknown cause made has no reason of its own.
            return KESTRIX_CHANNEL_CHANGE_REASON_NONE;
    }
}

std::ostream& operator<<(std::ostream& os, kestrix_channel_info_t const& info) {
    os << "PF: " << frequency(info.primary_frequency)
       << " (CH: " << kestrix_frequency_to_channel(info.primary_frequency) << ")"
       << " | CF: " << frequency(info.center_frequency)
       << " | BW: " << frequency(kestrix_channel_width_to_frequency(info.channel_width)) << " | punctured: ";
    // 0 and 0xFFFF are special values and must be tested before the map is printed as a bit mask.
    if (info.puncture_map == 0)
        os << "no";
    else if (info.puncture_map == puncture_map_invalid)
        os << "invalid";
    else
        os << "0x" << hex2str(info.puncture_map, 4);
    return os;
}

std::ostream& operator<<(std::ostream& os, CHAN_SWITCH_REASON reason) {
    auto const name = lookup(switch_reason_names, static_cast<unsigned>(reason));
    return os << "(driver) channel switch reason code: " << name.value_or("UNKNOWN REASON");
}

std::ostream& operator<<(std::ostream& os, _bandWidth width) {
    auto const name = lookup(wapp_width_names, static_cast<unsigned>(width));
    if (!name) {
        // The cast matters in the log line too: streaming the enum itself would re-enter this
        // operator and, for an invalid value, never end.
        OSTRA_LOG_ERROR("Invalid bandwidth: " << static_cast<unsigned>(width));
        throw kestrix_status_exception(-22);
    }
    return os << *name;
}

bool same_channel(kestrix_channel_info_t const& a, kestrix_channel_info_t const& b) noexcept {
    return a.primary_frequency == b.primary_frequency && a.center_frequency == b.center_frequency &&
           a.channel_width == b.channel_width;
}

std::string channel_info_fields(kestrix_channel_info_t const& info) {
    // Zero-filled so that the buffer already reads as an empty string before print_diff writes to
    // it.
    std::array<char, 256> text{};
    print_diff(&info, nullptr, text.data(), text.size());
    return text.data();
}

std::optional<channel_range> get_channel_range(kestrix_channel_info_t const& info) noexcept {
    channel_range range{};
    // The library fills both bounds through pointers; they are handed on only when it reports
    // success.
    if (!kestrix_channel_info_to_lowest_and_highest_channel(&info, &range.lowest, &range.highest))
        return std::nullopt;
    return range;
}

}  // namespace qor::ostra_hal
