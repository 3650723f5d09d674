/*
 * Simulates radar protection on the 5 GHz band: channel availability checks (CAC), radar hits and
 * the waiting period (NOP) that follows them. Commands, settings and injected radar each build a
 * short-lived dfs_driver that works on the kernel's shared DFS and regulatory models. A CAC that
 * ends undisturbed makes its radar channels available, a radar makes the hit block unavailable,
 * and the end of the waiting period makes each channel usable again, with a vendor event at each
 * of these steps. Delayed steps go through the model's scheduler and carry a generation number, so
 * a timer that has been overtaken finds a different number and does nothing.
 */
#include "sim_kernel_dfs.hpp"

#include "regulatory.hpp"

#include <linux/nl80211.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace qor::sim {

namespace {

constexpr unsigned dfs_vendor_event = 28;
constexpr unsigned wapp_vendor_event = 2;
constexpr unsigned outband_info_request = 0x2B;
constexpr std::uint8_t outband_info_event = 95;
constexpr std::size_t wapp_request_size = 642;
constexpr std::size_t outband_info_size = 16;

constexpr int dfs_attr_type = 1;
constexpr int dfs_attr_frequency = 3;
constexpr int dfs_attr_center = 4;
constexpr int dfs_attr_width = 6;

constexpr std::uint8_t mode_in_band = 1;
constexpr std::uint8_t mode_zero_wait = 2;
constexpr std::uint8_t wapp_width_80 = 2;
constexpr std::uint8_t wapp_width_160 = 3;

// Returns 0 for widths it does not list, 320 MHz among them. Such a chandef then has no members,
// and check_cac() refuses it because it finds nothing to check.
unsigned span_of(std::uint32_t width) noexcept {
    switch (width) {
        case NL80211_CHAN_WIDTH_20_NOHT:
        case NL80211_CHAN_WIDTH_20:
            return 20;
        case NL80211_CHAN_WIDTH_40:
            return 40;
        case NL80211_CHAN_WIDTH_80:
            return 80;
        case NL80211_CHAN_WIDTH_160:
            return 160;
        default:
            return 0;
    }
}

// Codes above 3 give an empty result instead of being clamped, so start_cac() can refuse them
// whichever command they came from.
std::optional<std::uint32_t> nl80211_width(std::uint8_t wapp) noexcept {
    static constexpr std::array<std::uint32_t, 4> table{NL80211_CHAN_WIDTH_20, NL80211_CHAN_WIDTH_40,
                                                        NL80211_CHAN_WIDTH_80, NL80211_CHAN_WIDTH_160};
    if (wapp >= table.size()) return std::nullopt;
    return table[wapp];
}

// The inverse of nl80211_width(), for the record sent back to the requester. Widths it does not
// list share the code 0 with 20 MHz.
std::uint8_t wapp_width(std::uint32_t width) noexcept {
    switch (width) {
        case NL80211_CHAN_WIDTH_40:
            return 1;
        case NL80211_CHAN_WIDTH_80:
            return wapp_width_80;
        case NL80211_CHAN_WIDTH_160:
            return wapp_width_160;
        default:
            return 0;
    }
}

// Returns 0 when no channel from 1 to 233 of the band has this frequency.
unsigned channel_of(unsigned band, unsigned mhz) noexcept {
    for (unsigned c = 1; c <= 233; ++c)
        if (channel_to_mhz(band, c) == mhz) return c;
    return 0;
}

}  // namespace

std::vector<unsigned> dfs_chandef::members() const {
    std::vector<unsigned> all;
    unsigned const span = span_of(width);
    // The arithmetic is unsigned, so a centre below half the span, such as the 0 of an idle
    // interface, would wrap around to a huge start frequency.
    if (span == 0 || center_mhz < span / 2) return all;
    // Lists the 20 MHz centres from the lowest up: centre 5290 at 80 MHz gives 5260, 5280, 5300
    // and 5320.
    for (unsigned mhz = center_mhz - span / 2 + 10; mhz < center_mhz + span / 2; mhz += 20)
        all.push_back(mhz);
    return all;
}

// Matches exact channel centres, not ranges: the 80 MHz block around 5290 contains 5300 but not
// 5305.
bool dfs_chandef::contains(unsigned mhz) const {
    auto const all = members();
    return std::find(all.begin(), all.end(), mhz) != all.end();
}

// What the driver does; holds no state of its own.
struct dfs_driver {
    // References into the kernel's own state, so changes outlast this object. A new driver is
    // built for each call and each timer, and the kernel must outlive it.
    sim_kernel& k;
    dfs_model& m;
    regulatory_model& reg;

    explicit dfs_driver(sim_kernel& kernel) : k(kernel), m(dfs(kernel)), reg(regulatory(kernel)) {}

    std::optional<unsigned> band_of(std::uint32_t wiphy) const {
        auto const bands = reg.wiphy_bands.find(wiphy);
        if (bands == reg.wiphy_bands.end() || bands->second.empty()) return std::nullopt;
        return *bands->second.begin();
    }

    // Returns a copy, so a state set later through the regulatory model does not show in a channel
    // fetched before.
    std::optional<reg_channel> channel_at(std::uint32_t wiphy, unsigned mhz) const {
        for (auto const& c : reg.channels(wiphy))
            if (c.mhz == mhz) return c;
        return std::nullopt;
    }

    std::optional<dfs_chandef> chandef_of(unsigned band, unsigned channel, std::uint32_t width) const {
        // Both lookups report failure as 0, either for a channel the band lacks or for a width its
        // plan has no block for, and an empty result stands for both.
        dfs_chandef c{channel_to_mhz(band, channel), center_mhz(band, channel, width), width};
        if (c.primary_mhz == 0 || c.center_mhz == 0) return std::nullopt;
        return c;
    }

    // As cfg80211 judges a chandef for a CAC: every channel present and
    // enabled at the width, none unavailable, at least one still usable.
    int check_cac(std::uint32_t wiphy, dfs_chandef const& c) const {
        std::uint32_t forbidden = reg_flag::disabled;
        if (span_of(c.width) == 80) forbidden |= reg_flag::no_80mhz;
        if (span_of(c.width) == 160) forbidden |= reg_flag::no_160mhz;
        unsigned usable = 0;
        for (unsigned mhz : c.members()) {
            auto const found = channel_at(wiphy, mhz);
            if (!found || (found->flags & forbidden) != 0) return EINVAL;
            // A block may mix channels with and without radar duty. Those without it pass but do
            // not count as usable, so they alone cannot justify a CAC.
            if ((found->flags & reg_flag::dfs) == 0) continue;
            if (found->dfs_state == NL80211_DFS_UNAVAILABLE) return EINVAL;
            if (found->dfs_state == NL80211_DFS_USABLE) ++usable;
        }
        // If each radar channel of the block is available already, or there is none, nothing is
        // left to check and the request is refused.
        return usable == 0 ? EINVAL : 0;
    }

    // The block is checked as a whole, so the member that needs the longest time sets the
    // duration: 60000 and 600000 ms together give 600000. Members without radar duty are left out.
    std::uint64_t cac_ms(std::uint32_t wiphy, dfs_chandef const& c) const {
        std::uint64_t longest = 0;
        for (unsigned mhz : c.members())
            if (auto const found = channel_at(wiphy, mhz); found && (found->flags & reg_flag::dfs) != 0)
                longest = std::max<std::uint64_t>(longest, found->cac_ms);
        return longest;
    }

    void send(std::uint32_t wiphy, std::uint8_t type, dfs_chandef const& c) {
        message event = message::vendor(dfs_vendor_event);
        event.put_u32(NL80211_ATTR_WIPHY, wiphy);
        event.begin_nest(NL80211_ATTR_VENDOR_DATA);
        event.put_u8(dfs_attr_type, type);
        event.put_u32(dfs_attr_frequency, c.primary_mhz);
        event.put_u32(dfs_attr_center, c.center_mhz);
        event.put_u32(dfs_attr_width, c.width);
        event.end_nest();
        k.queue_event("vendor", event);
    }

    void later(std::uint64_t delay_ms, std::function<void()> fire) {
        // Without a scheduler the step is dropped. A CAC then runs until it is stopped, replaced
        // or hit by radar, and a waiting period does not end through its timer.
        if (m.schedule_) m.schedule_(delay_ms, std::move(fire));
    }

    // Returns 0 or an errno. The refusals come before the first change, so a refused start leaves
    // the interface, the running checks and the generation counter as they were.
    int start_cac(std::uint32_t ifindex, std::uint8_t mode, std::uint8_t channel, std::uint8_t width) {
        auto const iface = reg.interfaces.find(ifindex);
        if (iface == reg.interfaces.end()) return ENODEV;
        std::uint32_t const wiphy = iface->second.wiphy;
        auto const band = band_of(wiphy);
        if (!band || *band != NL80211_BAND_5GHZ) return EOPNOTSUPP;
        // The dedicated antenna clears at most 80 MHz at a time.
        if (mode == mode_zero_wait && width > wapp_width_80) return EINVAL;
        auto const nl_width = nl80211_width(width);
        if (!nl_width) return EINVAL;
        auto const chandef = chandef_of(*band, channel, *nl_width);
        if (!chandef) return EINVAL;
        if (int const refused = check_cac(wiphy, *chandef)) return refused;
        auto& running = mode == mode_in_band ? m.in_band : m.zero_wait;
        // A second check on the operating antenna is refused, while a new zero-wait check replaces
        // the running one. No aborted event is sent for the replaced check, and its timer later
        // finds a newer generation.
        if (mode == mode_in_band && running.count(ifindex) != 0) return EBUSY;
        // The operating antenna checks the channel it is to serve on.
        if (mode == mode_in_band)
            iface->second = {wiphy, chandef->primary_mhz, chandef->center_mhz, chandef->width};
        // One counter serves CACs and waiting periods alike, so a number is not handed out twice
        // and an old timer cannot match a newer entry.
        std::uint64_t const generation = ++m.generation_;
        std::uint64_t const duration = cac_ms(wiphy, *chandef);
        // The entry is stored and the started event queued before the timer is set. Even a
        // scheduler that fires at once then finds its CAC and reports the end after the start.
        running[ifindex] = dfs_cac{*chandef, duration, generation};
        send(wiphy, dfs_event::cac_started, *chandef);
        sim_kernel& kernel = k;
        // Captures the kernel and plain values, not this, because the driver object is gone by the
        // time the timer fires. The kernel itself must still exist then.
        later(duration, [&kernel, ifindex, mode, generation] {
            dfs_driver(kernel).finish_cac(ifindex, mode, generation);
        });
        return 0;
    }

    void finish_cac(std::uint32_t ifindex, std::uint8_t mode, std::uint64_t generation) {
        auto& running = mode == mode_in_band ? m.in_band : m.zero_wait;
        auto const found = running.find(ifindex);
        // The CAC was stopped, hit by radar or replaced in the meantime, so this timer has no say
        // any more. Without the generation test, the timer of a replaced zero-wait CAC would end
        // its successor early.
        if (found == running.end() || found->second.generation != generation) return;
        // Copied because the erase below destroys the entry it comes from, while the event still
        // needs the block.
        dfs_chandef const chandef = found->second.chandef;
        running.erase(found);
        auto const iface = reg.interfaces.find(ifindex);
        if (iface == reg.interfaces.end()) return;
        std::uint32_t const wiphy = iface->second.wiphy;
        // Marks the radar channels alone; the other members need no check and keep their state.
        for (unsigned mhz : chandef.members())
            if (auto const c = channel_at(wiphy, mhz); c && (c->flags & reg_flag::dfs) != 0)
                reg.set_dfs_state(wiphy, mhz, NL80211_DFS_AVAILABLE);
        send(wiphy, dfs_event::cac_finished, chandef);
    }

    // Drops the CAC without touching channel states, so usable channels stay usable and need a
    // full check later. The timer is not cancelled; it finds no entry or a newer generation. With
    // nothing running this does nothing, and tell decides whether an event goes out.
    void abort_cac(std::uint32_t ifindex, std::map<std::uint32_t, dfs_cac>& running, bool tell) {
        auto const found = running.find(ifindex);
        if (found == running.end()) return;
        dfs_chandef const chandef = found->second.chandef;
        running.erase(found);
        auto const iface = reg.interfaces.find(ifindex);
        if (tell && iface != reg.interfaces.end()) send(iface->second.wiphy, dfs_event::cac_aborted, chandef);
    }

    // Returns false, with nothing changed, when the interface is unknown or the frequency is not a
    // radar channel of its wiphy. Otherwise it picks the affected block, closes it for the waiting
    // period, reports it and may move the interface.
    bool radar(std::uint32_t ifindex, unsigned mhz, std::optional<unsigned> move_to) {
        auto const iface = reg.interfaces.find(ifindex);
        if (iface == reg.interfaces.end()) return false;
        std::uint32_t const wiphy = iface->second.wiphy;
        auto const band = band_of(wiphy);
        auto const hit = channel_at(wiphy, mhz);
        // Only a radar channel has a detector listening.
        if (!band || !hit || (hit->flags & reg_flag::dfs) == 0) return false;
        dfs_chandef const operating{iface->second.frequency_mhz, iface->second.center_freq1_mhz,
                                    iface->second.width};
        bool const on_operating = iface->second.frequency_mhz != 0 && operating.contains(mhz);
        // Used when the radar hits neither a running check nor the operating block: then just the
        // one 20 MHz channel is affected.
        dfs_chandef chandef{mhz, mhz, NL80211_CHAN_WIDTH_20};
        if (auto const cac = m.in_band.find(ifindex);
            cac != m.in_band.end() && cac->second.chandef.contains(mhz)) {
            // The check on the operating antenna ends before the radar is told.
            chandef = cac->second.chandef;
            abort_cac(ifindex, m.in_band, true);
        } else if (on_operating) {
            // An operating hit wins over a zero-wait check on the same frequency, and that check
            // then goes on running.
            chandef = operating;
        } else if (auto const zw = m.zero_wait.find(ifindex);
                   zw != m.zero_wait.end() && zw->second.chandef.contains(mhz)) {
            chandef = zw->second.chandef;
            // Unlike the check on the operating antenna, this one ends without an aborted event;
            // the radar event is the only sign of it.
            m.zero_wait.erase(zw);
        }
        sim_kernel& kernel = k;
        // One hit closes each radar channel of the block: radar at 5300 inside the 80 MHz block
        // around 5290 closes whichever of 5260 to 5320 carry the radar flag.
        for (unsigned member : chandef.members()) {
            auto const c = channel_at(wiphy, member);
            if (!c || (c->flags & reg_flag::dfs) == 0) continue;
            reg.set_dfs_state(wiphy, member, NL80211_DFS_UNAVAILABLE);
            std::uint64_t const generation = ++m.generation_;
            // A second hit on a closed channel overwrites its generation, so the first timer no
            // longer matches and the waiting period starts afresh.
            m.nop_[{wiphy, member}] = generation;
            later(nop_ms, [&kernel, wiphy, member, generation] {
                dfs_driver(kernel).end_nop(wiphy, member, generation);
            });
        }
        send(wiphy, dfs_event::radar_detected, chandef);
        // Comes after the block has been marked, so a target that shares a radar channel with it
        // is refused by move(). A radar away from the operating block does not move the interface.
        if (on_operating && move_to) move(ifindex, *band, *move_to);
        return true;
    }

    // Keeps the current width and looks for the block of that width around the new frequency. If
    // the block is missing or any member is unfit, the interface stays where it is and no
    // notification goes out. The interface must exist, as at() throws otherwise; radar() has
    // looked it up before.
    void move(std::uint32_t ifindex, unsigned band, unsigned mhz) {
        interface_channel& now = reg.interfaces.at(ifindex);
        auto const target = chandef_of(band, channel_of(band, mhz), now.width);
        if (!target) return;
        // The driver leaves only for a channel it may transmit on at once.
        for (unsigned member : target->members()) {
            auto const c = channel_at(now.wiphy, member);
            if (!c || (c->flags & reg_flag::disabled) != 0) return;
            if ((c->flags & reg_flag::dfs) != 0 && c->dfs_state != NL80211_DFS_AVAILABLE) return;
        }
        now.frequency_mhz = target->primary_mhz;
        now.center_freq1_mhz = target->center_mhz;
        notify_channel_switch(k, ifindex, now, chan_switch_reason_radar);
    }

    void end_nop(std::uint32_t wiphy, unsigned mhz, std::uint64_t generation) {
        auto const found = m.nop_.find({wiphy, mhz});
        if (found == m.nop_.end() || found->second != generation) return;
        // Erased before the channel's state is looked at, so a finished period leaves no entry
        // behind even when there is nothing to restore.
        m.nop_.erase(found);
        // A new country has restarted the channel already.
        auto const c = channel_at(wiphy, mhz);
        if (!c || c->dfs_state != NL80211_DFS_UNAVAILABLE) return;
        // The channel becomes usable, not available: it needs a new CAC before check_chandef()
        // lets an interface onto it.
        reg.set_dfs_state(wiphy, mhz, NL80211_DFS_USABLE);
        // Built here instead of through send() because the period ends for one 20 MHz channel at a
        // time, with no centre or width to report. A block of four radar channels gives four such
        // events.
        message event = message::vendor(dfs_vendor_event);
        event.put_u32(NL80211_ATTR_WIPHY, wiphy);
        event.begin_nest(NL80211_ATTR_VENDOR_DATA);
        event.put_u8(dfs_attr_type, dfs_event::nop_finished);
        event.put_u32(dfs_attr_frequency, mhz);
        event.end_nest();
        k.queue_event("vendor", event);
    }

    void answer_outband_info(std::uint32_t ifindex) {
        // Starts as zeros, so without a zero-wait check the answer still goes out with the event
        // number and interface index, and with channel, width, count and time all 0.
        std::vector<std::uint8_t> record(outband_info_size, 0);
        record[2] = outband_info_event;
        // The index begins at byte 3, which is not aligned for a 32-bit value, so it is copied
        // bytewise, in the host's byte order.
        std::memcpy(record.data() + 3, &ifindex, sizeof ifindex);
        auto const zw = m.zero_wait.find(ifindex);
        auto const iface = reg.interfaces.find(ifindex);
        if (zw != m.zero_wait.end() && iface != reg.interfaces.end()) {
            auto const band = band_of(iface->second.wiphy);
            record[7] =
                static_cast<std::uint8_t>(channel_of(band.value_or(0), zw->second.chandef.primary_mhz));
            record[8] = wapp_width(zw->second.chandef.width);
            record[9] = 1;  // one CAC running, little-endian u16
            // Whole seconds in bytes 11 and 12, so a 60000 ms check is reported as 60. This is the
            // full length of the check, not the time left.
            auto const seconds = static_cast<std::uint16_t>(zw->second.duration_ms / 1000);
            std::memcpy(record.data() + 11, &seconds, sizeof seconds);
        }
        message event = message::vendor(wapp_vendor_event);
        event.put_u32(NL80211_ATTR_IFINDEX, ifindex);
        event.begin_nest(NL80211_ATTR_VENDOR_DATA);
        event.put_data(1, record);
        event.end_nest();
        k.queue_event("vendor", event);
    }
};

namespace {

outcome outband_info(request const& req, sim_kernel& k) {
    if (!req.ifindex) return outcome::error(EINVAL);
    auto const& names = k.interfaces();
    if (std::none_of(names.begin(), names.end(),
                     [&](auto const& entry) { return entry.second == *req.ifindex; }))
        return outcome::error(ENODEV);
    // The exact size has to be settled first, because the index is read below from bytes 2 to 5 of
    // the record.
    if (req.wapp.size() != wapp_request_size) return outcome::error(EINVAL);
    std::uint32_t record_ifindex = 0;
    std::memcpy(&record_ifindex, req.wapp.data() + 2, sizeof record_ifindex);
    // The interface is named twice, in the request and inside its record, and the two must agree.
    if (record_ifindex != *req.ifindex) return outcome::error(EINVAL);
    dfs_driver(k).answer_outband_info(*req.ifindex);
    return outcome::ack();
}

handler_registration const outband_info_registration{command::wapp(outband_info_request), outband_info};

// "m:channel:width:start", as the driver's DfsDedicatedBwCh setting reads it.
std::optional<std::array<unsigned, 4>> dedicated_setting(std::string const& value) {
    std::array<unsigned, 4> fields{};
    std::istringstream in(value);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Reads four numbers with a colon after each of the first three: "2:52:2:1" gives 2, 52, 2
        // and 1. Ranges are left to the caller.
        if (!(in >> fields[i])) return std::nullopt;
        if (i + 1 < fields.size() && in.get() != ':') return std::nullopt;
    }
    // Anything after the fourth number, even a space, makes the text invalid.
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return fields;
}

}  // namespace

dfs_model& dfs(sim_kernel& kernel) {
    return kernel.state<dfs_model>();
}

bool inject_radar(sim_kernel& kernel, std::uint32_t ifindex, unsigned mhz,
                  std::optional<unsigned> move_to_mhz) {
    return dfs_driver(kernel).radar(ifindex, mhz, move_to_mhz);
}

std::optional<int> dfs_command(sim_kernel& kernel, dfs_request const& request) {
    dfs_driver driver(kernel);
    // Takes effect before the control record is looked at, so one request can end the check on the
    // operating antenna and start another. The stop stands even if that start is then refused.
    if (request.stop_in_band) driver.abort_cac(request.ifindex, driver.m.in_band, true);
    if (!request.control) return std::nullopt;
    dfs_control const& control = *request.control;
    // A stop in the record ends the zero-wait check, whatever its mode byte says; the check on the
    // operating antenna is ended by the separate flag. Stopping when nothing runs is accepted.
    if (control.command == 0) {
        driver.abort_cac(request.ifindex, driver.m.zero_wait, true);
        return std::nullopt;
    }
    if (int const refused = driver.start_cac(request.ifindex, control.mode, control.channel, control.width))
        return refused;
    return std::nullopt;
}

std::optional<int> dfs_parameter(sim_kernel& kernel, parameter_request const& request) {
    dfs_driver driver(kernel);
    if (request.key == "RDDReport") {
        auto const iface = driver.reg.interfaces.find(request.ifindex);
        if (iface == driver.reg.interfaces.end()) return ENODEV;
        // The setting is taken either way; a radar is seen only where a detector listens.
        if (request.value == "1") {
            // Reports radar on the primary channel in use and may send the interface to the
            // frequency set in the model. An idle interface has no channel to hit, so nothing
            // happens, yet the setting is accepted.
            if (iface->second.frequency_mhz != 0)
                driver.radar(request.ifindex, iface->second.frequency_mhz, driver.m.move_on_radar_mhz);
            return std::nullopt;
        }
        if (request.value == "2") {
            // Aims at the primary channel of the zero-wait check and passes no target to move to,
            // so the operating channel is kept.
            if (auto const zw = driver.m.zero_wait.find(request.ifindex); zw != driver.m.zero_wait.end())
                driver.radar(request.ifindex, zw->second.chandef.primary_mhz, std::nullopt);
            return std::nullopt;
        }
        return EINVAL;
    }
    if (request.key == "DfsDedicatedBwCh") {
        auto const fields = dedicated_setting(request.value);
        // The ranges must be checked before the casts to 8 bits below: an unchecked channel 256
        // would turn into 0 and park the antenna instead of being refused.
        if (!fields || ((*fields)[0] != mode_in_band && (*fields)[0] != mode_zero_wait) ||
            (*fields)[1] > 255 || (*fields)[2] > wapp_width_160 || (*fields)[3] > 1)
            return EINVAL;
        auto const mode = static_cast<std::uint8_t>((*fields)[0]);
        auto const channel = static_cast<std::uint8_t>((*fields)[1]);
        // Channel 0 parks the dedicated antenna; what it was clearing is dropped.
        if (mode == mode_zero_wait && channel == 0) {
            driver.abort_cac(request.ifindex, driver.m.zero_wait, false);
            return std::nullopt;
        }
        // With start 0 the setting is valid but begins nothing, and a running check is left alone.
        if ((*fields)[3] == 0) return std::nullopt;
        if (int const refused =
                driver.start_cac(request.ifindex, mode, channel, static_cast<std::uint8_t>((*fields)[2])))
            return refused;
    }
    // Also reached for keys not handled here, which are accepted without effect so that
    // set_parameter() can record them.
    return std::nullopt;
}

}  // namespace qor::sim
