#include "ostra_hal_api.hpp"

#include "include/ostra_hal.h"
#include "ostra_hal_events.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_timer.hpp"
#include "ostra_hal_wrapper.hpp"

#include <cstdlib>
#include <memory>
#include <sstream>

namespace qor::ostra_hal {

bool state_allows(needs need) noexcept {
    switch (need) {
        case needs::any:
            return true;
        case needs::initialised:
            return hal_global_state.is_initialised();
        case needs::hw_initialised:
            return hal_global_state.is_hw_initialised();
        case needs::configured:
            return hal_global_state.is_configured();
    }
    return false;
}

int32_t invalid_argument(export_id const& id, char const* what) noexcept {
    OSTRA_LOG_ERROR(id.prefix() << what);
    return -22;
}

int32_t role_not_active(std::string const& role_name) noexcept {
    OSTRA_LOG_ERROR("Role " << role_name << " not active yet!");
    return -16;
}

int32_t boundary_status(int32_t status) noexcept {
    // The synchronous netlink send throws the driver's refusal as a positive
    // errno; the daemon only knows negative ones.
    constexpr int32_t highest_errno = 4095;
    if (status > 0 && status <= highest_errno) return -status;
    if (status < 0 && status >= -highest_errno) return status;
    // A failure must never read as success, nor as a code the daemon cannot know.
    return status_failure;
}

int32_t translate_current_exception(export_id const& id, char const* activity) noexcept {
    try {
        throw;
    } catch (kestrix_status_exception const& e) {
        int32_t const status = boundary_status(e.status());
        OSTRA_LOG_ERROR(id.prefix() << "Error while " << activity << ": " << status);
        return status;
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Unknown error while " << activity << ": " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Unknown error while " << activity << ": unknown exception");
    }
    return status_failure;
}

namespace {

// hostapd's global interface is polled once a second, ten repetitions after
// the first, before bring-up gives up.
constexpr unsigned long readiness_period_s = 1;
constexpr int readiness_repetitions = 10;

void start_readiness_poll(hardware_context& hardware) {
    // One hw-init event per bring-up: readiness on the last tick must not be
    // followed by the give-up of the same timer.
    auto reported = std::make_shared<bool>(false);
    auto tick = [reported] {
        hardware_context* current = hal_context ? hal_context->hardware().get() : nullptr;
        if (current == nullptr || !current->hostapd() || !current->hostapd()->global_control().is_ready())
            return;
        *reported = true;
        hal_global_state.transition(global_state::hardware_initialized);
        ostra_event_send_hw_init{0};
        periodic_timer::stop(std::move(current->hostapd()->readiness_timer()));
    };
    auto give_up = [reported] {
        if (*reported) return;
        OSTRA_LOG_ERROR("Failed to connect to global hostapd interface");
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed);
    };
    hardware.hostapd()->readiness_timer() = std::make_unique<periodic_timer>(
        readiness_period_s, resolution_seconds, readiness_repetitions, std::move(tick), std::move(give_up));
}

void hardware_init(kestrix_hw_infos const* hw_infos) {
    if (!hal_global_state.is_initialised()) {
        OSTRA_LOG_ERROR("HAL module not initialised");
        ostra_event_send_hw_init{status_failure};
        return;
    }
    if (hal_global_state.is_hw_initialised()) {
        OSTRA_LOG_ERROR("HAL HW already initialised");
        ostra_event_send_hw_init{status_failure};
        return;
    }
    if (hw_infos == nullptr) {
        OSTRA_LOG_ERROR("hw_infos is null");
        ostra_event_send_hw_init{-22};
        return;
    }

    unsigned antenna_configuration = 0;
    try {
        antenna_configuration = radio::get_antenna_configuration(*hw_infos);
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Exception while parsing chip infos: " << e.what());
        ostra_event_send_hw_init(-22, hw_init_error_reason::no_antenna_config);
        return;
    }

    std::ostringstream command;
    command << "sh -c \"" << target_path("/sbin/wlan_driver_prepare.sh").string() << " "
            << antenna_configuration << "\"";
    OSTRA_LOG_INFO("Preparing driver calibration: '" << command.str() << "'");
    int const result = std::system(command.str().c_str());
    if (result != 0) {
        OSTRA_LOG_ERROR("wlan_driver_prepare.sh script finished with error " << result);
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::driver_precondition_failed);
        return;
    }

    try {
        auto hardware = std::make_unique<hardware_context>(*hw_infos, hal_global_state);
        hal_context->hardware() = std::move(hardware);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Failed to setup hardware context, including loading drivers (" << e.status() << ")");
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::driver_load_failed);
        return;
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(
            "Unknown error while setup hardware context, including loading drivers: " << e.what());
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::driver_load_failed);
        return;
    }

    hardware_context& hardware = *hal_context->hardware();
    try {
        hardware.hostapd() = std::make_unique<hal_hostapd>();
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Failed to start global hostapd instance (" << e.status() << ")");
        hardware.hostapd().reset();
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed);
        return;
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Unknown error while starting global hostapd instance: " << e.what());
        hardware.hostapd().reset();
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed);
        return;
    }

    try {
        start_readiness_poll(hardware);
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Failed to start the hostapd readiness poll (" << e.status() << ")");
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed);
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Unknown error while starting the hostapd readiness poll: " << e.what());
        ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed);
    }
}

}  // namespace

}  // namespace qor::ostra_hal

using namespace qor::ostra_hal;

extern "C" {

int32_t lib_hal_init(void) {
    if (hal_context) {
        OSTRA_LOG_ERROR("HAL module already initialised");
        return status_failure;
    }
    try {
        hal_context = std::make_unique<global_context>(hal_global_state);
        hal_global_state.transition(global_state::module_initialized);
        return 0;
    } catch (...) {
        hal_context.reset();
        return translate_current_exception(export_id(), "initialising HAL module");
    }
}

void lib_hal_deinit(void) {
    if (!hal_global_state.is_initialised()) {
        OSTRA_LOG_ERROR("HAL module not initialised");
        return;
    }
    if (hal_global_state.is_hw_initialised()) {
        OSTRA_LOG_ERROR("HAL HW still initialised");
        return;
    }
    try {
        hal_context.reset();
        hal_global_state.transition(global_state::uninitialized);
    } catch (...) {
        translate_current_exception(export_id(), "deinitialising HAL module");
    }
}

int32_t lib_hal_enable_config_tracing(void) {
    return 0;
}

int32_t lib_hal_disable_config_tracing(void) {
    return 0;
}

const char* lib_hal_get_sanity_module_abbrev(void) {
    return "mtk";
}

void lib_hal_hardware_init(const kestrix_hw_infos* hw_infos) {
    try {
        hardware_init(hw_infos);
    } catch (...) {
        ostra_event_send_hw_init{translate_current_exception(export_id(), "updating hardware info")};
    }
}

void lib_hal_hardware_deinit(void) {
    if (!hal_global_state.is_hw_initialised()) {
        OSTRA_LOG_ERROR("HAL module not initialised");
        ostra_event_send_hw_deinit{status_failure};
        return;
    }
    try {
        hal_context->hardware().reset();
        hal_global_state.transition(global_state::module_initialized);
        ostra_event_send_hw_deinit{0};
    } catch (...) {
        ostra_event_send_hw_deinit{translate_current_exception(export_id(), "deinitialising hardware")};
    }
}

}  // extern "C"
