// The driver's vendor events and the WAPP events they carry, each handed to
// the radio, access point or channel model it names.
#include "ostra_hal_nl80211_events.hpp"

#include "ostra_hal_channel_block.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_lifetest.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role.hpp"
#include "ostra_hal_role_ap.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string_view>

namespace qor::ostra_hal {

namespace {

// Vendor sub-commands of the driver's events.
constexpr unsigned vendor_event_wapp = 2;
constexpr unsigned vendor_subcmd_sta_disconnect = 7;
constexpr unsigned vendor_event_acs_complete = 10;
constexpr unsigned vendor_event_dfs = 28;

// WAPP event ids.
constexpr uint8_t wapp_client_query = 6;
constexpr uint8_t wapp_client_list_query = 7;
constexpr uint8_t wapp_bss_state = 25;
constexpr uint8_t wapp_sta_reject = 33;
constexpr uint8_t wapp_punctured_bitmap = 84;
constexpr uint8_t wapp_beacon_rssi = 89;
constexpr uint8_t wapp_new_sta = 90;
constexpr uint8_t wapp_fw_assert = 91;
constexpr uint8_t wapp_interference = 92;
constexpr uint8_t wapp_greenap = 93;
constexpr uint8_t wapp_sta_idle = 94;
constexpr uint8_t wapp_outband_info = 95;

// The driver's interference type that only counts on a busy channel.
constexpr uint32_t interference_type_load = 2;
// Mean channel utilisation (percent) over this many seconds that makes it count.
constexpr int interference_load_seconds = 5;
constexpr unsigned interference_load_threshold = 90;

constexpr int sta_disconnect_attr_max = 3;
constexpr int sta_disconnect_attr_mac = 1;
constexpr int sta_disconnect_attr_reason = 2;
// Reasons of a disconnection the client itself asked for.
constexpr uint16_t reason_deauth_leaving = 3;
constexpr uint16_t reason_disassoc_leaving = 8;
constexpr uint16_t reason_qos_leaving = 36;
// A client the MAC filter turned away.
constexpr uint16_t reject_reason_acl = 2;

constexpr int acs_complete_attr_max = 7;
constexpr int dfs_event_attr_max = 6;
constexpr int dfs_event_attr_type = 1;
constexpr int dfs_event_attr_frequency = 3;
constexpr int acs_complete_attr_frequency = 1;

std::ostream& operator<<(std::ostream& os, byte_view bytes) {
    return os << bytes.size() << " bytes";
}

template <class Step>
void run_role_step(role_ap const& ap, char const* what, Step&& step) {
    try {
        step();
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING(ap.get_name() << ": failed to apply " << what << ": " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING(ap.get_name() << ": failed to apply " << what << ": " << e.what());
    }
}

char const* bss_state_text(bool started) {
    return started ? "started" : "stopped";
}

}  // namespace

wapp_event::wapp_event(byte_view received) : bytes_(std::max(received.size(), header_size), 0) {
    if (received.size() != 0) std::copy(received.data(), received.data() + received.size(), bytes_.begin());
}

std::size_t wapp_event_min_size(std::uint8_t id) noexcept {
    // The end of the last field each handler reads.
    switch (id) {
        case wapp_client_query:
            return 76;
        case wapp_bss_state:
            return 15;
        case wapp_sta_reject:
            return 26;
        case wapp_punctured_bitmap:
            return 24;
        case wapp_beacon_rssi:
            return 17;
        case wapp_new_sta:
            return 7 + sizeof(_qor_new_sta_info_event);
        case wapp_interference:
            return 11;
        case wapp_greenap:
            return 8;
        case wapp_sta_idle:
            return 14;
        case wapp_outband_info:
            return 13;
        default:
            return wapp_event::header_size;
    }
}

void nl80211_event_handler::handle_vendor_event(std::vector<nlattr*> const& attrs) {
    if (attr_u32(attrs, NL80211_ATTR_VENDOR_ID) != mtk_vendor_oui) return;
    auto const subcmd = attr_u32(attrs, NL80211_ATTR_VENDOR_SUBCMD);
    if (!subcmd) {
        OSTRA_LOG_ERROR("Missing vendor subcmd of vendor event");
        return;
    }
    try {
        switch (*subcmd) {
            case vendor_event_wapp:
                handle_vendor_wapp_event(attrs);
                break;
            case 3:
            case 4:
            case 12:
                break;
            case vendor_subcmd_sta_disconnect:
                vendor_event_sta_disconnect(attrs);
                break;
            case vendor_event_acs_complete:
                handle_vendor_acs_complete_event(attrs);
                break;
            case vendor_event_dfs:
                vendor_event_radar_detected(attrs);
                break;
            default:
                // Disconnections need the client handling.
                OSTRA_LOG_WARNING("unknown nl80211 vendor event " << *subcmd);
                break;
        }
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING("Exception while processing vendor event " << *subcmd << ": " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING("Exception while processing vendor event " << *subcmd << ": " << e.what());
    }
    run_temporary_handlers(vendor_handlers_, static_cast<int>(*subcmd), attrs, "vendor");
}

void nl80211_event_handler::handle_vendor_wapp_event(std::vector<nlattr*> const& attrs) {
    nlattr const* data = attr_at(attrs, NL80211_ATTR_VENDOR_DATA);
    if (data == nullptr) {
        OSTRA_LOG_ERROR("received vendor wapp event without vendor data");
        return;
    }
    auto const inner = parse_nested(data, mtk_vendor_attr_wapp_max);
    if (!inner) {
        OSTRA_LOG_ERROR("Failed to parse nested wapp event attributes");
        throw kestrix_status_exception(status_failure);
    }
    auto const record = attr_bytes(*inner, 1);
    if (!record) {
        OSTRA_LOG_WARNING("received vendor wapp event without wapp event data");
        return;
    }
    if (record->size() < wapp_event::header_size) {
        OSTRA_LOG_WARNING("received vendor wapp event shorter than its header: " << *record);
        return;
    }
    wapp_event const event(*record);
    uint8_t const id = event.get_id();
    if (event.size() < wapp_event_min_size(id)) {
        OSTRA_LOG_WARNING("received vendor wapp event " << unsigned(id) << " too short: " << *record);
        return;
    }
    try {
        switch (id) {
            case 1:
            case 8:
            case 9:
            case 24:
            case 85:
            case wapp_client_list_query:
                break;
            case wapp_bss_state:
                vendor_wapp_event_bss_state_change(event);
                break;
            case wapp_client_query:
                vendor_wapp_event_client_query(event);
                break;
            case wapp_punctured_bitmap:
                vendor_wapp_event_punctured_bitmap(event);
                break;
            case wapp_sta_reject:
                vendor_wapp_event_sta_connect_reject(event);
                break;
            case wapp_new_sta:
                vendor_wapp_event_new_sta(event);
                break;
            case wapp_beacon_rssi:
                vendor_wapp_event_beacon_rssi(event);
                break;
            case wapp_fw_assert:
                vendor_wapp_event_fw_assert(event);
                break;
            case wapp_sta_idle:
                vendor_wapp_event_sta_idle(event);
                break;
            case wapp_outband_info:
                vendor_wapp_event_get_outband_info(event);
                break;
            case wapp_greenap:
                vendor_wapp_event_greenap(event);
                break;
            case wapp_interference:
                vendor_wapp_event_interference_detected(event);
                break;
            default:
                OSTRA_LOG_WARNING("unknown nl80211 vendor wapp event " << unsigned(id));
                break;
        }
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING("Exception while processing vendor wapp event " << unsigned(id) << ": "
                                                                          << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING("Exception while processing vendor wapp event " << unsigned(id) << ": "
                                                                          << e.what());
    }
    run_temporary_handlers(wapp_handlers_, id, event, "wapp");
}

void nl80211_event_handler::handle_vendor_acs_complete_event(std::vector<nlattr*> const& attrs) {
    unsigned const wiphy =
        required(attr_u32(attrs, NL80211_ATTR_WIPHY), "Missing ifindex in vendor subcmd event");
    nlattr const* data = attr_at(attrs, NL80211_ATTR_VENDOR_DATA);
    if (data == nullptr) {
        OSTRA_LOG_ERROR("Missing vendor data of ACS complete event");
        throw kestrix_status_exception(-22);
    }
    auto const inner = parse_nested(data, acs_complete_attr_max);
    if (!inner) {
        OSTRA_LOG_ERROR("Failed to parse nested ACS complete event attributes");
        throw kestrix_status_exception(status_failure);
    }
    radio& target = hardware_.config().get_radio_by_wiphy(wiphy);
    auto const mhz = attr_u32(*inner, acs_complete_attr_frequency);
    // Without a frequency the radio still learns that its ACS has ended.
    target.acs_completed(mhz ? std::optional<frequency>(frequency::in_MHz(*mhz)) : std::nullopt);
}

void nl80211_event_handler::vendor_event_radar_detected(std::vector<nlattr*> const& attrs) {
    unsigned const wiphy = required(attr_u32(attrs, NL80211_ATTR_WIPHY), "Missing wiphy of scanning radio");
    radio& target = hardware_.config().get_radio_by_wiphy(wiphy);
    if (target.get_band() != KESTRIX_RADIO_BAND_5G) {
        OSTRA_LOG_ERROR(target.get_name() << ": Received radar event on non-5 GHz radio");
        throw kestrix_status_exception(-22);
    }
    nlattr const* data = attr_at(attrs, NL80211_ATTR_VENDOR_DATA);
    if (data == nullptr) {
        OSTRA_LOG_ERROR("Missing event type of RADAR_DETECT events");
        throw kestrix_status_exception(-22);
    }
    auto const inner = parse_nested(data, dfs_event_attr_max);
    if (!inner) {
        OSTRA_LOG_ERROR("Failed to parse nested radar complete event attributes");
        throw kestrix_status_exception(status_failure);
    }
    auto const type = attr_u8(*inner, dfs_event_attr_type);
    if (!type) {
        OSTRA_LOG_ERROR("Missing event type of RADAR_DETECT events");
        throw kestrix_status_exception(-22);
    }
    channel_info& channels = target.get_channels();
    switch (*type) {
        case MTK_NL80211_DFS_RADAR_DETECTED:
            channels.handle_radar_detected(*inner);
            break;
        case MTK_NL80211_DFS_CAC_FINISHED:
            channels.handle_cac_finished(*inner);
            break;
        case MTK_NL80211_DFS_CAC_ABORTED:
            channels.handle_cac_aborted(*inner);
            break;
        case MTK_NL80211_DFS_NOP_FINISHED: {
            auto const mhz = attr_u32(*inner, dfs_event_attr_frequency);
            if (!mhz || *mhz > std::numeric_limits<uint32_t>::max() / 1000u) {
                OSTRA_LOG_ERROR("Missing NOP finished frequency attribute");
                throw kestrix_status_exception(-22);
            }
            channels.handle_nop_finished(frequency::in_MHz(*mhz));
            break;
        }
        case MTK_NL80211_DFS_CAC_STARTED:
            channels.handle_cac_started(*inner);
            break;
        default:
            OSTRA_LOG_ERROR("Invalid DFS event: " << unsigned(*type));
            throw kestrix_status_exception(-22);
    }
}

void nl80211_event_handler::vendor_wapp_event_get_outband_info(wapp_event const& event) {
    radio& target = hardware_.config().get_radio_by_ifindex(event.get_ifindex());
    if (target.get_band() != KESTRIX_RADIO_BAND_5G) return;
    unsigned const channel = *event.view().u8(7);
    auto const wapp_width = static_cast<_bandWidth>(*event.view().u8(8));
    unsigned const cac_count = *event.view().le16(9);
    unsigned const cac_time = *event.view().le16(11);
    uint16_t const width = wapp_to_kestrix_channel_width(wapp_width);
    OSTRA_LOG_INFO("Driver outband info was requested: ch=" << channel << ", bw=" << wapp_width
                                                            << ", cac_count=" << cac_count
                                                            << ", cac_time=" << cac_time);
    channel_info& channels = target.get_channels();
    // An answer to a request sent before the last role went down.
    if (!target.is_any_role_up()) {
        OSTRA_LOG_INFO(target.get_name() << ": no role up, outband info ignored");
        return;
    }
    if (cac_count != 0 && channels.is_cac_running()) {
        auto const block = channels.get_cac_running_block();
        if (!block) {
            OSTRA_LOG_ERROR("Driver ZWDFS is running unexpectedly");
            throw kestrix_status_exception(status_failure);
        }
        if (block->contains(frequency_of(KESTRIX_RADIO_BAND_5G, channel)) &&
            block->get_kestrix_channel_width() == width)
            return;
        OSTRA_LOG_WARNING("driver outband info: " << channel << "/" << wapp_width
                                                  << " does not match HAL expectation:" << channels
                                                  << ". Retrigger ZWDFS.");
    }
    channels.clear_cac_running();
    channels.queue_zwdfs_trigger();
}

void nl80211_event_handler::vendor_wapp_event_bss_state_change(wapp_event const& event) {
    role_ap& ap = hardware_.config().get_role_ap_by_ifindex(event.get_ifindex());
    bool const started = *event.view().le32(11) == 1;
    if (ap.is_up() != started)
        OSTRA_LOG_INFO("Role " << ap.get_name() << " goes from " << bss_state_text(ap.is_up()) << " to "
                               << bss_state_text(started));
    else
        OSTRA_LOG_WARNING("Role " << ap.get_name() << " stays " << bss_state_text(started));
    ap.set_up(started);
    if (started) {
        // Each step on its own: a role that is up keeps its radio's load
        // sampling, ACS and interference handling whatever one step did.
        run_role_step(ap, "bridge parameters", [&] { ap.apply_bridge_params(); });
        run_role_step(ap, "vendor elements", [&] { ap.pass_qor_ie_tlvs_to_driver(); });
        run_role_step(ap, "multi-link information", [&] { ap.update_mlo_info(); });
    }
    radio& owner = hardware_.config().get_radio(static_cast<int>(ap.get_radio().get_index()));
    // A BSS that starts on the channel the driver already has brings no
    // channel switch, and a restarted one may come up elsewhere than the
    // radio was: read the operating channel at every start, and again on
    // any later state while a refused read left it unknown.
    if (started || (owner.is_any_role_up() && !owner.is_operating_channel_known()))
        owner.refresh_operating_channel();
    if (owner.is_any_role_up() && owner.get_context() == nullptr) {
        owner.create_context();
        ostra_event_power_consumption(hardware_.config().get_power_consumption());
        if (owner.get_band() == KESTRIX_RADIO_BAND_5G &&
            (owner.get_preferred_channel() != 0 || owner.get_configured_preferred_channel() != 0)) {
            owner.apply_best_channel(std::nullopt, std::nullopt);
            owner.get_channels().request_outband_info();
        }
    } else if (!owner.is_any_role_up() && owner.get_context() != nullptr) {
        owner.destroy_context();
        owner.get_channels().stop_pending_zwdfs();
        ostra_event_power_consumption(hardware_.config().get_power_consumption());
    }
}

void nl80211_event_handler::vendor_event_sta_disconnect(std::vector<nlattr*> const& attrs) {
    unsigned const index = required(attr_u32(attrs, NL80211_ATTR_IFINDEX), "Missing ifindex of role");
    role_ap& ap = hardware_.config().get_role_ap_by_ifindex(index);
    nlattr const* data = attr_at(attrs, NL80211_ATTR_VENDOR_DATA);
    auto const inner = data ? parse_nested(data, sta_disconnect_attr_max) : std::nullopt;
    if (!inner) {
        OSTRA_LOG_ERROR("Failed to parse nested disc complete event attributes");
        throw kestrix_status_exception(status_failure);
    }
    auto const client = attr_mac(*inner, sta_disconnect_attr_mac);
    auto const reason = attr_u16(*inner, sta_disconnect_attr_reason);
    if (!client || !reason) {
        OSTRA_LOG_ERROR("Missing station disconnect parameters");
        throw kestrix_status_exception(-22);
    }
    event_mgr_ev_client_connect_info record{};
    client->copy_to_kestrix_mac(record.mac);
    bool const by_client = *reason == reason_deauth_leaving || *reason == reason_disassoc_leaving ||
                           *reason == reason_qos_leaving;
    ap.client_disconnected(record, by_client ? connect_initiator::client : connect_initiator::driver,
                           static_cast<ieee80211_connect_reason>(*reason));
}

void nl80211_event_handler::vendor_wapp_event_sta_connect_reject(wapp_event const& event) {
    role_ap& ap = hardware_.config().get_role_ap_by_ifindex(event.get_ifindex());
    mac_addr const client(event.view().sub(11, 6)->data());
    uint16_t const reason = *event.view().le16(24);
    if (reason != reject_reason_acl) {
        OSTRA_LOG_INFO(ap.get_name() << ": Station " << client << " got rejected with reason code: " << reason
                                     << " - will be ignored for now.");
        return;
    }
    event_mgr_ev_client_connect_info record{};
    client.copy_to_kestrix_mac(record.mac);
    ap.client_acl_rejected(record);
}

void nl80211_event_handler::vendor_wapp_event_new_sta(wapp_event const& event) {
    role_ap& ap = hardware_.config().get_role_ap_by_ifindex(event.get_ifindex());
    _qor_new_sta_info_event info{};
    auto const data = event.view().sub(7, sizeof info);
    std::memcpy(&info, data->data(), sizeof info);
    ap.client_associated(mac_addr(info.mac), info);
}

void nl80211_event_handler::vendor_wapp_event_client_query(wapp_event const& event) {
    role_ap& ap = hardware_.config().get_role_ap_by_ifindex(event.get_ifindex());
    OSTRA_LOG_INFO(ap.get_id() << ": WAPP Client info event received!");
    OSTRA_LOG_INFO("ifindex: " << event.get_ifindex());
    byte_view const data = event.view();
    mac_addr const client(data.sub(7, 6)->data());
    mac_addr const bssid(data.sub(13, 6)->data());
    auto& clients = ap.get_clients();
    auto const known = clients.find(client);
    if (known != clients.end()) {
        OSTRA_LOG_WARNING(ap.get_id() << ": update client info: " << client);
        uint8_t const capability = *data.u8(71);
        uint32_t capabilities = 0;
        if ((capability & (1u << 2)) != 0) capabilities += 1u << 19;
        if ((capability & (1u << 1)) != 0) capabilities += 1u << 21;
        known->second.set_station_capabilities(capabilities);
    } else {
        OSTRA_LOG_WARNING(ap.get_id() << ": client unknown: " << client);
    }
    OSTRA_LOG_INFO("mac_addr: " << client);
    OSTRA_LOG_INFO("BSSID:    " << bssid);
    OSTRA_LOG_INFO("sta_status: " << unsigned(*data.u8(19)));
    OSTRA_LOG_INFO("status: " << unsigned(*data.u8(61)));
    OSTRA_LOG_INFO("is_APCLI: " << unsigned(*data.u8(75)));
    OSTRA_LOG_INFO("TX: " << *data.le32(35) << " / RX: " << *data.le32(39));
}

void nl80211_event_handler::vendor_wapp_event_punctured_bitmap(wapp_event const& event) {
    radio& target = hardware_.config().get_radio_by_ifindex(event.get_ifindex());
    if (target.get_band() == KESTRIX_RADIO_BAND_2G4) return;
    target.get_channels().set_puncture_map(*event.view().le16(22));
}

void nl80211_event_handler::vendor_wapp_event_beacon_rssi(wapp_event const& event) {
    radio& target = hardware_.config().get_radio_by_ifindex(event.get_ifindex());
    lifetest_context* test = target.get_lifetest();
    if (test == nullptr) {
        OSTRA_LOG_WARNING("Beacon RSSI received for radio " << target.get_name() << " not in lifetest");
        return;
    }
    OSTRA_LOG_INFO(target.get_name() << ": " << int(test->readings[0]) << " / " << int(test->readings[1])
                                     << " / " << int(test->readings[2]) << " / " << int(test->readings[3]));
    std::array<int8_t, 4> samples{};
    for (std::size_t chain = 0; chain < samples.size(); ++chain) {
        samples[chain] = *event.view().s8(13 + chain);
        if (samples[chain] == invalid_rssi) {
            OSTRA_LOG_WARNING("Invalid sample (chain " << chain << ") detected; ignore");
            return;
        }
    }
    if (!test->started) {
        test->started = true;
        test->start_recording();
        // Starting can end the test at once (no timer could be made).
        test = target.get_lifetest();
        if (test == nullptr) return;
    }
    test->readings = samples;
}

void nl80211_event_handler::vendor_wapp_event_fw_assert(wapp_event const&) {
    std::error_code error;
    std::filesystem::path const dumps = target_path("/var/tmp/wireless/debug/");
    if (!std::filesystem::is_directory(dumps, error)) return;
    std::optional<std::filesystem::file_time_type> earliest;
    for (auto const& entry : std::filesystem::directory_iterator(dumps, error)) {
        if (!entry.is_regular_file(error)) continue;
        auto const written = entry.last_write_time(error);
        if (error) continue;
        if (!earliest || written < *earliest) earliest = written;
    }
    if (!earliest) return;
    // The file clock's epoch is not the system clock's: carry the distance to now over.
    auto const now_file = std::filesystem::file_time_type::clock::now();
    auto const when = std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(now_file - *earliest);
    ostra_event_send_sanity(sanity_report_reason::fw_assert,
                            fw_reset_info{std::chrono::system_clock::to_time_t(when)});
}

void nl80211_event_handler::vendor_wapp_event_sta_idle(wapp_event const& event) {
    role const& r = hardware_.config().get_role_by_ifindex(event.get_ifindex());
    auto const client = event.view().sub(7, 6);
    ostra_event_sta_idle(r.get_name(), mac_addr(client->data()), *event.view().u8(13) != 0);
}

void nl80211_event_handler::vendor_wapp_event_greenap(wapp_event const& event) {
    radio const& target = hardware_.config().get_radio_by_ifindex(event.get_ifindex());
    target.check_greenap_report(*event.view().u8(7) != 0);
}

void nl80211_event_handler::vendor_wapp_event_interference_detected(wapp_event const& event) {
    radio& target = hardware_.config().get_radio_by_ifindex(event.get_ifindex());
    radio_context const* context = target.get_context();
    if (context == nullptr) {
        OSTRA_LOG_ERROR("Radio context does not exist!");
        return;
    }
    frequency const primary(target.get_channels().get_kestrix_channel_info().primary_frequency);
    if (*event.view().le32(7) == interference_type_load &&
        context->load.get_mean_channel_utilization_seconds(interference_load_seconds, primary) <
            interference_load_threshold)
        return;
    target.get_channels().handle_interference_detected(primary);
}

}  // namespace qor::ostra_hal
