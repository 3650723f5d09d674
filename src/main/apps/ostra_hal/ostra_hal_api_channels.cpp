// The daemon's functions for channels, scans and radio figures.
#include "ostra_hal_api.hpp"

#include "include/ostra_hal.h"
#include "ostra_hal_config.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_radio.hpp"

#include <memory>

namespace qor::ostra_hal {
namespace {

// The role's own radio, writable: the role sees it only as const.
radio& radio_of(role const& r) {
    return registry().get_radio(static_cast<int>(r.get_radio().get_index()));
}

using owned_scan_parameter =
    std::unique_ptr<kestrix_scan_parameter_t, decltype(&kestrix_types_scan_parameter_free)>;

// The daemon gets its own parameters back with the failure; the copy is
// ours and goes when the event has been sent.
void send_scan_failed(int radio_id, int32_t status, kestrix_scan_parameter_t const* params) noexcept {
    owned_scan_parameter copy(kestrix_types_scan_parameter_clone(params), &kestrix_types_scan_parameter_free);
    ostra_event_send_scan_failed(radio_id, status, copy.get());
}

// The frame's state check: its error line, and the failure it returns.
bool refused_by_state(needs need, export_id const& id) noexcept {
    if (state_allows(need)) return false;
    OSTRA_LOG_ERROR(id.prefix() << "HAL HW not configured");
    return true;
}

}  // namespace
}  // namespace qor::ostra_hal

using namespace qor::ostra_hal;

extern "C" {

void lib_hal_scan_start(int radio_id, const kestrix_scan_parameter_t* params) {
    export_id const id(radio_id);
    if (refused_by_state(needs::configured, id)) {
        ostra_event_send_scan_failed(radio_id, status_failure, nullptr);
        return;
    }
    try {
        radio& target = registry().get_radio(radio_id);
        OSTRA_LOG_INFO("start scan on " << radio_id);
        target.start_scan();
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Exception while starting scan with status " << e.status());
        send_scan_failed(radio_id, boundary_status(e.status()), params);
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Error while starting scan: " << e.what());
        send_scan_failed(radio_id, status_failure, params);
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Error while starting scan: unknown exception");
        send_scan_failed(radio_id, status_failure, params);
    }
}

int32_t lib_hal_get_channel(int role_id, kestrix_channel_info_t* info) {
    export_id const id(role_id);
    return run_export(needs::configured, id, "updating hardware info", [&]() -> int32_t {
        if (info == nullptr) return invalid_argument(id, "Invalid channel info pointer given");
        role const& r = registry().get_role(role_id);
        if (!r.is_up()) return role_not_active(r.get_name());
        *info = radio_of(r).get_channels().get_kestrix_channel_info();
        return 0;
    });
}

int32_t lib_hal_set_channel(int role_id, const kestrix_channel_info_t* info) {
    export_id const id(role_id);
    return run_export(needs::configured, id, "setting channel", [&]() -> int32_t {
        if (info == nullptr) return invalid_argument(id, "Invalid channel info");
        role const& r = registry().get_role(role_id);
        if (param_value<uint32_t>(r.get_config().at(radio_param_channel)) == 0) return 0;
        radio_of(r).apply_best_channel(std::nullopt, std::nullopt);
        return 0;
    });
}

int32_t lib_hal_acs_find_bestchannel(const kestrix_priv_acs_settings* settings,
                                     const ostra_hal_role_ref* role, int, int, kestrix_channel_info_t* info) {
    export_id const none;
    return run_export(needs::configured, none, "updating hardware info", [&]() -> int32_t {
        if (settings == nullptr || info == nullptr || role == nullptr || role->role_id == nullptr)
            return invalid_argument(none, "Invalid input parameters given");
        qor::ostra_hal::role const& r = registry().get_role(*role->role_id);
        if (!r.is_up()) return role_not_active(r.get_name());
        radio& target = radio_of(r);
        target.trigger_acs(ACS_TRIGGER_AVOID_INTERFERENCE, settings);
        *info = target.get_channels().get_kestrix_channel_info();
        return 0;
    });
}

int32_t lib_hal_env_get_channel_list(int radio_id, kestrix_channel_list** list) {
    export_id const id(radio_id);
    if (refused_by_state(needs::hw_initialised, id)) return status_failure;
    if (list == nullptr) return invalid_argument(id, "Invalid channel list pointer given");
    try {
        radio& target = registry().get_radio(radio_id);
        channel_info& channels = target.get_channels();
        channels.update_channel_list_from_get_wiphy();
        bool const with_states =
            hal_global_state.is_configured() && target.is_any_role_up() && !registry().is_lifetest();
        if (with_states) {
            channels.update_channel_states_from_info(false);
            channels.verify_channel_states();
        }
        *list = channels.get_kestrix_channel_list(with_states).release();
        return 0;
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed to build channel list (" << e.status() << ")");
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed to build channel list: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed to build channel list: unknown exception");
    }
    return status_failure;
}

int32_t lib_hal_env_get_radio_load(int radio_id, int, int interval, int count,
                                   kestrix_radio_load_table_t** table) {
    export_id const id(radio_id);
    if (refused_by_state(needs::configured, id)) return status_failure;
    if (table == nullptr) return invalid_argument(id, "Invalid radio load table pointer given");
    if (count < 0) return invalid_argument(id, "Invalid radio load entry count given");
    try {
        radio& target = registry().get_radio(radio_id);
        radio_context* context = target.get_context();
        if (context == nullptr) {
            OSTRA_LOG_ERROR(target.get_name() << ": no context although it should have one!");
            return status_failure;
        }
        frequency const primary =
            frequency::in_kHz(target.get_channels().get_kestrix_channel_info().primary_frequency);
        *table = context->load.calculate_load_table(interval, count, primary).release();
        return 0;
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed getting survey with status " << e.status());
        return boundary_status(e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed getting survey with error: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed getting survey with error: unknown exception");
    }
    return status_failure;
}

int32_t lib_hal_is_cac_active(int radio_id, uint32_t* active) {
    export_id const id(radio_id);
    if (refused_by_state(needs::configured, id)) return status_failure;
    if (active == nullptr) return invalid_argument(id, "Invalid CAC active pointer given");
    // A CAC on the dedicated antenna leaves the radio serving; only one the
    // driver runs on the operating channel blocks it.
    try {
        *active = registry().get_radio(radio_id).get_channels().is_operating_channel_in_cac() ? 1 : 0;
        return 0;
    } catch (...) {
        return translate_current_exception(id, "reading the CAC state");
    }
}

int32_t lib_hal_get_radio_kpi(int radio_id) {
    return refused_by_state(needs::configured, export_id(radio_id)) ? status_failure : 0;
}

int32_t lib_hal_cac_enable(int radio_id) {
    return refused_by_state(needs::configured, export_id(radio_id)) ? status_failure : 0;
}

int32_t lib_hal_interfere_radio(int radio_id, uint8_t kind, uint32_t frequency_khz) {
    export_id const id(radio_id);
    if (refused_by_state(needs::configured, id)) return status_failure;
    try {
        radio& target = registry().get_radio(radio_id);
        if (kind == 1)
            target.simulate_radar(frequency::in_kHz(frequency_khz));
        else if (kind == 2)
            target.simulate_interference(frequency::in_kHz(frequency_khz));
        return 0;
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed to interfere: " << e.status());
        return boundary_status(e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed to interfere: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed to interfere: unknown exception");
    }
    return status_failure;
}

int32_t lib_hal_channel_change_on_radar_enable(int radio_id, bool enable) {
    export_id const id(radio_id);
    if (refused_by_state(needs::configured, id)) return status_failure;
    char const* const verb = enable ? "en" : "dis";
    try {
        registry().get_radio(radio_id).configure_channel_change_on_radar(enable);
        return 0;
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed to " << verb
                                    << "able channel change on radar: " << e.status());
        return boundary_status(e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed to " << verb << "able channel change on radar: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Failed to " << verb
                                    << "able channel change on radar: unknown exception");
    }
    return status_failure;
}

}  // extern "C"
