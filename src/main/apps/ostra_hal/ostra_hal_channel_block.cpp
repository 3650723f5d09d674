#include "ostra_hal_channel_block.hpp"

#include "ostra_hal_channel_util.hpp"

#include <algorithm>
#include <map>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace qor::ostra_hal {

namespace {

constexpr frequency twenty_mhz = frequency::in_MHz(20);

void log_channel_list_error(channel_info const& info) {
    OSTRA_LOG_ERROR(info);
}

}  // namespace

channel_block::channel_block(channel_entry_set const& entries) : entries_(entries.begin(), entries.end()) {
    if (entries_.empty()) throw std::invalid_argument("channel block without channels");
}

channel_block::channel_block(std::vector<channel_entry> entries) : entries_(std::move(entries)) {
    if (entries_.empty()) throw std::invalid_argument("channel block without channels");
    if (!std::is_sorted(entries_.begin(), entries_.end())) std::sort(entries_.begin(), entries_.end());
}

bool channel_block::contains(frequency f) const noexcept {
    return std::binary_search(entries_.begin(), entries_.end(), f, std::less<>());
}

bool channel_block::is_available() const noexcept {
    return std::all_of(entries_.begin(), entries_.end(),
                       [](channel_entry const& e) { return e.is_available(); });
}

bool channel_block::is_clearing() const noexcept {
    return std::all_of(entries_.begin(), entries_.end(),
                       [](channel_entry const& e) { return e.is_clearing(); });
}

bool channel_block::needs_clearing() const noexcept {
    bool any_usable = false;
    for (auto const& entry : entries_) {
        if (entry.is_unavailable()) return false;
        any_usable = any_usable || entry.is_usable();
    }
    return any_usable;
}

uint16_t channel_block::get_kestrix_channel_width() const noexcept {
    return kestrix_frequency_to_channel_width(twenty_mhz.as_kHz() * static_cast<unsigned>(entries_.size()));
}

frequency channel_block::find_primary_frequency(frequency wanted) const noexcept {
    return contains(wanted) ? wanted : get_first_frequency();
}

kestrix_channel_info_t channel_block::get_kestrix_channel_info() const {
    kestrix_channel_info_t info{};
    kestrix_status const status =
        kestrix_create_channel_info_auto(get_first_frequency().as_kHz(), get_kestrix_channel_width(), &info);
    if (status != KESTRIX_STATUS_OK) {
        OSTRA_LOG_ERROR("Failed to create channel info for these channels:");
        for (auto const& entry : entries_) OSTRA_LOG_ERROR("\t- " << entry);
        throw kestrix_status_exception(status);
    }
    return info;
}

frequency channel_block::select_80MHz_subblock(frequency wanted) const {
    kestrix_channel_info_t const info = get_kestrix_channel_info();
    if (info.channel_width != KESTRIX_CHANNEL_WIDTH_160) return find_primary_frequency(wanted);

    frequency const center(info.center_frequency);
    auto const split = std::lower_bound(entries_.begin(), entries_.end(), center, std::less<>());
    channel_block const lower(std::vector<channel_entry>(entries_.begin(), split));
    channel_block const upper(std::vector<channel_entry>(split, entries_.end()));
    bool const lower_needs = lower.needs_clearing();
    bool const upper_needs = upper.needs_clearing();

    if (lower_needs && upper_needs) {
        if (contains(wanted)) return wanted;
        // A weather channel's CAC takes ten minutes: start where it is short.
        for (auto const& entry : entries_)
            if ((entry.get_capabilities() & channel_capability::dfs_weather) == 0)
                return entry.get_frequency();
        return lower.find_primary_frequency(wanted);
    }
    if (lower_needs) return lower.find_primary_frequency(wanted);
    if (upper_needs) return upper.find_primary_frequency(wanted);
    OSTRA_LOG_ERROR("Tried to clear a 160 MHz block that is fully cleared already");
    OSTRA_LOG_ERROR(*this);
    throw kestrix_status_exception(-22);
}

bool channel_block::operator<(channel_block const& other) const noexcept {
    if (entries_.size() != other.entries_.size()) return entries_.size() > other.entries_.size();
    return get_first_frequency() < other.get_first_frequency();
}

std::ostream& operator<<(std::ostream& os, channel_block const& block) {
    os << "Channel info " << block.get_kestrix_channel_info();
    for (auto const& entry : block.get_entries()) os << "\n\t- " << entry;
    return os;
}

bool preferred_frequency_sorter::operator()(channel_block const& a, channel_block const& b) const noexcept {
    bool const a_preferred = a.contains(preferred_);
    bool const b_preferred = b.contains(preferred_);
    if (a_preferred != b_preferred) return a_preferred;
    return a < b;
}

// ---- the channel list's block queries ----

std::set<uint16_t, std::greater<>> channel_info::get_supported_channel_widths() const {
    switch (radio_.get_band()) {
        case KESTRIX_RADIO_BAND_2G4:
            return {KESTRIX_CHANNEL_WIDTH_40, KESTRIX_CHANNEL_WIDTH_20};
        case KESTRIX_RADIO_BAND_5G:
            return {KESTRIX_CHANNEL_WIDTH_160, KESTRIX_CHANNEL_WIDTH_80, KESTRIX_CHANNEL_WIDTH_40,
                    KESTRIX_CHANNEL_WIDTH_20};
        case KESTRIX_RADIO_BAND_6G:
            return {KESTRIX_CHANNEL_WIDTH_320, KESTRIX_CHANNEL_WIDTH_160, KESTRIX_CHANNEL_WIDTH_80,
                    KESTRIX_CHANNEL_WIDTH_40, KESTRIX_CHANNEL_WIDTH_20};
        default:
            OSTRA_LOG_ERROR(radio_.get_ifname() << ": invalid radio band: " << radio_.get_band());
            throw kestrix_status_exception(-22);
    }
}

namespace {

// The regulatory capability a channel needs to be part of a channel of this
// width: a block the country forbids at that width must never be chosen. The
// 20 MHz width carries no such flag.
uint32_t width_capability(uint16_t width) noexcept {
    switch (width) {
        case KESTRIX_CHANNEL_WIDTH_40:
            return channel_capability::ht40;
        case KESTRIX_CHANNEL_WIDTH_80:
            return channel_capability::ht80;
        case KESTRIX_CHANNEL_WIDTH_160:
            return channel_capability::ht160;
        case KESTRIX_CHANNEL_WIDTH_320:
            return channel_capability::ht320;
        default:
            return 0;
    }
}

bool allows_width(channel_entry const& entry, uint16_t width) noexcept {
    uint32_t const needed = width_capability(width);
    return (entry.get_capabilities() & needed) == needed;
}

}  // namespace

std::vector<channel_block> channel_info::split_into_blocks(std::set<uint16_t, std::greater<>> widths) const {
    if (widths.empty()) widths = get_supported_channel_widths();
    std::vector<channel_block> blocks;
    blocks.reserve(2 * channel_list_.size());
    // (centre of the channel of the width, entry), in frequency order within a centre.
    std::vector<std::pair<uint32_t, channel_entry const*>> grouped;
    grouped.reserve(channel_list_.size());
    for (uint16_t const width : widths) {
        std::size_t const needed = width_span(width).as_kHz() / twenty_mhz.as_kHz();
        if (needed == 0) continue;
        grouped.clear();
        for (auto const& [f, entry] : channel_list_) {
            // As get_center_frequency, without a record on the heap per entry; a
            // channel without a channel of this width around it, or one the
            // country does not allow at this width, is left out.
            if (!allows_width(entry, width)) continue;
            kestrix_channel_info_t record{};
            if (kestrix_create_channel_info(f.as_kHz(), width, 0, 0, &record))
                grouped.emplace_back(record.center_frequency, &entry);
        }
        auto const by_center = [](auto const& a, auto const& b) { return a.first < b.first; };
        if (!std::is_sorted(grouped.begin(), grouped.end(), by_center))
            std::stable_sort(grouped.begin(), grouped.end(), by_center);
        for (auto group = grouped.begin(); group != grouped.end();) {
            auto const end =
                std::find_if(group, grouped.end(), [&](auto const& g) { return g.first != group->first; });
            if (static_cast<std::size_t>(end - group) == needed) {
                std::vector<channel_entry> entries;
                entries.reserve(needed);
                for (auto it = group; it != end; ++it) entries.push_back(*it->second);
                blocks.emplace_back(std::move(entries));
            }
            group = end;
        }
    }
    return blocks;
}

std::optional<channel_block> channel_info::get_cac_running_block() const {
    if (!is_cac_running()) return std::nullopt;
    for (auto& block : split_into_blocks())
        if (block.is_clearing()) return std::move(block);
    return std::nullopt;
}

frequency channel_info::get_biggest_available_frequency() const {
    std::vector<channel_block> blocks = split_into_blocks();
    if (unsigned const preferred = radio_.get_configured_preferred_channel(); preferred != 0) {
        std::stable_sort(blocks.begin(), blocks.end(),
                         preferred_frequency_sorter(frequency_of(radio_.get_band(), preferred)));
    }
    auto const chosen =
        std::find_if(blocks.begin(), blocks.end(), [](channel_block const& b) { return b.is_available(); });
    if (chosen == blocks.end()) {
        OSTRA_LOG_ERROR(radio_.get_ifname() << ": no available block found");
        log_channel_list_error(*this);
        throw kestrix_status_exception(status_failure);
    }
    return chosen->find_primary_frequency(frequency(current_info_.primary_frequency));
}

uint16_t channel_info::get_available_bandwidth(frequency f) const {
    // A channel the country does not allow is as unusable as one that is not
    // cleared yet, on every band.
    auto const it = channel_list_.find(f);
    if (it == channel_list_.end()) throw kestrix_status_exception(-16);
    if (!it->second.is_dfs() && it->second.is_no_ir()) throw kestrix_status_exception(-16);
    if (radio_.get_band() == KESTRIX_RADIO_BAND_2G4) return KESTRIX_CHANNEL_WIDTH_40;
    if (!it->second.is_available()) throw kestrix_status_exception(-16);
    // The widest complete block around f, as split_into_blocks would cut it,
    // looking only at the channels within each width's span of f's centre.
    for (uint16_t const width : get_supported_channel_widths()) {
        kestrix_channel_info_t around{};
        if (!kestrix_create_channel_info(f.as_kHz(), width, 0, 0, &around)) continue;
        unsigned const half_span = width_span(width).as_kHz() / 2;
        std::size_t const needed = width_span(width).as_kHz() / twenty_mhz.as_kHz();
        std::size_t members = 0;
        bool available = true;
        auto const first = channel_list_.lower_bound(frequency(around.center_frequency - half_span));
        auto const last = channel_list_.upper_bound(frequency(around.center_frequency + half_span));
        for (auto it = first; it != last; ++it) {
            kestrix_channel_info_t member{};
            if (!allows_width(it->second, width) ||
                !kestrix_create_channel_info(it->first.as_kHz(), width, 0, 0, &member) ||
                member.center_frequency != around.center_frequency)
                continue;
            ++members;
            available = available && it->second.is_available();
        }
        if (members == needed && available) return width;
    }
    OSTRA_LOG_ERROR(radio_.get_ifname() << ": no available bandwidth found for " << f);
    log_channel_list_error(*this);
    throw kestrix_status_exception(status_failure);
}

unsigned channel_info::get_non_dfs_channel(unsigned channel) const {
    if (channel != 0) {
        frequency const f(kestrix_frequency_from_channel_and_band(channel, radio_.get_band()));
        auto const it = channel_list_.find(f);
        if (it != channel_list_.end() && !it->second.is_dfs()) return channel;
    }
    for (auto const& [f, entry] : channel_list_)
        if (!entry.is_dfs()) return channel_of(f);
    OSTRA_LOG_ERROR("Failed to find non-DFS channel:");
    log_channel_list_error(*this);
    throw kestrix_status_exception(status_failure);
}

}  // namespace qor::ostra_hal
