// qor::time::Timer on the runtime's timer service.
#include "runtime_internal.hpp"

#include <runtime/qor_time.hpp>

#include <exception>
#include <string>
#include <utility>

namespace qor::time {

namespace {
// Flags the runtime's own users pass to the timer service.
constexpr int timer_flags = 2;
}  // namespace

Timer::~Timer() {
    stop();
}

bool Timer::start(unsigned long duration_ms, bool repeat, std::function<void()> callback) {
    return start_ctimer(duration_ms, 1000, repeat, std::move(callback));
}

bool Timer::start_ctimer(unsigned long duration, ctimer_resolution resolution, bool repeat,
                         std::function<void()> callback) {
    stop();
    if (!callback) return false;
    callback_ = std::move(callback);
    repeat_ = repeat;
    if (ctimer_setup_internal(nullptr, &handle_, timer_flags, repeat ? 1 : 0, duration, resolution,
                              &Timer::fire, this, 0, 0) != 0) {
        callback_ = nullptr;
        return false;
    }
    return true;
}

void Timer::stop() {
    ctimer_free_internal(&handle_, timer_flags);
    // fire() runs a copy, so this is safe from inside the callback.
    callback_ = nullptr;
}

bool Timer::is_running() const noexcept {
    return runtime::detail::timer_running(handle_);
}

void Timer::fire(ctimerhandle* /*handle*/, void* context) {
    // The callback may restart, stop or destroy this timer.
    std::function<void()> callback = static_cast<Timer*>(context)->callback_;
    if (!callback) return;
    try {
        callback();
    } catch (std::exception const& e) {
        runtime::detail::internal_log(CLOG_LEVEL_ERROR, __func__,
                                      std::string("timer callback threw: ") + e.what());
    } catch (...) {
        runtime::detail::internal_log(CLOG_LEVEL_ERROR, __func__, "timer callback threw");
    }
}

}  // namespace qor::time
