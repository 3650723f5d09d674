// A small owning timer on the runtime's timer service.
#pragma once

#include <runtime/runtime.h>

#include <functional>

namespace qor::time {

class RUNTIME_API Timer {
public:
    Timer() = default;
    Timer(Timer const&) = delete;
    Timer& operator=(Timer const&) = delete;
    ~Timer();

    // Starts (or restarts) the timer; returns false when the runtime refuses.
    bool start(unsigned long duration_ms, bool repeat, std::function<void()> callback);
    bool start_ctimer(unsigned long duration, ctimer_resolution resolution, bool repeat,
                      std::function<void()> callback);
    void stop();
    bool is_running() const noexcept;

private:
    static void fire(ctimerhandle* handle, void* context);

    ctimerhandle handle_{};
    bool repeat_ = false;
    std::function<void()> callback_;
};

}  // namespace qor::time
