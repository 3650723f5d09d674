#include "ostra_hal_api.hpp"

#include "include/ostra_hal.h"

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

int32_t translate_current_exception(export_id const& id, char const* activity) noexcept {
    try {
        throw;
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Error while " << activity << ": " << e.status());
        return e.status();
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(id.prefix() << "Unknown error while " << activity << ": " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR(id.prefix() << "Unknown error while " << activity << ": unknown exception");
    }
    return status_failure;
}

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

int32_t lib_hal_enable_config_tracing(void) { return 0; }

int32_t lib_hal_disable_config_tracing(void) { return 0; }

const char* lib_hal_get_sanity_module_abbrev(void) { return "mtk"; }

}  // extern "C"
