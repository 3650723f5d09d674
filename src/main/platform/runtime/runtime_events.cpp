// The event recorder behind the daemon's event functions, and the watchdog.
#include "runtime_internal.hpp"

#include <kestrix/kestrix_types.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qor::runtime {
namespace {

// Record sizes of the daemon's dedicated event functions.
constexpr size_t status_record_size = 272;
constexpr size_t scan_fail_record_size = 16;
// The pointer starts at byte 8 of the scan-fail record, so 8 bytes end exactly at the 16 that are
// kept; a wider pointer would be cut.
static_assert(sizeof(void*) <= 8, "the scan-fail record keeps a pointer in 8 bytes");
constexpr size_t sanity_record_size = 280;

struct event_state {
    std::vector<event_record> records;
    std::function<void(event_record const&)> echo;
    std::vector<std::pair<std::string, int>> watchdogs;
    int watchdog_result = 0;
};

// Created on first use and never deleted, so a sender that runs during static destruction still
// finds it.
event_state& events_state() noexcept {
    static event_state* s = new event_state;
    return *s;
}

// The sender's record lives only for the call: everything is copied.
int record(char const* channel, uint32_t id, void const* data, size_t size,
           std::shared_ptr<void const> object = {}) noexcept {
    // Null data with size 0 passes and is recorded as an event without bytes; the senders below
    // use this for a null record.
    if (data == nullptr && size != 0) return -EINVAL;
    try {
        auto& s = events_state();
        auto const* bytes = static_cast<uint8_t const*>(data);
        event_record event{channel, id, std::vector<uint8_t>(bytes, bytes + size), detail::loop_now_ms(),
                           std::move(object)};
        s.records.push_back(event);
        // The echo gets the local event, not the stored element, so it may send further events or
        // clear the list without losing its argument.
        if (s.echo) s.echo(event);
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

}  // namespace

namespace detail {

// Leaves the echo in place; it stays until set_event_echo replaces it.
void reset_events() noexcept {
    auto& s = events_state();
    s.records.clear();
    s.watchdogs.clear();
    s.watchdog_result = 0;
}

}  // namespace detail

// This is the live vector: a later event may reallocate it and clear_events empties it, so do not
// hold references to elements across either.
std::vector<event_record> const& events() noexcept {
    return events_state().records;
}
void clear_events() {
    events_state().records.clear();
}
void set_event_echo(std::function<void(event_record const&)> echo) {
    events_state().echo = std::move(echo);
}
void set_watchdog_result(int result) {
    events_state().watchdog_result = result;
}
std::vector<std::pair<std::string, int>> const& watchdogs() noexcept {
    return events_state().watchdogs;
}

}  // namespace qor::runtime

using qor::runtime::record;

extern "C" {

// Takes the size from the caller and passes back the result of record; the lib_hal senders use
// fixed sizes and return nothing.
int event_mgr_trigger_event(uint32_t event_id, const void* data, size_t size) {
    return record("event_mgr", event_id, data, size);
}

// A record that is not null must have 272 readable bytes, since that many are copied whatever its
// real type is.
void lib_hal_event_send_hw_init(const void* record_) {
    record("hw_init", 0, record_, record_ ? qor::runtime::status_record_size : 0);
}
void lib_hal_event_send_hw_deinit(const void* record_) {
    record("hw_deinit", 0, record_, record_ ? qor::runtime::status_record_size : 0);
}
void lib_hal_event_send_set_config(const void* record_) {
    record("set_config", 0, record_, record_ ? qor::runtime::status_record_size : 0);
}
void lib_hal_event_send_check_config(const void* record_) {
    record("check_config", 0, record_, record_ ? qor::runtime::status_record_size : 0);
}
// The scan parameters behind the record's pointer (at 8) are the sender's;
// a clone keeps them readable.
void lib_hal_event_send_scan_fail(const void* record_) {
    // Stays empty for a null record, a null parameter pointer or a clone call that returns null;
    // the event is then recorded with its bytes alone.
    std::shared_ptr<void const> clone;
    if (record_ != nullptr) {
        kestrix_scan_parameter_t const* params = nullptr;
        // Copying the pointer's bytes out asks nothing of the record's alignment.
        std::memcpy(&params, static_cast<uint8_t const*>(record_) + 8, sizeof params);
        kestrix_scan_parameter_t* copy =
            params != nullptr ? kestrix_types_scan_parameter_clone(params) : nullptr;
        try {
            if (copy != nullptr)
                clone = std::shared_ptr<void const>(copy, &kestrix_types_scan_parameter_free);
        } catch (...) {
            kestrix_types_scan_parameter_free(copy);
            return;
        }
    }
    // The event now shares ownership of the clone. The pointer inside the recorded bytes still
    // refers to the sender's memory, so read the parameters through the event's object.
    record("scan_fail", 0, record_, record_ ? qor::runtime::scan_fail_record_size : 0, std::move(clone));
}
// The record's bytes hold pointers that its owner frees after the call; a deep
// clone keeps the entries readable.
void lib_hal_event_send_scan_results(const void* record_) {
    auto const* results = static_cast<kestrix_event_scan_results_t const*>(record_);
    std::shared_ptr<void const> clone;
    if (results != nullptr) {
        kestrix_event_scan_results_t* copy = kestrix_types_event_scan_results_clone(results);
        try {
            if (copy != nullptr)
                clone = std::shared_ptr<void const>(copy, &kestrix_types_event_scan_results_free);
        } catch (...) {
            kestrix_types_event_scan_results_free(copy);
            return;
        }
    }
    // The bytes cover just the top-level structure; the entries are reached through the clone.
    record("scan_results", 0, record_, results != nullptr ? sizeof *results : 0, std::move(clone));
}
void lib_hal_event_send_sanity(const void* record_) {
    record("sanity", 0, record_, record_ ? qor::runtime::sanity_record_size : 0);
}

// The announcement is stored before the result is returned, so a call made to fail by
// set_watchdog_result still appears in watchdogs(). A null name is stored as empty text.
int watchdog_announce(const char* name, int value) {
    auto& s = qor::runtime::events_state();
    try {
        s.watchdogs.emplace_back(name != nullptr ? name : "", value);
    } catch (...) {
        return -ENOMEM;
    }
    // The configured result applies to each later call until it is set again or reset_events puts
    // it back to 0.
    return s.watchdog_result;
}

}  // extern "C"
