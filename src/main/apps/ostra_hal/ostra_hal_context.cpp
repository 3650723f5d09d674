/*
 * Builds, tears down and prints the module context. A global_context publishes its address through
 * aicmd_initialiser and starts without hardware; the hardware_context later put in it owns the
 * registry, the event receiver, the driver loader and hostapd. The state machine is held by
 * reference, so it must outlive the context.
 */
#include "ostra_hal_context.hpp"

#include <ostream>

#include "ostra_hal_config.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_hardware_info.hpp"
#include "ostra_hal_modules.hpp"
#include "ostra_hal_nl80211_events.hpp"

namespace qor::ostra_hal {

std::ostream& operator<<(std::ostream& os, global_state state) {
    switch (state) {
        case global_state::uninitialized:
            return os << "global_state::uninitialized";
        case global_state::module_initialized:
            return os << "global_state::module_initialized";
        case global_state::hardware_initialized:
            return os << "global_state::hardware_initialized";
        case global_state::configuring:
            return os << "global_state::configuring";
        case global_state::configured:
            return os << "global_state::configured";
    }
    // A value outside the enumerators prints nothing.
    return os;
}

std::ostream& operator<<(std::ostream& os, global_state_machine const& machine) {
    return os << machine.state();
}

global_context* aicmd_initialiser::context = nullptr;

// Members are built in declaration order, so the event handler receives *this while only config_
// exists; loader_ and hostapd_ are not constructed yet.
hardware_context::hardware_context(kestrix_hw_infos const& hw_infos, global_state_machine& state)
    : config_(std::make_unique<global_config>(hw_infos)),
      events_(std::make_unique<nl80211_event_handler>(state, *this)),
      loader_(make_loader(static_cast<HW_REVISION>(hw_infos.revision))) {}

hardware_context::~hardware_context() {
    hostapd_.reset();
    loader_.reset();
    events_.reset();
    config_.reset();
}

std::ostream& operator<<(std::ostream& os, hardware_context const& hardware) {
    return os << hardware.config();
}

global_context::global_context(global_state_machine& state) : initialiser_(this), state_(state) {}

// initialiser_ is declared after hardware_, so the published pointer is cleared before the
// hardware goes down.
global_context::~global_context() = default;

std::ostream& operator<<(std::ostream& os, global_context const& context) {
    os << "global context:\n" << context.state() << "\n";
    if (hardware_context const* hardware = context.hardware())
        os << "hardware context:\n" << *hardware << "\n";
    return os;
}

}  // namespace qor::ostra_hal

// Destruction at exit runs in reverse order, so a context still held goes before this state
// machine.
qor::ostra_hal::global_state_machine hal_global_state;
std::unique_ptr<qor::ostra_hal::global_context> hal_context;
