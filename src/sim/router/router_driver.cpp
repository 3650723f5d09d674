#include "router_driver.hpp"

#include "sim_kernel_station.hpp"

#include "regulatory.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_dfs.hpp"

#include <kestrix/kestrix_types.h>

#include <linux/nl80211.h>

#include <algorithm>
#include <cstring>

namespace ostra_router {

namespace {

constexpr uint8_t wapp_bss_state = 25;
constexpr std::size_t bss_state_size = 15;

unsigned channel_of(unsigned band, unsigned mhz) noexcept {
    if (band == NL80211_BAND_2GHZ) return mhz == 2484 ? 14 : (mhz - 2407) / 5;
    return band == NL80211_BAND_5GHZ ? (mhz - 5000) / 5 : (mhz - 5950) / 5;
}

unsigned number_after(std::string const& text, std::string const& prefix) {
    if (text.rfind(prefix, 0) != 0) return 0;
    try {
        return static_cast<unsigned>(std::stoul(text.substr(prefix.size())));
    } catch (std::exception const&) {
        return 0;
    }
}

}  // namespace

unsigned nl80211_band(uint8_t band) noexcept {
    return band == KESTRIX_RADIO_BAND_2G4  ? NL80211_BAND_2GHZ
           : band == KESTRIX_RADIO_BAND_5G ? NL80211_BAND_5GHZ
                                           : NL80211_BAND_6GHZ;
}

uint32_t nl80211_width(uint16_t width) noexcept {
    switch (width) {
        case KESTRIX_CHANNEL_WIDTH_40:
            return NL80211_CHAN_WIDTH_40;
        case KESTRIX_CHANNEL_WIDTH_80:
            return NL80211_CHAN_WIDTH_80;
        case KESTRIX_CHANNEL_WIDTH_160:
            return NL80211_CHAN_WIDTH_160;
        case KESTRIX_CHANNEL_WIDTH_320:
            return NL80211_CHAN_WIDTH_320;
        default:
            return NL80211_CHAN_WIDTH_20;
    }
}

void sim_driver::configure(std::string const& ifname, uint8_t band, uint16_t width) {
    profiles_[ifname] = {band, width};
}

void sim_driver::hostapd_record(std::vector<std::string> const& record) {
    if (record.size() < 3) return;
    std::string const& socket = record[1];
    if (record[0] == "cmd" && record.size() >= 4) {
        if (unsigned const channel = number_after(record[3], "SET channel "))
            hostapd_channel_[socket] = channel;
    } else if (record[0] == "event") {
        // hostapd's own word that the BSS runs or stopped, whatever asked for it.
        if (record[2].rfind("AP-ENABLED", 0) == 0)
            start(socket);
        else if (record[2].rfind("AP-DISABLED", 0) == 0)
            stop(socket);
    }
}

void sim_driver::report_state(std::string const& ifname, uint32_t index, bool started) {
    std::vector<uint8_t> record(bss_state_size, 0);
    record[2] = wapp_bss_state;
    std::memcpy(record.data() + 3, &index, sizeof index);
    record[11] = started ? 1 : 0;
    kernel_.queue_event(
        "vendor",
        qor::sim::message::vendor(2).begin_nest(NL80211_ATTR_VENDOR_DATA).put_data(1, record).end_nest());
    out_.step(rt::now_ms(), "driver: BSS " + ifname + (started ? " started" : " stopped") + " (ifindex " +
                                std::to_string(index) + ")");
}

void sim_driver::authenticator_gone() {
    auto const running = started_;
    for (auto const& [ifname, index] : running) {
        auto& stations = qor::sim::stations(kernel_);
        std::vector<qor::sim::mac_bytes> macs;
        for (auto const& client : stations.clients(index)) macs.push_back(client.info.mac());
        for (auto const& mac : macs) stations.disconnect(index, mac);
        out_.step(rt::now_ms(), "driver: hostapd is gone, BSS " + ifname + " drops its " +
                                    std::to_string(macs.size()) + " clients");
        stop(ifname);
    }
}

void sim_driver::start(std::string const& ifname) {
    uint32_t const index = kernel_.if_nametoindex(ifname.c_str());
    if (index == 0 || started(ifname)) return;
    started_[ifname] = index;
    report_state(ifname, index, true);
    auto const profile = profiles_.find(ifname);
    auto const channel = hostapd_channel_.find(ifname);
    if (profile != profiles_.end() && channel != hostapd_channel_.end())
        beacon(ifname, index, channel->second, profile->second);
}

void sim_driver::stop(std::string const& ifname) {
    auto const found = started_.find(ifname);
    if (found == started_.end()) return;
    // The driver stopped the BSS when hostapd did, which may be before the
    // library deleted its interface; it reports the index the BSS had.
    uint32_t const index = found->second;
    started_.erase(found);
    // A CAC for a BSS that no longer starts ends with it.
    qor::sim::dfs_request request;
    request.ifindex = index;
    request.stop_in_band = true;
    qor::sim::dfs_command(kernel_, request);
    auto& interfaces = qor::sim::regulatory(kernel_).interfaces;
    if (auto const found = interfaces.find(index); found != interfaces.end())
        found->second.frequency_mhz = found->second.center_freq1_mhz = 0;
    report_state(ifname, index, false);
}

// On a radar channel that has not passed its check the driver runs the
// in-band CAC first, which puts the interface on the channel.
void sim_driver::beacon(std::string const& ifname, uint32_t index, unsigned channel,
                        bss_profile const& profile) {
    unsigned const band = nl80211_band(profile.band);
    uint32_t const wiphy = band;  // each band is its own wiphy, numbered as nl80211 numbers the bands
    unsigned const mhz = qor::sim::channel_to_mhz(band, channel);
    if (mhz == 0) return;
    bool needs_cac = false;
    for (auto const& c : qor::sim::regulatory(kernel_).channels(wiphy))
        if (c.mhz == mhz)
            needs_cac = (c.flags & qor::sim::reg_flag::dfs) != 0 && c.dfs_state != NL80211_DFS_AVAILABLE;
    if (!needs_cac) {
        qor::sim::operate_interface(kernel_, ifname, index, wiphy, mhz, nl80211_width(profile.width));
        return;
    }
    uint8_t const wapp_width = profile.width == KESTRIX_CHANNEL_WIDTH_40    ? 1
                               : profile.width == KESTRIX_CHANNEL_WIDTH_80  ? 2
                               : profile.width == KESTRIX_CHANNEL_WIDTH_160 ? 3
                                                                            : 0;
    // Known to the driver's wiphy, on no channel until the CAC sets one.
    qor::sim::operate_interface(kernel_, ifname, index, wiphy, 0, nl80211_width(profile.width));
    qor::sim::dfs_request request;
    request.ifindex = index;
    request.control = qor::sim::dfs_control{2, 1, static_cast<uint8_t>(channel), wapp_width, 1};
    out_.step(rt::now_ms(), "driver: in-band CAC on channel " + std::to_string(channel) + " of " + ifname);
    if (auto const refused = qor::sim::dfs_command(kernel_, request))
        out_.step(rt::now_ms(), "driver: the CAC is refused with errno " + std::to_string(*refused));
}

void sim_driver::follow() {
    // An interface moved off the channel of its in-band CAC: the check ends.
    auto& running = qor::sim::dfs(kernel_).in_band;
    auto const& interfaces = qor::sim::regulatory(kernel_).interfaces;
    for (auto it = running.begin(); it != running.end();) {
        uint32_t const index = it->first;
        auto const iface = interfaces.find(index);
        bool const moved = iface != interfaces.end() && iface->second.frequency_mhz != 0 &&
                           !it->second.chandef.contains(iface->second.frequency_mhz);
        ++it;
        if (!moved) continue;
        out_.step(rt::now_ms(), "driver: the interface of ifindex " + std::to_string(index) + " moved to " +
                                    std::to_string(iface->second.frequency_mhz) + " MHz; its CAC is aborted");
        qor::sim::dfs_request request;
        request.ifindex = index;
        request.stop_in_band = true;
        qor::sim::dfs_command(kernel_, request);
    }
    auto const& acs = qor::sim::channel_commands(kernel_).acs;
    for (; acs_answered_ < acs.size(); ++acs_answered_) answer_acs(acs_answered_);
}

void sim_driver::choose_acs(uint32_t wiphy, std::optional<unsigned> channel) {
    acs_choice_[wiphy] = channel;
}

void sim_driver::answer_acs(std::size_t at) {
    qor::sim::acs_request const request = qor::sim::channel_commands(kernel_).acs[at];
    auto const& interfaces = qor::sim::regulatory(kernel_).interfaces;
    auto const iface = interfaces.find(request.ifindex);
    if (iface == interfaces.end()) return;
    uint32_t const wiphy = iface->second.wiphy;
    unsigned const band = wiphy;
    std::optional<unsigned> channel;
    if (auto const chosen = acs_choice_.find(wiphy); chosen != acs_choice_.end()) {
        channel = chosen->second;
        acs_choice_.erase(chosen);
        if (!channel) {
            out_.step(rt::now_ms(), "driver: ACS on wiphy " + std::to_string(wiphy) + " never completes");
            return;
        }
    } else {
        // The first channel it may take that is not to be skipped.
        auto const skipped = [&](unsigned c) {
            return request.skipped && std::count(request.skipped->begin(), request.skipped->end(), c) != 0;
        };
        channel = 0;
        if (request.allowed) {
            for (uint8_t c : *request.allowed)
                if (*channel == 0 && !skipped(c)) channel = c;
        } else {
            for (auto const& c : qor::sim::regulatory(kernel_).channels(wiphy)) {
                unsigned const number = channel_of(band, c.mhz);
                if (*channel == 0 &&
                    (c.flags & (qor::sim::reg_flag::disabled | qor::sim::reg_flag::dfs)) == 0 &&
                    !skipped(number))
                    channel = number;
            }
        }
    }
    std::optional<unsigned> const mhz =
        *channel == 0 ? std::nullopt : std::optional<unsigned>(qor::sim::channel_to_mhz(band, *channel));
    out_.step(rt::now_ms(), "driver: ACS on wiphy " + std::to_string(wiphy) + " completes" +
                                (mhz ? " on channel " + std::to_string(*channel) : " without a channel"));
    qor::sim::complete_acs(kernel_, wiphy, mhz);
}

}  // namespace ostra_router
