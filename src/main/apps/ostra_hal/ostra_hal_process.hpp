// A child process that runs a program and is stopped again by its owner:
// SIGTERM, then SIGKILL, each followed by a bounded wait for the child.
#pragma once

#include "ostra_hal_types.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace qor::ostra_hal {

class hal_process {
public:
    // The argument strings are not copied; they must outlive the process object.
    hal_process(std::filesystem::path const& path, std::vector<char const*>&& argv);
    hal_process(hal_process const&) = delete;
    hal_process& operator=(hal_process const&) = delete;
    ~hal_process();

    // SIGTERM, wait, SIGKILL if still running, wait; returns once the child is reaped.
    void kill_process();
    int32_t get_pid() const noexcept { return pid; }

    // The wait after each signal; 5 s unless a host that simulates the target shortens it.
    static void set_stop_wait(std::chrono::milliseconds wait) noexcept;
    static std::chrono::milliseconds stop_wait() noexcept;

private:
    void spawn_child_proc();
    [[noreturn]] void child_main() noexcept;
    bool wait_for_exit(int& status);

    std::filesystem::path path;
    std::vector<char const*> argv;
    int32_t pid = 0;
};

}  // namespace qor::ostra_hal
