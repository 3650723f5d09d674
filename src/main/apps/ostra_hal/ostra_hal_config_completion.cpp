// Completion of the configuration that lib_hal_set_configuration starts: it
// waits for the driver and hostapd to bring every BSS up, and ends the
// configuration or fails it. Kept out of the registry's file, which so
// includes neither the nl80211 receiver nor the lifecycle state.
#include "ostra_hal_config.hpp"

#include "ostra_hal_context.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_nl80211_events.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_timer.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace qor::ostra_hal {

namespace {

// How long the driver and hostapd have to bring every BSS up.
constexpr unsigned long config_timeout_s = 30;
constexpr int wapp_bss_state_event = 25;

}  // namespace

void global_config::apply_post_configuration_settings() {
    for (auto const& [id, r] : radios) r->apply_post_configuration_settings();
}

void global_config::stop_config_timer() noexcept {
    delayed_timer::stop(std::move(configuration_timer));
}

bool global_config::complete_configuration(global_state_machine& state) {
    // The state first: handlers of an earlier configuration ask nothing of hostapd.
    if (!state.is_configuring() || !verify_all_roles_up()) return false;
    apply_post_configuration_settings();
    stop_config_timer();
    state.transition(global_state::configured);
    return true;
}

void global_config::fail_configuration(global_state_machine& state, int32_t status) noexcept {
    stop_config_timer();
    state.transition(global_state::hardware_initialized);
    // A status of 0 from a failure must not read as success.
    ostra_event_send_set_config{status == 0 ? status_failure : status};
}

void global_config::check_completion(global_state_machine& state) noexcept {
    try {
        if (complete_configuration(state)) ostra_event_send_set_config{0};
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Failed to apply configuration: " << e.status());
        fail_configuration(state, e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Failed to apply configuration: " << e.what());
        fail_configuration(state, status_failure);
    } catch (...) {
        OSTRA_LOG_ERROR("Failed to apply configuration: unknown exception");
        fail_configuration(state, status_failure);
    }
}

void global_config::arm_completion(global_state_machine& state, nl80211_event_handler& events,
                                   std::vector<int> const& awaited) {
    // One BSS-state handler serves whichever configuration is being applied.
    if (completion_handler && completion_events == &events)
        events.unregister_vendor_wapp_event_cb(wapp_bss_state_event, *completion_handler);
    completion_handler.reset();
    completion_events = &events;
    completion_handler =
        events.register_vendor_wapp_event_cb(wapp_bss_state_event, [this, &state](wapp_event const&) {
            check_completion(state);
            bool const done = !state.is_configuring();
            if (done) completion_handler.reset();
            return done;
        });

    for (int id : awaited) {
        hal_hapd_role_control* control = get_role_ap(id).get_hapd_control();
        if (control == nullptr) {
            OSTRA_LOG_ERROR("Role " << id << " has no hostapd control to await");
            throw kestrix_status_exception(status_failure);
        }
        control->register_hapd_event_cb("AP-ENABLED", [this, &state](std::string const&) {
            check_completion(state);
            return true;
        });
    }

    stop_config_timer();
    configuration_timer = std::make_unique<delayed_timer>(config_timeout_s, resolution_seconds, [this] {
        OSTRA_LOG_ERROR("Failed to apply configuration after " << config_timeout_s << " seconds");
        ostra_event_send_set_config(status_failure, set_config_error_reason::config_timer_expired);
        stop_config_timer();
    });
}

}  // namespace qor::ostra_hal
