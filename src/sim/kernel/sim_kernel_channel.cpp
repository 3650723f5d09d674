#include "sim_kernel_channel.hpp"

#include "regulatory.hpp"
#include "sim_kernel_dfs.hpp"

#include <linux/nl80211.h>

#include <algorithm>
#include <cerrno>

namespace qor::sim {

namespace {

constexpr unsigned set_parameter_subcmd = 204;
constexpr unsigned set_channel_subcmd = 211;
constexpr unsigned trigger_acs_subcmd = 212;
constexpr unsigned dfs_subcmd = 222;
constexpr unsigned set_txpower_subcmd = 228;
constexpr unsigned acs_complete_event = 10;

constexpr int set_channel_attr_channel = 1;
constexpr int set_channel_attr_width = 3;
constexpr int set_channel_attr_coex = 5;
constexpr int acs_attr_trigger = 1;
constexpr int acs_attr_allowed = 8;
constexpr int acs_attr_skipped = 9;
constexpr int dfs_attr_control = 1;
constexpr int dfs_attr_stop_in_band = 3;
constexpr int parameter_attr_text = 1;
constexpr int txpower_attr_percentage = 5;
constexpr int acs_complete_attr_frequency = 1;

constexpr std::uint32_t wapp_width_max = 3;  // 160 MHz

// Returns 0 for a width it does not list, such as 80+80 MHz. Callers treat that 0 as "no such
// block" and refuse, so a newly supported width has to be added here before center_mhz() can place
// it.
unsigned span_mhz(std::uint32_t nl80211_width) noexcept {
    switch (nl80211_width) {
        case NL80211_CHAN_WIDTH_20_NOHT:
        case NL80211_CHAN_WIDTH_20:
            return 20;
        case NL80211_CHAN_WIDTH_40:
            return 40;
        case NL80211_CHAN_WIDTH_80:
            return 80;
        case NL80211_CHAN_WIDTH_160:
            return 160;
        case NL80211_CHAN_WIDTH_320:
            return 320;
        default:
            return 0;
    }
}

// Codes 0, 1, 2 and 3 stand for 20, 40, 80 and 160 MHz. The clamp keeps the index inside the
// table; set_channel() has already refused larger codes with EINVAL, so no request is silently
// narrowed to 160 MHz.
std::uint32_t nl80211_width_of_wapp(std::uint32_t wapp) noexcept {
    static constexpr std::uint32_t table[] = {NL80211_CHAN_WIDTH_20, NL80211_CHAN_WIDTH_40,
                                              NL80211_CHAN_WIDTH_80, NL80211_CHAN_WIDTH_160};
    return table[std::min(wapp, wapp_width_max)];
}

// The band of a wiphy; empty when the driver has no such wiphy.
std::optional<unsigned> band_of(regulatory_model const& model, std::uint32_t wiphy) {
    auto const bands = model.wiphy_bands.find(wiphy);
    if (bands == model.wiphy_bands.end() || bands->second.empty()) return std::nullopt;
    // A wiphy listed with several bands is judged by the first one alone, so channel numbers in
    // its requests are read in that band.
    return *bands->second.begin();
}

// The interface a vendor command addresses, as cfg80211 finds it for a
// command that needs a netdev: no index is EINVAL, an unknown one ENODEV.
std::optional<int> check_target(request const& req, sim_kernel& k) {
    // An empty result means the command may go on. The handlers dereference req.ifindex without a
    // further test, so this check has to stay their first step.
    if (!req.ifindex) return EINVAL;
    auto const& names = k.interfaces();
    bool const known = std::any_of(names.begin(), names.end(),
                                   [&](auto const& entry) { return entry.second == *req.ifindex; });
    if (!known) return ENODEV;
    return std::nullopt;
}

// A fixed-size attribute: present with exactly `size` bytes, or malformed.
enum class fixed { missing, malformed, present };
// Writes out only when the result is present. The exact size is what allows callers to index the
// bytes without bounds checks, such as the count at index 59 of a 60-byte ACS array.
fixed fixed_attribute(attributes const& attrs, int type, std::size_t size, std::vector<std::uint8_t>& out) {
    auto bytes = attrs.bytes(type);
    if (!bytes) return fixed::missing;
    if (bytes->size() != size) return fixed::malformed;
    out = std::move(*bytes);
    return fixed::present;
}

// An ACS channel array: its count at the end, at most 59 channels.
std::optional<std::vector<std::uint8_t>> acs_channels(std::vector<std::uint8_t> const& array) {
    // The caller must pass a full 60-byte array, because the count is read from its last byte. A
    // count of 3 keeps the first three bytes, 60 or more is refused, and 0 gives a present but
    // empty list, which stays distinct from an attribute that was not sent.
    std::size_t const count = array[acs_array_max_channels];
    if (count > acs_array_max_channels) return std::nullopt;
    return std::vector<std::uint8_t>(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(count));
}

// Whether the driver can operate on this chandef under the current
// country: every 20 MHz channel of the block present, enabled and allowed
// at the width; a radar channel must have passed its CAC (the CAC the driver
// would run first is not modelled, so it refuses with EBUSY).
int check_chandef(regulatory_model const& model, std::uint32_t wiphy, unsigned band, unsigned channel,
                  std::uint32_t nl80211_width, unsigned center) {
    unsigned const span = span_mhz(nl80211_width);
    // A centre of 0 is how center_mhz() reports that the band has no block of this width around
    // the channel. It must be caught here, since the member loop below subtracts from the centre
    // in unsigned arithmetic.
    if (center == 0 || span == 0) return EINVAL;
    auto const channels = model.channels(wiphy);
    auto const primary = channel_to_mhz(band, channel);
    if (primary == 0) return EINVAL;
    // As cfg80211 judges a chandef: the control channel's HT40 direction,
    // the wider widths' flags on every member.
    if (span == 40) {
        auto const control = std::find_if(channels.begin(), channels.end(),
                                          [&](reg_channel const& c) { return c.mhz == primary; });
        if (control == channels.end()) return EINVAL;
        // The centre tells which way the pair extends: primary 5180 with centre 5190 has its
        // second half above, so the HT40+ flag counts; primary 5200 with the same centre is judged
        // by the HT40- flag.
        std::uint32_t const direction = center > primary ? reg_flag::no_ht40_plus : reg_flag::no_ht40_minus;
        if ((control->flags & direction) != 0) return EINVAL;
    }
    std::uint32_t forbidden = reg_flag::disabled;
    if (span == 80) forbidden |= reg_flag::no_80mhz;
    if (span == 160) forbidden |= reg_flag::no_160mhz;
    // Steps through the centres of the 20 MHz members from the lowest up: centre 5210 at 80 MHz
    // gives 5180, 5200, 5220 and 5240. The first member that fails decides the error, so a radar
    // channel still to be checked yields EBUSY even if a higher member is disabled.
    for (unsigned mhz = center - span / 2 + 10; mhz < center + span / 2; mhz += 20) {
        auto const found = std::find_if(channels.begin(), channels.end(),
                                        [&](reg_channel const& c) { return c.mhz == mhz; });
        if (found == channels.end() || (found->flags & forbidden) != 0) return EINVAL;
        if ((found->flags & reg_flag::dfs) != 0 && found->dfs_state != NL80211_DFS_AVAILABLE) return EBUSY;
    }
    return 0;
}

// Works out the whole new state before touching the model, so a refused request changes neither
// the interface nor the record. Channel, width and coexistence may come in any combination, but at
// least one is required.
outcome set_channel(request const& req, sim_kernel& k) {
    if (auto const refused = check_target(req, k)) return outcome::error(*refused);
    attributes const& data = req.vendor_data;
    set_channel_request decoded{*req.ifindex, data.u8(set_channel_attr_channel),
                                data.u32(set_channel_attr_width), data.u8(set_channel_attr_coex)};
    // An attribute that is there but does not decode leaves its optional empty, just like one that
    // was not sent. Asking has() tells the two apart, so a malformed value is refused instead of
    // being ignored.
    if ((data.has(set_channel_attr_channel) && !decoded.channel) ||
        (data.has(set_channel_attr_width) && !decoded.width) ||
        (data.has(set_channel_attr_coex) && !decoded.coex))
        return outcome::error(EINVAL);
    if (!decoded.channel && !decoded.width && !decoded.coex) return outcome::error(EINVAL);
    if (decoded.width && *decoded.width > wapp_width_max) return outcome::error(EINVAL);
    if (decoded.coex && *decoded.coex > 1) return outcome::error(EINVAL);

    regulatory_model& model = regulatory(k);
    auto const current = model.interfaces.find(*req.ifindex);
    if (current == model.interfaces.end()) return outcome::error(ENODEV);
    auto const band = band_of(model, current->second.wiphy);
    if (!band) return outcome::error(ENODEV);

    // Works on a copy. A request with coexistence alone leaves it equal to the current state, so
    // it is recorded without a channel check or a notification.
    interface_channel next = current->second;
    if (decoded.channel || decoded.width) {
        unsigned channel = 0;
        if (decoded.channel) {
            channel = *decoded.channel;
        } else {
            // A width alone widens or narrows the channel in use.
            if (current->second.frequency_mhz == 0) return outcome::error(ENOLINK);
            // The model stores a frequency, while the channel plan works with channel numbers, so
            // the number is searched for in the wiphy's band; the first match ends the loop.
            for (unsigned c = 1; c <= 233 && channel == 0; ++c)
                if (channel_to_mhz(*band, c) == current->second.frequency_mhz) channel = c;
        }
        // A channel sent without a width keeps the width in use, and an idle interface starts at
        // 20 MHz. Moving an 80 MHz interface to channel 44 of the 5 GHz band thus gives the block
        // 36 to 48 with centre 5210.
        std::uint32_t const width = decoded.width ? nl80211_width_of_wapp(*decoded.width)
                                    : current->second.frequency_mhz != 0
                                        ? current->second.width
                                        : std::uint32_t{NL80211_CHAN_WIDTH_20};
        unsigned const center = center_mhz(*band, channel, width);
        if (int const refused = check_chandef(model, current->second.wiphy, *band, channel, width, center))
            return outcome::error(refused);
        next.frequency_mhz = channel_to_mhz(*band, channel);
        next.width = width;
        next.center_freq1_mhz = center;
    }

    channel_model& commands = channel_commands(k);
    // Keeps the request as it was sent, with the width still in WAPP coding and absent attributes
    // still absent; the resolved channel goes into the regulatory model instead.
    commands.set_channel.push_back(decoded);
    if (decoded.coex) commands.coex[*req.ifindex] = *decoded.coex;
    // The comparison has to come before the assignment below, because current points at the stored
    // entry. Asking for the channel already in use is acknowledged and recorded but queues no
    // notification.
    bool const moved = next.frequency_mhz != current->second.frequency_mhz ||
                       next.width != current->second.width ||
                       next.center_freq1_mhz != current->second.center_freq1_mhz;
    current->second = next;
    if (moved) notify_channel_switch(k, *req.ifindex, next, chan_switch_reason_user);
    return outcome::ack();
}

// Records the trigger and nothing more: no scan runs and no channel changes. The end of the ACS
// comes separately from complete_acs(). The trigger value must be present, but its range is not
// checked.
outcome trigger_acs(request const& req, sim_kernel& k) {
    if (auto const refused = check_target(req, k)) return outcome::error(*refused);
    attributes const& data = req.vendor_data;
    auto const trigger = data.u8(acs_attr_trigger);
    if (!trigger) return outcome::error(EINVAL);
    acs_request decoded{*req.ifindex, *trigger, std::nullopt, std::nullopt};
    // Pairs each attribute number with the field it fills, so both channel lists pass the same
    // size and count checks. Either list may be missing, and a bad one refuses the whole request.
    for (auto [type, slot] :
         {std::pair{acs_attr_allowed, &decoded.allowed}, std::pair{acs_attr_skipped, &decoded.skipped}}) {
        std::vector<std::uint8_t> array;
        switch (fixed_attribute(data, type, acs_array_size, array)) {
            case fixed::missing:
                break;
            case fixed::malformed:
                return outcome::error(EINVAL);
            case fixed::present:
                *slot = acs_channels(array);
                if (!*slot) return outcome::error(EINVAL);
                break;
        }
    }
    channel_commands(k).acs.push_back(std::move(decoded));
    return outcome::ack();
}

outcome dfs(request const& req, sim_kernel& k) {
    if (auto const refused = check_target(req, k)) return outcome::error(*refused);
    attributes const& data = req.vendor_data;
    // The stop flag counts by its presence, without a value. It is enough on its own, so a missing
    // control record is an error only when the flag is missing too.
    dfs_request decoded{*req.ifindex, std::nullopt, data.has(dfs_attr_stop_in_band)};
    std::vector<std::uint8_t> record;
    switch (fixed_attribute(data, dfs_attr_control, dfs_record_size, record)) {
        case fixed::missing:
            if (!decoded.stop_in_band) return outcome::error(EINVAL);
            break;
        case fixed::malformed:
            return outcome::error(EINVAL);
        case fixed::present: {
            // The record must have its full size, though just the first five bytes are used.
            dfs_control const control{record[0], record[1], record[2], record[3], record[4]};
            bool const start = control.command == 2;
            if (!start && control.command != 0) return outcome::error(EINVAL);
            // Mode and width are checked for a start only; a stop is accepted whatever those bytes
            // hold.
            if (start && (control.mode < 1 || control.mode > 2 || control.width > wapp_width_max))
                return outcome::error(EINVAL);
            decoded.control = control;
            break;
        }
    }
    // The DFS simulation may still refuse for the state of the interface or channel, so the
    // request is recorded only after it has agreed.
    if (auto const refused = dfs_command(k, decoded)) return outcome::error(*refused);
    channel_commands(k).dfs.push_back(decoded);
    return outcome::ack();
}

outcome set_parameter(request const& req, sim_kernel& k) {
    if (auto const refused = check_target(req, k)) return outcome::error(*refused);
    auto const bytes = req.vendor_data.bytes(parameter_attr_text);
    // One zero-terminated "key=value" text.
    if (!bytes || bytes->empty() || bytes->back() != 0) return outcome::error(EINVAL);
    // Leaves out the final zero, so a zero found in the text below is an embedded one, and that is
    // refused.
    std::string const text(bytes->begin(), bytes->end() - 1);
    auto const equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || text.find('\0') != std::string::npos)
        return outcome::error(EINVAL);
    // Splits at the first equals sign, so "a=b=c" gives the key "a" and the value "b=c". The value
    // may be empty, the key may not.
    parameter_request decoded{*req.ifindex, text.substr(0, equals), text.substr(equals + 1)};
    // Keys the DFS simulation does not know come back without an error, so they are still recorded
    // and acknowledged.
    if (auto const refused = dfs_parameter(k, decoded)) return outcome::error(*refused);
    channel_commands(k).parameters.push_back(std::move(decoded));
    return outcome::ack();
}

outcome set_txpower(request const& req, sim_kernel& k) {
    if (auto const refused = check_target(req, k)) return outcome::error(*refused);
    auto const percentage = req.vendor_data.u8(txpower_attr_percentage);
    if (!percentage || *percentage > 100) return outcome::error(EINVAL);
    channel_commands(k).txpower.push_back({*req.ifindex, *percentage});
    return outcome::ack();
}

// These objects tie each sub-command number to its handler; nothing else here refers to the
// handlers, so a new one stays out of reach until it is registered.
handler_registration const set_parameter_registration{command::vendor(set_parameter_subcmd), set_parameter};
handler_registration const set_channel_registration{command::vendor(set_channel_subcmd), set_channel};
handler_registration const trigger_acs_registration{command::vendor(trigger_acs_subcmd), trigger_acs};
handler_registration const dfs_registration{command::vendor(dfs_subcmd), dfs};
handler_registration const set_txpower_registration{command::vendor(set_txpower_subcmd), set_txpower};

}  // namespace

void notify_channel_switch(sim_kernel& k, std::uint32_t ifindex, interface_channel const& now,
                           std::uint32_t reason) {
    message m(NL80211_CMD_CH_SWITCH_NOTIFY);
    m.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    m.put_u32(NL80211_ATTR_WIPHY_FREQ, now.frequency_mhz);
    m.put_u32(NL80211_ATTR_CHANNEL_WIDTH, now.width);
    if (now.width == NL80211_CHAN_WIDTH_20_NOHT)
        m.put_u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_NO_HT);
    else if (now.width == NL80211_CHAN_WIDTH_20)
        m.put_u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_HT20);
    else if (now.width == NL80211_CHAN_WIDTH_40)
        m.put_u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE,
                  now.center_freq1_mhz > now.frequency_mhz ? NL80211_CHAN_HT40PLUS : NL80211_CHAN_HT40MINUS);
    m.put_u32(NL80211_ATTR_CENTER_FREQ1, now.center_freq1_mhz);
    m.put_u32(chan_switch_reason_attr, reason);
    k.queue_event("mlme", m);
}

channel_model& channel_commands(sim_kernel& kernel) {
    return kernel.state<channel_model>();
}

// Finds the block of the band's fixed plan that holds the channel and returns its middle. It knows
// nothing of countries or flags; check_chandef() judges those afterwards.
unsigned center_mhz(unsigned band, unsigned channel, std::uint32_t nl80211_width) noexcept {
    unsigned const primary = channel_to_mhz(band, channel);
    unsigned const span = span_mhz(nl80211_width);
    if (primary == 0 || span == 0) return 0;
    if (span == 20) return primary;
    if (band == NL80211_BAND_2GHZ) {
        if (span != 40 || channel > 13) return 0;
        // HT40+ where channel + 4 exists, HT40- above.
        return channel <= 9 ? primary + 10 : primary - 10;
    }
    unsigned base = 1;
    if (band == NL80211_BAND_5GHZ) {
        if (span == 320) return 0;
        // Blocks are counted from 149 in the upper part of the band because 149 lies 113 above 36,
        // which is not a multiple of 4; counting on from 36 would place the upper blocks off the
        // channel grid.
        base = channel >= 149 ? 149 : 36;
    } else if (band != NL80211_BAND_6GHZ) {
        return 0;
    }
    if (channel < base) return 0;
    unsigned const step = 4 * (span / 20);
    // Integer division rounds down to the first channel of the block, as a 20 MHz channel takes
    // four channel numbers. Channel 157 at 80 MHz has step 16, so first is 149.
    unsigned const first = base + (channel - base) / step * step;
    // The first channel's centre lies 10 MHz above the block's lower edge, hence the 10 taken off:
    // 5745 + 40 - 10 = 5775 for the block at 149.
    return channel_to_mhz(band, first) + span / 2 - 10;
}

// Sets the state directly, replacing any earlier entry, with no regulatory check and no
// notification. The centre stays 0 when mhz is 0, the wiphy has no band or no channel of the band
// has that frequency.
void operate_interface(sim_kernel& kernel, std::string const& ifname, std::uint32_t ifindex,
                       std::uint32_t wiphy, unsigned mhz, std::uint32_t nl80211_width) {
    kernel.add_interface(ifname, ifindex);
    regulatory_model& model = regulatory(kernel);
    interface_channel now{wiphy, mhz, 0, nl80211_width};
    if (auto const band = band_of(model, wiphy); band && mhz != 0)
        for (unsigned c = 1; c <= 233; ++c)
            if (channel_to_mhz(*band, c) == mhz) now.center_freq1_mhz = center_mhz(*band, c, nl80211_width);
    model.interfaces[ifindex] = now;
}

void complete_acs(sim_kernel& kernel, std::uint32_t wiphy, std::optional<unsigned> mhz) {
    message m = message::vendor(acs_complete_event);
    m.put_u32(NL80211_ATTR_WIPHY, wiphy);
    // The nest is opened even without a frequency, so a failed ACS still reports its wiphy. The
    // event neither requires an earlier trigger nor moves an interface.
    m.begin_nest(NL80211_ATTR_VENDOR_DATA);
    if (mhz) m.put_u32(acs_complete_attr_frequency, *mhz);
    m.end_nest();
    kernel.queue_event("vendor", m);
}

}  // namespace qor::sim
