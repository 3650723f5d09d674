// cfg80211's way from a regulatory domain to per-channel flags and power
// (net/wireless/reg.c: handle_channel, reg_rule_to_chan_bw_flags,
// reg_get_max_bandwidth, reg_process_ht_flags_channel).
#include "regulatory.hpp"

#include <linux/nl80211.h>

#include <algorithm>
#include <optional>

namespace qor::sim {

namespace {

// Channels are given in MHz and rules in kHz; comparisons are made in kHz.
constexpr std::uint32_t mhz_khz = 1000;
// IEEE80211_DFS_MIN_CAC_TIME_MS: a radar rule without a CAC time of its own.
constexpr std::uint32_t default_cac_ms = 60000;

struct span {
    std::uint32_t start_khz;
    std::uint32_t end_khz;
};

bool fits(span s, std::uint32_t centre_khz, std::uint32_t width_khz) noexcept {
    // The first test keeps the unsigned subtraction from wrapping. Both edges are inclusive: a 20
    // MHz channel at 5180 MHz fits a span of exactly 5170 to 5190 MHz.
    return centre_khz >= width_khz / 2 && centre_khz - width_khz / 2 >= s.start_khz &&
           centre_khz + width_khz / 2 <= s.end_khz;
}

span span_of(reg_rule const& r) noexcept {
    return {r.start_khz, r.end_khz};
}

// The first rule that holds the whole 20 MHz channel, as freq_reg_info finds it.
std::optional<std::size_t> rule_for(reg_domain const& d, std::uint32_t centre_khz) {
    // Where rules overlap, their order in the domain decides. The index is returned because
    // run_width needs the rule's neighbours.
    for (std::size_t i = 0; i < d.rules.size(); ++i)
        if (fits(span_of(d.rules[i]), centre_khz, 20 * mhz_khz)) return i;
    return std::nullopt;
}

// With AUTO-BW: the width of the run of touching rules around rule `index`.
std::uint32_t run_width(reg_domain const& d, std::size_t index) {
    // Widens to the left, then to the right, until a gap; it relies on neighbouring rules standing
    // next to each other in the list. Rules of 5170-5250 and 5250-5330 MHz give 160 MHz from
    // either index.
    std::uint32_t start = d.rules[index].start_khz;
    for (std::size_t i = index; i > 0 && d.rules[i - 1].end_khz >= start; --i)
        start = d.rules[i - 1].start_khz;
    std::uint32_t end = d.rules[index].end_khz;
    for (std::size_t i = index + 1; i < d.rules.size() && d.rules[i].start_khz <= end; ++i)
        end = d.rules[i].end_khz;
    return end - start;
}

std::uint32_t width_flags(reg_domain const& d, std::size_t index, std::uint32_t centre_khz) {
    reg_rule const& r = d.rules[index];
    // For an AUTO-BW rule the run's width replaces max_bw_khz, so an 80 MHz rule within a 160 MHz
    // run does not get no_160mhz.
    std::uint32_t const max_bw = (r.flags & regdb_flag::auto_bw) ? run_width(d, index) : r.max_bw_khz;
    std::uint32_t flags = 0;
    // For 10 and 20 MHz the channel's position in the rule counts as well as the permitted width;
    // the wider limits below compare the width alone.
    if (!fits(span_of(r), centre_khz, 10 * mhz_khz) || max_bw < 10 * mhz_khz) flags |= reg_flag::no_10mhz;
    if (!fits(span_of(r), centre_khz, 20 * mhz_khz) || max_bw < 20 * mhz_khz) flags |= reg_flag::no_20mhz;
    if (max_bw < 40 * mhz_khz) flags |= reg_flag::no_ht40;
    if (max_bw < 80 * mhz_khz) flags |= reg_flag::no_80mhz;
    if (max_bw < 160 * mhz_khz) flags |= reg_flag::no_160mhz;
    if (max_bw < 320 * mhz_khz) flags |= reg_flag::no_320mhz;
    return flags;
}

// auto_bw has no channel flag of its own, as width_flags has already used it up.
std::uint32_t channel_flags(reg_rule const& r) noexcept {
    std::uint32_t flags = 0;
    if (r.flags & regdb_flag::no_ir) flags |= reg_flag::no_ir;
    if (r.flags & regdb_flag::dfs) flags |= reg_flag::dfs;
    if (r.flags & regdb_flag::no_ofdm) flags |= reg_flag::no_ofdm;
    if (r.flags & regdb_flag::no_outdoor) flags |= reg_flag::indoor_only;
    return flags;
}

// The limit is kept in whole dBm (cut toward zero) and reported in mBm.
std::uint32_t whole_dbm_in_mbm(std::uint32_t mbm) noexcept {
    // Integer division drops the fraction: 2350 mBm becomes 2300, and anything under 100 becomes
    // 0.
    return mbm / 100 * 100;
}

unsigned mhz_to_channel(unsigned band, unsigned mhz) noexcept {
    switch (band) {
        case NL80211_BAND_2GHZ:
            // 2484 MHz lies off the 5 MHz grid: the formula would give 15 instead of 14.
            return mhz == 2484 ? 14 : (mhz - 2407) / 5;
        case NL80211_BAND_5GHZ:
            return (mhz - 5000) / 5;
        case NL80211_BAND_6GHZ:
            // 5935 MHz is below the 5950 base, so the unsigned subtraction would wrap without this
            // case.
            return mhz == 5935 ? 2 : (mhz - 5950) / 5;
        default:
            return 0;
    }
}

void apply_single_rule(reg_domain const& d, std::size_t index, reg_channel& c) {
    reg_rule const& r = d.rules[index];
    c.flags = width_flags(d, index, c.mhz * mhz_khz) | channel_flags(r);
    c.max_power_mbm = whole_dbm_in_mbm(r.max_eirp_mbm);
    // cac_ms keeps its initial 0 on channels without the radar flag.
    if (c.flags & reg_flag::dfs) c.cac_ms = r.cac_ms != 0 ? r.cac_ms : default_cac_ms;
}

// A channel on the edge of two rules that touch takes both rules' limits.
bool apply_adjacent_rules(reg_domain const& d, reg_channel& c) {
    std::uint32_t const centre = c.mhz * mhz_khz;
    // No single rule holds this channel, so the rules are looked up one channel to either side.
    // With rules meeting at 5250 MHz, a channel centred there probes 5230 and 5270.
    auto const below = rule_for(d, centre - 20 * mhz_khz);
    auto const above = rule_for(d, centre + 20 * mhz_khz);
    if (!below || !above) return false;
    reg_rule const& r1 = d.rules[*below];
    reg_rule const& r2 = d.rules[*above];
    // Also rejects the case where both probes found the same rule. Each false return leaves c
    // untouched, and the caller then marks it disabled.
    if (r1.end_khz != r2.start_khz) return false;
    span const combined{r1.start_khz, r2.end_khz};
    if (!fits(combined, centre, 20 * mhz_khz)) return false;
    // Restrictions add up: a flag from either rule applies to the channel.
    c.flags = width_flags(d, *below, centre) | width_flags(d, *above, centre) | channel_flags(r1) |
              channel_flags(r2);
    if (fits(combined, centre, 10 * mhz_khz)) c.flags &= ~reg_flag::no_10mhz;
    // width_flags judged each rule alone, and neither holds the whole channel, so both set
    // no_20mhz; the combined span does hold it.
    if (fits(combined, centre, 20 * mhz_khz)) c.flags &= ~reg_flag::no_20mhz;
    c.max_power_mbm = std::min(whole_dbm_in_mbm(r1.max_eirp_mbm), whole_dbm_in_mbm(r2.max_eirp_mbm));
    if (c.flags & reg_flag::dfs) {
        // The longer CAC wins: 0 and 600000 give 600000. The default applies only when neither
        // rule has a time.
        std::uint32_t const given = std::max(r1.cac_ms, r2.cac_ms);
        c.cac_ms = given != 0 ? given : default_cac_ms;
    }
    return true;
}

bool ht40_allowed(reg_channel const* c) noexcept {
    // Null stands for a neighbour that is not registered. A channel barred in just one direction
    // still qualifies; only both flags together rule it out.
    return c != nullptr && !(c->flags & reg_flag::disabled) &&
           (c->flags & reg_flag::no_ht40) != reg_flag::no_ht40;
}

// HT40-/+ need the channel 20 MHz below/above; the kernel walks the band in
// its registered order and sees the flags it already set.
void set_ht40_flags(std::vector<reg_channel>& channels) {
    auto const find = [&](unsigned mhz) -> reg_channel const* {
        for (auto const& c : channels)
            if (c.mhz == mhz) return &c;
        return nullptr;
    };
    for (auto& c : channels) {
        if (!ht40_allowed(&c)) {
            // Disabled channels also end up with both HT40 flags.
            c.flags |= reg_flag::no_ht40;
            continue;
        }
        // The two directions are judged separately. On 2.4 GHz, 2412 MHz has no channel at 2392
        // and gets no_ht40_minus, while HT40+ depends on 2432.
        if (!ht40_allowed(find(c.mhz - 20))) c.flags |= reg_flag::no_ht40_minus;
        if (!ht40_allowed(find(c.mhz + 20))) c.flags |= reg_flag::no_ht40_plus;
    }
}

}  // namespace

std::vector<reg_channel> derive_channels(reg_domain const& domain, unsigned band,
                                         std::vector<unsigned> const& channels_mhz) {
    std::vector<reg_channel> result;
    for (unsigned const mhz : channels_mhz) {
        // Power and CAC start at 0 and stay so for a disabled channel. The DFS state is only a
        // starting value here; states recorded in a model are not consulted.
        reg_channel c{band, mhz_to_channel(band, mhz), mhz, 0, 0, 0, NL80211_DFS_USABLE};
        if (auto const index = rule_for(domain, mhz * mhz_khz))
            apply_single_rule(domain, *index, c);
        else if (!apply_adjacent_rules(domain, c))
            c.flags = reg_flag::disabled;
        result.push_back(c);
    }
    // Needs the finished flags of the neighbours on both sides, so it runs as a second pass once
    // the list is complete.
    set_ht40_flags(result);
    return result;
}

}  // namespace qor::sim
