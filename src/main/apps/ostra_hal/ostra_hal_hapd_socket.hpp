// Client side of hostapd's control sockets: naming, binding and connecting a
// UNIX datagram socket (at once or in the background), and exchanging one
// command for one reply while the event connections' lines are kept.
#pragma once

#include "ostra_hal_timer.hpp"
#include "ostra_hal_types.hpp"
#include "ostra_hal_wrapper.hpp"

#include <kestrix/kestrix_types.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::ostra_hal {

// hostapd's text as a log line may quote it: non-printable bytes and the
// backslash escaped (\x0a, \\), cut after 160 bytes with the length told.
std::string printable(std::string_view text);

// hostapd takes the text after an interface name as further arguments
// ("wlan0 config=/any/file"), so only plain names may reach a command or a path.
bool is_valid_ifname(std::string_view name) noexcept;
// Throws kestrix_status_exception(-22) after an error line for an invalid name.
void check_ifname(std::string_view name);

// What the sockets know of the hostapd process behind them: once it is gone
// no command waits for it, and a wait ends as soon as it exits.
class hapd_peer {
public:
    // How hostapd ended or why it is given up ("killed by signal 9
    // (Killed)", "stalled: no answer for 31 s"); empty while it serves.
    virtual std::string const& gone() const noexcept = 0;
    // Readable once hostapd has exited; -1 when there is none to watch.
    virtual int exit_descriptor() const noexcept = 0;
    // Reaps hostapd if it exited; true when it is gone now.
    virtual bool check_exit() noexcept = 0;
    // After each silent second of a wait: true once the kernel has shown
    // hostapd stopped by a signal for several seconds, and it is given up.
    virtual bool check_stopped() noexcept = 0;

protected:
    ~hapd_peer() = default;
};

class hal_hapd_socket {
public:
    hal_hapd_socket(std::filesystem::path const& path, std::function<void(hal_hapd_socket&)> on_connected);
    hal_hapd_socket(hal_hapd_socket const&) = delete;
    hal_hapd_socket& operator=(hal_hapd_socket const&) = delete;
    ~hal_hapd_socket();

    // retry: connect in the background, once a second, 10 repetitions.
    // event: bind the local name of an event socket instead of a control socket.
    void hostapd_connect(bool retry, bool event);

    // Throws kestrix_status_exception(-22) after an error line for a command
    // hostapd would not read as sent.
    void check_command(std::string const& cmd) const;
    std::string send_cmd_sync(std::string const& cmd) const;
    // A command of the keepalive: the reply within `limit`, or nothing (no
    // error line; a late reply is dropped before the next command).
    std::optional<std::string> send_cmd_within(std::string const& cmd, std::chrono::milliseconds limit) const;
    // Throws kestrix_status_exception(0x80000001) unless the reply contains "OK".
    void send_cmd_sync_success(std::string const& cmd) const;
    void attach() const;

    bool is_connected() const noexcept { return state == 1; }
    int get_fd() const noexcept { return fd; }
    std::filesystem::path const& get_path() const noexcept { return path; }
    std::string const& get_name() const noexcept { return name; }

    // The reply deadline; 30 s unless a host that simulates the target shortens it.
    static void set_reply_timeout(std::chrono::milliseconds timeout) noexcept;
    static std::chrono::milliseconds reply_timeout() noexcept;
    // The hostapd every socket talks to; null while none runs.
    static void set_peer(hapd_peer* peer) noexcept;

private:
    bool try_connect() noexcept;
    void connected();
    void give_up() const;
    void discard_stale() const noexcept;
    std::optional<std::string> receive_reply(std::chrono::milliseconds limit) const;
    void refuse_when_gone(std::string const& cmd) const;
    [[noreturn]] void peer_lost() const;
    static std::string reply_text(char const* buffer, size_t length);
    [[noreturn]] void reply_timed_out() const;
    // Puts the reply deadline on the socket's receive; false if it cannot.
    bool receive_waits() const noexcept;

    int32_t state = 0;
    // Set once a reply was missed: it may still come and must not answer a
    // later command.
    mutable bool reply_missed = false;
    // The deadline the socket's receive has; negative before the first.
    mutable std::chrono::milliseconds receive_timeout{-1};
    int fd = -1;
    sockaddr_un remote{};
    std::filesystem::path path;
    std::string name;
    std::function<void(hal_hapd_socket&)> on_connected;
    std::unique_ptr<periodic_timer> retry_timer;
};

std::ostream& operator<<(std::ostream& os, hal_hapd_socket const& socket);

class hal_hapd_control_socket : public hal_hapd_socket {
public:
    explicit hal_hapd_control_socket(std::filesystem::path const& path);
};

std::ostream& operator<<(std::ostream& os, hal_hapd_control_socket const& socket);

// hostapd's longest reply or event line, with the terminating NUL.
constexpr size_t reply_buffer_size = 4096;

// An event connection as a command's wait reads it.
class hapd_event_source : public hal_hapd_socket {
public:
    using hal_hapd_socket::hal_hapd_socket;

    // One datagram without waiting; empty when none is queued.
    virtual std::optional<std::string> receive_event() const = 0;
    virtual void handle_events(std::string const& line) = 0;

protected:
    ~hapd_event_source() = default;
};

std::ostream& operator<<(std::ostream& os, hapd_event_source const& socket);

// Lines of the event connections read while a command waits for its reply.
// hostapd serves all its sockets on one thread and stops answering any of
// them while one monitor's queue is full, so the wait has to keep reading
// them. They are dispatched after the reply, in the order they were read,
// when the loop next sees the queue's own descriptor: no handler runs inside
// a command, and a handler that is registered right after the command still
// sees the event it caused.
class hapd_event_queue {
public:
    static void add(hapd_event_source& socket);
    static void remove(hapd_event_source const& socket) noexcept;

    // The event connections other than `self` and their descriptors; watch[0]
    // stays the waiting socket's own, watch[1] hostapd's exit (poll skips
    // it when negative).
    static void watch_all(int self, int exit_fd, std::vector<pollfd>& watch,
                          std::vector<hapd_event_source*>& owners);

    // Reads what is ready on the watched event connections; a connection
    // that reports an error without a line is not watched again in this wait.
    static void collect(std::vector<pollfd>& watch, std::vector<hapd_event_source*> const& owners);

    static void push(hapd_event_source& socket, std::string line);
    static void dispatch_later() noexcept;
    static void dispatch() noexcept;

private:
    static void notified_cb(csock*, void*);
    static void open_notifier();
    static void close_notifier() noexcept;

    static inline std::vector<hapd_event_source*> sockets;
    static inline int notifier_fd = -1;
    static inline bool notified = false;
    static inline std::unique_ptr<csock_wrapper> notifier_watch;
    static inline std::deque<std::pair<hapd_event_source*, std::string>> pending;
    static inline bool dispatching = false;
};

}  // namespace qor::ostra_hal
