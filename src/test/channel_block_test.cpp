// Channel blocks on their own: their states, ordering and the half of a
// 160 MHz block that zero-wait DFS clears first.
#include "ostra_hal_channel_block.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::ostra_hal {
namespace {

namespace cs = channel_state;
namespace cap = channel_capability;

// Channel 36 gives 5000 + 5 * 36 = 5180 MHz.
frequency ch(unsigned channel) {
    return frequency::in_MHz(5000 + 5 * channel);
}

// Channels first..last (5 GHz plan) with a state each; `overrides` per channel.
channel_block block(unsigned first, unsigned last, uint32_t state,
                    std::map<unsigned, uint32_t> overrides = {},
                    std::map<unsigned, uint32_t> capabilities = {}) {
    // Neighboring 20 MHz channels are four numbers apart, so 36 to 48 gives four entries and 36 to
    // 64 gives eight. An override replaces the common state instead of adding to it, and one for a
    // channel outside the range has no effect. Unless given, the capability is dfs, even for
    // channel 36.
    channel_entry_set entries;
    for (unsigned c = first; c <= last; c += 4) {
        auto const s = overrides.find(c);
        auto const k = capabilities.find(c);
        entries.emplace(ch(c), k == capabilities.end() ? cap::dfs : k->second, power(20),
                        s == overrides.end() ? state : s->second);
    }
    return channel_block(std::move(entries));
}

TEST(channel_block_test, block_states) {
    struct row {
        char const* name;
        channel_block b;
        bool available, clearing, needs_clearing;
    };
    // A block is available only if all its channels are. One usable channel is enough to need
    // clearing, even beside channels that are clear or in CAC, but radar on any channel rules that
    // out. One channel in CAC does not make the whole block clearing.
    row const rows[] = {
        {"all_clear", block(36, 48, cs::available), true, false, false},
        {"one_interference", block(36, 48, cs::available, {{44, cs::available | cs::interference}}), false,
         false, false},
        {"all_in_cac", block(52, 64, cs::clearing), false, true, false},
        {"one_in_cac", block(52, 64, cs::usable, {{56, cs::clearing}}), false, false, true},
        {"todo_with_radar_elsewhere", block(52, 64, cs::usable, {{64, cs::radar}}), false, false, false},
        {"clear_and_todo", block(100, 112, cs::available, {{108, cs::usable}}), false, false, true},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(r.b.is_available(), r.available) << r.name;
        EXPECT_EQ(r.b.is_clearing(), r.clearing) << r.name;
        EXPECT_EQ(r.b.needs_clearing(), r.needs_clearing) << r.name;
    }
    EXPECT_THROW(channel_block(channel_entry_set{}), std::invalid_argument);
}

TEST(channel_block_test, ordering_puts_wide_then_low_then_preferred_first) {
    std::vector<channel_block> blocks{block(100, 100, 0), block(36, 40, 0), block(100, 112, 0),
                                      block(36, 48, 0), block(36, 64, 0)};
    using shape = std::vector<std::pair<std::size_t, unsigned>>;  // entries, first channel
    auto shape_of = [](std::vector<channel_block> const& bs) {
        shape result;
        for (auto const& b : bs)
            result.emplace_back(b.get_entries().size(), channel_of(b.get_first_frequency()));
        return result;
    };
    // More entries come first, and equal sizes are ordered by the lower first channel: the two
    // blocks of four end up as 36 before 100, although they were listed the other way round.
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(shape_of(blocks), (shape{{8, 36}, {4, 36}, {4, 100}, {2, 36}, {1, 100}}));
    // Only the block 100 to 112 contains channel 104, so it moves to the front; the single channel
    // 100 does not. A stable sort is needed to keep the others in their previous order.
    std::stable_sort(blocks.begin(), blocks.end(), preferred_frequency_sorter(ch(104)));
    EXPECT_EQ(shape_of(blocks), (shape{{4, 100}, {8, 36}, {4, 36}, {2, 36}, {1, 100}}));
}

TEST(channel_block_test, channel_info_and_primary) {
    channel_block const b = block(100, 112, cs::available);
    kestrix_channel_info_t const info = b.get_kestrix_channel_info();
    EXPECT_EQ(info.primary_frequency, 5500000u);
    // Four channels from 5500 to 5560 MHz make 80 MHz around (5500 + 5560) / 2 = 5530 MHz.
    EXPECT_EQ(info.center_frequency, 5530000u);
    EXPECT_EQ(info.channel_width, KESTRIX_CHANNEL_WIDTH_80);
    EXPECT_EQ(b.find_primary_frequency(ch(108)), ch(108));
    // Channel 36 is not in the block, so the block's first channel is the fallback.
    EXPECT_EQ(b.find_primary_frequency(ch(36)), ch(100));

    std::ostringstream os;
    os << block(36, 40, 0, {}, {{36, cap::ht20}, {40, cap::ht20}});
    EXPECT_EQ(os.str(),
              "Channel info PF: 5180 MHz (CH: 36) | CF: 5190 MHz | BW: 40 MHz | punctured: no"
              "\n\t- Freq: 5180 MHz | Channel:  36 | Power: 20 dBm | Capabilities: [HT20]"
              "\n\t- Freq: 5200 MHz | Channel:  40 | Power: 20 dBm | Capabilities: [HT20]");

    // Empties the log so the two matches below can only come from this attempt.
    runtime::clear_logs();
    try {
        // Channels 36, 40 and 44 add up to 60 MHz, which is not a valid width. The log must then
        // list the channels, among them 44 at 5220 MHz.
        block(36, 44, 0).get_kestrix_channel_info();
        ADD_FAILURE() << "a 60 MHz block has a channel info";
    } catch (kestrix_status_exception const& e) {
        EXPECT_EQ(e.status(), -22);
    }
    EXPECT_TRUE(runtime::logged(CLOG_LEVEL_ERROR, "Failed to create channel info for these channels:"));
    EXPECT_TRUE(runtime::logged(CLOG_LEVEL_ERROR, "\t- Freq: 5220 MHz"));
}

TEST(channel_block_test, half_of_a_160_mhz_block_to_clear_first) {
    uint32_t const todo = cs::usable;
    uint32_t const clear = cs::available;
    // The lower half is 100 to 112 and the upper half 116 to 128. Marking one half as clear leaves
    // the other as the only one with work to do.
    std::map<unsigned, uint32_t> const upper_clear{{116, clear}, {120, clear}, {124, clear}, {128, clear}};
    std::map<unsigned, uint32_t> const lower_clear{{100, clear}, {104, clear}, {108, clear}, {112, clear}};
    std::map<unsigned, uint32_t> const upper_weather{
        {116, cap::dfs_weather}, {120, cap::dfs_weather}, {124, cap::dfs_weather}, {128, cap::dfs_weather}};
    std::map<unsigned, uint32_t> const lower_weather{
        {100, cap::dfs_weather}, {104, cap::dfs_weather}, {108, cap::dfs_weather}, {112, cap::dfs_weather}};
    std::map<unsigned, uint32_t> all_weather = upper_weather;
    // The two maps share no channel, so insert, which skips existing keys, drops nothing.
    all_weather.insert(lower_weather.begin(), lower_weather.end());
    struct row {
        char const* name;
        channel_block b;
        unsigned wanted;
        unsigned expected;  // 0: refused
    };
    // With only one half left to clear, that half is chosen. With both left, the wanted channel
    // decides; if it lies outside the block, the lower half is taken, unless it alone has weather
    // channels. A half with radar is passed over. The result is the wanted channel if the chosen
    // half contains it, else the first of that half: wanting 104 with only the upper half left
    // gives 116. A block that is not 160 MHz wide is treated as a single piece.
    row const rows[] = {
        {"upper_left_wanted_inside", block(100, 128, todo, lower_clear), 124, 124},
        {"upper_left_wanted_in_lower", block(100, 128, todo, lower_clear), 104, 116},
        {"lower_left_wanted_outside", block(100, 128, todo, upper_clear), 36, 100},
        {"lower_left_wanted_inside", block(100, 128, todo, upper_clear), 108, 108},
        {"both_wanted_inside", block(100, 128, todo), 120, 120},
        {"both_wanted_outside_starts_low", block(100, 128, todo, {}, upper_weather), 36, 100},
        {"both_avoids_weather_channels", block(100, 128, todo, {}, lower_weather), 36, 116},
        {"both_all_weather", block(100, 128, todo, {}, all_weather), 36, 100},
        {"radar_half_is_not_cleared", block(100, 128, todo, {{104, cs::radar}}), 36, 116},
        {"not_160_mhz", block(100, 112, todo), 104, 104},
        {"not_160_mhz_wanted_outside", block(100, 112, todo), 36, 100},
        {"fully_cleared", block(100, 128, clear), 36, 0},
    };
    for (auto const& r : rows) {
        // A fully cleared block has no half to offer, so the call must throw. Clearing the log
        // first ties the message to this row, and `continue` skips the comparison, for which 0 is
        // no real channel.
        if (r.expected == 0) {
            runtime::clear_logs();
            try {
                r.b.select_80MHz_subblock(ch(r.wanted));
                ADD_FAILURE() << r.name;
            } catch (kestrix_status_exception const& e) {
                EXPECT_EQ(e.status(), -22) << r.name;
            }
            EXPECT_TRUE(runtime::logged(CLOG_LEVEL_ERROR,
                                        "Tried to clear a 160 MHz block that is fully cleared already"))
                << r.name;
            continue;
        }
        EXPECT_EQ(r.b.select_80MHz_subblock(ch(r.wanted)), ch(r.expected)) << r.name;
    }
}

}  // namespace
}  // namespace qor::ostra_hal
