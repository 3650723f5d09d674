/*
 * Wraps the runtime's C timers and work queue so that callbacks can be std::function objects, and
 * supplies the clock for time stamps. An expiry enters through a static ctimer_cb, which casts the
 * context back to the object and calls execute(). The freed flag lets the last expiry, stop() and
 * the destructor all release the runtime timer without doing it twice. Stopping defers the delete
 * to a work item, so execute() can still use its members after the callback returns.
 */
#include "ostra_hal_timer.hpp"

#include <ctime>
#include <utility>

namespace qor::ostra_hal {

namespace {

// The runtime's flag word for loop-owned timers; the two trailing zeros are
// reserved arguments.
constexpr int timer_flags = 2;

// Runs a callback from the runtime: nothing may escape into its C frame.
template <class F>
void guarded(F&& f) noexcept {
    try {
        f();
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING("Error while executing timer callback: " << e.what());
    } catch (...) {
        OSTRA_LOG_WARNING("Error while executing timer callback: unknown exception");
    }
}

// Repeat is 1 for periodic timers and 0 for one-shot ones. The runtime is given the addresses of
// the handle and the context, so the timer object must stay where it is while the timer runs.
void start_runtime_timer(ctimerhandle& handle, int repeat, unsigned long duration,
                         ctimer_resolution resolution, ctimer_callback callback, void* context) {
    int const result = ctimer_setup_internal(nullptr, &handle, timer_flags, repeat, duration, resolution,
                                             callback, context, 0, 0);
    if (result != 0) {
        OSTRA_LOG_ERROR("Failed to start timer, ret = " << result);
        throw kestrix_status_exception(status_failure);
    }
}

// Frees the runtime timer now and the object after the current callback.
template <class Timer>
void destroy_later(std::unique_ptr<Timer> timer) {
    if (!timer) return;
    timer->free_timer();
    // std::function needs a copyable callable, so the lambda takes a raw pointer instead of the
    // unique_ptr; from here on the work item is what deletes the object.
    Timer* raw = timer.release();
    try {
        workitem::queue([raw] { delete raw; });
    } catch (...) {
        // Without a work item the object cannot outlive its own callback;
        // keeping it is the lesser harm.
        OSTRA_LOG_ERROR("Failed to defer destruction of a stopped timer");
    }
}

}  // namespace

periodic_timer::periodic_timer(unsigned long duration, ctimer_resolution resolution, int count,
                               std::function<void()> tick, std::function<void()> done)
    : tick(std::move(tick)), done(std::move(done)), count(count) {
    start(duration, resolution);
}

periodic_timer::periodic_timer(unsigned long duration, ctimer_resolution resolution,
                               std::function<void()> tick)
    : tick(std::move(tick)), unlimited(true) {
    start(duration, resolution);
}

void periodic_timer::start(unsigned long duration, ctimer_resolution resolution) {
    try {
        start_runtime_timer(handle, 1, duration, resolution, &periodic_timer::ctimer_cb, this);
    } catch (...) {
        // No runtime timer exists after a failed start, so the flag keeps free_timer() from
        // handing the handle back.
        freed = true;
        tick = nullptr;
        done = nullptr;
        throw;
    }
}

periodic_timer::~periodic_timer() {
    free_timer();
}

void periodic_timer::free_timer() noexcept {
    if (freed) return;
    freed = true;
    ctimer_free_internal(&handle, timer_flags);
}

void periodic_timer::stop(std::unique_ptr<periodic_timer> timer) {
    destroy_later(std::move(timer));
}

void periodic_timer::ctimer_cb(ctimerhandle*, void* context) {
    static_cast<periodic_timer*>(context)->execute();
}

void periodic_timer::execute() {
    // The tick may stop this very timer because stop() defers the delete; destroying the object
    // directly from the tick would leave the lines below reading freed memory.
    guarded([this] {
        if (tick) tick();
    });
    if (unlimited) return;
    // With count 2 the first expiry leaves 1, the second 0, and the third falls through to free
    // the timer and run done.
    if (count > 0) {
        --count;
        return;
    }
    free_timer();
    if (done) guarded([this] { done(); });
}

delayed_timer::delayed_timer(unsigned long duration, ctimer_resolution resolution,
                             std::function<void()> callback)
    : callback(std::move(callback)) {
    try {
        start_runtime_timer(handle, 0, duration, resolution, &delayed_timer::ctimer_cb, this);
    } catch (...) {
        freed = true;
        this->callback = nullptr;
        throw;
    }
}

delayed_timer::~delayed_timer() {
    free_timer();
}

void delayed_timer::free_timer() noexcept {
    if (freed) return;
    freed = true;
    ctimer_free_internal(&handle, timer_flags);
}

void delayed_timer::stop(std::unique_ptr<delayed_timer> timer) {
    destroy_later(std::move(timer));
}

void delayed_timer::ctimer_cb(ctimerhandle*, void* context) {
    static_cast<delayed_timer*>(context)->execute();
}

void delayed_timer::execute() {
    guarded([this] {
        if (callback) callback();
    });
    free_timer();
}

workitem::workitem(std::function<void()>&& function, std::promise<void>&& promise) noexcept
    : function(std::move(function)), promise(std::move(promise)) {}

std::future<void> workitem::queue(std::function<void()>&& function) {
    std::promise<void> promise;
    std::future<void> future = promise.get_future();
    std::unique_ptr<workitem> item(new workitem(std::move(function), std::move(promise)));
    // The local unique_ptr still owns the item here, so one that the queue refuses is destroyed
    // when the exception leaves.
    if (!workitem_queue(&workitem::execute, item.get(), 0)) {
        OSTRA_LOG_ERROR("Failed to queue workitem!");
        throw kestrix_status_exception(status_failure);
    }
    workitem* raw = item.get();
    // The item now owns itself, which keeps it alive until execute() takes the pointer back; the
    // callback must not run before this assignment.
    raw->self = std::move(item);
    return future;
}

void workitem::execute(void* context) {
    auto* raw = static_cast<workitem*>(context);
    // Moving self into a local ends the self-ownership, so the item is deleted on return even if
    // the function threw.
    std::unique_ptr<workitem> item = std::move(raw->self);
    try {
        item->function();
        item->promise.set_value();
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING("Error while executing workitem: " << e.what());
        // Whoever waits on the future gets the same exception; the log line matters for callers
        // such as destroy_later() that drop the future.
        item->promise.set_exception(std::current_exception());
    } catch (...) {
        OSTRA_LOG_WARNING("Error while executing workitem: unknown exception");
        item->promise.set_exception(std::current_exception());
    }
}

namespace {

loop_clock_ms installed_clock = nullptr;

uint64_t monotonic_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 345678901 ns give 12345 ms, which steady_seconds() cuts to 12.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

uint64_t steady_seconds() noexcept {
    // Read once so that the null check and the call use the same pointer.
    loop_clock_ms const clock = installed_clock;
    return (clock != nullptr ? clock() : monotonic_ms()) / 1000u;
}

uint64_t steady_milliseconds() noexcept {
    loop_clock_ms const clock = installed_clock;
    return clock != nullptr ? clock() : monotonic_ms();
}

void set_loop_clock(loop_clock_ms clock) noexcept {
    installed_clock = clock;
}

}  // namespace qor::ostra_hal

extern "C" __attribute__((visibility("default"))) void ostra_hal_sim_set_clock(uint64_t (*now_ms)(void)) {
    qor::ostra_hal::set_loop_clock(now_ms);
}
