#include "ostra_hal_hapd_control.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <ostream>

namespace qor::ostra_hal {

namespace {

// Longest path a sockaddr_un keeps with its terminating NUL.
constexpr size_t max_socket_path = sizeof(sockaddr_un::sun_path) - 1;
constexpr size_t reply_buffer_size = 4096;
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
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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

std::string hal_hapd_socket::send_cmd_sync(std::string const& cmd) const {
    discard_stale();
    ssize_t sent = ::send(fd, cmd.data(), cmd.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 || static_cast<size_t>(sent) != cmd.size()) {
        OSTRA_LOG_ERROR(*this << "sending msg to hostapd failed");
        throw kestrix_status_exception(status_failure);
    }
    return receive_reply();
}

std::string hal_hapd_socket::receive_reply() const {
    using clock = std::chrono::steady_clock;
    auto const deadline = clock::now() + reply_deadline;
    char buffer[reply_buffer_size] = {};
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) break;
        pollfd watch{fd, POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready == 0) continue;
        if (ready < 0) {
            int error = errno;
            if (error == EINTR || error == EBUSY) continue;
            OSTRA_LOG_ERROR(*this << "got select error when trying to read data: " << std::strerror(error));
            throw kestrix_status_exception(-error);
        }
        ssize_t received = ::recv(fd, buffer, reply_buffer_size - 1, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            OSTRA_LOG_ERROR(*this << "error while receiving response from hostapd");
            throw kestrix_status_exception(status_failure);
        }
        size_t length = static_cast<size_t>(received);
        if (length > 0 && buffer[length - 1] == '\n') --length;
        return std::string(buffer, ::strnlen(buffer, length));
    }
    OSTRA_LOG_ERROR(*this << "timeout reached waiting for hostapd response");
    throw kestrix_status_exception(-EBUSY);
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

}  // namespace qor::ostra_hal
