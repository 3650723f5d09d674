#include "ostra_hal_hapd_control.hpp"

#include "ostra_hal_events.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_information_elements.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"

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
constexpr size_t reply_buffer_size = 4096;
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

// Lines of the event connections read while a command waits for its reply.
// hostapd serves all its sockets on one thread and stops answering any of
// them while one monitor's queue is full, so the wait has to keep reading
// them. They are dispatched after the reply, in the order they were read,
// when the loop next sees the queue's own descriptor: no handler runs inside
// a command, and a handler that is registered right after the command still
// sees the event it caused.
class hapd_event_queue {
public:
    static void add(hal_hapd_event_socket& socket) {
        if (sockets.empty()) open_notifier();
        sockets.push_back(&socket);
    }
    static void remove(hal_hapd_event_socket const& socket) noexcept {
        sockets.erase(std::remove(sockets.begin(), sockets.end(), &socket), sockets.end());
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&](auto const& item) { return item.first == &socket; }),
                      pending.end());
        if (sockets.empty()) close_notifier();
    }

    // The event connections other than `self` and their descriptors; watch[0]
    // stays the waiting socket's own, watch[1] hostapd's exit (poll skips
    // it when negative).
    static void watch_all(int self, int exit_fd, std::vector<pollfd>& watch,
                          std::vector<hal_hapd_event_socket*>& owners) {
        watch.resize(2);
        watch[0] = pollfd{self, POLLIN, 0};
        watch[1] = pollfd{exit_fd, POLLIN, 0};
        owners.clear();
        for (hal_hapd_event_socket* socket : sockets) {
            if (socket->get_fd() == self) continue;
            watch.push_back(pollfd{socket->get_fd(), POLLIN, 0});
            owners.push_back(socket);
        }
    }

    // Reads what is ready on the watched event connections; a connection
    // that reports an error without a line is not watched again in this wait.
    static void collect(std::vector<pollfd>& watch, std::vector<hal_hapd_event_socket*> const& owners) {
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

    static void push(hal_hapd_event_socket& socket, std::string line) {
        pending.emplace_back(&socket, std::move(line));
    }

    static void dispatch_later() noexcept {
        if (pending.empty() || notified || notifier_fd < 0) return;
        uint64_t const one = 1;
        // Should it fail, the lines go out with the next event line.
        notified = ::write(notifier_fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
    }

    static void dispatch() noexcept {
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

private:
    static void notified_cb(csock*, void*) {
        uint64_t count = 0;
        if (::read(notifier_fd, &count, sizeof(count)) < 0 && errno != EAGAIN)
            OSTRA_LOG_ERROR("error while reading the hostapd event queue's descriptor");
        notified = false;
        dispatch();
    }

    static void open_notifier() {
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

    static void close_notifier() noexcept {
        notifier_watch.reset();
        if (notifier_fd >= 0) ::close(notifier_fd);
        notifier_fd = -1;
        notified = false;
    }

    static inline std::vector<hal_hapd_event_socket*> sockets;
    static inline int notifier_fd = -1;
    static inline bool notified = false;
    static inline std::unique_ptr<csock_wrapper> notifier_watch;
    static inline std::deque<std::pair<hal_hapd_event_socket*, std::string>> pending;
    static inline bool dispatching = false;
};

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
    static std::vector<hal_hapd_event_socket*> owners;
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

// ---- event connection ----

hal_hapd_event_socket::hal_hapd_event_socket(std::filesystem::path const& socket_path, role_ap& owner)
    : hal_hapd_socket(socket_path, [](hal_hapd_socket&) {}), role(owner) {
    watch = std::make_unique<csock_wrapper>(get_fd(), get_name(), handle_events_cb, this);
    hostapd_connect(false, true);
    attach();
    hapd_event_queue::add(*this);
}

hal_hapd_event_socket::~hal_hapd_event_socket() {
    hapd_event_queue::remove(*this);
}

std::optional<std::string> hal_hapd_event_socket::receive_event() const {
    char buffer[reply_buffer_size];
    ssize_t const received = ::recv(get_fd(), buffer, reply_buffer_size - 1, MSG_DONTWAIT);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            OSTRA_LOG_ERROR(*this << "error while receiving hostapd event");
        return std::nullopt;
    }
    std::size_t length = ::strnlen(buffer, static_cast<size_t>(received));
    // hostapd ends its lines with nothing, but a build or relay that adds a
    // line break must not change the event's name.
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
    return std::string(buffer, length);
}

hal_hapd_event_socket::handler_handle hal_hapd_event_socket::register_hapd_event_cb(std::string_view event,
                                                                                    event_handler handler) {
    handler_handle const handle = next_handle++;
    temporary_handlers[std::string(event)].emplace_back(handle,
                                                        std::make_shared<event_handler>(std::move(handler)));
    return handle;
}

void hal_hapd_event_socket::unregister_hapd_event_cb(std::string_view event, handler_handle handle) {
    auto found = temporary_handlers.find(std::string(event));
    if (found == temporary_handlers.end()) {
        OSTRA_LOG_WARNING("Attempt to unregister callback for unknown event type '" << event << "'");
        return;
    }
    auto& handlers = found->second;
    auto const entry = std::find_if(handlers.begin(), handlers.end(),
                                    [handle](auto const& registered) { return registered.first == handle; });
    if (entry == handlers.end()) {
        OSTRA_LOG_WARNING("Attempt to unregister unknown callback for event type '" << event << "'");
        return;
    }
    handlers.erase(entry);
}

std::string hal_hapd_event_socket::extract_event_type(std::string const& line) {
    std::size_t const prefix_end = line.find('>');
    std::size_t const start = prefix_end == std::string::npos ? 0 : prefix_end + 1;
    auto const end = std::find_if(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(),
                                  [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    return std::string(line.begin() + static_cast<std::ptrdiff_t>(start), end);
}

namespace {

// Events whose state the driver's own events carry; the temporary handlers
// still see them.
constexpr std::string_view nop_events[] = {
    "AP-CSA-FINISHED",
    "DFS-CAC-COMPLETED",
    "DFS-CAC-START",
    "DFS-NOP-FINISHED",
    "DFS-RADAR-DETECTED",
    "EAPOL-4WAY-HS-COMPLETED",
    "CTRL-EVENT-CHANNEL-SWITCH",
    "WPS-ENROLLEE-SEEN",
    "BEACON-RESP-RX-DONE",
    "BEACON-REQ-TX-STATUS",
    "AP-STA-DISCONNECTED",
    "CTRL-EVENT-EAP-STARTED",
    "WPS-PBC-DISABLE",
    "CTRL-EVENT-EAP-PROPOSED-METHOD",
    "WPS-SUCCESS",
    "CTRL-EVENT-EAP-FAILURE",
};

bool is_hex_digit(char c) noexcept {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_space(char c) noexcept {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The text of the first "<key>" followed by at least one character for
// which `accept` holds, up to the first one for which it does not.
template <typename Accept>
std::optional<std::string> first_field(std::string const& line, std::string_view key, Accept accept,
                                       std::size_t from = 0, std::size_t* end_out = nullptr) {
    for (std::size_t at = line.find(key, from); at != std::string::npos; at = line.find(key, at + 1)) {
        std::size_t const start = at + key.size();
        std::size_t end = start;
        while (end < line.size() && accept(line[end])) ++end;
        if (end == start) continue;
        if (end_out != nullptr) *end_out = end;
        return line.substr(start, end - start);
    }
    return std::nullopt;
}

// A field the record keeps in one byte: a larger value would wrap into a
// different meaning (status 256 into 0, "accept"), so the line is refused.
uint8_t one_byte(std::string_view name, unsigned long long value, std::string_view text) {
    if (value <= 0xff) return static_cast<uint8_t>(value);
    constexpr std::size_t shown_max = 24;
    OSTRA_LOG_WARNING("hostapd event field " << name << "=" << text.substr(0, shown_max)
                                             << " does not fit in one byte; event dropped");
    throw kestrix_status_exception(-EINVAL);
}

// The value of a run of digits of that base; once past one byte it stops
// growing, so no length of digits overflows.
unsigned long long digits_value(std::string_view digits, unsigned base) {
    unsigned long long value = 0;
    for (char c : digits) {
        unsigned const digit =
            c <= '9' ? static_cast<unsigned>(c - '0')
                     : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
        value = value * base + digit;
        if (value > 0xff) break;
    }
    return value;
}

uint8_t first_number(std::string const& line, std::string_view key) {
    auto const digits = first_field(line, key, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return 0;
    return one_byte(key.substr(0, key.size() - 1), digits_value(*digits, 10), *digits);
}

void put_le32(std::vector<uint8_t>& out, std::size_t at, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
T get_le(std::vector<unsigned char> const& bytes, std::size_t at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T(bytes.at(at + i)) << (8 * i));
    return value;
}

// Neighbor report element: BSSID, BSSID information, operating class,
// channel, PHY type, then sub-elements.
constexpr std::size_t neighbor_fixed_size = 13;
constexpr std::size_t btm_response_size = 20;
constexpr std::size_t btm_candidate_size = 24;
constexpr std::size_t beacon_report_response_size = 48;
// Operating class to parent TSF, the fixed part of a beacon report.
constexpr std::size_t beacon_report_size = 26;

}  // namespace

void hal_hapd_event_socket::handle_events(std::string const& line) {
    std::string const type = extract_event_type(line);
    try {
        if (!run_fixed_handler(type, line)) {
            if (std::find(std::begin(nop_events), std::end(nop_events), type) != std::end(nop_events))
                OSTRA_LOG_INFO(*this << type << " received (nop)");
            else
                OSTRA_LOG_ERROR(*this << "Unknown Event-Type: " << printable(type));
        }
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING(*this << "Exception while processing hostapd event " << printable(type) << ": "
                                << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING(*this << "Exception while processing hostapd event " << printable(type) << ": "
                                << e.what());
    }

    run_temporary_handlers(type, line);
}

void hal_hapd_event_socket::run_temporary_handlers(std::string const& type, std::string const& line) {
    auto const found = temporary_handlers.find(type);
    if (found == temporary_handlers.end() || found->second.empty()) return;
    // A handler may unregister itself or others and register new ones: walk
    // a copy, and run only those still registered when their turn comes.
    auto const snapshot = found->second;
    for (auto const& [handle, handler] : snapshot) {
        auto const is_this = [handle = handle](auto const& registered) { return registered.first == handle; };
        auto& live = temporary_handlers[type];
        if (std::find_if(live.begin(), live.end(), is_this) == live.end()) continue;
        bool done = false;
        try {
            done = (*handler)(line);
        } catch (std::exception const& e) {
            OSTRA_LOG_WARNING(*this << "Exception in temporary handler of hostapd event '" << printable(type)
                                    << "': " << e.what());
            done = true;
        }
        if (done) temporary_handlers[type].remove_if(is_this);
    }
}

void hal_hapd_event_socket::client_mismatch(std::string const& line,
                                            void (*send)(event_mgr_ev_client_connect_info&)) const {
    event_mgr_ev_client_connect_info record{};
    extract_mac(line).copy_to_kestrix_mac(record.mac);
    std::strncpy(record.ifname, role.get_name().c_str(), event_ifname_max);
    send(record);
}

bool hal_hapd_event_socket::run_fixed_handler(std::string const& type, std::string const& line) {
    auto const wps_stop = [this](char const* why) {
        bool const active = role.is_wps_active();
        if (active) OSTRA_LOG_INFO(*this << "WPS stop due to " << why);
        role.set_wps_active(false);
        return active;
    };
    if (type == "AP-STA-CONNECTED") {
        role.client_connected(extract_mac(line));
    } else if (type == "AP-DISABLED") {
        OSTRA_LOG_INFO(*this << "Role is down!");
    } else if (type == "AP-ENABLED") {
        OSTRA_LOG_INFO(*this << "Role is up!");
        role.apply_bridge_params();
    } else if (type == "AP-STA-POSSIBLE-PSK-MISMATCH") {
        client_mismatch(line, ostra_event_client_psk_mismatch);
    } else if (type == "QOR-AP-STA-SAE-MISMATCH") {
        client_mismatch(line, ostra_event_client_sae_mismatch);
    } else if (type == "QOR-AP-PROBE-REQ-RECEIVED") {
        ostra_event_client_probe_req_received(extract_mac(line), role.get_mac());
    } else if (type == "BSS-TM-RESP") {
        ostra_event_send_btm_resp(parse_bss_tm_response(line));
    } else if (type == "WPS-REG-SUCCESS") {
        if (role.is_wps_active()) {
            mac_addr const client = extract_mac(line);
            wps_stop("SUCCESS");
            ostra_event_wps_pbc_success(role.get_id(), client);
        }
    } else if (type == "WPS-TIMEOUT") {
        if (wps_stop("TIMEOUT")) ostra_event_wps_pbc_timeout(role.get_id());
    } else if (type == "WPS-OVERLAP-DETECTED") {
        role.set_last_wps_overlap(std::chrono::steady_clock::now());
        if (wps_stop("OVERLAP")) ostra_event_wps_pbc_overlap(role.get_id());
    } else if (type == "WPS-PBC-ACTIVE") {
        OSTRA_LOG_INFO(*this << "WPS start");
        role.set_wps_active(true);
    } else if (type == "WPS-CANCEL") {
        OSTRA_LOG_INFO(*this << "WPS stop");
        role.set_wps_active(false);
    } else if (type == "WPS-FAIL") {
        OSTRA_LOG_INFO(*this << "WPS start FAILED");
        role.set_wps_active(false);
    } else if (type == "BEACON-RESP-RX") {
        ostra_event_send_beacon_report_resp(parse_beacon_response(line));
    } else {
        return false;
    }
    return true;
}

mac_addr hal_hapd_event_socket::extract_mac(std::string const& line) {
    constexpr std::size_t text_size = 17;
    for (std::size_t at = 0; at + text_size <= line.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < text_size && match; ++i)
            match = i % 3 == 2 ? line[at + i] == ':' : is_hex_digit(line[at + i]);
        if (match) return mac_addr(line.substr(at, text_size));
    }
    throw kestrix_status_exception(status_failure);
}

uint8_t hal_hapd_event_socket::parse_dialog_token(std::string const& line) {
    return first_number(line, "dialog_token=");
}

uint8_t hal_hapd_event_socket::parse_status_code(std::string const& line) {
    return first_number(line, "status_code=");
}

uint8_t hal_hapd_event_socket::parse_bss_termination_delay(std::string const& line) {
    return first_number(line, "bss_termination_delay=");
}

mac_addr hal_hapd_event_socket::parse_target_bssid(std::string const& line) {
    auto const text = first_field(line, "target_bssid=", [](char c) { return !is_space(c); });
    return text ? mac_addr(*text) : mac_addr();
}

std::vector<kestrix_btm_candidate_t> hal_hapd_event_socket::parse_neighbor_hex_entries(
    std::string const& line) {
    std::vector<kestrix_btm_candidate_t> candidates;
    std::size_t from = 0;
    while (auto const text = first_field(
               line, "neighbor=", [](char c) { return !is_space(c); }, from, &from)) {
        if (text->size() <= 1) continue;
        for (wifi_ie const& element : wifi_ie::parse_wifi_ies(hexstr2bytevector(*text))) {
            auto const& data = element.get_data();
            if (element.get_id() != wifi_ie_id::neighbor_report) {
                OSTRA_LOG_ERROR("Unknown IE: " << static_cast<unsigned>(element.get_id()));
                continue;
            }
            if (data.size() < neighbor_fixed_size) continue;
            kestrix_btm_candidate_t candidate{};
            std::copy(data.begin(), data.begin() + 6, candidate.bssid);
            candidate.bssid_info = get_le<uint32_t>(data, 6);
            candidate.operating_class = data[10];
            candidate.channel = data[11];
            candidate.phy_type = data[12];
            if (data.size() > neighbor_fixed_size) {
                std::vector<unsigned char> const rest(data.begin() + neighbor_fixed_size, data.end());
                for (wifi_ie const& sub : wifi_ie::parse_wifi_ies(rest)) {
                    auto const& sub_data = sub.get_data();
                    if (sub.get_id() == wifi_ie_id::bss_transition_candidate_preference) {
                        if (sub_data.empty())
                            OSTRA_LOG_ERROR("Preference Sub-IE has no data");
                        else
                            candidate.preference = sub_data[0];
                    } else if (sub.get_id() == wifi_ie_id::basic_multi_link) {
                        // Control (2 bytes), common-info length, MLD address.
                        if (sub_data.size() <= 8) {
                            OSTRA_LOG_ERROR("Basic Multi-Link sub-element too short: " << sub_data.size());
                        } else if (sub_data[2] <= 6) {
                            OSTRA_LOG_ERROR(
                                "Common Info Length too small: " << static_cast<unsigned>(sub_data[2]));
                        } else {
                            std::copy(sub_data.begin() + 3, sub_data.begin() + 9, candidate.mld_mac);
                        }
                    } else {
                        OSTRA_LOG_ERROR("Unknown Sub-IE: " << static_cast<unsigned>(sub.get_id()));
                    }
                }
            }
            if (!mac_addr(candidate.bssid).is_empty()) candidates.push_back(candidate);
        }
    }
    return candidates;
}

std::vector<uint8_t> hal_hapd_event_socket::parse_bss_tm_response(std::string const& line) {
    auto const candidates = parse_neighbor_hex_entries(line);
    if (candidates.size() > 0xff) throw kestrix_status_exception(status_failure);
    std::vector<uint8_t> record(btm_response_size + btm_candidate_size * candidates.size());
    extract_mac(line).copy_to_kestrix_mac(record.data());
    record[6] = parse_dialog_token(line);
    record[7] = parse_status_code(line);
    record[8] = parse_bss_termination_delay(line);
    parse_target_bssid(line).copy_to_kestrix_mac(record.data() + 9);
    record[16] = static_cast<uint8_t>(candidates.size());
    std::size_t at = btm_response_size;
    for (auto const& candidate : candidates) {
        std::copy(std::begin(candidate.bssid), std::end(candidate.bssid), record.begin() + at);
        put_le32(record, at + 8, candidate.bssid_info);
        record[at + 12] = candidate.operating_class;
        record[at + 13] = candidate.channel;
        record[at + 14] = candidate.phy_type;
        record[at + 15] = candidate.preference;
        std::copy(std::begin(candidate.mld_mac), std::end(candidate.mld_mac), record.begin() + at + 16);
        at += btm_candidate_size;
    }
    return record;
}

std::vector<uint8_t> hal_hapd_event_socket::parse_beacon_response(std::string const& line) {
    std::istringstream words(line);
    std::string event;
    mac_addr client;
    std::string token_text;
    std::string mode_text;
    auto const all_of = [](std::string const& text, int (*is)(int)) {
        return std::all_of(text.begin(), text.end(), [is](unsigned char c) { return is(c) != 0; });
    };
    if (!(words >> event >> client >> token_text >> mode_text) || !all_of(token_text, std::isdigit) ||
        !all_of(mode_text, std::isxdigit)) {
        OSTRA_LOG_ERROR("Invalid report received");
        throw kestrix_status_exception(status_failure);
    }
    uint8_t const token = one_byte("dialog_token", digits_value(token_text, 10), token_text);
    uint8_t const mode = one_byte("report_mode", digits_value(mode_text, 16), mode_text);
    std::string report;
    std::getline(words, report, '\0');
    auto const first = std::find_if_not(report.begin(), report.end(), is_space);
    auto const last = std::find_if_not(report.rbegin(), report.rend(), is_space).base();
    report = first < last ? std::string(first, last) : std::string();

    kestrix_beacon_report_entry_t entry{};
    entry.dialog_token = token;
    entry.report_mode = mode;
    // Bits 1 and 2: the client could not or would not measure.
    constexpr unsigned incapable_or_refused = 0x02 | 0x04;
    if ((mode & incapable_or_refused) == 0 && !report.empty()) {
        std::vector<unsigned char> const bytes = hexstr2bytevector(report);
        if (bytes.size() < beacon_report_size) {
            OSTRA_LOG_ERROR("Invalid report received");
            throw kestrix_status_exception(status_failure);
        }
        entry.operating_class = bytes[0];
        entry.channel = bytes[1];
        entry.measurement_start_time = get_le<uint64_t>(bytes, 2);
        entry.measurement_duration = get_le<uint16_t>(bytes, 10);
        entry.reported_frame_info = bytes[12];
        entry.rcpi = bytes[13];
        entry.rsni = bytes[14];
        std::copy(bytes.begin() + 15, bytes.begin() + 21, entry.bssid);
        entry.antenna_id = bytes[21];
        entry.parent_tsf = get_le<uint32_t>(bytes, 22);
    }
    return create_beacon_report_resp_buffer(client, 1, entry);
}

std::vector<uint8_t> hal_hapd_event_socket::create_beacon_report_resp_buffer(
    mac_addr const& client, int32_t count, kestrix_beacon_report_entry_t const& entry) {
    std::vector<uint8_t> record(beacon_report_response_size);
    client.copy_to_kestrix_mac(record.data());
    put_le32(record, 8, static_cast<uint32_t>(count));
    uint8_t* const out = record.data() + 16;
    out[0] = entry.dialog_token;
    out[1] = entry.report_mode;
    out[2] = entry.operating_class;
    out[3] = entry.channel;
    for (std::size_t i = 0; i < 8; ++i)
        out[8 + i] = static_cast<uint8_t>(entry.measurement_start_time >> (8 * i));
    out[16] = static_cast<uint8_t>(entry.measurement_duration);
    out[17] = static_cast<uint8_t>(entry.measurement_duration >> 8);
    out[18] = entry.reported_frame_info;
    out[19] = entry.rcpi;
    out[20] = entry.rsni;
    std::copy(std::begin(entry.bssid), std::end(entry.bssid), out + 21);
    out[27] = entry.antenna_id;
    for (std::size_t i = 0; i < 4; ++i) out[28 + i] = static_cast<uint8_t>(entry.parent_tsf >> (8 * i));
    return record;
}

void hal_hapd_event_socket::handle_events_cb(csock* sock, void* context) {
    auto& self = *static_cast<hal_hapd_event_socket*>(context);
    try {
        int const reported = csock_fileno(sock);
        if (reported != self.get_fd()) {
            OSTRA_LOG_ERROR(self << "handle_events called with invalid fd: " << reported
                                 << " != " << self.get_fd());
            return;
        }
        // Lines read during a command's wait come first.
        if (auto line = self.receive_event()) hapd_event_queue::push(self, std::move(*line));
        hapd_event_queue::dispatch();
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(self << "hostapd event not handled: " << e.what());
    }
}

std::ostream& operator<<(std::ostream& os, hal_hapd_event_socket const& socket) {
    return os << "Event-Socket " << static_cast<hal_hapd_socket const&>(socket);
}

// ---- per-BSS commands ----

namespace {

char const* const hapd_state_texts[] = {"UNINITIALIZED", "DISABLED", "COUNTRY_UPDATE", "ACS",
                                        "HT_SCAN",       "DFS",      "ENABLED"};
char const* const hapd_state_names[] = {"uninitialized", "disabled", "country_update", "acs",
                                        "ht_scan",       "dfs",      "enabled"};

// The first line that starts with "state=" followed by [A-Z_]* up to its end.
// Only a whole line counts: other keys end in "state=" and an SSID may hold
// any text.
std::optional<std::string> find_state_line(std::string const& reply) {
    static constexpr std::string_view key = "state=";
    for (std::size_t at = 0; at < reply.size(); at = reply.find('\n', at) + 1) {
        if (reply.compare(at, key.size(), key) == 0) {
            std::size_t end = at + key.size();
            while (end < reply.size() && ((reply[end] >= 'A' && reply[end] <= 'Z') || reply[end] == '_'))
                ++end;
            // The reply's own last line break was taken off with the reply.
            if (end == reply.size() || reply[end] == '\n')
                return reply.substr(at + key.size(), end - at - key.size());
        }
        if (reply.find('\n', at) == std::string::npos) break;
    }
    return std::nullopt;
}

hapd_state hapd_state_from_text(std::string const& text) {
    for (std::size_t i = 0; i < std::size(hapd_state_texts); ++i)
        if (text == hapd_state_texts[i]) return static_cast<hapd_state>(i);
    throw std::out_of_range("unknown hostapd state " + text);
}

// Wireless-mode bits of the daemon's configuration.
constexpr unsigned wlan_mode_n = 8;
constexpr unsigned wlan_mode_ac = 16;
constexpr unsigned wlan_mode_ax = 32;
constexpr unsigned wlan_mode_be = 64;

// WPA's limits of a passphrase.
constexpr std::size_t passphrase_min = 8;
constexpr std::size_t passphrase_max = 63;
// 64 characters are the PSK itself, in hex.
constexpr std::size_t psk_hex_size = 64;
// The longest SSID and WPS device name that 802.11 and WPS carry.
constexpr std::size_t ssid_max = 32;
constexpr std::size_t wps_name_max = 32;
// hostapd refuses a push-button start this long after an overlap.
constexpr auto wps_overlap_window = std::chrono::seconds(120);

char const* flag(bool on) noexcept {
    return on ? "1" : "0";
}

// 802.11 fields are little-endian, also in hex.
std::string little_endian_hex(uint16_t value) {
    return hex2str(value & 0xff, 2) + hex2str(value >> 8, 2);
}

template <std::size_t N>
std::string names_of(uint8_t const (&codes)[N], std::string_view (*name)(unsigned char) noexcept) {
    std::string list;
    for (uint8_t code : codes) {
        std::string_view const text = name(code);
        if (text.empty()) break;
        list += std::string(text) + " ";
    }
    return list;
}

// hostapd has one group cipher and one group management cipher: of two
// slots the first named one is sent, and a different second one is dropped
// with a warning.
template <std::size_t N>
std::string first_name_of(hal_hapd_role_control const& control, char const* what, uint8_t const (&codes)[N],
                          std::string_view (*name)(unsigned char) noexcept) {
    std::string_view first;
    for (uint8_t code : codes) {
        std::string_view const text = name(code);
        if (text.empty() || text == first) continue;
        if (first.empty())
            first = text;
        else
            OSTRA_LOG_WARNING(control << "hostapd takes one " << what << ": " << first << " sent, " << text
                                      << " dropped");
    }
    return std::string(first);
}

char const* const rsn_pairwise_names[] = {"rsn_pairwise ", "rsn_override_pairwise ",
                                          "rsn_override_pairwise_2 "};
char const* const key_mgmt_names[] = {"wpa_key_mgmt ", "rsn_override_key_mgmt ", "rsn_override_key_mgmt_2 "};

std::size_t override_index(wifi_rsn_override which) {
    auto const index = static_cast<std::size_t>(which);
    if (index > 2) throw kestrix_status_exception(-22);
    return index;
}

struct candidate_order {
    bool operator()(kestrix_btm_candidate_t const& a, kestrix_btm_candidate_t const& b) const noexcept {
        if (a.preference != b.preference) return a.preference > b.preference;
        return mac_addr(a.bssid) < mac_addr(b.bssid);
    }
};

}  // namespace

std::ostream& operator<<(std::ostream& os, hapd_state state) {
    auto const index = static_cast<std::size_t>(state);
    return os << (index < std::size(hapd_state_names) ? hapd_state_names[index] : "unknown");
}

hal_hapd_role_control::hal_hapd_role_control(std::filesystem::path const& socket_path, role_ap& owner)
    : hal_hapd_event_socket(socket_path, owner), control(socket_path) {
    control.hostapd_connect(false, false);
}

hal_hapd_role_control::~hal_hapd_role_control() {
    if (!role.is_up()) return;
    try {
        disable();
    } catch (std::exception const&) {
        OSTRA_LOG_WARNING(*this << "Failed to disable hapd before stopping, might be dead already");
    }
}

std::string hal_hapd_role_control::send(std::string const& cmd) const {
    return control.send_cmd_sync(cmd);
}

void hal_hapd_role_control::send_success(std::string const& cmd) const {
    if (send(cmd).find("OK") != std::string::npos) return;
    OSTRA_LOG_ERROR(*this << "sending cmd to hostapd failed: " << cmd);
    throw kestrix_status_exception(status_failure);
}

void hal_hapd_role_control::set_flag(std::string const& name, bool on) const {
    send_success("SET " + name + " " + flag(on));
}

bool hal_hapd_role_control::enable() const {
    if (send("ENABLE").find("OK") != std::string::npos) return true;
    // hostapd refuses to enable an enabled BSS again and then reports nothing.
    if (get_state() == hapd_state::enabled) return false;
    OSTRA_LOG_ERROR(*this << "sending cmd to hostapd failed: ENABLE");
    throw kestrix_status_exception(status_failure);
}

void hal_hapd_role_control::disable() const {
    send("DISABLE");
    role.set_up(false);
}

void hal_hapd_role_control::reload() const {
    send_success("RELOAD");
}

void hal_hapd_role_control::ping() const {
    if (send("PING").find("PONG") == std::string::npos)
        OSTRA_LOG_ERROR(*this << "Did not reply to hostapd ping request!");
}

void hal_hapd_role_control::check_length(char const* what, std::string const& value,
                                         std::size_t limit) const {
    if (value.size() <= limit) return;
    OSTRA_LOG_ERROR(*this << what << " longer than " << limit << " bytes: " << value.size());
    throw kestrix_status_exception(-22);
}

void hal_hapd_role_control::set_ssid(std::string const& ssid) const {
    check_length("SSID", ssid, ssid_max);
    send_success("SET ssid " + ssid);
}

void hal_hapd_role_control::set_country(std::string const& code) const {
    send_success("SET country_code " + code);
}

void hal_hapd_role_control::set_channel(int channel) const {
    send_success("SET channel " + std::to_string(channel));
}

void hal_hapd_role_control::set_bssid(mac_addr const& bssid) const {
    std::ostringstream cmd;
    cmd << "SET bssid " << bssid;
    send_success(cmd.str());
}

void hal_hapd_role_control::set_ignore_broadcast_ssid(int value) const {
    send("SET ignore_broadcast_ssid " + std::to_string(value));
}

void hal_hapd_role_control::set_isolate(bool on) const {
    send(std::string("SET ap_isolate ") + flag(on));
}

void hal_hapd_role_control::set_beacon_prot(bool on) const {
    send(std::string("SET beacon_prot ") + flag(on));
}

void hal_hapd_role_control::set_bss_transition(bool on) const {
    set_flag("bss_transition", on);
}

void hal_hapd_role_control::set_rrm_neighbor_report(bool on) const {
    set_flag("rrm_neighbor_report", on);
}

void hal_hapd_role_control::set_rrm_beacon_report(bool on) const {
    set_flag("rrm_beacon_report", on);
}

void hal_hapd_role_control::set_stationary_ap(bool on) const {
    set_flag("stationary_ap", on);
}

void hal_hapd_role_control::set_rnr(bool on) const {
    set_flag("rnr", on);
}

void hal_hapd_role_control::set_wpa_group_rekey(std::chrono::seconds interval) const {
    send_success("SET wpa_group_rekey " + std::to_string(interval.count()));
}

void hal_hapd_role_control::set_hw_mode(hostapd_hw_mode mode) const {
    send_success("SET hw_mode " + std::string(hal_hostapd_hw_mode_map.at(mode)));
}

void hal_hapd_role_control::set_ht_capab(unsigned int flags) const {
    static char const* const tokens[] = {"[HT40+]",       "[HT40-]",       "[40-INTOLERANT]",
                                         "[SHORT-GI-20]", "[SHORT-GI-40]", "[DSSS_CCK-40]"};
    std::string cmd = "SET ht_capab \"";
    for (std::size_t bit = 0; bit < std::size(tokens); ++bit)
        if (flags & (1u << bit)) cmd += tokens[bit];
    send_success(cmd + "\"");
}

void hal_hapd_role_control::set_wlan_mode(unsigned int modes) const {
    set_flag("ieee80211ac", modes & wlan_mode_ac);
    set_flag("ieee80211ax", modes & wlan_mode_ax);
    set_flag("ieee80211be", modes & wlan_mode_be);
    set_flag("ieee80211n", modes & wlan_mode_n);
}

void hal_hapd_role_control::set_owe_transition_bssid(mac_addr const& bssid) const {
    std::ostringstream cmd;
    cmd << "SET owe_transition_bssid " << bssid;
    send_success(cmd.str());
}

void hal_hapd_role_control::set_owe_transition_ifname(std::string const& ifname) const {
    check_ifname(ifname);
    send_success("SET owe_transition_ifname " + ifname);
}

void hal_hapd_role_control::set_owe_transition_ssid(std::string const& ssid) const {
    check_length("SSID", ssid, ssid_max);
    send_success("SET owe_transition_ssid \"" + ssid + "\"");
}

void hal_hapd_role_control::disable_owe_transition() const {
    send_success("QOR_RESET_OWE_PARAMS");
}

void hal_hapd_role_control::set_owe_transition_role(radio const& owner, int role_index) const {
    auto const found = owner.get_roles().find(role_index);
    if (found == owner.get_roles().end()) {
        OSTRA_LOG_ERROR(*this << "Transition Role " << role_index << " is not existing!");
        throw kestrix_status_exception(-22);
    }
    set_owe_transition_ifname(found->second.get_name());
}

void hal_hapd_role_control::set_wpa(unsigned char mode) const {
    constexpr unsigned char open = 1;
    constexpr unsigned char rsn = 2;
    if (mode != open && mode != rsn) {
        OSTRA_LOG_ERROR(*this << "Legacy Encryption Types are forbidden!");
        throw kestrix_status_exception(status_failure);
    }
    send_success(mode == open ? "SET wpa 0" : "SET wpa 2");
}

void hal_hapd_role_control::set_ieee80211w(unsigned char pmf) const {
    constexpr unsigned char optional = 2;
    set_flag("sae_require_mfp", pmf == optional);
    send_success("SET ieee80211w " + std::to_string(static_cast<int>(hal_pmf_mode_map.at(pmf))));
}

void hal_hapd_role_control::set_sae_pwe(int value) const {
    constexpr int omit_rsnxe = 3;
    set_flag("rsn_override_omit_rsnxe", value == omit_rsnxe);
    if (value < 0 || value > 255) return;
    auto const found = hal_sae_pwe_map.find(static_cast<unsigned char>(value));
    if (found == hal_sae_pwe_map.end()) return;
    send_success("SET sae_pwe " + std::to_string(static_cast<int>(found->second)));
}

void hal_hapd_role_control::set_sae_groups(std::vector<int> const& groups) const {
    if (groups.empty()) return;
    std::string cmd = "SET sae_groups";
    for (int group : groups) cmd += " " + std::to_string(group);
    send_success(cmd);
}

void hal_hapd_role_control::set_group_cipher(kestrix_cfg_security_extended_t const& security) const {
    send_success(rtrim("SET group_cipher " +
                       first_name_of(*this, "group cipher", security.group_cipher, hal_wpa_cipher)));
}

void hal_hapd_role_control::set_group_mgmt_cipher(kestrix_cfg_security_extended_t const& security) const {
    send_success(
        rtrim("SET group_mgmt_cipher " + first_name_of(*this, "group management cipher",
                                                       security.group_mgmt_cipher, hal_wpa_group_cipher)));
}

void hal_hapd_role_control::set_rsn_pairwise(kestrix_cfg_security_extended_t const& security,
                                             wifi_rsn_override which) const {
    std::size_t const index = override_index(which);
    std::string list = names_of(security.pairwise_cipher, hal_wpa_cipher);
    if (list.empty()) {
        if (which == wifi_rsn_override::base) {
            OSTRA_LOG_ERROR(*this << "No valid or supported rsn_pairwise given!");
            throw kestrix_status_exception(-22);
        }
        list = "NONE";
    }
    send_success(rtrim(std::string("SET ") + rsn_pairwise_names[index] + list));
}

void hal_hapd_role_control::set_wpa_key_mgmt(kestrix_cfg_security_extended_t const& security,
                                             wifi_rsn_override which) const {
    std::size_t const index = override_index(which);
    std::string list = names_of(security.key_mgmt, hal_wpa_key_mgmt);
    if (list.empty()) {
        if (which == wifi_rsn_override::base) {
            OSTRA_LOG_ERROR(*this << "No valid or supported wpa_key_mgmt given!");
            throw kestrix_status_exception(-22);
        }
        list = "NONE";
    }
    send_success(rtrim(std::string("SET ") + key_mgmt_names[index] + list));
}

void hal_hapd_role_control::set_mfp_override(kestrix_cfg_security_extended_t const& security,
                                             wifi_rsn_override which) const {
    if (override_index(which) == 0) return;
    auto const found = hal_pmf_mode_map.find(security.mfp);
    int const value = found == hal_pmf_mode_map.end() ? 0 : static_cast<int>(found->second);
    send_success(std::string("SET ") +
                 (which == wifi_rsn_override::first ? "rsn_override_mfp " : "rsn_override_mfp_2 ") +
                 std::to_string(value));
}

void hal_hapd_role_control::set_rsn_overrides(kestrix_cfg_security_extended_t const* pair) const {
    if (pair == nullptr) throw kestrix_status_exception(-22);
    for (auto which : {wifi_rsn_override::first, wifi_rsn_override::second}) {
        auto const& record = pair[static_cast<int>(which) - 1];
        set_wpa_key_mgmt(record, which);
        set_rsn_pairwise(record, which);
        set_mfp_override(record, which);
    }
}

void hal_hapd_role_control::set_security(kestrix_cfg_security_extended_t const& security) const {
    constexpr unsigned char open = 1;
    constexpr unsigned char mfp_optional = 2;
    constexpr unsigned char mfp_required = 3;
    set_wpa(security.mode);
    if (security.mode == open) return;
    set_ieee80211w(security.mfp);
    set_rsn_pairwise(security, wifi_rsn_override::base);
    set_group_cipher(security);
    set_wpa_key_mgmt(security, wifi_rsn_override::base);
    if (security.mfp == mfp_optional || security.mfp == mfp_required) set_group_mgmt_cipher(security);
}

void hal_hapd_role_control::set_wpa_passphrase(std::string const& passphrase) const {
    bool const is_psk =
        passphrase.size() == psk_hex_size &&
        std::all_of(passphrase.begin(), passphrase.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (!is_psk && (passphrase.size() < passphrase_min || passphrase.size() > passphrase_max)) {
        OSTRA_LOG_ERROR(*this << "the psk is invalid. It must have a length between 8 and 64");
        throw kestrix_status_exception(-22);
    }
    if (send((is_psk ? "SET wpa_psk " : "SET wpa_passphrase ") + passphrase).find("OK") != std::string::npos)
        return;
    OSTRA_LOG_ERROR(*this << "setting wpa_passphrase failed");
    throw kestrix_status_exception(status_failure);
}

void hal_hapd_role_control::set_wps_enabled(bool enabled, std::string const& name, uuid const& id,
                                            std::set<unsigned char> const& bands) const {
    if (enabled) {
        check_length("WPS device name", name, wps_name_max);
        // Refused before the first command, not in the middle of the sequence.
        control.check_command("SET device_name " + name);
    }
    send_success(std::string("SET wps_state ") + (enabled ? "2" : "0"));
    if (!enabled) return;
    std::ostringstream uuid_text;
    uuid_text << id;
    std::string rf_bands;
    if (bands.count(KESTRIX_RADIO_BAND_5G) != 0) rf_bands += "a";
    if (bands.count(KESTRIX_RADIO_BAND_2G4) != 0) rf_bands += "g";
    std::string const sequence[] = {
        "SET config_methods push_button",
        "SET eap_server 1",
        "SET pbc_in_m1 1",
        "SET manufacturer QOR",
        "SET uuid " + uuid_text.str(),
        "SET device_name " + name,
        "SET model_name " + name,
        "SET device_type 6-0050F204-1",
        "SET wps_rf_bands " + rf_bands,
        "SET wps_independent 1",
    };
    for (std::string const& cmd : sequence) send_success(cmd);
}

bool hal_hapd_role_control::wps_pbc_start() const {
    OSTRA_LOG_INFO(*this << "Send WPS start");
    try {
        send_success("WPS_PBC");
        role.set_wps_active(true);
        return true;
    } catch (std::exception const&) {
        // The zero time point is "never": the monotonic clock starts at boot,
        // and a router is configured within its first two minutes.
        auto const overlap = role.get_last_wps_overlap();
        if (overlap == std::chrono::steady_clock::time_point{} ||
            std::chrono::steady_clock::now() - overlap >= wps_overlap_window)
            throw;
        OSTRA_LOG_INFO(*this << "WPS start failed due to OVERLAP");
        ostra_event_wps_pbc_overlap(role.get_id());
        return false;
    }
}

void hal_hapd_role_control::wps_pbc_stop() const {
    OSTRA_LOG_INFO(*this << "Send WPS stop");
    role.set_wps_active(false);
    send_success("WPS_CANCEL");
}

std::optional<hapd_state> parse_hapd_status(std::string const& reply) {
    // The state line decides: an SSID or a name in the reply may contain "OK".
    if (auto const state = find_state_line(reply)) return hapd_state_from_text(*state);
    if (reply == "OK") return hapd_state::uninitialized;
    return std::nullopt;
}

hapd_state hal_hapd_role_control::get_state() const {
    std::string const reply = send("STATUS");
    if (auto const state = parse_hapd_status(reply)) return *state;
    OSTRA_LOG_ERROR(*this << "STATUS reply does not contain a state:\n'" << printable(reply) << "'");
    throw kestrix_status_exception(status_failure);
}

bool hal_hapd_role_control::send_beacon_request(mac_addr const& client,
                                                kestrix_beacon_report_rrm_req_params_t const& params) const {
    std::ostringstream cmd;
    cmd << "REQ_BEACON " << client << " "
        << "req_mode=" << hex2str(params.request_mode, 2) << " " << hex2str(params.operating_class, 2)
        << hex2str(params.channel, 2) << little_endian_hex(params.randomization_interval)
        << little_endian_hex(params.measurement_duration) << hex2str(params.measurement_mode, 2)
        << std::pair<mac_addr const, std::string const>(mac_addr(params.bssid), "");
    // The optional sub-elements follow the body in the same hex string.
    cmd << convert_ssid_to_wifi_ie(params.ssid) << convert_beacon_reporting_to_wifi_ie(params.reporting_info)
        << convert_rep_detail_to_wifi_ie(params.reporting_detail);
    // An empty Request sub-element asks for nothing, and clients refuse the
    // whole request for it unless the reporting detail is 1.
    if (params.request_element.count != 0) cmd << convert_request_element_to_wifi_ie(params.request_element);
    for (auto const& ie : convert_ap_channel_report_table_to_wifi_ies(params.ap_channel_reports)) cmd << ie;
    for (auto const& ie : convert_tlv_table_to_wifi_ies(params.tlvs)) cmd << ie;
    return is_ok_or_none_negative_number(send(cmd.str()));
}

bool hal_hapd_role_control::send_bss_transition_request(
    mac_addr const& client, kestrix_bss_transition_mgmt_req_params const& params) const {
    if (params.candidate_count != 0 && params.candidates == nullptr) throw kestrix_status_exception(-22);
    std::ostringstream cmd;
    cmd << "BSS_TM_REQ " << client << " "
        << "pref=" << flag(params.request_mode & 1) << " "
        << "disassoc_imminent=" << flag(params.request_mode & 4) << " "
        << "abridged=" << flag(params.request_mode & 2) << " "
        << "disassoc_timer=" << static_cast<unsigned>(params.disassoc_timer) * 100u << " "
        << "dialog_token=" << static_cast<unsigned>(params.dialog_token) << " "
        << "valid_int=" << static_cast<unsigned>(params.validity_interval) << " ";
    std::set<kestrix_btm_candidate_t, candidate_order> const candidates(
        params.candidates, params.candidates + params.candidate_count);
    for (auto const& candidate : candidates) {
        cmd << "neighbor=" << mac_addr(candidate.bssid) << "," << candidate.bssid_info << ","
            << static_cast<unsigned>(candidate.operating_class) << ","
            << static_cast<unsigned>(candidate.channel) << "," << static_cast<unsigned>(candidate.phy_type);
        mac_addr const mld(candidate.mld_mac);
        if (!mld.is_empty()) {
            // Control and common-info length ahead of the MLD address.
            std::vector<unsigned char> data(3 + mld.bytes().size());
            data[2] = 0x07;
            std::copy(mld.bytes().begin(), mld.bytes().end(), data.begin() + 3);
            cmd << "," << wifi_ie(static_cast<unsigned char>(wifi_ie_id::basic_multi_link), 9, data);
        }
        cmd << " ";
    }
    return is_ok_or_none_negative_number(send(cmd.str()));
}

std::ostream& operator<<(std::ostream& os, hal_hapd_role_control const& control) {
    return os << "Role-Control " << control.get_control();
}

}  // namespace qor::ostra_hal
