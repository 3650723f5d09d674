// The frame every exported function follows: state check, then the work in
// one try block whose exceptions become the status.
#pragma once

#include "ostra_hal_context.hpp"
#include "ostra_hal_types.hpp"

#include <runtime/runtime.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace qor::ostra_hal {

class global_config;

// The registry of the running hardware; only the frame's work reaches it,
// after the state check.
global_config& registry();

enum class needs { any, initialised, hw_initialised, configured };

bool state_allows(needs need) noexcept;

// The id printed before a frame's log texts: a radio or role id in decimal,
// or nothing for functions without one.
class export_id {
public:
    export_id() = default;
    explicit export_id(int id) : text_(std::to_string(id) + ": ") {}
    std::string const& prefix() const noexcept { return text_; }

private:
    std::string text_;
};

// Logged and returned when a required pointer is null.
int32_t invalid_argument(export_id const& id, char const* what) noexcept;
// Logged and returned when the role's interface is not up yet.
int32_t role_not_active(std::string const& role_name) noexcept;

int32_t translate_current_exception(export_id const& id, char const* activity) noexcept;

// Runs `work` (returning a status) under the frame.
template <class Work>
int32_t run_export(needs need, export_id const& id, char const* activity, Work&& work) noexcept {
    if (!state_allows(need)) {
        OSTRA_LOG_ERROR(id.prefix() << "HAL HW not configured");
        return status_failure;
    }
    try {
        return work();
    } catch (...) {
        return translate_current_exception(id, activity);
    }
}

}  // namespace qor::ostra_hal

namespace qor::ostra_hal {

// Hands every flushed piece of a report to the daemon's print function,
// within the optional byte budget.
class report_stringbuf : public std::stringbuf {
public:
    report_stringbuf(util_print_fn print, void* context, std::optional<int64_t> quota) noexcept
        : print_(print), context_(context), quota_(quota) {}

    void run_and_write_command(std::string const& command);
    void write_file_tail(std::filesystem::path const& path);
    void write_shringbuf_tail(std::string const& name);
    std::optional<int64_t> get_remaining_quota() const noexcept { return quota_; }

protected:
    int sync() override;

private:
    // Throws -12 unless a budget is set and left; earlier text goes out first.
    long output_budget();
    void take_written(long written);

    util_print_fn print_;
    void* context_;
    std::optional<int64_t> quota_;
    // Set once the daemon's writer failed: nothing more is handed to it.
    bool writer_failed_ = false;
};

void write_report_section(report_stringbuf& buffer, std::string const& name,
                          std::function<void(report_stringbuf&)> const& content);

}  // namespace qor::ostra_hal
