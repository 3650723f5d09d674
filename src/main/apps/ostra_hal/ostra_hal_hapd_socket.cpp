#include "ostra_hal_hapd_socket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>

namespace qor::ostra_hal {

namespace {

// Longest path a sockaddr_un keeps with its terminating NUL.
constexpr size_t max_socket_path = sizeof(sockaddr_un::sun_path) - 1;
// What hostapd reads of one command.
constexpr size_t max_command_size = reply_buffer_size - 1;
// hostapd serves every interface on one thread; a busy one may take long.
std::chrono::milliseconds reply_deadline{std::chrono::seconds(30)};

bool is_ifname_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

void copy_socket_path(sockaddr_un& address, std::string const& text) noexcept {
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), std::min(text.size(), max_socket_path));
}

}  // namespace

std::string printable(std::string_view text) {
    constexpr std::size_t limit = 160;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

bool is_valid_ifname(std::string_view name) noexcept {
    // IFNAMSIZ less the terminator.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name)
        if (!is_ifname_char(c)) return false;
    return true;
}

void check_ifname(std::string_view name) {
    if (is_valid_ifname(name)) return;
    OSTRA_LOG_ERROR("invalid interface name " << std::quoted(std::string(name)));
    throw kestrix_status_exception(-EINVAL);
}

hal_hapd_socket::hal_hapd_socket(std::filesystem::path const& socket_path,
                                 std::function<void(hal_hapd_socket&)> connected_cb)
    : path(socket_path), name(socket_path.filename().string()), on_connected(std::move(connected_cb)) {
    check_ifname(name);
    // A longer path would be cut and might name another socket.
    if (path.string().size() > max_socket_path) {
        OSTRA_LOG_ERROR(*this << "socket path too long");
        throw kestrix_status_exception(status_failure);
    }
    // Blocking, so a reply can be waited for in the receive; every other
    // call on it does not wait.
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        OSTRA_LOG_ERROR(*this << "socket creation failed");
        throw kestrix_status_exception(status_failure);
    }
}

hal_hapd_socket::~hal_hapd_socket() {
    retry_timer.reset();
    if (fd >= 0) ::close(fd);
}

void hal_hapd_socket::set_reply_timeout(std::chrono::milliseconds timeout) noexcept {
    reply_deadline = timeout;
}

std::chrono::milliseconds hal_hapd_socket::reply_timeout() noexcept {
    return reply_deadline;
}

void hal_hapd_socket::hostapd_connect(bool retry, bool event) {
    remote = sockaddr_un{};
    copy_socket_path(remote, path.string());

    // Abstract names: no file is created, and control and event socket of
    // one interface never collide.
    sockaddr_un local{};
    copy_socket_path(local, (event ? "Devent" : "Dcontrol") + name);
    local.sun_path[0] = '\0';
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&local), sizeof(local)) != 0) {
        OSTRA_LOG_ERROR(*this << "failed to bind the socket");
        throw kestrix_status_exception(status_failure);
    }

    if (!retry) {
        if (!try_connect()) throw kestrix_status_exception(status_failure);
        connected();
        return;
    }
    retry_timer = std::make_unique<periodic_timer>(
        1, resolution_seconds, 10,
        [this] {
            if (state == 1 || !try_connect()) return;
            periodic_timer::stop(std::move(retry_timer));
            connected();
        },
        [this] {
            // Also runs after a success on the last attempt.
            if (state != 1) give_up();
        });
}

bool hal_hapd_socket::try_connect() noexcept {
    return ::connect(fd, reinterpret_cast<sockaddr const*>(&remote), sizeof(remote)) == 0;
}

void hal_hapd_socket::connected() {
    state = 1;
    discard_stale();
    if (on_connected) on_connected(*this);
}

void hal_hapd_socket::give_up() const {
    OSTRA_LOG_ERROR(*this << "failed to connect to hostapd. Giving up.");
    FILE* listing = ::popen("ps | grep hostapd", "r");
    if (listing == nullptr) return;
    char line[reply_buffer_size] = {};
    if (std::fgets(line, sizeof(line), listing) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        OSTRA_LOG_ERROR(*this << line);
    }
    ::pclose(listing);
}

void hal_hapd_socket::discard_stale() const noexcept {
    // A reply that came after its command timed out, or anything queued
    // before the connect, would otherwise answer the next command.
    char scratch[reply_buffer_size];
    while (::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0) {
    }
}

void hapd_event_queue::add(hapd_event_source& socket) {
    if (sockets.empty()) open_notifier();
    sockets.push_back(&socket);
}
void hapd_event_queue::remove(hapd_event_source const& socket) noexcept {
    sockets.erase(std::remove(sockets.begin(), sockets.end(), &socket), sockets.end());
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](auto const& item) { return item.first == &socket; }),
                  pending.end());
    if (sockets.empty()) close_notifier();
}

void hapd_event_queue::watch_all(int self, int exit_fd, std::vector<pollfd>& watch,
                                 std::vector<hapd_event_source*>& owners) {
    watch.resize(2);
    watch[0] = pollfd{self, POLLIN, 0};
    watch[1] = pollfd{exit_fd, POLLIN, 0};
    owners.clear();
    for (hapd_event_source* socket : sockets) {
        if (socket->get_fd() == self) continue;
        watch.push_back(pollfd{socket->get_fd(), POLLIN, 0});
        owners.push_back(socket);
    }
}

void hapd_event_queue::collect(std::vector<pollfd>& watch, std::vector<hapd_event_source*> const& owners) {
    for (std::size_t i = 2; i < watch.size(); ++i) {
        if (watch[i].revents == 0) continue;
        // All of it: hostapd sent these before the reply.
        bool read = false;
        while (auto line = owners[i - 2]->receive_event()) {
            pending.emplace_back(owners[i - 2], std::move(*line));
            read = true;
        }
        if (!read && (watch[i].revents & POLLIN) == 0) watch[i].fd = -1;
    }
}

void hapd_event_queue::push(hapd_event_source& socket, std::string line) {
    pending.emplace_back(&socket, std::move(line));
}

void hapd_event_queue::dispatch_later() noexcept {
    if (pending.empty() || notified || notifier_fd < 0) return;
    uint64_t const one = 1;
    // Should it fail, the lines go out with the next event line.
    notified = ::write(notifier_fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

void hapd_event_queue::dispatch() noexcept {
    // A handler's own commands queue more lines; this loop takes them.
    if (dispatching) return;
    dispatching = true;
    while (!pending.empty()) {
        auto item = std::move(pending.front());
        pending.pop_front();
        try {
            item.first->handle_events(item.second);
        } catch (std::exception const& e) {
            OSTRA_LOG_ERROR(*item.first << "hostapd event not handled: " << e.what());
        } catch (...) {
            OSTRA_LOG_ERROR(*item.first << "hostapd event not handled");
        }
    }
    dispatching = false;
}

void hapd_event_queue::notified_cb(csock*, void*) {
    uint64_t count = 0;
    if (::read(notifier_fd, &count, sizeof(count)) < 0 && errno != EAGAIN)
        OSTRA_LOG_ERROR("error while reading the hostapd event queue's descriptor");
    notified = false;
    dispatch();
}

void hapd_event_queue::open_notifier() {
    int const fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        OSTRA_LOG_ERROR("hostapd event queue: eventfd failed: " << std::strerror(errno));
        throw kestrix_status_exception(status_failure);
    }
    try {
        notifier_watch = std::make_unique<csock_wrapper>(fd, "hostapd events", notified_cb, nullptr);
    } catch (...) {
        ::close(fd);
        throw;
    }
    notifier_fd = fd;
}

void hapd_event_queue::close_notifier() noexcept {
    notifier_watch.reset();
    if (notifier_fd >= 0) ::close(notifier_fd);
    notifier_fd = -1;
    notified = false;
}

namespace {

hapd_peer* current_peer = nullptr;

// The command and, for SET, the parameter name: never the value, which may
// be a secret, and never more than a name's length.
std::string command_name(std::string const& cmd, std::size_t end_at = std::string::npos) {
    constexpr std::size_t name_max = 64;
    std::size_t const name_end = cmd.find(' ', cmd.rfind("SET ", 0) == 0 ? 4 : 0);
    return cmd.substr(0, std::min({name_end, end_at, name_max}));
}

}  // namespace

void hal_hapd_socket::set_peer(hapd_peer* peer) noexcept {
    current_peer = peer;
}

void hal_hapd_socket::check_command(std::string const& cmd) const {
    // hostapd reads one datagram of at most 4095 bytes and takes each value
    // as one line; anything else it would cut or split.
    std::string_view const breaks("\0\r\n", 3);
    bool const too_long = cmd.size() > max_command_size;
    std::size_t const first_break = cmd.find_first_of(breaks);
    if (!too_long && first_break == std::string::npos) return;
    OSTRA_LOG_ERROR(*this << "command not sent, "
                          << (too_long ? "longer than 4095 bytes" : "a NUL byte or line break in it") << ": "
                          << command_name(cmd, first_break));
    throw kestrix_status_exception(-EINVAL);
}

void hal_hapd_socket::refuse_when_gone(std::string const& cmd) const {
    if (current_peer == nullptr || current_peer->gone().empty()) return;
    OSTRA_LOG_ERROR(*this << "command not sent, hostapd " << current_peer->gone() << ": "
                          << command_name(cmd));
    throw kestrix_status_exception(status_failure);
}

void hal_hapd_socket::peer_lost() const {
    reply_missed = true;
    OSTRA_LOG_ERROR(*this << "no reply, hostapd " << current_peer->gone());
    throw kestrix_status_exception(status_failure);
}

std::string hal_hapd_socket::send_cmd_sync(std::string const& cmd) const {
    if (auto reply = send_cmd_within(cmd, reply_deadline)) return std::move(*reply);
    reply_timed_out();
}

std::optional<std::string> hal_hapd_socket::send_cmd_within(std::string const& cmd,
                                                            std::chrono::milliseconds limit) const {
    check_command(cmd);
    refuse_when_gone(cmd);
    if (reply_missed) discard_stale();
    ssize_t sent = ::send(fd, cmd.data(), cmd.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 || static_cast<size_t>(sent) != cmd.size()) {
        // hostapd's socket refuses once hostapd has died.
        if (current_peer != nullptr && current_peer->check_exit()) peer_lost();
        OSTRA_LOG_ERROR(*this << "sending msg to hostapd failed");
        throw kestrix_status_exception(status_failure);
    }
    return receive_reply(limit);
}

std::optional<std::string> hal_hapd_socket::receive_reply(std::chrono::milliseconds limit) const {
    using clock = std::chrono::steady_clock;
    // No handler runs inside a wait, so the set of event connections stays
    // as it is and the buffers can be reused.
    static std::vector<pollfd> watch;
    static std::vector<hapd_event_source*> owners;
    int const exit_fd = current_peer != nullptr ? current_peer->exit_descriptor() : -1;
    hapd_event_queue::watch_all(fd, exit_fd, watch, owners);
    struct dispatch_guard {
        ~dispatch_guard() { hapd_event_queue::dispatch_later(); }
    } const later;

    char buffer[reply_buffer_size];
    if (current_peer == nullptr && watch.size() == 2 && limit == reply_deadline && receive_waits()) {
        // Nothing else to read meanwhile: the receive itself waits, which
        // saves the poll of every command.
        ssize_t const received = ::recv(fd, buffer, reply_buffer_size - 1, 0);
        if (received >= 0) return reply_text(buffer, static_cast<size_t>(received));
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            reply_missed = true;
            return std::nullopt;
        }
        if (errno != EINTR) {
            OSTRA_LOG_ERROR(*this << "error while receiving response from hostapd");
            throw kestrix_status_exception(status_failure);
        }
    }

    auto const deadline = clock::now() + limit;
    // The wait looks at the process once a second: whether it was stopped,
    // and, without a descriptor that announces its exit, whether it exited.
    constexpr long long peer_check_ms = 1000;
    bool const check_exit_by_time = current_peer != nullptr && exit_fd < 0;
    auto const time_left = [&]() -> int {
        long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        left = std::clamp<long long>(left, 0, 1 << 30);
        if (current_peer != nullptr) left = std::min(left, peer_check_ms);
        return static_cast<int>(left);
    };
    int timeout = time_left();
    // hostapd's limit of failed waits in a row before it reads anyway.
    constexpr int max_interrupted = 10;
    int interrupted = 0;
    for (;;) {
        int const ready = ::poll(watch.data(), watch.size(), timeout);
        if (ready < 0) {
            int const error = errno;
            if (error != EINTR && error != EBUSY) {
                OSTRA_LOG_ERROR(*this << "got select error when trying to read data: "
                                      << std::strerror(error));
                throw kestrix_status_exception(-error);
            }
            if (++interrupted <= max_interrupted) {
                timeout = time_left();
                continue;
            }
        } else {
            interrupted = 0;
            hapd_event_queue::collect(watch, owners);
            bool const exited = watch[1].revents != 0 || (check_exit_by_time && ready == 0);
            if (exited && current_peer->check_exit() && watch[0].revents == 0) peer_lost();
            if (ready == 0 && current_peer != nullptr && current_peer->check_stopped()) peer_lost();
            if (ready == 0 && clock::now() >= deadline) break;
            if (watch[0].revents == 0) {
                timeout = time_left();
                if (timeout == 0) break;
                continue;
            }
        }
        ssize_t const received = ::recv(fd, buffer, reply_buffer_size - 1, MSG_DONTWAIT);
        if (received < 0) {
            if (interrupted == 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                timeout = time_left();
                if (timeout == 0) break;
                continue;
            }
            if (current_peer != nullptr && current_peer->check_exit()) peer_lost();
            OSTRA_LOG_ERROR(*this << "error while receiving response from hostapd");
            throw kestrix_status_exception(status_failure);
        }
        return reply_text(buffer, static_cast<size_t>(received));
    }
    reply_missed = true;
    return std::nullopt;
}

std::string hal_hapd_socket::reply_text(char const* buffer, size_t length) {
    if (length > 0 && buffer[length - 1] == '\n') --length;
    return std::string(buffer, ::strnlen(buffer, length));
}

void hal_hapd_socket::reply_timed_out() const {
    reply_missed = true;
    OSTRA_LOG_ERROR(*this << "timeout reached waiting for hostapd response");
    throw kestrix_status_exception(-EBUSY);
}

bool hal_hapd_socket::receive_waits() const noexcept {
    if (receive_timeout == reply_deadline) return true;
    // Zero would mean no limit at all.
    auto const limit = std::max(std::chrono::duration_cast<std::chrono::microseconds>(reply_deadline),
                                std::chrono::microseconds(1));
    timeval const value{static_cast<time_t>(limit.count() / 1'000'000),
                        static_cast<suseconds_t>(limit.count() % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)) != 0) return false;
    receive_timeout = reply_deadline;
    return true;
}

void hal_hapd_socket::send_cmd_sync_success(std::string const& cmd) const {
    if (send_cmd_sync(cmd).find("OK") != std::string::npos) return;
    OSTRA_LOG_ERROR(*this << "sending cmd to hostapd failed: " << cmd);
    throw kestrix_status_exception(status_failure);
}

void hal_hapd_socket::attach() const {
    send_cmd_sync_success("ATTACH");
}

std::ostream& operator<<(std::ostream& os, hal_hapd_socket const& socket) {
    return os << std::quoted(socket.get_path().string()) << ": ";
}

hal_hapd_control_socket::hal_hapd_control_socket(std::filesystem::path const& socket_path)
    : hal_hapd_socket(socket_path, {}) {}

std::ostream& operator<<(std::ostream& os, hal_hapd_control_socket const& socket) {
    return os << "Control-Socket " << static_cast<hal_hapd_socket const&>(socket);
}

std::ostream& operator<<(std::ostream& os, hapd_event_source const& socket) {
    return os << "Event-Socket " << static_cast<hal_hapd_socket const&>(socket);
}

}  // namespace qor::ostra_hal
