// Module-wide state: the lifecycle state machine and the module context.
#pragma once

#include "ostra_hal_types.hpp"

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace qor::ostra_hal {

class global_config;
class nl80211_event_handler;
class logan_loader;
class hal_hostapd;

enum class global_state : uint32_t {
    uninitialized = 0,
    module_initialized = 1,
    hardware_initialized = 2,
    configuring = 3,
    configured = 4,
};
std::ostream& operator<<(std::ostream& os, global_state state);

template <class State>
class state_machine {
public:
    explicit state_machine(State initial) noexcept : state_(initial) {}

    // Any state may follow any other; the transition is only logged.
    void transition(State next) {
        OSTRA_LOG_INFO("State transition from " << state_ << " to " << next);
        state_ = next;
    }
    State state() const noexcept { return state_; }

private:
    State state_;
};

class global_state_machine : public state_machine<global_state> {
public:
    global_state_machine() noexcept : state_machine(global_state::uninitialized) {}

    bool is_initialised() const noexcept { return state() != global_state::uninitialized; }
    bool is_hw_initialised() const noexcept {
        return state() == global_state::hardware_initialized || state() == global_state::configuring ||
               state() == global_state::configured;
    }
    bool is_configuring() const noexcept { return state() == global_state::configuring; }
    bool is_configured() const noexcept { return state() == global_state::configured; }
};
std::ostream& operator<<(std::ostream& os, global_state_machine const& machine);

class global_context;

// Publishes the module context for other components of the daemon's process;
// nothing in this library reads it.
class aicmd_initialiser {
public:
    __attribute__((visibility("default"))) static global_context* context;

    explicit aicmd_initialiser(global_context* published) noexcept { context = published; }
    aicmd_initialiser(aicmd_initialiser const&) = delete;
    aicmd_initialiser& operator=(aicmd_initialiser const&) = delete;
    ~aicmd_initialiser() { context = nullptr; }
};

// Everything that touches hardware, built by hardware start and destroyed in
// reverse order: hostapd first, then the driver loader, the nl80211
// receiver and the registry.
class hardware_context {
public:
    // Builds the registry, the nl80211 receiver and the driver loader (which
    // loads the kernel modules); hostapd is started afterwards.
    hardware_context(kestrix_hw_infos const& hw_infos, global_state_machine& state);
    hardware_context(hardware_context const&) = delete;
    hardware_context& operator=(hardware_context const&) = delete;
    ~hardware_context();

    global_config& config() noexcept { return *config_; }
    global_config const& config() const noexcept { return *config_; }
    nl80211_event_handler& events() noexcept { return *events_; }
    std::unique_ptr<hal_hostapd>& hostapd() noexcept { return hostapd_; }

private:
    std::unique_ptr<global_config> config_;
    std::unique_ptr<nl80211_event_handler> events_;
    std::unique_ptr<logan_loader> loader_;
    std::unique_ptr<hal_hostapd> hostapd_;
};
std::ostream& operator<<(std::ostream& os, hardware_context const& hardware);

class global_context {
public:
    explicit global_context(global_state_machine& state);
    global_context(global_context const&) = delete;
    global_context& operator=(global_context const&) = delete;
    ~global_context();

    std::unique_ptr<hardware_context>& hardware() noexcept { return hardware_; }
    hardware_context const* hardware() const noexcept { return hardware_.get(); }
    global_state_machine& state() const noexcept { return state_; }

private:
    std::unique_ptr<hardware_context> hardware_;
    aicmd_initialiser initialiser_;
    global_state_machine& state_;
};
std::ostream& operator<<(std::ostream& os, global_context const& context);

}  // namespace qor::ostra_hal

extern "C" {
extern __attribute__((visibility("default"))) qor::ostra_hal::global_state_machine hal_global_state;
extern __attribute__((visibility("default"))) std::unique_ptr<qor::ostra_hal::global_context> hal_context;
}
