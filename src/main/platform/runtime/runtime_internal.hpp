// Shared by the runtime's own sources only.
#pragma once

#include <runtime/runtime.h>
#include <runtime/runtime_sim.hpp>

#include <cstdint>
#include <string>

namespace qor::runtime::detail {

// Loop clock in milliseconds: virtual time, or monotonic time since reset().
uint64_t loop_now_ms() noexcept;
bool timer_running(ctimerhandle const& handle) noexcept;

// The runtime's own complaints (a throwing callback, ...), under logger "runtime".
void internal_log(clog_level level, char const* function, std::string const& text) noexcept;

// Called by reset(): each service drops what it holds.
void reset_logs() noexcept;
void reset_events() noexcept;
void reset_shringbufs() noexcept;

}  // namespace qor::runtime::detail
