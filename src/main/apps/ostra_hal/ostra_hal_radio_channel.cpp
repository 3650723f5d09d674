// The radio's channel: setting it on hostapd and the driver, ACS, and the
// driver's DFS controls.
#include "ostra_hal_radio.hpp"

#include "ostra_hal_channel_util.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_netlink_socket.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace qor::ostra_hal {

namespace {

// Inner attributes of the channel sub-commands' vendor data.
constexpr int set_channel_attr_channel = 1;
constexpr int set_channel_attr_width = 3;
constexpr int set_channel_attr_coex = 5;
constexpr int acs_attr_trigger = 1;
constexpr int acs_attr_allowed = 8;
constexpr int acs_attr_skipped = 9;
constexpr int dfs_attr_control = 1;
constexpr int dfs_attr_stop_in_band = 3;

// The driver's ACS channel array: the channel bytes, then their count.
constexpr std::size_t acs_array_size = 60;
constexpr std::size_t acs_array_channels = acs_array_size - 1;

// The DFS control record of sub-command 222.
constexpr std::size_t dfs_record_size = 246;
constexpr uint8_t dfs_command_stop = 0;
constexpr uint8_t dfs_command_start = 2;

// Channel-change reasons reported with an ACS result.
constexpr unsigned acs_reason_clean = 6;
constexpr unsigned acs_reason_interference = 1;

// A vendor sub-command to this radio with its vendor data open; the nest
// failure is reported by the caller, whose messages differ.
class vendor_request {
public:
    vendor_request(netlink_socket const& socket, mtk_nl80211_vendor_commands subcmd, unsigned ifindex)
        : msg_(socket.prepare_vendor_cmd(subcmd, ifindex)) {
        errno = 0;
        nest_ = nla_nest_start(msg_.get(), NL80211_ATTR_VENDOR_DATA);
        // libnl only fails for lack of room and may leave errno alone.
        if (nest_ == nullptr && errno == 0) errno = ENOMEM;
    }
    bool opened() const noexcept { return nest_ != nullptr; }
    nl_msg_wrapper& message() noexcept { return msg_; }
    nl_msg_wrapper finish() {
        nla_nest_end(msg_.get(), nest_);
        return std::move(msg_);
    }

private:
    nl_msg_wrapper msg_;
    nlattr* nest_ = nullptr;
};

// The DFS-related requests report a nest failure by the system error.
[[noreturn]] void throw_build_failure(std::string const& ifname) {
    int const err = errno;
    OSTRA_LOG_INFO(ifname << ": Failed to build netlink cmd: " << std::strerror(err));
    throw kestrix_status_exception(-err);
}

// Log text of a width the radio may not have set yet (0 before the first
// channel read).
std::string wapp_width_text(uint16_t width) {
    std::ostringstream text;
    switch (width) {
        case KESTRIX_CHANNEL_WIDTH_20:
            text << BW_20;
            break;
        case KESTRIX_CHANNEL_WIDTH_40:
            text << BW_40;
            break;
        case KESTRIX_CHANNEL_WIDTH_80:
            text << BW_80;
            break;
        case KESTRIX_CHANNEL_WIDTH_160:
            text << BW_160;
            break;
        default:
            text << "unknown (" << width << ")";
            break;
    }
    return text.str();
}

// The driver's ACS channel array; a channel set that does not fit is refused.
std::array<uint8_t, acs_array_size> acs_channel_array(std::string const& ifname,
                                                      std::set<int> const& channels) {
    if (channels.size() > acs_array_channels) {
        OSTRA_LOG_ERROR(ifname << ": too many channels for ACS: " << channels.size() << " (at most "
                               << acs_array_channels << ")");
        throw kestrix_status_exception(-22);
    }
    std::array<uint8_t, acs_array_size> array{};
    std::size_t count = 0;
    for (int const channel : channels) {
        if (channel < 0 || channel > UINT8_MAX) {
            OSTRA_LOG_ERROR(ifname << ": invalid channel number for ACS: " << channel);
            throw kestrix_status_exception(-22);
        }
        array[count++] = static_cast<uint8_t>(channel);
    }
    array[acs_array_channels] = static_cast<uint8_t>(count);
    return array;
}

// The driver takes the channel as a byte: a larger number would arrive cut.
void check_channel_number(std::string const& ifname, int channel) {
    if (channel < 0 || channel > UINT8_MAX) {
        OSTRA_LOG_ERROR(ifname << ": invalid channel number " << channel);
        throw kestrix_status_exception(-22);
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, dfs_mode mode) {
    switch (mode) {
        case DFS_MODE_CAC:
            return os << "CAC";
        case DFS_MODE_ZWDFS:
            return os << "ZWDFS";
    }
    return os;
}

void radio::set_hapd_channel(int channel) const {
    std::vector<hal_hapd_role_control const*> told;
    try {
        for (auto const& [id, role] : roles) {
            if (hal_hapd_role_control const* control = role.get_hapd_control()) {
                control->set_channel(channel);
                told.push_back(control);
            }
        }
    } catch (...) {
        // The BSSs of one radio share its channel: those told already go back
        // to where the radio is, which is where the driver stays.
        unsigned const current = channel_of(frequency(channels.get_kestrix_channel_info().primary_frequency));
        if (current != 0 && current != static_cast<unsigned>(channel)) {
            for (hal_hapd_role_control const* control : told) {
                try {
                    control->set_channel(static_cast<int>(current));
                } catch (std::exception const& e) {
                    OSTRA_LOG_WARNING(name << ": failed to set hostapd back to channel " << current << ": "
                                           << e.what());
                }
            }
        }
        throw;
    }
}

bool radio::move_channel(int channel, std::optional<_bandWidth> width) {
    check_channel_number(name, channel);
    if (channel != 0) set_hapd_channel(channel);
    netlink_socket socket(NETLINK_GENERIC);
    vendor_request request(socket, MTK_NL80211_VENDOR_SUBCMD_SET_CHANNEL, get_ifindex());
    if (!request.opened()) {
        OSTRA_LOG_ERROR(name << ": failed to put channel options into set_channel request: ");
        throw kestrix_status_exception(status_failure);
    }
    request.message().put_u8(set_channel_attr_channel, static_cast<unsigned char>(channel));
    if (width) {
        request.message().put_u32(set_channel_attr_width, *width);
        kestrix_channel_info_t const current = channels.get_kestrix_channel_info();
        OSTRA_LOG_INFO(name << ": switch from channel " << channel_of(frequency(current.primary_frequency))
                            << " with bandwidth " << wapp_width_text(current.channel_width) << " to channel "
                            << channel << " with bandwidth " << *width);
    }
    try {
        socket.send_sync(request.finish());
        return true;
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING(name << ": failed to set channel with error: " << e.status());
    }
    // hostapd was told the new channel already; the radio stays where it is.
    unsigned const current = channel_of(frequency(channels.get_kestrix_channel_info().primary_frequency));
    if (channel != 0 && current != 0) {
        try {
            set_hapd_channel(static_cast<int>(current));
        } catch (kestrix_status_exception const& e) {
            OSTRA_LOG_WARNING(name << ": failed to set hostapd back to channel " << current << ": "
                                   << e.status());
        }
    }
    return false;
}

bool radio::set_channel(int channel, uint16_t width) {
    // Converted before hostapd hears of the channel, so a refused width leaves it alone.
    return move_channel(channel, kestrix_to_wapp_channel_width(width));
}

bool radio::set_channel_num(int channel) {
    return move_channel(channel, std::nullopt);
}

void radio::set_channel_width(uint16_t width) {
    _bandWidth const wapp_width = kestrix_to_wapp_channel_width(width);
    netlink_socket socket(NETLINK_GENERIC);
    vendor_request request(socket, MTK_NL80211_VENDOR_SUBCMD_SET_CHANNEL, get_ifindex());
    if (!request.opened()) {
        OSTRA_LOG_ERROR(name << ": failed to put channel options into set_channel_width request: ");
        throw kestrix_status_exception(status_failure);
    }
    request.message().put_u32(set_channel_attr_width, wapp_width);
    try {
        socket.send_sync(request.finish());
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING(name << ": failed to set channel width with error: " << e.status());
        return;
    }
    // The driver widens or narrows the channel in use.
    frequency const primary(channels.get_kestrix_channel_info().primary_frequency);
    if (primary.as_kHz() == 0) return;
    try {
        channels.record_operating_channel(channels.get_move_target(primary, width),
                                          KESTRIX_CHANNEL_CHANGE_REASON_NONE);
    } catch (kestrix_status_exception const&) {
        // No such channel around the primary: the driver's notification will tell where it went.
    }
}

void radio::set_channel_coex(bool coex) {
    if (band == KESTRIX_RADIO_BAND_2G4 && coex) {
        unsigned const ht40 = channels.get_current_ht40plusminus();
        for (auto const& [id, role] : roles)
            if (hal_hapd_role_control* control = role.get_hapd_control()) control->set_ht_capab(ht40);
    }
    netlink_socket socket(NETLINK_GENERIC);
    vendor_request request(socket, MTK_NL80211_VENDOR_SUBCMD_SET_CHANNEL, get_ifindex());
    if (!request.opened()) {
        OSTRA_LOG_ERROR(name << ": failed to put channel options into set_channel_coex request: ");
        throw kestrix_status_exception(status_failure);
    }
    request.message().put_u8(set_channel_attr_coex, coex ? 1 : 0);
    try {
        socket.send_sync(request.finish());
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING(name << ": failed to set channel coex with error: " << e.status());
    }
}

bool radio::apply_channel(int channel, std::optional<unsigned> reason) {
    if (channel == 0) {
        OSTRA_LOG_INFO(name << ": auto channel selected but no ACS results are available yet");
        return false;
    }
    try {
        frequency const f = frequency_of(band, static_cast<unsigned>(channel));
        // A number the band does not have; the 2.4 GHz width below would not notice.
        if (f.as_kHz() == 0) throw kestrix_status_exception(-22);
        uint16_t const available = channels.get_available_bandwidth(f);
        // Without a configured width the available one is all that limits it.
        uint16_t const configured = get_configured_channel_width();
        uint16_t const width = configured == 0 ? available : std::min(configured, available);
        kestrix_channel_info_t const current = channels.get_kestrix_channel_info();
        if (channel_of(frequency(current.primary_frequency)) == static_cast<unsigned>(channel) &&
            current.channel_width == width)
            return true;
        kestrix_channel_info_t const next = channels.get_move_target(f, width);
        if (!set_channel(channel, width)) return false;
        // The daemon hears of every move; one without a cause of its own has none.
        channels.record_operating_channel(next, reason.value_or(KESTRIX_CHANNEL_CHANGE_REASON_NONE));
        return true;
    } catch (kestrix_status_exception const&) {
        OSTRA_LOG_INFO(name << ": channel " << channel << " is not (yet) available");
        return false;
    }
}

void radio::apply_best_channel(std::optional<int> channel, std::optional<unsigned> reason) {
    try {
        if (channel && apply_channel(*channel, reason)) {
            OSTRA_LOG_INFO(name << ": Provided channel " << *channel << " was applied successfully!");
            return;
        }
        if (apply_channel(static_cast<int>(preferred_channel), reason)) {
            OSTRA_LOG_INFO(name << ": Preferred channel " << preferred_channel
                                << " was applied successfully!");
            return;
        }
        auto const biggest = static_cast<int>(channel_of(channels.get_biggest_available_frequency()));
        if (apply_channel(biggest, reason))
            OSTRA_LOG_INFO(name << ": Biggest available channel " << biggest << " was applied successfully!");
    } catch (kestrix_status_exception const&) {
        OSTRA_LOG_WARNING(name << ": Something went wrong while applying best channel.");
    }
}

void radio::trigger_acs(ACS_TRIGGER trigger, kestrix_priv_acs_settings const* settings) {
    if (!context || context->acs_running) {
        OSTRA_LOG_ERROR("ACS can't be triggered on " << name << " yet, return busy!");
        throw kestrix_status_exception(-16);
    }
    std::set<int> skip = trigger == ACS_TRIGGER_AVOID_UNAVAILABLE ? channels.get_skip_list()
                                                                  : channels.get_interference_skip_list();
    std::set<int> allowed{1, 6, 11};
    if (settings != nullptr) {
        uint32_t const count = std::min<uint32_t>(settings->count, KESTRIX_ACS_MAX_CHANNELS);
        for (uint32_t i = 0; i < count; ++i) {
            kestrix_priv_acs_channel const& entry = settings->channels[i];
            bool const skipped = entry.enabled == 0 || (!settings->allow_channel_12_13 &&
                                                        (entry.channel == 12 || entry.channel == 13));
            if (!skipped) continue;
            // The array holds bytes: 292 would be sent as 36.
            if (entry.channel > UINT8_MAX) {
                OSTRA_LOG_ERROR(name << ": invalid channel number for ACS: " << entry.channel);
                throw kestrix_status_exception(-22);
            }
            skip.insert(static_cast<int>(entry.channel));
        }
        if (settings->allow_channel_12_13 && skip.count(13) == 0) allowed.insert(13);
    }
    channels.verify_skip_list(skip);
    std::array<uint8_t, acs_array_size> const skipped = acs_channel_array(name, skip);
    std::optional<std::array<uint8_t, acs_array_size>> allowed_array;
    if (band == KESTRIX_RADIO_BAND_2G4) allowed_array = acs_channel_array(name, allowed);

    netlink_socket socket(NETLINK_GENERIC);
    vendor_request request(socket, MTK_NL80211_VENDOR_SUBCMD_TRIGGER_ACS, get_ifindex());
    if (!request.opened()) {
        OSTRA_LOG_ERROR(name << ": failed to put channel options into trigger acs request: ");
        throw kestrix_status_exception(status_failure);
    }
    if (allowed_array)
        request.message().put_data(acs_attr_allowed, allowed_array->data(), allowed_array->size());
    request.message().put_data(acs_attr_skipped, skipped.data(), skipped.size());
    request.message().put_u8(acs_attr_trigger, trigger);
    try {
        socket.send_sync(request.finish());
    } catch (kestrix_status_exception const& e) {
        // The daemon must not believe an ACS runs that the driver refused.
        OSTRA_LOG_WARNING(name << ": failed to trigger acs with error: " << e.status());
        throw;
    }
    context->acs_running = true;
    context->acs_timer =
        std::make_unique<delayed_timer>(radio_context::acs_timeout_s, resolution_seconds, [this] {
            if (!context) return;
            OSTRA_LOG_WARNING(name << ": no ACS completion within " << radio_context::acs_timeout_s
                                   << " s, ACS no longer running");
            context->acs_running = false;
            delayed_timer::stop(std::move(context->acs_timer));
        });
}

void radio::acs_completed(std::optional<frequency> f) {
    if (!context) {
        OSTRA_LOG_WARNING(name << ": received ACS complete event on uninitialized radio!");
        return;
    }
    // Cleared first: a result that cannot be used must not block the next ACS.
    context->acs_running = false;
    delayed_timer::stop(std::move(context->acs_timer));
    if (!f) {
        OSTRA_LOG_WARNING(name << ": ACS complete without a primary frequency");
        return;
    }
    unsigned const channel = channel_of(*f);
    OSTRA_LOG_INFO(name << ": ACS complete, found primary frequency " << *f << " (CH: " << channel << ")");
    auto const primary =
        channels.get_channel_list().find(frequency(channels.get_kestrix_channel_info().primary_frequency));
    bool const interfered = primary != channels.get_channel_list().end() &&
                            (primary->second.get_state() & channel_state::interference) != 0;
    unsigned const reason = interfered ? acs_reason_interference : acs_reason_clean;
    if (get_configured_preferred_channel() != 0) {
        apply_best_channel(static_cast<int>(channel), reason);
    } else {
        preferred_channel = channel;
        apply_best_channel(std::nullopt, reason);
    }
    auto const chosen = channels.get_channel_list().find(*f);
    if (chosen != channels.get_channel_list().end() && chosen->second.is_usable()) {
        channels.clear_cac_running();
        channels.queue_zwdfs_trigger();
    } else {
        channels.request_outband_info();
    }
}

void radio::configure_channel_change_on_radar(bool enable) {
    netlink_socket socket(NETLINK_GENERIC);
    vendor_request request(socket, MTK_NL80211_VENDOR_SUBCMD_SET_PARAMETER, get_ifindex());
    if (!request.opened()) {
        OSTRA_LOG_ERROR(name << ": failed to " << (enable ? "en" : "dis") << "able channel change on radar");
        throw kestrix_status_exception(status_failure);
    }
    // The driver's mode 0 is the one that moves the radio itself.
    request.message().put_string(mtk_vendor_attr_set_param,
                                 enable ? "RadarDetectMode=0" : "RadarDetectMode=1");
    socket.send_sync(request.finish());
    OSTRA_LOG_WARNING("[HW DFS TEST] " << (enable ? "En" : "Dis") << "able RADAR handling!");
}

void radio::start_dfs(dfs_mode mode, uint8_t channel, _bandWidth width) {
    // The zero-wait antenna clears at most 80 MHz at a time.
    _bandWidth const cleared = mode == DFS_MODE_ZWDFS && width > BW_80 ? BW_80 : width;
    OSTRA_LOG_INFO("Start " << mode << " on channel " << static_cast<unsigned>(channel) << " with BW "
                            << cleared);
    std::array<uint8_t, dfs_record_size> record{};
    record[0] = dfs_command_start;
    record[1] = mode;
    record[2] = channel;
    record[3] = cleared;
    record[4] = 1;
    netlink_socket socket(NETLINK_GENERIC);
    vendor_request request(socket, MTK_NL80211_VENDOR_SUBCMD_DFS, get_ifindex());
    if (!request.opened()) throw_build_failure(name);
    request.message().put_data(dfs_attr_control, record.data(), record.size());
    socket.send_sync(request.finish());
}

void radio::stop_dfs(dfs_mode mode) {
    OSTRA_LOG_INFO(name << ": Stop " << mode);
    OSTRA_LOG_INFO(channels);
    if (mode != DFS_MODE_CAC && mode != DFS_MODE_ZWDFS) {
        OSTRA_LOG_ERROR("Invalid DFS mode: " << static_cast<unsigned>(mode));
        throw kestrix_status_exception(status_failure);
    }
    netlink_socket socket(NETLINK_GENERIC);
    vendor_request request(socket, MTK_NL80211_VENDOR_SUBCMD_DFS, get_ifindex());
    if (!request.opened()) throw_build_failure(name);
    if (mode == DFS_MODE_CAC) {
        request.message().put_flag(dfs_attr_stop_in_band);
    } else {
        std::array<uint8_t, dfs_record_size> record{};
        record[0] = dfs_command_stop;
        request.message().put_data(dfs_attr_control, record.data(), record.size());
    }
    socket.send_sync(request.finish());
}

void radio::force_set_channel(dfs_mode mode, uint8_t channel, _bandWidth width, bool start_cac) {
    OSTRA_LOG_INFO(name << ": Set " << (mode == DFS_MODE_CAC ? "inband" : "outband") << " radio to channel "
                        << static_cast<unsigned>(channel) << " with bandwidth " << width
                        << (start_cac ? ", start CAC" : ""));
    if (mode != DFS_MODE_CAC && mode != DFS_MODE_ZWDFS) {
        OSTRA_LOG_ERROR("Invalid DFS mode: " << static_cast<unsigned>(mode));
        throw kestrix_status_exception(status_failure);
    }
    std::ostringstream setting;
    setting << "DfsDedicatedBwCh=" << static_cast<unsigned>(mode) << ":" << static_cast<unsigned>(channel)
            << ":" << static_cast<unsigned>(width) << ":" << (start_cac ? 1 : 0);
    netlink_socket socket(NETLINK_GENERIC);
    vendor_request request(socket, MTK_NL80211_VENDOR_SUBCMD_SET_PARAMETER, get_ifindex());
    if (!request.opened()) throw_build_failure(name);
    request.message().put_string(mtk_vendor_attr_set_param, setting.str());
    socket.send_sync(request.finish());
}

void radio::reset_zwdfs_antenna() {
    OSTRA_LOG_INFO(name << ": Turn off ZWDFS antenna (set to channel 0 / 20 MHz)");
    try {
        force_set_channel(DFS_MODE_ZWDFS, 0, BW_20, true);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING("Exception while resetting ZWDFS antenna: " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING("Exception while resetting ZWDFS antenna: " << e.what());
    }
}

void radio::simulate_radar(frequency f) {
    OSTRA_LOG_INFO(name << ": RADAR simulation requested on " << f);
    uint32_t const state = channels.get_channel_state(f);
    char const* report = nullptr;
    if ((state & channel_state::active) != 0)
        report = "RDDReport=1";
    else if ((state & channel_state::clearing) != 0)
        report = "RDDReport=2";
    if (report == nullptr) {
        OSTRA_LOG_ERROR(name << ": Failed to interfere " << f << ": channel not in use");
        throw kestrix_status_exception(-22);
    }
    netlink_socket socket(NETLINK_GENERIC);
    vendor_request request(socket, MTK_NL80211_VENDOR_SUBCMD_SET_PARAMETER, get_ifindex());
    if (!request.opened()) throw_build_failure(name);
    request.message().put_string(mtk_vendor_attr_set_param, report);
    socket.send_sync(request.finish());
}

void radio::simulate_interference(frequency f) {
    OSTRA_LOG_INFO(name << ": Interference simulation requested on " << f);
    frequency const primary(channels.get_kestrix_channel_info().primary_frequency);
    if (f != primary) {
        OSTRA_LOG_ERROR(name << ": provided frequency " << f << " is not primary frequency " << primary);
        throw kestrix_status_exception(-22);
    }
    netlink_socket socket(NETLINK_GENERIC);
    unsigned const radio_ifindex = get_ifindex();
    socket.send_async(
        socket.prepare_wapp_cmd(radio_ifindex, wapp_req(WAPP_REQ_SIMULATE_INTERFERENCE, radio_ifindex)));
}

}  // namespace qor::ostra_hal
