// A child process that runs a program and is stopped again by its owner:
// SIGTERM, then SIGKILL, each followed by a bounded wait for the child. A
// child that ends by itself is reaped as soon as its owner looks
// (reap_if_exited), so teardown never signals a process id the kernel may
// have given to another process.
#pragma once

#include "ostra_hal_types.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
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

    // Readable once the child has exited (a pidfd); -1 where the kernel has
    // no pidfd_open, and the owner polls reap_if_exited instead.
    int exit_descriptor() const noexcept { return exit_fd; }
    // Reaps the child if it has exited, without waiting; true once it is
    // gone (also when it was reaped before).
    bool reap_if_exited() noexcept;
    // How the reaped child ended ("exited with status 1", "killed by signal
    // 9 (Killed)"); empty while it runs.
    std::string const& ending() const noexcept { return ended; }

    // The wait after each signal; 5 s unless a host that simulates the target shortens it.
    static void set_stop_wait(std::chrono::milliseconds wait) noexcept;
    static std::chrono::milliseconds stop_wait() noexcept;
    // Whether children get a pidfd; off, a host simulates a kernel without
    // pidfd_open.
    static void set_exit_descriptors(bool use) noexcept;

private:
    void spawn_child_proc();
    [[noreturn]] void child_main() noexcept;
    bool wait_for_exit(int& status);
    void reaped(int status);
    void open_exit_descriptor() noexcept;

    std::filesystem::path path;
    std::vector<char const*> argv;
    int32_t pid = 0;
    int exit_fd = -1;
    std::string ended;
};

}  // namespace qor::ostra_hal
