#include "ostra_hal_channel_info.hpp"

#include "ostra_hal_channel_block.hpp"
#include "ostra_hal_channel_util.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_netlink_socket.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>

#include <algorithm>
#include <ostream>

namespace qor::ostra_hal {

// ---- DFS events ----

namespace {

// The driver ends a non-occupancy period after 30 minutes.
constexpr int64_t nop_duration_s = 1800;
// A history entry this long past its end has lost its NOP-finished events.
constexpr int64_t radar_expiry_grace_s = 600;
constexpr uint32_t radar_record_code = 10;
constexpr uint16_t radar_record_mask = 0x7FFF;
// The types library's channel-change reasons the DFS handling sends itself.
constexpr unsigned precac_change_reason = 4;

constexpr int chan_switch_reason_attr = 428;

constexpr unsigned long zwdfs_trigger_delay_s = 5;
constexpr unsigned long outband_info_delay_s = 1;

kestrix_channel_info_t parse_dfs_record(std::vector<nlattr*> const& attrs) {
    kestrix_channel_info_t record{};
    channel_info::parse_radar_channel_info_from_nlattr(record, attrs);
    return record;
}

bool in_range(channel_range const& range, unsigned channel) noexcept {
    return range.lowest <= channel && channel <= range.highest;
}

// The run-time preferred channel; until an ACS has chosen one, the configured one.
unsigned preferred_channel_of(channel_owner const& radio) {
    unsigned const channel = radio.get_preferred_channel();
    return channel != 0 ? channel : radio.get_configured_preferred_channel();
}

// The same as a frequency; 0 kHz when there is none.
frequency preferred_frequency(channel_owner const& radio) {
    unsigned const channel = preferred_channel_of(radio);
    return channel == 0 ? frequency() : frequency_of(radio.get_band(), channel);
}

}  // namespace

void channel_info::handle_cac_started(std::vector<nlattr*> const& attrs) {
    kestrix_channel_info_t const record = parse_dfs_record(attrs);
    auto const range = get_channel_range(record);
    if (!range) {
        OSTRA_LOG_WARNING(radio_.get_ifname()
                          << ": Could not get channel range for CAC started on " << record);
        return;
    }
    bool const requested = zwdfs_context_ && in_range(*range, zwdfs_context_->channel);
    bool const in_band = !requested && is_operating_channel(record);
    if (!requested && !in_band) {
        if (zwdfs_context_)
            OSTRA_LOG_ERROR("CAC started on " << record << "; requested was channel "
                                              << zwdfs_context_->channel);
        else
            OSTRA_LOG_ERROR("CAC started on " << record << "; without request");
        ostra_event_send_sanity(sanity_report_reason::zwdfs_on_wrong_channel);
        throw kestrix_status_exception(status_failure);
    }
    OSTRA_LOG_INFO("CAC started on " << record);
    if (requested) clear_cac_running();
    set_dfs_flags_from_info(record, MTK_NL80211_DFS_CAC_STARTED);
    if (!requested) return;
    try {
        if (unsigned const configured = radio_.get_configured_preferred_channel(); configured != 0) {
            kestrix_channel_info_t preferred{};
            if (kestrix_status const status =
                    kestrix_create_channel_info_auto(frequency_of(KESTRIX_RADIO_BAND_5G, configured).as_kHz(),
                                                     radio_.get_configured_channel_width(), &preferred);
                status != 0)
                throw kestrix_status_exception(status);
            if (channel_of(frequency(record.primary_frequency)) == preferred_channel_of(radio_)) {
                event_mgr_ev_channel_change change{};
                change.radio_id = static_cast<int32_t>(radio_.get_radio_id());
                change.channel_prev = record;
                change.channel_new = current_info_;
                change.reason = precac_change_reason;
                change.time_s = static_cast<int64_t>(steady_seconds());
                ostra_event_channel_change(change);
            }
        }
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING(radio_.get_ifname() << ": Exception while sending PRECAC event: " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING(radio_.get_ifname() << ": Unknown error while sending PRECAC event: " << e.what());
    }
}

// A CAC on the channel the radio is set to is its own in-band check; the
// driver sets the channel before the CAC, so ask it.
bool channel_info::is_operating_channel(kestrix_channel_info_t const& record) {
    try {
        update_current_info();
    } catch (std::exception const&) {
        // The last known channel has to do.
    }
    auto const current = get_channel_range(current_info_);
    auto const range = get_channel_range(record);
    return current && range && current_info_.primary_frequency == record.primary_frequency &&
           current->lowest == range->lowest && current->highest == range->highest;
}

void channel_info::handle_cac_finished(std::vector<nlattr*> const& attrs) {
    kestrix_channel_info_t const record = parse_dfs_record(attrs);
    OSTRA_LOG_INFO("CAC finished on " << record);
    set_dfs_flags_from_info(record, MTK_NL80211_DFS_CAC_FINISHED);
    // Any move this allows (onto the cleared channels, or wider around the
    // channel in use) follows from the CAC.
    radio_.apply_best_channel(std::nullopt, KESTRIX_CHANNEL_CHANGE_REASON_CAC_FINISHED);
    request_outband_info();
}

void channel_info::handle_cac_aborted(std::vector<nlattr*> const& attrs) {
    kestrix_channel_info_t const record = parse_dfs_record(attrs);
    OSTRA_LOG_INFO("CAC aborted on " << record);
    set_dfs_flags_from_info(record, MTK_NL80211_DFS_CAC_ABORTED);
    request_outband_info();
}

void channel_info::handle_radar_detected(std::vector<nlattr*> const& attrs) {
    clear_cac_running();
    kestrix_channel_info_t const record = parse_dfs_record(attrs);
    channel_entry_set const blocked = set_dfs_flags_from_info(record, MTK_NL80211_DFS_RADAR_DETECTED);
    if (blocked.empty()) {
        OSTRA_LOG_WARNING("RADAR detected but no channel could be updated: " << record);
        return;
    }
    OSTRA_LOG_INFO("RADAR detected on " << record);
    event_mgr_ev_radar_blocked event{};
    event.radio_id = static_cast<int32_t>(radio_.get_radio_id());
    event.end_time_s = static_cast<int64_t>(steady_seconds()) + nop_duration_s;
    event.lowest_frequency_khz = blocked.begin()->get_frequency().as_kHz();
    event.highest_frequency_khz = blocked.rbegin()->get_frequency().as_kHz();
    event.radar_code = radar_record_code;
    event.radar_mask = radar_record_mask;
    std::set<frequency> frequencies;
    for (auto const& entry : blocked) frequencies.insert(entry.get_frequency());
    radar_history_.emplace_back(event, std::move(frequencies));
    ostra_event_send_radar_blocked(event);

    auto const range = get_channel_range(current_info_);
    if (!range) {
        OSTRA_LOG_WARNING(radio_.get_ifname() << ": Could not get channel range for current channel info:");
        OSTRA_LOG_WARNING("current channel info: " << current_info_);
        return;
    }
    bool const operating = std::any_of(blocked.begin(), blocked.end(), [&](channel_entry const& entry) {
        return in_range(*range, channel_of(entry.get_frequency()));
    });
    // The driver moves the radio by itself; the context checks that it did.
    if (operating)
        start_radar_context(record, [this] { check_radar_move(); });
    else
        queue_zwdfs_trigger();
}

void channel_info::check_radar_move() {
    // Destroyed after this callback, not inside it; leaving the member
    // empty already ends the masking.
    std::unique_ptr<radar_context> ending = std::move(radar_context_);
    try {
        workitem::queue([raw = ending.get()] { delete raw; });
        ending.release();
    } catch (...) {
        OSTRA_LOG_ERROR("Failed to defer the end of the radar context");
        // Its timer object outlives this callback; dropping the context here is safe.
    }
    update_current_info(KESTRIX_CHANNEL_CHANGE_REASON_RADAR);
    update_channel_states_from_info(false);
    bool const stayed = std::any_of(channel_list_.begin(), channel_list_.end(), [](auto const& item) {
        uint32_t const state = item.second.get_state();
        return (state & channel_state::active) != 0 && (state & channel_state::radar) != 0;
    });
    if (stayed) {
        OSTRA_LOG_ERROR("Failed to vacate channels within channel move time:");
        OSTRA_LOG_ERROR(*this);
        ostra_event_send_sanity(sanity_report_reason::active_on_radar_blocked_channel);
        return;
    }
    OSTRA_LOG_INFO("Successfully vacated channels within channel move time");
    request_outband_info();
}

void channel_info::handle_nop_finished(frequency f) {
    auto it = channel_list_.find(f);
    if (it == channel_list_.end()) {
        OSTRA_LOG_WARNING("NOP finished on invalid frequency " << f);
        return;
    }
    channel_entry& entry = it->second;
    if (!entry.is_unavailable()) {
        OSTRA_LOG_WARNING("NOP finished on non RADAR-blocked frequency " << f);
        return;
    }
    entry.clear_state_flags(channel_state::radar);
    entry.mark_usable();

    // A frequency may belong to several records; each is told when its last one is free.
    bool found = false;
    bool cleared = false;
    for (auto record = radar_history_.begin(); record != radar_history_.end();) {
        if (record->second.erase(f) == 0) {
            ++record;
            continue;
        }
        found = true;
        if (!record->second.empty()) {
            ++record;
            continue;
        }
        OSTRA_LOG_INFO("NOP finished on " << f << " (CH: " << channel_of(f) << ")"
                                          << " (fully cleared)");
        ostra_event_send_nop_finished(record->first);
        record = radar_history_.erase(record);
        cleared = true;
    }
    if (cleared) request_outband_info();
    if (!found) {
        if (radar_history_.empty())
            OSTRA_LOG_WARNING("NOP finished without known RADAR history: " << f);
        else
            OSTRA_LOG_WARNING("NOP finished without matching RADAR history: " << f);
        event_mgr_ev_radar_blocked event{};
        event.radio_id = static_cast<int32_t>(radio_.get_radio_id());
        event.end_time_s = static_cast<int64_t>(steady_seconds());
        event.lowest_frequency_khz = f.as_kHz();
        event.highest_frequency_khz = f.as_kHz();
        ostra_event_send_nop_finished(event);
    }
    int64_t const now = static_cast<int64_t>(steady_seconds());
    while (!radar_history_.empty() && radar_history_.front().first.end_time_s + radar_expiry_grace_s < now) {
        OSTRA_LOG_WARNING("Removing RADAR event that should have expired " << radar_expiry_grace_s / 60
                                                                           << " minutes ago");
        radar_history_.pop_front();
    }
}

void channel_info::handle_pre_cac_expired(frequency f) {
    auto it = channel_list_.find(f);
    if (it == channel_list_.end()) {
        OSTRA_LOG_WARNING("PRECAC expired on invalid frequency " << f);
        return;
    }
    channel_entry& entry = it->second;
    if ((entry.get_state() & channel_state::available) == 0) {
        OSTRA_LOG_WARNING("PRECAC expired of non-available frequency " << f);
        return;
    }
    // The radio may stay where it transmits; any other channel needs a new CAC.
    if ((entry.get_state() & channel_state::active) != 0) {
        OSTRA_LOG_INFO("PRECAC expired on active frequency " << f << "; it stays in use");
        return;
    }
    OSTRA_LOG_INFO("PRECAC expired on " << f);
    entry.mark_usable();
    request_outband_info();
}

void channel_info::channel_change(std::vector<nlattr*> const& attrs) {
    auto const reason = attr_u32(attrs, chan_switch_reason_attr);
    if (!reason) {
        OSTRA_LOG_ERROR("Missing netlink attributes for channel switch event");
        throw kestrix_status_exception(-22);
    }
    current_info_.puncture_map = 0;
    auto const why = static_cast<CHAN_SWITCH_REASON>(*reason);
    if (why == CHAN_SWITCH_REASON_ACS_SCAN || why == CHAN_SWITCH_REASON_ACS_SCAN_RESTORE) return;
    kestrix_channel_info_t const before = current_info_;
    kestrix_channel_info_t next = current_info_;
    parse_channel_info_from_nlattr(next, attrs);
    // The same channel confirms a move the library made and recorded itself;
    // without a role up there is no one to tell.
    if (!radio_.is_any_role_up() || same_channel(before, next)) {
        current_info_ = next;
        return;
    }
    OSTRA_LOG_INFO(radio_.get_ifname() << ": Channel change due to " << why);
    OSTRA_LOG_INFO("From: " << before);
    OSTRA_LOG_INFO("To:   " << next);
    record_operating_channel(next, nl80211_to_kestrix_channel_change_reason(why));
    if (radio_.get_band() == KESTRIX_RADIO_BAND_5G) {
        request_outband_info();
        radio_.apply_best_channel(std::nullopt, std::nullopt);
    }
}

// ---- zero-wait DFS ----

std::optional<unsigned> channel_info::get_zwdfs_request() const noexcept {
    if (!zwdfs_context_) return std::nullopt;
    return zwdfs_context_->channel;
}

void channel_info::queue_zwdfs_trigger() {
    if (zwdfs_timer_) return;
    OSTRA_LOG_INFO("Queue ZWDFS trigger");
    zwdfs_timer_ = std::make_unique<delayed_timer>(zwdfs_trigger_delay_s, resolution_seconds, [this] {
        delayed_timer::stop(std::move(zwdfs_timer_));
        trigger_zwdfs();
    });
}

void channel_info::request_outband_info() {
    if (radio_.get_band() != KESTRIX_RADIO_BAND_5G || outband_timer_) return;
    outband_timer_ = std::make_unique<delayed_timer>(outband_info_delay_s, resolution_seconds, [this] {
        delayed_timer::stop(std::move(outband_timer_));
        send_outband_info_request();
    });
}

void channel_info::send_outband_info_request() {
    try {
        unsigned const ifindex = radio_.get_radio_ifindex();
        netlink_socket socket(NETLINK_GENERIC);
        socket.send_async(socket.prepare_wapp_cmd(ifindex, wapp_req(WAPP_REQ_GET_OUTBAND_INFO, ifindex)));
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING(radio_.get_ifname() << ": Failed to request outband info: " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING(radio_.get_ifname() << ": Failed to request outband info: " << e.what());
    }
}

void channel_info::stop_pending_zwdfs() noexcept {
    delayed_timer::stop(std::move(zwdfs_timer_));
    delayed_timer::stop(std::move(outband_timer_));
}

void channel_info::trigger_zwdfs() {
    if (radio_.get_band() != KESTRIX_RADIO_BAND_5G) return;
    if (radio_.is_lifetest()) {
        OSTRA_LOG_WARNING("ZWDFS not possible during lifetest");
        return;
    }
    // A radio without a role up has no antenna to clear with.
    if (!radio_.is_any_role_up()) return;
    frequency const preferred = preferred_frequency(radio_);
    std::vector<channel_block> blocks = split_into_blocks();
    std::stable_sort(blocks.begin(), blocks.end(), preferred_frequency_sorter(preferred));
    OSTRA_LOG_INFO("Trigger ZWDFS with preferred channel " << preferred_channel_of(radio_));
    for (channel_block const& block : blocks) {
        if (!block.needs_clearing()) continue;
        try {
            frequency const primary = block.select_80MHz_subblock(preferred);
            channel_entry const& entry = channel_list_.at(primary);
            if (entry.is_clearing()) {
                OSTRA_LOG_INFO("ZWDFS is still running:");
                OSTRA_LOG_INFO(*this);
                return;
            }
            unsigned const channel = channel_of(primary);
            zwdfs_context_ = std::make_unique<zwdfs_context>(zwdfs_context{channel});
            radio_.start_dfs(DFS_MODE_ZWDFS, static_cast<uint8_t>(channel),
                             kestrix_to_wapp_channel_width(block.get_kestrix_channel_width()));
            return;
        } catch (std::exception const&) {
            OSTRA_LOG_WARNING("Failed to trigger ZWDFS:\n" << block);
        }
    }
    zwdfs_context_.reset();
    radio_.reset_zwdfs_antenna();
}

}  // namespace qor::ostra_hal
