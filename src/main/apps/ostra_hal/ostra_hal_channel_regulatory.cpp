// The channel list of the regulatory domain as the driver reports it
// (GET_WIPHY): building the entries, and tightening them on a later report.
#include "ostra_hal_channel_info.hpp"

#include "ostra_hal_channel_util.hpp"
#include "ostra_hal_netlink_socket.hpp"

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace qor::ostra_hal {

namespace {

// A CAC of this length marks a plain DFS channel, the longer one a weather-radar channel.
constexpr uint32_t cac_time_dfs_ms = 60000;
constexpr uint32_t cac_time_weather_ms = 600000;

// Highest attribute types of the nested band and frequency records that are read.
constexpr int band_attr_max = 13;
constexpr int frequency_attr_max = 27;

// Whether `f` is the centre of a 20 MHz channel of the band plan: a driver
// may list frequencies in between (a 5 MHz raster, the centres of wider
// channels), which no block could hold.
bool is_20mhz_channel(unsigned char band, frequency f) noexcept {
    unsigned const channel = kestrix_frequency_to_channel(f.as_kHz());
    uint32_t lowest[2] = {};
    return channel != 0 && kestrix_radio_band_and_channel_to_frequency(band, channel) == f.as_kHz() &&
           kestrix_channel_groupings(band, KESTRIX_CHANNEL_WIDTH_20, channel, lowest) != 0;
}

}  // namespace

void channel_info::update_channel_list_from_get_wiphy() {
    if (!radio_.verify_country()) {
        OSTRA_LOG_ERROR("Country has not been set yet");
        throw kestrix_status_exception(-16);
    }
    netlink_socket socket(NETLINK_GENERIC);
    nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_GET_WIPHY);
    msg.put_u32(NL80211_ATTR_WIPHY, radio_.get_wiphy_index());
    msg.put_flag(NL80211_ATTR_SPLIT_WIPHY_DUMP);
    nlmsg_hdr(msg.get())->nlmsg_flags |= NLM_F_DUMP;
    wiphy_dump_context context{this, {}, nullptr};
    socket.send_sync(std::move(msg), &channel_info::process_get_wiphy_response, &context);
    if (context.failure) std::rethrow_exception(context.failure);
    // Only a complete dump tells which channels are gone.
    drop_unreported(context.reported);
}

int channel_info::process_get_wiphy_response(nl_msg* msg, void* context) noexcept {
    auto* dump = static_cast<wiphy_dump_context*>(context);
    if (dump->failure) return NL_SKIP;
    try {
        dump->self->process_wiphy_message(msg, dump->reported);
    } catch (...) {
        // Kept for the sender: nothing may unwind through libnl.
        dump->failure = std::current_exception();
    }
    return NL_SKIP;
}

void channel_info::process_wiphy_message(nl_msg* msg, reported_frequencies& reported) {
    std::vector<nlattr*> const attrs = nl_msg_wrapper::parse_msg(msg);
    nlattr const* const bands = attr_at(attrs, NL80211_ATTR_WIPHY_BANDS);
    if (bands == nullptr) return;
    unsigned char const band_code = radio_.get_band();
    nlattr* band = nullptr;
    int band_rest = 0;
    nla_for_each_nested(band, bands, band_rest) {
        auto const band_attrs = parse_nested(band, band_attr_max);
        if (!band_attrs) continue;
        nlattr const* const freqs = attr_at(*band_attrs, NL80211_BAND_ATTR_FREQS);
        if (freqs == nullptr) continue;
        nlattr* freq = nullptr;
        int freq_rest = 0;
        nla_for_each_nested(freq, freqs, freq_rest) {
            auto const parsed = parse_nested(freq, frequency_attr_max);
            if (!parsed) continue;
            std::vector<nlattr*> const& freq_attrs = *parsed;
            auto const f = get_mhz(attr_at(freq_attrs, NL80211_FREQUENCY_ATTR_FREQ));
            if (!f || kestrix_frequency_to_radio_band(f->as_kHz()) != band_code) continue;
            if (attr_at(freq_attrs, NL80211_FREQUENCY_ATTR_DISABLED) != nullptr) {
                if (channel_list_.erase(*f) != 0)
                    OSTRA_LOG_WARNING(radio_.get_ifname()
                                      << ": " << *f << " (CH: " << channel_of(*f)
                                      << ") is disabled now, dropped from the channel list");
                continue;
            }
            if (!is_20mhz_channel(band_code, *f)) {
                if (off_raster_.insert(*f).second)
                    OSTRA_LOG_WARNING(radio_.get_ifname()
                                      << ": " << *f << " is not a 20 MHz channel of the band plan; ignored");
                continue;
            }
            reported.insert(*f);
            update_channel_state_entry(freq_attrs, build_regulatory_channel_entry(freq_attrs, *f));
        }
    }
}

void channel_info::drop_unreported(reported_frequencies const& reported) {
    for (auto it = channel_list_.begin(); it != channel_list_.end();) {
        if (reported.count(it->first) != 0) {
            ++it;
            continue;
        }
        OSTRA_LOG_WARNING(radio_.get_ifname() << ": " << it->first << " (CH: " << channel_of(it->first)
                                              << ") is no longer reported, dropped from the channel list");
        it = channel_list_.erase(it);
    }
}

channel_entry& channel_info::build_regulatory_channel_entry(std::vector<nlattr*> const& freq_attrs,
                                                            frequency f) {
    auto const present = [&](int type) { return attr_at(freq_attrs, type) != nullptr; };
    uint32_t capabilities = 0;
    // Any DFS state, even an unreadable one, makes a radar channel.
    if (present(NL80211_FREQUENCY_ATTR_DFS_STATE)) {
        auto const cac_ms = attr_u32(freq_attrs, NL80211_FREQUENCY_ATTR_DFS_CAC_TIME);
        if (!cac_ms || *cac_ms == cac_time_dfs_ms) {
            capabilities |= channel_capability::dfs;
        } else if (*cac_ms == cac_time_weather_ms) {
            capabilities |= channel_capability::dfs_weather;
        } else {
            // Still a radar channel: it must never be used without a CAC.
            OSTRA_LOG_WARNING("Invalid CAC time: " << *cac_ms << " ms");
            capabilities |=
                *cac_ms > cac_time_dfs_ms ? channel_capability::dfs_weather : channel_capability::dfs;
        }
    }
    if (present(NL80211_FREQUENCY_ATTR_NO_IR)) capabilities |= channel_capability::no_ir;
    if (!present(NL80211_FREQUENCY_ATTR_NO_20MHZ)) capabilities |= channel_capability::ht20;
    bool const no_below = present(NL80211_FREQUENCY_ATTR_NO_HT40_MINUS);
    bool const no_above = present(NL80211_FREQUENCY_ATTR_NO_HT40_PLUS);
    if (!(no_below && no_above)) capabilities |= channel_capability::ht40;
    uint8_t const ht40 =
        (no_below ? ht40_restriction::no_below : 0u) | (no_above ? ht40_restriction::no_above : 0u);
    if (!present(NL80211_FREQUENCY_ATTR_NO_80MHZ)) capabilities |= channel_capability::ht80;
    if (!present(NL80211_FREQUENCY_ATTR_NO_160MHZ)) capabilities |= channel_capability::ht160;
    // Only the 6 GHz band has 320 MHz channels.
    if (kestrix_frequency_to_radio_band(f.as_kHz()) == KESTRIX_RADIO_BAND_6G &&
        !present(NL80211_FREQUENCY_ATTR_NO_320MHZ))
        capabilities |= channel_capability::ht320;
    auto const max_power = attr_u32(freq_attrs, NL80211_FREQUENCY_ATTR_MAX_TX_POWER);
    std::optional<power> const p =
        max_power ? std::optional<power>(power::in_mBm(static_cast<int32_t>(*max_power))) : std::nullopt;
    auto const [it, inserted] = channel_list_.try_emplace(f, f, capabilities, p.value_or(power()), 0u);
    if (inserted)
        it->second.set_ht40_restrictions(ht40);
    else
        tighten(it->second, capabilities, ht40, p);
    return it->second;
}

// What the driver allows less of now is taken over; what it allows more of
// is not, so that a refresh never makes a channel usable that was not.
void channel_info::tighten(channel_entry& entry, uint32_t capabilities, uint8_t ht40_restrictions,
                           std::optional<power> max_power) const {
    namespace cap = channel_capability;
    frequency const f = entry.get_frequency();
    auto const warn = [&](auto const& what) {
        OSTRA_LOG_WARNING(radio_.get_ifname()
                          << ": refresh of " << f << " (CH: " << channel_of(f) << "): " << what);
    };
    uint32_t caps = entry.get_capabilities();
    uint32_t const old_dfs = caps & cap::any_dfs;
    uint32_t const new_dfs = capabilities & cap::any_dfs;
    if (old_dfs == 0 && new_dfs != 0) {
        caps |= new_dfs;
        warn(new_dfs == cap::dfs ? "now a DFS channel" : "now a weather-radar DFS channel");
    } else if (old_dfs == cap::dfs && new_dfs == cap::dfs_weather) {
        // The longer CAC takes the place of the shorter, as in a fresh load.
        caps = (caps & ~cap::any_dfs) | cap::dfs_weather;
        warn("now a weather-radar DFS channel");
    }
    if (uint32_t const forbidden = caps & cap::any_width & ~capabilities; forbidden != 0) {
        caps &= ~forbidden;
        std::ostringstream labels;
        for (auto const& [flag, label] : capability_labels)
            if ((forbidden & flag) != 0) labels << label;
        warn("no longer allows " + labels.str());
    }
    if ((capabilities & cap::no_ir) != 0 && (caps & cap::no_ir) == 0) {
        caps |= cap::no_ir;
        warn("no initiating radiation allowed now");
    }
    entry.set_capabilities(caps);
    if (uint8_t const added = ht40_restrictions & ~entry.get_ht40_restrictions(); added != 0) {
        entry.set_ht40_restrictions(entry.get_ht40_restrictions() | added);
        if ((added & ht40_restriction::no_below) != 0) warn("no longer allows a secondary channel below");
        if ((added & ht40_restriction::no_above) != 0) warn("no longer allows a secondary channel above");
    }
    if (max_power && max_power->as_dBm() < entry.get_power().as_dBm()) {
        std::ostringstream text;
        text << "maximum power lowered from " << entry.get_power() << " to " << *max_power;
        entry.set_power(*max_power);
        warn(text.str());
    }
}

void channel_info::update_channel_state_entry(std::vector<nlattr*> const& freq_attrs, channel_entry& entry) {
    nlattr const* const state_attr = attr_at(freq_attrs, NL80211_FREQUENCY_ATTR_DFS_STATE);
    if (state_attr == nullptr) return;
    auto const state = attr_u32(state_attr);
    switch (state.value_or(std::numeric_limits<uint32_t>::max())) {
        case NL80211_DFS_USABLE:
            // A usable report does not end a CAC that is running.
            if (entry.is_clearing())
                entry.mark_clearing();
            else
                entry.mark_usable();
            break;
        case NL80211_DFS_UNAVAILABLE:
            entry.mark_unavailable();
            break;
        case NL80211_DFS_AVAILABLE:
            // Only the end of the non-occupancy period lifts a radar block.
            if (entry.is_unavailable())
                OSTRA_LOG_WARNING("Available DFS state ignored on RADAR-blocked channel: " << entry);
            else
                entry.mark_available();
            break;
        default:
            OSTRA_LOG_WARNING("Received unknown DFS state from driver");
            break;
    }
}

}  // namespace qor::ostra_hal
