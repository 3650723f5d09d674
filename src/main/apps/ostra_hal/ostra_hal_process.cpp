#include "ostra_hal_process.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <thread>

namespace qor::ostra_hal {

namespace {

// How long a child gets to react to each signal before the next step.
std::chrono::milliseconds signal_wait{std::chrono::seconds(5)};
bool exit_descriptors = true;
// How often the child is polled while waiting: teardown ends within this
// much of the child's exit.
constexpr std::chrono::microseconds reap_poll{500};

int exit_status_byte(int status) noexcept {
    return (status >> 8) & 0xff;
}

// What the daemon blocked or ignored must not reach the program.
void reset_signals() noexcept {
    // A blocked mask and ignored signals survive execv, so both are reset before it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        sigaction(signal_number, &standard, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP
}

bool close_open_fds() noexcept {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        OSTRA_LOG_ERROR("Failed to list open fds, reason: " << std::strerror(errno));
        return false;
    }
    // Numbers are collected first because closing while reading would change the directory being
    // listed. The listing's own descriptor is among them and already closed by then, hence the
    // tolerated EBADF.
    std::vector<int> open_fds;
    while (dirent* entry = ::readdir(listing)) {
        char* end = nullptr;
        long number = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && number > 2) open_fds.push_back(static_cast<int>(number));
    }
    ::closedir(listing);
    for (int fd : open_fds)
        if (::close(fd) != 0 && errno != EBADF)
            OSTRA_LOG_ERROR("Failed to close fd " << fd << ", reason: " << std::strerror(errno));
    return true;
}

}  // namespace

// Read at the start of each wait, so one already under way keeps its deadline.
void hal_process::set_stop_wait(std::chrono::milliseconds wait) noexcept {
    signal_wait = wait;
}

std::chrono::milliseconds hal_process::stop_wait() noexcept {
    return signal_wait;
}

void hal_process::set_exit_descriptors(bool use) noexcept {
    exit_descriptors = use;
}

hal_process::hal_process(std::filesystem::path const& program, std::vector<char const*>&& arguments)
    : path(program), argv(std::move(arguments)) {
    // execv needs the terminating null. The strings are only borrowed and must stay valid until
    // the fork.
    argv.push_back(nullptr);
    try {
        spawn_child_proc();
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_ERROR("Error while spawning child process: " << e.status());
        kill_process();
        throw kestrix_status_exception(status_failure);
    }
}

hal_process::~hal_process() {
    try {
        kill_process();
    } catch (std::exception const&) {
        OSTRA_LOG_WARNING("Failed to kill child");
    } catch (...) {
    }
    if (exit_fd >= 0) ::close(exit_fd);
}

void hal_process::spawn_child_proc() {
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        OSTRA_LOG_ERROR("Failed to fork, reason: " << std::strerror(error));
        throw kestrix_status_exception(-error);
    }
    if (child == 0) child_main();
    pid = child;
    open_exit_descriptor();
}

void hal_process::open_exit_descriptor() noexcept {
#ifdef SYS_pidfd_open
    // The child cannot be reaped before this: a zombie has its pidfd too.
    if (!exit_descriptors) return;
    long const fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) exit_fd = static_cast<int>(fd);
#endif
}

bool hal_process::reap_if_exited() noexcept {
    if (pid == 0) return true;
    int status = 0;
    pid_t const result = ::waitpid(pid, &status, WNOHANG);
    if (result == 0 || (result < 0 && errno == EINTR)) return false;
    if (result < 0) {
        // Reaped by someone else in the daemon's process: gone all the same.
        ended = std::string("lost (") + std::strerror(errno) + ")";
        pid = 0;
        return true;
    }
    reaped(status);
    return true;
}

void hal_process::reaped(int status) {
    std::ostringstream text;
    if (WIFEXITED(status))
        text << "exited with status " << WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        text << "killed by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status)) << ")";
    else
        text << "ended with wait status " << status;
    ended = text.str();
    pid = 0;
}

// Never returns into the parent's code. A failed exec does not reach the constructor; it shows
// only as exit status 255.
void hal_process::child_main() noexcept {
    reset_signals();
    if (close_open_fds()) {
        ::setsid();
        ::execv(path.c_str(), const_cast<char* const*>(argv.data()));
        OSTRA_LOG_ERROR("Failed to start binary " << std::quoted(path.string())
                                                  << ", reason: " << std::strerror(errno));
    }
    ::_exit(255);
}

bool hal_process::wait_for_exit(int& status) {
    auto const deadline = std::chrono::steady_clock::now() + signal_wait;
    for (;;) {
        pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result < 0 && errno == EINTR) continue;
        // Reaped, or the wait itself failed: either way there is nothing left to stop.
        if (result > 0) reaped(status);
        if (result != 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(reap_poll);
    }
}

void hal_process::kill_process() {
    if (pid == 0) return;
    if (::kill(pid, SIGTERM) != 0) {
        int error = errno;
        OSTRA_LOG_ERROR("Failed to send SIGTERM to the process, reason: " << std::strerror(error));
        throw kestrix_status_exception(-error);
    }
    // A stopped child (a stalled hostapd) acts on SIGTERM only once it runs.
    ::kill(pid, SIGCONT);
    int status = 0;
    if (wait_for_exit(status)) {
        pid = 0;
        return;
    }
    if (::kill(pid, SIGKILL) != 0) {
        OSTRA_LOG_ERROR("Failed to send SIGKILL to the process: " << exit_status_byte(status));
        throw kestrix_status_exception(status_failure);
    }
    if (wait_for_exit(status)) {
        pid = 0;
        return;
    }
    OSTRA_LOG_ERROR("Failed to terminate process" << exit_status_byte(status));
    throw kestrix_status_exception(status_failure);
}

}  // namespace qor::ostra_hal
