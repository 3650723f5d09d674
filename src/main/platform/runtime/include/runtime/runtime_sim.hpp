// Control of the stand-in runtime for hosts that are not the daemon: the
// simulated router and the tests. Not part of the daemon's interface.
#pragma once

#include <runtime/runtime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qor::runtime {

using ::clog_level;

enum class clock_mode {
    virtual_time,  // idle loop jumps to the next timer deadline
    real_time,     // idle loop blocks in poll until a descriptor or deadline
};

struct log_record {
    clog_level level;
    std::string logger;
    std::string file;
    std::string function;
    int line;
    std::string text;
    uint64_t time_ms;  // loop clock at the time of the record
};

struct event_record {
    std::string channel;  // "event_mgr" or the lib_hal_event_send_* suffix ("hw_init", ...)
    uint32_t id;          // event id for event_mgr; 0 for the dedicated senders
    std::vector<uint8_t> data;
    uint64_t time_ms;
    // A deep copy of what the record points to, where the bytes alone lose it:
    // the kestrix_event_scan_results_t of "scan_results", the
    // kestrix_scan_parameter_t of "scan_fail" (when not null); empty otherwise.
    std::shared_ptr<void const> object;
};

// Resets clock, timers, watches, work items, logs, events and ring buffers.
RUNTIME_API void reset(clock_mode mode = clock_mode::virtual_time);
RUNTIME_API clock_mode mode() noexcept;
RUNTIME_API uint64_t now_ms() noexcept;

// Runs work items, ready descriptors and due timers until none is left,
// without moving the virtual clock.
RUNTIME_API void run_until_idle();
// Moves the clock forward by `ms`, firing every timer due on the way in
// deadline order (real time: waits that long while serving the loop).
RUNTIME_API void advance(uint64_t ms);
// Serves the loop until `done` holds or `max_ms` of loop time has passed;
// in virtual time an idle loop jumps to the next deadline. Returns done().
RUNTIME_API bool run_until(std::function<bool()> const& done, uint64_t max_ms);
// Waits for something outside the loop (a child process's reply) without
// moving the virtual clock: serves the loop, blocking in poll, until `done`
// holds or `max_real_ms` of real time has passed. On the real clock it is
// run_until. Returns done().
RUNTIME_API bool wait_real(std::function<bool()> const& done, uint64_t max_real_ms);

// One call of ctimer_setup_internal (free false) or ctimer_free_internal (free true).
struct timer_call {
    bool free;
    bool own_loop;  // a loop other than null was passed
    int flags;
    int repeat;
    unsigned long duration;
    ctimer_resolution resolution;
    int reserved1;
    int reserved2;
};
RUNTIME_API std::vector<timer_call> const& timer_calls() noexcept;

RUNTIME_API size_t pending_timers() noexcept;
RUNTIME_API size_t pending_workitems() noexcept;
RUNTIME_API size_t watched_descriptors() noexcept;

// Failure injection for the next call of the named service.
RUNTIME_API void fail_next_timer_setup(int result);
RUNTIME_API void fail_next_workitem_queue();
RUNTIME_API void fail_next_csock_add();
RUNTIME_API void fail_next_fd_mgr_add();
RUNTIME_API void fail_next_shringbuf_init();
RUNTIME_API void set_watchdog_result(int result);

// Log sink. `echo` receives each record as it is written (the simulated router prints them).
RUNTIME_API std::vector<log_record> const& logs() noexcept;
RUNTIME_API void clear_logs();
RUNTIME_API void set_log_echo(std::function<void(log_record const&)> echo);
RUNTIME_API bool logged(clog_level level, std::string const& text_part);

// Event recorder, same idea.
RUNTIME_API std::vector<event_record> const& events() noexcept;
RUNTIME_API void clear_events();
RUNTIME_API void set_event_echo(std::function<void(event_record const&)> echo);

// Announced watchdogs: (name, value).
RUNTIME_API std::vector<std::pair<std::string, int>> const& watchdogs() noexcept;

// Text level names: "error", "warning", "info".
RUNTIME_API char const* level_name(clog_level level) noexcept;

}  // namespace qor::runtime
