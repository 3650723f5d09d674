#include "ostra_hal_radio.hpp"

#include "ostra_hal_config.hpp"
#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_timer.hpp"
#include "ostra_hal_wrapper.hpp"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <kestrix/cpp_wrapper.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qor::ostra_hal {

namespace {

// The number ends up in the profile's file name and in the thermal commands. Since the constructor
// calls this, a radio on another band is never built: the exception leaves the constructor.
int wiphy_of_band(unsigned char band) {
    switch (band) {
        case KESTRIX_RADIO_BAND_2G4:
            return 0;
        case KESTRIX_RADIO_BAND_5G:
            return 1;
        default:
            OSTRA_LOG_ERROR("unknown wiphy for radio band " << band);
            throw kestrix_status_exception(-22);
    }
}

// strnlen() stops at the array's end, so a name that fills all its bytes and has no terminating
// zero is still read within bounds.
std::string interface_name(char const (&text)[KESTRIX_IFNAME_SIZE]) {
    return std::string(text, strnlen(text, sizeof(text)));
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order of this list.
// The declarations must therefore keep band before wiphy, wiphy and config before profile_path,
// and config before hw_nss. The channels member receives a reference to a radio whose construction
// is not finished yet.
radio::radio(global_config const& config, kestrix_hw_info const& hw)
    : index(static_cast<unsigned>(hw.radio_id)),
      config(config),
      name(interface_name(hw.ifname)),
      band(hw.band),
      wiphy(wiphy_of_band(band)),
      profile_path(get_profile_path(wiphy, config.get_hw_revision())),
      mac(hw.mac),
      chip_type(hw.chip_type),
      hw_nss(get_hw_nss()),
      channels(*this) {}

radio::~radio() = default;

// The first 5 GHz entry decides, and later ones are not looked at. With a 2.4 GHz entry followed
// by a 5 GHz entry of chip type 36, the loop passes over the first and returns 3. An empty table
// falls through to the exception at the end.
unsigned radio::get_antenna_configuration(kestrix_hw_infos const& hw_infos) {
    if (hw_infos.infos == nullptr) {
        OSTRA_LOG_ERROR("hw_infos->infos is null");
        throw kestrix_status_exception(-22);
    }
    for (uint32_t i = 0; i < hw_infos.count; ++i) {
        kestrix_hw_info const& info = hw_infos.infos[i];
        if (info.band != KESTRIX_RADIO_BAND_5G) continue;
        switch (info.chip_type) {
            case chip_type_4_chains:
                return 4;
            case chip_type_3_chains:
                return 3;
            default:
                OSTRA_LOG_ERROR("Unsupported chip type: " << static_cast<unsigned>(info.chip_type));
                throw kestrix_status_exception(-22);
        }
    }
    OSTRA_LOG_ERROR("No (5 GHz) hardware found (number of entries = " << hw_infos.count << ")");
    throw kestrix_status_exception(-22);
}

// For wiphy 1 and a table name "x" the file is x.b1.dat in the wireless directory. An unknown
// revision raises std::runtime_error here, not the status exception used elsewhere, so a handler
// written only for kestrix_status_exception does not see it.
std::filesystem::path radio::get_profile_path(int wiphy, HW_REVISION revision) {
    auto const& names = profile_name_table();
    auto const found = names.find(revision);
    if (found == names.end())
        throw std::runtime_error("Unknown HW revision: " + std::to_string(static_cast<uint32_t>(revision)));
    return target_path("/var/tmp/wireless/mediatek/") /
           (found->second + ".b" + std::to_string(wiphy) + ".dat");
}

unsigned radio::get_hw_nss() const {
    auto const revision = config.get_hw_revision();
    // The iterator below points into this local copy, which lives until the function returns; the
    // stream count itself is returned by value.
    auto const table = hw_nss_table();
    auto const found = table.find(revision);
    if (found == table.end()) {
        OSTRA_LOG_ERROR("Invalid hardware revision: " << static_cast<uint32_t>(revision));
        throw kestrix_status_exception(-22);
    }
    return found->second;
}

// An empty result tells the caller that the radio has no role yet, which an interface index of 0
// would leave open to confusion with a failed lookup.
std::optional<unsigned> radio::get_first_role_ifindex() const {
    if (roles.empty()) return std::nullopt;
    return roles.begin()->second.get_ifindex();
}

bool radio::verify_country() const {
    return config.verify_country();
}

bool radio::is_lifetest() const {
    return config.is_lifetest();
}

uint64_t radio::get_interference_timeout_minutes() const {
    return config.get_interference_timeout();
}

// Zero stands for automatic choice, and it is also the answer when there is no role or the first
// role has no channel parameter. acs_completed() relies on this to decide whether an ACS result
// becomes the preferred channel.
unsigned radio::get_configured_preferred_channel() const {
    if (roles.empty()) return 0;
    kestrix_param const* channel = roles.begin()->second.get_config().find(radio_param_channel);
    return channel != nullptr ? param_value<uint32_t>(*channel) : 0;
}

// Zero means that no width is configured; apply_channel() then takes the full width available on
// the channel.
uint16_t radio::get_configured_channel_width() const {
    if (roles.empty()) return 0;
    kestrix_param const* width = roles.begin()->second.get_config().find(radio_param_channel_width);
    return width != nullptr ? param_value<uint16_t>(*width) : 0;
}

// --- The radio's context, the state of its roles, its printout.

namespace {

// A radio without clients this long saves power.
constexpr unsigned long greenap_delay_s = 180;

char const* greenap_action(bool enable) {
    return enable ? "enable" : "disable";
}

}  // namespace

// The timer starts with the context, so a radio that no client joins in the first 180 seconds goes
// into GreenAP without further calls. The callback holds a reference to the radio, which must
// therefore outlive this context; the radio owns it.
radio_context::radio_context(radio const& owner) : load(owner) {
    greenap_timer = std::make_unique<delayed_timer>(greenap_delay_s, resolution_seconds,
                                                    [&owner] { owner.configure_greenap_driver(true); });
}

// Never destroyed from its own timer's callback, so the timer goes at once
// and teardown leaves no deferred work behind.
radio_context::~radio_context() = default;

void radio::refresh_operating_channel() noexcept {
    try {
        channels.update_current_info();
        channels.update_channel_states_from_info(false);
        if (!operating_channel_known)
            OSTRA_LOG_INFO(name << ": operating channel read from the driver again");
        operating_channel_known = true;
        return;
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING(name << ": failed to read the operating channel: " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING(name << ": failed to read the operating channel: " << e.what());
    }
    operating_channel_known = false;
}

// Later calls return the existing context: its ACS flag and GreenAP state are kept, and a running
// timer is not started again.
radio_context& radio::create_context() {
    if (!context) context = std::make_unique<radio_context>(*this);
    return *context;
}

unsigned radio::get_ifindex() const {
    // The index is looked up at first use and then kept. Zero is never a valid index, so a lookup
    // that failed is repeated at the next call.
    if (ifindex == 0) ifindex = kernel().if_nametoindex(name.c_str());
    return ifindex;
}

void radio::disable_all_roles() {
    for (auto& [id, role] : roles)
        if (hal_hapd_role_control* control = role.get_hapd_control()) control->disable();
}

bool radio::is_any_role_up() const noexcept {
    for (auto const& [id, role] : roles)
        if (role.is_up()) return true;
    return false;
}

// Stops at the first role that fails its check. A radio without roles counts as all up here, while
// is_any_role_up() says false for it.
bool radio::verify_all_roles_up() const {
    for (auto const& [id, role] : roles)
        if (!role.check_state()) return false;
    return true;
}

std::ostream& operator<<(std::ostream& os, radio const& r) {
    os << "radio " << r.get_index() << r.get_channels() << std::endl;
    for (auto const& [id, role] : r.get_roles()) os << role << "\n";
    if (r.get_sta_role())
        os << *r.get_sta_role() << "\n";
    else
        os << "No station interface\n";
    return os << std::endl;
}

}  // namespace qor::ostra_hal

namespace qor::ostra_hal {

namespace {

// Channel states that only the library knows; a reload from the driver
// would lose them.
constexpr uint32_t own_channel_states = channel_state::interference | channel_state::clearing;

using own_state_map = std::map<frequency, uint32_t>;

// A channel marked both active and interference is kept with the interference flag alone; the rest
// of its state comes from the driver again. Channels without either flag are not stored.
own_state_map own_states_of(channel_info const& channels) {
    own_state_map kept;
    for (auto const& [f, entry] : channels.get_channel_list())
        if (uint32_t const flags = entry.get_state() & own_channel_states; flags != 0) kept.emplace(f, flags);
    return kept;
}

// Runs after the reload. Frequencies that the new list no longer has are dropped, and the map is
// emptied so that the flags are put back only once.
void restore_own_states(channel_info& channels, own_state_map& kept) {
    for (auto const& [f, flags] : kept)
        if (channels.get_channel_list().count(f) != 0) channels.set_channel_state_flag(f, flags);
    kept.clear();
}

// A list that does not mention the parameter counts as 0. In update() such a role is configured
// but not enabled anew, unless the radio restarts.
uint8_t enabled_flag(wlan_config const& list) {
    kestrix_param const* enabled = list.find(param_enabled);
    return enabled != nullptr ? param_value<uint8_t>(*enabled) : 0;
}

// The thermal duty cycle in percent of each throttling level.
constexpr unsigned thermal_duty[] = {100, 80, 50, 20};
// Protection on, type 1, trigger 110 °C, restore 105 °C, every 5 s.
constexpr char thermal_protection[] = "1:1:110:105:0005";
constexpr uint32_t thermal_revision = 309;
constexpr int txpower_attr_percentage = 5;

// Sends one "key=value" text as a vendor parameter. The caller supplies the log text for a message
// that cannot be built; an error from the send itself passes through to the caller.
void send_parameter_command(unsigned ifindex, std::string const& text, std::string const& failure) {
    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_SET_PARAMETER, ifindex);
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    if (nest == nullptr || nla_put_string(msg.get(), mtk_vendor_attr_set_param, text.c_str()) < 0 ||
        nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR(failure);
        throw kestrix_status_exception(status_failure);
    }
    socket.send_sync(std::move(msg));
}

}  // namespace

// The main BSS is the role named like the radio itself, and the first role if no name matches.
// Null comes back only for a radio without roles, so update() may use the result after its own
// check.
role_ap* radio::get_main_role() noexcept {
    for (auto& [id, role] : roles)
        if (role.get_name() == name) return &role;
    return roles.empty() ? nullptr : &roles.begin()->second;
}

// Takes back the handlers an earlier update() left waiting. Left in place, they would still enable
// their roles at the next "AP-ENABLED", next to those the current update registers.
void radio::drop_pending_enables() noexcept {
    for (pending_enable const& pending : pending_enables) {
        auto const main = roles.find(pending.main_id);
        // A control built anew since has none of the old handlers.
        if (main != roles.end() && main->second.get_hapd_control() == pending.socket)
            main->second.get_hapd_control()->unregister_hapd_event_cb("AP-ENABLED", pending.handle);
    }
    pending_enables.clear();
}

// Puts off a role until hostapd reports the main BSS as enabled. The handler keeps a pointer to
// this radio and the role's id, not a reference to the role. The entry in pending_enables lets a
// later update() withdraw it.
void radio::enable_after_main(role_ap& main, int role_id) {
    hal_hapd_role_control* const main_control = main.get_hapd_control();
    if (main_control == nullptr) {
        OSTRA_LOG_ERROR(name << ": main BSS " << main.get_name()
                             << " has no hostapd control; cannot enable role " << role_id);
        throw kestrix_status_exception(status_failure);
    }
    // The handler must find its own entry, but its handle is known only after registration has
    // returned. The token exists before that and can be captured.
    unsigned const token = next_pending_token++;
    // The role is looked up when the event comes: it may be disabled by then.
    auto const handle = main_control->register_hapd_event_cb("AP-ENABLED", [this, role_id,
                                                                            token](std::string const&) {
        // The entry goes first, whatever happens to the role below: this handler has had its
        // event, and drop_pending_enables() must not try to take it back later.
        pending_enables.erase(std::remove_if(pending_enables.begin(), pending_enables.end(),
                                             [token](pending_enable const& p) { return p.token == token; }),
                              pending_enables.end());
        auto const found = roles.find(role_id);
        if (found == roles.end() || found->second.get_hapd_control() == nullptr) {
            OSTRA_LOG_WARNING(name << ": role " << role_id << " is no longer served by hostapd; not enabled");
            return true;
        }
        found->second.get_hapd_control()->enable();
        return true;
    });
    pending_enables.push_back({main.get_id(), main_control, handle, token});
}

std::vector<int> radio::update(std::map<int, wlan_config> const& configs, hal_hapd_global_control& hapd,
                               bool restart) {
    if (roles.empty()) throw kestrix_status_exception(status_failure);
    handed_update handed{{}, restart};
    for (auto const& entry : configs)
        if (roles.count(entry.first) != 0) handed.role_ids.push_back(entry.first);
    last_update = std::move(handed);
    drop_pending_enables();

    write_driver_profile();
    if (!operating_channel_known && is_any_role_up()) refresh_operating_channel();

    bool is_restart = restart;
    if (!restart) {
        for (auto& [id, role] : roles) {
            auto const list = configs.find(id);
            if (list == configs.end() || !role.does_diff_require_restart(list->second)) continue;
            OSTRA_LOG_INFO("Radio " << index << " requires a restart due to " << role.get_name());
            disable_all_roles();
            is_restart = true;
            break;
        }
    }
    own_state_map kept;
    if (is_restart) {
        kept = own_states_of(channels);
        channels.invalidate_channel_list();
    }

    std::vector<int> enabled;
    std::vector<int> without_full_config;
    // One load serves every role of this update: asking the driver again per
    // role only repeats the same dump.
    bool list_loaded = false;
    for (auto& [id, role] : roles) {
        uint8_t switched_on = 0;
        if (auto const list = configs.find(id); list != configs.end()) {
            if (!list_loaded) {
                channels.update_channel_list_from_get_wiphy();
                restore_own_states(channels, kept);
                list_loaded = true;
            }
            role.apply_config(list->second, hapd);
            switched_on = enabled_flag(list->second);
        }
        if (role.get_hapd_control() == nullptr || (switched_on == 0 && !is_restart)) {
            if (role.is_hapd_enabled()) role.apply_bridge_params();
            continue;
        }
        if (switched_on == 0) without_full_config.push_back(id);
        enabled.push_back(id);
    }
    // A BSS restarted without its full configuration would come up on the
    // channel hostapd had, which the model may no longer allow.
    if (is_restart && !list_loaded) {
        channels.update_channel_list_from_get_wiphy();
        restore_own_states(channels, kept);
    }
    for (int id : without_full_config) {
        role_ap& role = roles.at(id);
        role.get_hapd_control()->set_channel(static_cast<int>(role.get_channel_config()));
    }

    // The main BSS starts first; the others follow its "AP-ENABLED". One that
    // already runs sends none (hostapd refuses its ENABLE), so they start at once.
    role_ap& main = *get_main_role();
    bool const main_starts = std::find(enabled.begin(), enabled.end(), main.get_id()) != enabled.end();
    bool const secondaries = enabled.size() > (main_starts ? 1u : 0u);
    bool const main_running = secondaries && main.get_hapd_control() != nullptr && main.is_hapd_enabled();
    if (main_starts) {
        main.get_hapd_control()->enable();
        configure_thermal_throttling();
    }
    for (int id : enabled) {
        if (id == main.get_id()) continue;
        if (main_running)
            roles.at(id).get_hapd_control()->enable();
        else
            enable_after_main(main, id);
    }

    role_ap& first = roles.begin()->second;
    auto const first_list = configs.find(first.get_id());
    unsigned const channel = param_value<uint32_t>(first.get_config().at(radio_param_channel));
    if (channel != 0 || (first_list != configs.end() && first_list->second.contains(radio_param_channel))) {
        preferred_channel = channel;
        OSTRA_LOG_INFO(name << ": Set preferred channel to " << channel);
    }
    if (is_restart || first_list == configs.end()) return enabled;

    if (first.is_enabled()) {
        if (!is_any_role_up()) return enabled;
        for (auto const& [param_id, param] : first_list->second.parameters()) {
            switch (param_id) {
                case radio_param_channel_width:
                    set_channel_width(
                        param_value<uint16_t>(first.get_config().at(radio_param_channel_width)));
                    break;
                case radio_param_channel:
                    apply_best_channel(std::nullopt, std::nullopt);
                    break;
                case radio_param_txpower:
                    set_txpower(static_cast<unsigned char>(
                        power_level_enum_to_percentage(param_value<uint8_t>(param))));
                    break;
                case param_features:
                    if (band == KESTRIX_RADIO_BAND_2G4)
                        set_channel_coex((param_bits(param) & feature_coex_20_40) != 0);
                    break;
                default:
                    break;
            }
        }
        return enabled;
    }
    OSTRA_LOG_INFO(name << ": reset channel list states");
    channels.update_channel_states_from_info(true);
    return enabled;
}

bool radio::is_any_station_connected() const noexcept {
    for (auto const& [id, role] : roles)
        if (role.is_any_station_connected()) return true;
    return false;
}

void radio::apply_post_configuration_settings() {
    for (auto& [id, role] : roles)
        if (role.is_up()) role.apply_post_configuration_settings();
}

// Takes percent, so update() converts the configured power level first. A refusal by the driver
// reaches the caller as an exception, other than in set_channel_width().
void radio::set_txpower(unsigned char percentage) {
    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg = socket.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_SET_TXPOWER, get_ifindex());
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    if (nest == nullptr || nla_put_u8(msg.get(), txpower_attr_percentage, percentage) < 0 ||
        nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR(name << ": failed to build TX power cmd");
        throw kestrix_status_exception(status_failure);
    }
    socket.send_sync(std::move(msg));
}

// Does nothing on other hardware revisions. For wiphy 1 it sends
// "thermal_protect_duty_cfg=1:0:100" up to "=1:3:20" and then
// "thermal_protect_enable=1:1:1:110:105:0005". The duty cycles go first, so they are in place when
// protection is switched on.
void radio::configure_thermal_throttling() {
    if (config.get_revision().first != thermal_revision) return;
    std::string const failure = name + ": failed to configure thermal throttling";
    for (unsigned level = 0; level < std::size(thermal_duty); ++level)
        send_parameter_command(get_ifindex(),
                               "thermal_protect_duty_cfg=" + std::to_string(wiphy) + ":" +
                                   std::to_string(level) + ":" + std::to_string(thermal_duty[level]),
                               failure);
    send_parameter_command(
        get_ifindex(), "thermal_protect_enable=" + std::to_string(wiphy) + ":" + thermal_protection, failure);
}

namespace {

std::string greenap_text(bool enable) {
    return std::string("GreenAP=") + (enable ? "1" : "0");
}

}  // namespace

// The one place that switches GreenAP and records its state, reached from the timer with true and
// from disable_greenap() with false. Failures to send are logged and go no further, as a timer
// callback has no caller to handle them.
void radio::configure_greenap_driver(bool enable) const {
    if (!context) {
        OSTRA_LOG_WARNING("Radio context is not initialized - unable to configure GreenAP, ignore.");
        return;
    }
    // The timer that brought us here has done its part.
    delayed_timer::stop(std::move(context->greenap_timer));
    // Checked again although enable_greenap() did so: a client may have joined during the 180
    // seconds the timer was running.
    if (enable && is_any_station_connected()) return;
    if (context->greenap_enabled == enable) return;
    try {
        send_parameter_command(get_ifindex(), greenap_text(enable),
                               name + ": failed to " + greenap_action(enable) + " GreenAP: 0");
        // Recorded only after the driver took the command. If the send throws, the old state
        // remains, and the next call tries again and does not return early.
        context->greenap_enabled = enable;
        ostra_event_greenap(static_cast<int>(index), enable);
        ostra_event_power_consumption(config.get_power_consumption());
        OSTRA_LOG_INFO(name << ": " << greenap_action(enable) << " GreenAP in the driver.");
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR(name << ": failed to " << greenap_action(enable) << " GreenAP: " << e.what());
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Exception while configuring GreenAP in driver: " << e.what());
    }
}

// Only arms the timer; the driver is told when the delay has run out. A timer that is already
// running is left alone, so repeated calls do not push the moment further away.
void radio::enable_greenap() const {
    if (!context) {
        OSTRA_LOG_WARNING("Radio context is not initialized - unable to configure GreenAP, ignore.");
        return;
    }
    // GreenAP belongs to the radio: a guest's last client leaving does not
    // switch it on while another BSS serves one.
    if (context->greenap_timer || is_any_station_connected()) return;
    try {
        context->greenap_timer = std::make_unique<delayed_timer>(greenap_delay_s, resolution_seconds,
                                                                 [this] { configure_greenap_driver(true); });
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(name << ": GreenAP not armed: " << e.what());
    }
}

// Works at once, without a delay. The timer goes first, so that a switch-on already on its way
// cannot follow the switch-off.
void radio::disable_greenap() const {
    if (!context) {
        OSTRA_LOG_WARNING("Radio context is not initialized - unable to configure GreenAP, ignore.");
        return;
    }
    delayed_timer::stop(std::move(context->greenap_timer));
    configure_greenap_driver(false);
}

// Compares the state the driver reported with the recorded one, but only after a delay, because
// the report may arrive while a change from this side is still under way. A new report replaces
// the timer of the one before, so the latest counts.
void radio::check_greenap_report(bool reported) const {
    if (!context) {
        OSTRA_LOG_WARNING("vendor_wapp_event_greenap: radio context is null when receiving green ap event");
        throw kestrix_status_exception(status_failure);
    }
    delayed_timer::stop(std::move(context->greenap_timer));
    context->greenap_timer = std::make_unique<delayed_timer>(
        radio_context::GREENAP_SANITY_TIMEOUT, resolution_seconds, [this, reported] {
            if (!context) return;
            delayed_timer::stop(std::move(context->greenap_timer));
            // Read when the timer fires and not when the report came in, so a change made in
            // between is taken into account. On a mismatch the recorded state wins and is sent to
            // the driver again.
            bool const expected = context->greenap_enabled;
            if (reported == expected) return;
            OSTRA_LOG_WARNING(name << ": GreenAP mismatch - Driver " << (reported ? "enabled" : "disabled")
                                   << " GreenAP, but should be " << (expected ? "enabled" : "disabled"));
            send_parameter_command(get_ifindex(), greenap_text(expected),
                                   name + ": failed to " + greenap_action(expected) + " GreenAP: 0");
        });
}

}  // namespace qor::ostra_hal

// ---- scanning ----

namespace qor::ostra_hal {

namespace {

// Drop earlier results first, and scan although the interface runs access points.
constexpr uint32_t scan_flags = NL80211_SCAN_FLAG_FLUSH | NL80211_SCAN_FLAG_AP;
constexpr int scan_bss_max_type = 22;

// An active scan probes only where the radio may transmit: a channel still
// to be cleared, or blocked for interference, makes the whole scan passive.
// A non-DFS channel without initiating radiation does not: the kernel scans
// such a channel passively on its own.
bool may_probe_everywhere(channel_info::channel_list const& list) {
    return std::all_of(list.begin(), list.end(), [](auto const& item) {
        channel_entry const& entry = item.second;
        bool const scanned_passively =
            !entry.is_dfs() && entry.is_no_ir() && (entry.get_state() & channel_state::interference) == 0;
        return scanned_passively || entry.is_available() || entry.is_unavailable();
    });
}

void add_scan_entry(scan_dump& dump) {
    std::vector<nlattr*> const& attrs = dump.attrs;
    nlattr const* container = attr_at(attrs, NL80211_ATTR_BSS);
    if (container == nullptr) {
        OSTRA_LOG_ERROR("Scan entry is missing BSS info");
        return;
    }
    if (!parse_nested(container, scan_bss_max_type, dump.bss)) {
        OSTRA_LOG_WARNING("Scan entry with malformed BSS info skipped");
        return;
    }
    std::vector<nlattr*> const& bss = dump.bss;
    auto const bssid = attr_mac(bss, NL80211_BSS_BSSID);
    auto const mhz = attr_u32(bss, NL80211_BSS_FREQUENCY);
    auto const elements = attr_bytes(bss, NL80211_BSS_INFORMATION_ELEMENTS);
    auto const capability = attr_u16(bss, NL80211_BSS_CAPABILITY);
    auto const signal = attr_u32(bss, NL80211_BSS_SIGNAL_MBM);
    // Without its signal an entry would tell the daemon of a BSS at 0 dBm.
    if (!bssid || !mhz || !elements || !capability || !signal) return;

    auto const start = attr_u64(attrs, NL80211_ATTR_SCAN_START_TIME_TSF);
    auto const last_seen = attr_u64(bss, NL80211_BSS_LAST_SEEN_BOOTTIME);
    if (start && last_seen && static_cast<int64_t>(*start) > static_cast<int64_t>(*last_seen)) {
        OSTRA_LOG_INFO("Scan entry too old: " << static_cast<int64_t>(*last_seen) << " < "
                                              << static_cast<int64_t>(*start));
        return;
    }

    kestrix_scan_entry_t entry{};
    bssid->copy_to_kestrix_mac(entry.bssid);
    entry.frequency = frequency::MHz_to_kHz(*mhz);
    entry.signal = static_cast<int16_t>(power::mBm_to_dBm(static_cast<int32_t>(*signal)));
    if (int const result =
            extract_scan_infos_from_beacon(elements->data(), elements->size(), *capability, &entry);
        result != 0) {
        OSTRA_LOG_ERROR("Error extracting IEs: " << result);
        return;
    }
    if (int const result = kestrix_types_scan_table_add_entry(&dump.table, &entry); result != 0)
        OSTRA_LOG_WARNING("Error adding scan entry to table: " << result);
}

}  // namespace

int process_scan_entry_cb(nl_msg* msg, void* dump) {
    // Nothing may unwind into libnl: a bad entry costs that entry only.
    try {
        auto& entries = *static_cast<scan_dump*>(dump);
        nl_msg_wrapper::parse_msg(msg, entries.attrs);
        add_scan_entry(entries);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING("Scan entry skipped: " << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING("Scan entry skipped: " << e.what());
    } catch (...) {
        OSTRA_LOG_WARNING("Scan entry skipped: unknown exception");
    }
    return NL_SKIP;
}

// Only starts the scan. The results are fetched separately by process_scan_results(), which works
// from the attributes of a scan message.
void radio::start_scan() {
    netlink_socket socket(netlink_protocol_generic);
    nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_TRIGGER_SCAN);
    msg.put_u32(NL80211_ATTR_IFINDEX, get_ifindex());
    msg.put_u32(NL80211_ATTR_SCAN_FLAGS, scan_flags);
    // nl80211 sends probe requests only if the request lists SSIDs. Leaving the attribute out is
    // what makes the scan passive.
    if (may_probe_everywhere(channels.get_channel_list())) {
        nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_SCAN_SSIDS);
        if (nest == nullptr) {
            OSTRA_LOG_ERROR("Failed to put SSID into scan request: " << static_cast<void*>(nest));
            throw kestrix_status_exception(status_failure);
        }
        // The wildcard SSID is empty: a zero byte would be probed as an SSID of its own.
        msg.put_data(1, "", 0);
        nla_nest_end(msg.get(), nest);
    }
    socket.send_sync(std::move(msg));
}

std::set<frequency> radio::parse_freq_scan_parameters(std::vector<nlattr*> const& attrs) const {
    std::set<frequency> found;
    nlattr const* list = attr_at(attrs, NL80211_ATTR_SCAN_FREQUENCIES);
    if (list == nullptr) return found;
    nlattr* item = nullptr;
    int left = 0;
    // The libnl macro wants a non-const pointer; the attributes are only read. Items without a
    // readable frequency are passed over, and the set merges duplicates.
    nla_for_each_nested(item, const_cast<nlattr*>(list), left) {
        if (auto const mhz = attr_u32(item)) found.insert(frequency::in_MHz(*mhz));
    }
    return found;
}

// The wildcard SSID of start_scan() appears here as an empty string in the set, which
// parse_scan_parameters() does not count as a search for a certain network.
std::set<std::string> radio::parse_essid_scan_parameters(std::vector<nlattr*> const& attrs) const {
    std::set<std::string> found;
    nlattr const* list = attr_at(attrs, NL80211_ATTR_SCAN_SSIDS);
    if (list == nullptr) return found;
    nlattr* item = nullptr;
    int left = 0;
    nla_for_each_nested(item, const_cast<nlattr*>(list), left) {
        if (auto ssid = attr_string(item)) found.insert(std::move(*ssid));
    }
    return found;
}

std::set<mac_addr> radio::parse_bssid_scan_parameters(std::vector<nlattr*> const&) const {
    return {};
}

// Null means a full scan. Otherwise the caller receives a newly created structure and has to see
// to its release; process_scan_results() hangs it into its event.
kestrix_scan_parameter_t* radio::parse_scan_parameters(std::vector<nlattr*> const& attrs) const {
    std::set<frequency> const frequencies = parse_freq_scan_parameters(attrs);
    std::set<std::string> const ssids = parse_essid_scan_parameters(attrs);
    std::set<mac_addr> const bssids = parse_bssid_scan_parameters(attrs);
    bool partial = false;
    // Compares the numbers only. With 25 channels in the list, a scan over 20 is partial. A scan
    // over all 25 goes on to the SSID test: the wildcard alone leaves it full, while a named SSID
    // makes it partial.
    if (!frequencies.empty() && frequencies.size() != channels.get_channel_list().size())
        partial = true;
    else if (ssids.empty() || (ssids.size() == 1 && ssids.begin()->empty()))
        partial = !bssids.empty();
    else
        partial = true;
    if (!partial) return nullptr;

    kestrix_scan_parameter_t* params = kestrix_types_scan_parameter_create();
    if (params == nullptr) {
        OSTRA_LOG_ERROR(name << ": Failed to allocate scan parameters");
        throw kestrix_status_exception(-12);
    }
    for (frequency const& f : frequencies)
        kestrix_types_frequency_table_add_entry(&params->frequencies, f.as_kHz());
    for (std::string const& ssid : ssids) {
        kestrix_ssid_t const record = string_to_kestrix_ssid(ssid);
        kestrix_types_ssid_table_add_entry(&params->ssids, &record);
    }
    for (mac_addr const& bssid : bssids) {
        unsigned char bytes[6];
        bssid.copy_to_kestrix_mac(bytes);
        kestrix_types_mac_table_add_entry(&params->bssids, bytes);
    }
    return params;
}

void radio::process_scan_results(std::vector<nlattr*> const& attrs) const {
    qor::kestrix::owned<kestrix_event_scan_results_t> event;
    event->radio_index = index;
    event->params = parse_scan_parameters(attrs);
    event->results = kestrix_types_scan_results_create();
    if (event->results == nullptr) throw std::bad_alloc();
    event->results->timestamp = static_cast<int64_t>(steady_milliseconds());

    try {
        netlink_socket socket(netlink_protocol_generic);
        nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_GET_SCAN);
        msg.put_u32(NL80211_ATTR_IFINDEX, get_ifindex());
        nlmsg_hdr(msg.get())->nlmsg_flags |= NLM_F_DUMP;
        scan_dump dump(event->results->table);
        socket.send_sync(std::move(msg), &process_scan_entry_cb, &dump);
    } catch (kestrix_status_exception const& e) {
        // The daemon waits for this scan: it hears of the failure, not silence.
        ostra_event_send_scan_failed(static_cast<int>(index), boundary_status(e.status()), event->params);
        throw;
    } catch (std::exception const&) {
        ostra_event_send_scan_failed(static_cast<int>(index), status_failure, event->params);
        throw;
    }

    OSTRA_LOG_INFO(name << ": " << (event->params != nullptr ? "Partial" : "Full") << " scan finished with "
                        << event->results->table.count << " scan results");
    ostra_event_send_scan_results(event.get());
}

}  // namespace qor::ostra_hal
