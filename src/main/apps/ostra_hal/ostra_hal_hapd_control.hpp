// Client side of hostapd's control sockets: naming, binding and connecting a
// UNIX datagram socket (at once or in the background), and exchanging one
// command for one reply.
#pragma once

#include "ostra_hal_timer.hpp"
#include "ostra_hal_types.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace qor::ostra_hal {

// hostapd takes the text after an interface name as further arguments
// ("wlan0 config=/any/file"), so only plain names may reach a command or a path.
bool is_valid_ifname(std::string_view name) noexcept;
// Throws kestrix_status_exception(-22) after an error line for an invalid name.
void check_ifname(std::string_view name);

class hal_hapd_socket {
public:
    hal_hapd_socket(std::filesystem::path const& path, std::function<void(hal_hapd_socket&)> on_connected);
    hal_hapd_socket(hal_hapd_socket const&) = delete;
    hal_hapd_socket& operator=(hal_hapd_socket const&) = delete;
    ~hal_hapd_socket();

    // retry: connect in the background, once a second, 10 repetitions.
    // event: bind the local name of an event socket instead of a control socket.
    void hostapd_connect(bool retry, bool event);

    std::string send_cmd_sync(std::string const& cmd) const;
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

private:
    bool try_connect() noexcept;
    void connected();
    void give_up() const;
    void discard_stale() const noexcept;
    std::string receive_reply() const;

    int32_t state = 0;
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

}  // namespace qor::ostra_hal
