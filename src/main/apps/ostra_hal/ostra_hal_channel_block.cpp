#include "ostra_hal_channel_block.hpp"

#include "ostra_hal_channel_util.hpp"

#include <algorithm>
#include <array>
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

// The set's order is taken over without a sort, so it has to be ascending by frequency: contains
// searches by halves, and the first and last entry give the centre.
channel_block::channel_block(channel_entry_set const& entries) : entries_(entries.begin(), entries.end()) {
    if (entries_.empty()) throw std::invalid_argument("channel block without channels");
}

channel_block::channel_block(std::vector<channel_entry> entries) : entries_(std::move(entries)) {
    if (entries_.empty()) throw std::invalid_argument("channel block without channels");
    // Input that is already in order, as block_view::make delivers it, costs one pass and no sort.
    if (!std::is_sorted(entries_.begin(), entries_.end())) std::sort(entries_.begin(), entries_.end());
}

// Matches the exact centre of a 20 MHz member, not a span: a block of 5180 to 5240 MHz contains
// 5200 but not 5190. The transparent std::less<> compares entries with a frequency directly, so no
// dummy entry is built.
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

// One unavailable entry rules the block out, however many others are usable, since a CAC could not
// complete on it. Otherwise a single usable entry is enough: usable beside available gives true, a
// block that is available throughout gives false.
bool channel_block::needs_clearing() const noexcept {
    bool any_usable = false;
    for (auto const& entry : entries_) {
        if (entry.is_unavailable()) return false;
        any_usable = any_usable || entry.is_usable();
    }
    return any_usable;
}

// Derived from the number of entries, not from the distance between the first and the last: 4
// entries give 80000 kHz. The result is right only for a complete block without gaps.
uint16_t channel_block::get_kestrix_channel_width() const noexcept {
    return kestrix_frequency_to_channel_width(twenty_mhz.as_kHz() * static_cast<unsigned>(entries_.size()));
}

// Never fails: a wanted frequency outside the block is answered with the block's lowest channel,
// so the result is a member in either case.
frequency channel_block::find_primary_frequency(frequency wanted) const noexcept {
    return contains(wanted) ? wanted : get_first_frequency();
}

// The centre is the mean of the outer 20 MHz centres: 5180 and 5240 MHz give 5210 MHz. When the
// library rejects the combination, the entries are logged and a kestrix_status_exception is
// thrown, so no half-filled record is returned.
kestrix_channel_info_t channel_block::get_kestrix_channel_info() const {
    kestrix_channel_info_t info{};
    // The centre of this block, not the one the library would derive for its
    // first channel: 2.4 GHz pairs and 320 MHz sets overlap.
    uint32_t const center = (get_first_frequency().as_kHz() + entries_.back().get_frequency().as_kHz()) / 2;
    kestrix_status const status = kestrix_create_channel_info(get_first_frequency().as_kHz(),
                                                              get_kestrix_channel_width(), center, 0, &info)
                                      ? KESTRIX_STATUS_OK
                                      : KESTRIX_STATUS_INVALID;
    if (status != KESTRIX_STATUS_OK) {
        OSTRA_LOG_ERROR("Failed to create channel info for these channels:");
        for (auto const& entry : entries_) OSTRA_LOG_ERROR("\t- " << entry);
        throw kestrix_status_exception(status);
    }
    return info;
}

// Only a 160 MHz block is divided; any other width gets its ordinary primary. The caller must have
// checked needs_clearing on the whole block: with no unavailable entry and at least one usable
// one, at least one half needs clearing too, and the throw at the end is not reached.
frequency channel_block::select_80MHz_subblock(frequency wanted) const {
    kestrix_channel_info_t const info = get_kestrix_channel_info();
    if (info.channel_width != KESTRIX_CHANNEL_WIDTH_160) return find_primary_frequency(wanted);

    frequency const center(info.center_frequency);
    // The centre lies between two channels, so the first entry not below it opens the upper half.
    // For 5180 to 5320 MHz the centre is 5250, the split falls on 5260, and each half gets four
    // entries.
    auto const split = std::lower_bound(entries_.begin(), entries_.end(), center, std::less<>());
    channel_block const lower(std::vector<channel_entry>(entries_.begin(), split));
    channel_block const upper(std::vector<channel_entry>(split, entries_.end()));
    bool const lower_needs = lower.needs_clearing();
    bool const upper_needs = upper.needs_clearing();

    // With both halves open the wanted channel decides, even if it is a weather channel; the
    // search for a short CAC starts only when the wanted channel is not in this block.
    if (lower_needs && upper_needs) {
        if (contains(wanted)) return wanted;
        // A weather channel's CAC takes ten minutes: start where it is short.
        for (auto const& entry : entries_)
            if ((entry.get_capabilities() & channel_capability::dfs_weather) == 0)
                return entry.get_frequency();
        // Reached only when each entry carries the weather flag, so there is no shorter CAC to
        // pick.
        return lower.find_primary_frequency(wanted);
    }
    // A wanted channel in the other half is passed over in favour of this half's first channel,
    // since a CAC there would not clear what is still missing.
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

// Building the library record for the headline means that printing throws for a block the library
// rejects.
std::ostream& operator<<(std::ostream& os, channel_block const& block) {
    os << "Channel info " << block.get_kestrix_channel_info();
    for (auto const& entry : block.get_entries()) os << "\n\t- " << entry;
    return os;
}

// Preference counts before width: a 20 MHz block with the preferred channel sorts before a 160 MHz
// block without it. Among blocks on the same side the ordinary order applies.
bool preferred_frequency_sorter::operator()(channel_block const& a, channel_block const& b) const noexcept {
    bool const a_preferred = a.contains(preferred_);
    bool const b_preferred = b.contains(preferred_);
    if (a_preferred != b_preferred) return a_preferred;
    return a < b;
}

// ---- the channel list's block queries ----

std::set<uint16_t, std::greater<>> channel_info::get_supported_channel_widths() const {
    // The set sorts itself by descending code, whatever the order written here; the walks take
    // that order as widest first.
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

using channel_list = channel_info::channel_list;

// An 80 MHz width gives 80000 / 20000 = 4. A width without a span gives 0, which collect_block
// refuses.
std::size_t subchannels(uint16_t width) noexcept {
    return width_span(width).as_kHz() / twenty_mhz.as_kHz();
}

// The entries of one complete block; at most 16 for 320 MHz.
struct block_view {
    // Iterators into the channel list, not copies: they hold only while the list keeps those
    // entries. Slots from count upwards may still point at members of an earlier block, as one
    // view serves a whole walk.
    std::array<channel_list::const_iterator, 16> members;
    std::size_t count = 0;

    frequency first() const noexcept { return members[0]->first; }
    // The entries are exactly first + k * 20 MHz.
    bool contains(frequency f) const noexcept {
        // Tested before the subtraction, whose result is taken as unsigned. With first 5180 MHz
        // and count 4, 5220 gives offset 40000 and index 2, which is inside; 5260 gives index 4,
        // which is not.
        if (f < first()) return false;
        unsigned const offset = (f - first()).as_kHz();
        return offset % twenty_mhz.as_kHz() == 0 && offset / twenty_mhz.as_kHz() < count;
    }
    bool all(bool (channel_entry::*test)() const) const {
        for (std::size_t i = 0; i < count; ++i)
            if (!(members[i]->second.*test)()) return false;
        return true;
    }
    channel_block make() const {
        std::vector<channel_entry> entries;
        entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i) entries.push_back(members[i]->second);
        return channel_block(std::move(entries));
    }
};

// Whether the list holds the n 20 MHz channels of the channel of `width`
// whose lowest channel is at `first`, each allowed at its place in it. The
// walk goes by frequency: on 2.4 GHz the channels in between are entries too.
bool collect_block(channel_list::const_iterator first, channel_list::const_iterator end, uint16_t width,
                   std::size_t n, block_view& view) noexcept {
    // Checked before the array is written: 16 slots are just enough for 320 MHz.
    if (n == 0 || n > view.members.size()) return false;
    frequency expected = first->first;
    auto it = first;
    for (unsigned position = 0; position < n; ++position, expected = expected + twenty_mhz) {
        while (it != end && it->first < expected) ++it;
        // A gap in the list, its end or a restriction at this position ends the attempt. The view
        // may then be partly overwritten, so it is to be read only after a true result. A 40 MHz
        // block from 2412 MHz steps over 2417, 2422 and 2427 and takes 2432 as position 1.
        if (it == end || it->first != expected || !it->second.allows_position(width, position)) return false;
        view.members[position] = it;
    }
    view.count = n;
    return true;
}

// Whether some channel of `width` has `f` as its lowest 20 MHz channel.
bool starts_grouping(unsigned char band, uint16_t width, frequency f) noexcept {
    unsigned const channel = channel_of(f);
    // Two slots, because groupings can overlap and one channel may belong to two of them. Only the
    // grouping in which the channel itself is lowest counts, so a walk over the list meets each
    // grouping once, at its bottom.
    uint32_t lowest[2] = {};
    uint32_t const count = kestrix_channel_groupings(band, width, channel, lowest);
    for (uint32_t i = 0; i < count; ++i)
        if (lowest[i] == channel) return true;
    return false;
}

// Visits the complete blocks of the widths: the widest first, each width in
// ascending order, every grouping the band plan has. Stops at the first
// block for which `visit` returns true.
template <class Visit>
bool visit_blocks(channel_list const& list, unsigned char band,
                  std::set<uint16_t, std::greater<>> const& widths, Visit&& visit) {
    // One view is refilled for block after block, so a visitor has to copy what it wants to keep
    // before it returns.
    block_view view;
    for (uint16_t const width : widths) {
        std::size_t const n = subchannels(width);
        for (auto it = list.begin(); it != list.end(); ++it)
            if (starts_grouping(band, width, it->first) && collect_block(it, list.end(), width, n, view) &&
                visit(view))
                return true;
    }
    return false;
}

}  // namespace

std::vector<channel_block> channel_info::split_into_blocks(std::set<uint16_t, std::greater<>> widths) const {
    // An empty set stands for every width the band supports.
    if (widths.empty()) widths = get_supported_channel_widths();
    std::vector<channel_block> blocks;
    // Sized for nested groupings: 8 channels that form one 160 MHz block yield 1 + 2 + 4 + 8 = 15
    // blocks, within 16.
    blocks.reserve(2 * channel_list_.size());
    visit_blocks(channel_list_, radio_.get_band(), widths, [&](block_view const& block) {
        blocks.push_back(block.make());
        return false;
    });
    return blocks;
}

std::optional<channel_block> channel_info::get_cac_running_block() const {
    // Spares the walk in the common case. Later the widest block that is clearing throughout wins,
    // so an 80 MHz CAC is not reported as its lower 40 MHz pair. The result is also empty if the
    // clearing entries form no complete block.
    if (!is_cac_running()) return std::nullopt;
    std::optional<channel_block> running;
    visit_blocks(channel_list_, radio_.get_band(), get_supported_channel_widths(),
                 [&](block_view const& block) {
                     if (!block.all(&channel_entry::is_clearing)) return false;
                     running = block.make();
                     return true;
                 });
    return running;
}

frequency channel_info::get_biggest_available_frequency() const {
    // The blocks in split order, those with the preferred channel first; no
    // block is built, as this runs on every channel move.
    auto const widths = get_supported_channel_widths();
    unsigned char const band = radio_.get_band();
    std::optional<frequency> preferred;
    if (unsigned const channel = radio_.get_configured_preferred_channel(); channel != 0)
        preferred = frequency_of(band, channel);
    frequency const current(current_info_.primary_frequency);
    std::optional<frequency> chosen;
    // An unset argument accepts each block, true only those with the preferred channel, false only
    // the rest. The preferred frequency is dereferenced only when the argument is set, which
    // happens only when there is one.
    auto const pass = [&](std::optional<bool> with_preferred) {
        return visit_blocks(channel_list_, band, widths, [&](block_view const& block) {
            if (with_preferred && block.contains(*preferred) != *with_preferred) return false;
            if (!block.all(&channel_entry::is_available)) return false;
            // Staying on the current primary avoids a needless move inside a block that is good
            // anyway.
            chosen = block.contains(current) ? current : block.first();
            return true;
        });
    };
    // The second pass runs only if the first found nothing, so a narrow block with the preferred
    // channel beats a wide one without it.
    if (preferred ? pass(true) || pass(false) : pass(std::nullopt)) return *chosen;
    OSTRA_LOG_ERROR(radio_.get_ifname() << ": no available block found");
    log_channel_list_error(*this);
    throw kestrix_status_exception(status_failure);
}

uint16_t channel_info::get_available_bandwidth(frequency f) const {
    // A channel the country does not allow is as unusable as one that is not
    // cleared yet, on every band.
    auto const it = channel_list_.find(f);
    if (it == channel_list_.end()) throw kestrix_status_exception(-16);
    // DFS channels are exempt, since a passed CAC lifts their restriction. This has to come before
    // the 2.4 GHz answer, which is given without looking at blocks.
    if (!it->second.is_dfs() && it->second.is_no_ir()) throw kestrix_status_exception(-16);
    unsigned char const band = radio_.get_band();
    if (band == KESTRIX_RADIO_BAND_2G4) return KESTRIX_CHANNEL_WIDTH_40;
    if (!it->second.is_available()) throw kestrix_status_exception(-16);
    // The widest complete available block around f, over every grouping.
    for (uint16_t const width : get_supported_channel_widths()) {
        std::size_t const n = subchannels(width);
        uint32_t lowest[2] = {};
        uint32_t const count = kestrix_channel_groupings(band, width, channel_of(f), lowest);
        block_view block;
        for (uint32_t i = 0; i < count; ++i) {
            // The frequency may sit anywhere in its block, so the walk starts at the grouping's
            // lowest channel: for 5220 MHz at 80 MHz that is 5180.
            auto const first = channel_list_.find(frequency_of(band, lowest[i]));
            if (first != channel_list_.end() && collect_block(first, channel_list_.end(), width, n, block) &&
                block.all(&channel_entry::is_available))
                return width;
        }
    }
    OSTRA_LOG_ERROR(radio_.get_ifname() << ": no available bandwidth found for " << f);
    log_channel_list_error(*this);
    throw kestrix_status_exception(status_failure);
}

kestrix_channel_info_t channel_info::get_move_target(frequency primary, uint16_t width) const {
    kestrix_channel_info_t derived{};
    if (kestrix_create_channel_info_auto(primary.as_kHz(), width, &derived) != 0)
        throw kestrix_status_exception(-22);
    unsigned char const band = radio_.get_band();
    std::size_t const n = subchannels(width);
    auto const available_block = [&](frequency first, block_view& block) {
        auto const it = channel_list_.find(first);
        return it != channel_list_.end() && collect_block(it, channel_list_.end(), width, n, block) &&
               block.all(&channel_entry::is_available);
    };
    block_view block;
    if (auto const range = get_channel_range(derived);
        !range || available_block(frequency_of(band, range->lowest), block))
        return derived;
    uint32_t lowest[2] = {};
    uint32_t const count = kestrix_channel_groupings(band, width, channel_of(primary), lowest);
    for (uint32_t i = 0; i < count; ++i) {
        if (!available_block(frequency_of(band, lowest[i]), block)) continue;
        uint32_t const center = (block.first().as_kHz() + block.members[block.count - 1]->first.as_kHz()) / 2;
        kestrix_channel_info_t info{};
        if (kestrix_create_channel_info(primary.as_kHz(), width, center, 0, &info)) return info;
    }
    return derived;
}

// A BSS starts where no CAC is needed and the model allows it: neither a
// channel without initiating radiation nor one blocked by interference.
unsigned channel_info::get_non_dfs_channel(unsigned channel) const {
    auto const startable = [](channel_entry const& entry) { return !entry.is_dfs() && entry.is_available(); };
    if (channel != 0) {
        frequency const f(kestrix_frequency_from_channel_and_band(channel, radio_.get_band()));
        auto const it = channel_list_.find(f);
        if (it != channel_list_.end() && startable(it->second)) return channel;
    }
    for (auto const& [f, entry] : channel_list_)
        if (startable(entry)) return channel_of(f);
    OSTRA_LOG_ERROR("Failed to find non-DFS channel:");
    log_channel_list_error(*this);
    throw kestrix_status_exception(status_failure);
}

}  // namespace qor::ostra_hal
