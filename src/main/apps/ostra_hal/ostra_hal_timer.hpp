// Timers and deferred work items on the runtime's loop. A timer's owner may
// stop and drop it from inside its own callback: stop() frees the runtime
// timer at once and destroys the object later, from a work item.
#pragma once

#include "ostra_hal_types.hpp"

#include <runtime/runtime.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>

namespace qor::ostra_hal {

constexpr ctimer_resolution resolution_seconds = 1;
constexpr ctimer_resolution resolution_milliseconds = 1000;

class periodic_timer {
public:
    // tick runs count + 1 times, done (may be empty) right after the last one.
    periodic_timer(unsigned long duration, ctimer_resolution resolution, int count,
                   std::function<void()> tick, std::function<void()> done);
    // Unlimited: tick runs at every expiry until stopped.
    periodic_timer(unsigned long duration, ctimer_resolution resolution, std::function<void()> tick);
    periodic_timer(periodic_timer const&) = delete;
    periodic_timer& operator=(periodic_timer const&) = delete;
    ~periodic_timer();

    static void stop(std::unique_ptr<periodic_timer> timer);
    void free_timer() noexcept;
    static void ctimer_cb(ctimerhandle* handle, void* context);

private:
    void start(unsigned long duration, ctimer_resolution resolution);
    void execute();

    ctimerhandle handle{};
    std::function<void()> tick;
    std::function<void()> done;
    int count = 0;
    bool freed = false;
    bool unlimited = false;
};

class delayed_timer {
public:
    delayed_timer(unsigned long duration, ctimer_resolution resolution, std::function<void()> callback);
    delayed_timer(delayed_timer const&) = delete;
    delayed_timer& operator=(delayed_timer const&) = delete;
    ~delayed_timer();

    static void stop(std::unique_ptr<delayed_timer> timer);
    void free_timer() noexcept;
    static void ctimer_cb(ctimerhandle* handle, void* context);

private:
    void execute();

    ctimerhandle handle{};
    std::function<void()> callback;
    bool freed = false;
};

class workitem {
public:
    // Runs the function later on the loop; the future holds its outcome.
    static std::future<void> queue(std::function<void()>&& function);
    static void execute(void* context);

private:
    workitem(std::function<void()>&& function, std::promise<void>&& promise) noexcept;

    std::function<void()> function;
    std::promise<void> promise;
    std::unique_ptr<workitem> self;
};

// Whole seconds of the loop's monotonic clock, for records that tell the
// daemon when something ends. The target's loop runs on CLOCK_MONOTONIC; a
// host whose loop keeps its own time (virtual time) installs its clock.
uint64_t steady_seconds() noexcept;
// The same clock in milliseconds, for time stamps the daemon compares.
uint64_t steady_milliseconds() noexcept;
// Milliseconds of the loop's clock; null restores CLOCK_MONOTONIC.
using loop_clock_ms = uint64_t (*)();
void set_loop_clock(loop_clock_ms clock) noexcept;

}  // namespace qor::ostra_hal
