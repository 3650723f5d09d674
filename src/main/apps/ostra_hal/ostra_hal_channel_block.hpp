// Channel blocks: adjacent 20 MHz entries that together form one channel of
// a width, and the orderings used to choose among them.
#pragma once

#include "ostra_hal_channel_info.hpp"
#include "ostra_hal_unit.hpp"

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace qor::ostra_hal {

class channel_block {
public:
    // Both throw std::invalid_argument for no entries: a block always has a first channel.
    explicit channel_block(channel_entry_set const& entries);
    // Entries in ascending frequency order, each frequency once.
    explicit channel_block(std::vector<channel_entry> entries);

    bool is_available() const noexcept;
    bool is_clearing() const noexcept;
    bool needs_clearing() const noexcept;

    bool contains(frequency f) const noexcept;
    frequency get_first_frequency() const noexcept { return entries_.front().get_frequency(); }
    std::vector<channel_entry> const& get_entries() const noexcept { return entries_; }

    uint16_t get_kestrix_channel_width() const noexcept;
    frequency find_primary_frequency(frequency wanted) const noexcept;
    kestrix_channel_info_t get_kestrix_channel_info() const;
    // The primary to clear first in a 160 MHz block: inside the half that still needs a CAC.
    frequency select_80MHz_subblock(frequency wanted) const;

    // Wider blocks sort first, then the lower one.
    bool operator<(channel_block const& other) const noexcept;

private:
    // A sorted vector: blocks are built anew for every query, and one
    // allocation per block keeps the choice after a radar fast.
    std::vector<channel_entry> entries_;
};

std::ostream& operator<<(std::ostream& os, channel_block const& block);

// Orders blocks that contain the preferred frequency before all others.
class preferred_frequency_sorter {
public:
    explicit preferred_frequency_sorter(frequency preferred) noexcept : preferred_(preferred) {}
    bool operator()(channel_block const& a, channel_block const& b) const noexcept;

private:
    frequency preferred_;
};

}  // namespace qor::ostra_hal
