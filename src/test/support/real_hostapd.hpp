// Debian's hostapd 2.10 as a real peer. A `driver=wired` BSS on one end of a
// veth pair needs no Wi-Fi hardware and still runs hostapd's own state
// machine: it reaches ENABLED and sends AP-ENABLED / AP-DISABLED on ENABLE /
// DISABLE. Everything lives in the test program's private network namespace.
#pragma once

#include "ostra_hal_config.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_wrapper.hpp"
#include "sim_kernel.hpp"

#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostra_test {

extern std::filesystem::path const debian_hostapd;

// Why the kernel cannot host the real peer here (no private namespace, no
// veth); empty when it can. A missing hostapd is not a reason: deps.sh
// installs it.
std::string real_peer_unavailable();

// A veth pair in the current network namespace, both ends up; `name` is the
// end hostapd serves, `name` + "p" the other. Deleted by the destructor.
class veth_pair {
public:
    explicit veth_pair(std::string name);
    veth_pair(veth_pair const&) = delete;
    veth_pair& operator=(veth_pair const&) = delete;
    ~veth_pair();

    std::string const& name() const noexcept { return name_; }
    // "aa:bb:cc:dd:ee:ff", as hostapd prints it.
    std::string mac() const;

private:
    std::string name_;
};

// hostapd's global command that adds a wired BSS on `ifname` with its control
// socket in `directory`.
std::string add_wired_bss_command(std::string const& ifname, std::filesystem::path const& directory);

// The target build's extension that a command uses, or empty: what stock
// hostapd 2.10 refuses of what the library sends.
std::string extension_in(std::string const& command);

// A client of one control socket that sends bytes exactly as given (no check
// of the library in between) and waits in real time, as hostapd runs in real
// time. An unconnected client addresses each datagram: the kernel then limits
// what waits in its queue to net.unix.max_dgram_qlen, where a connected one
// is bounded only by the sender's buffer.
class ctrl_client {
public:
    explicit ctrl_client(std::filesystem::path const& server, bool connected = true);
    ctrl_client(ctrl_client const&) = delete;
    ctrl_client& operator=(ctrl_client const&) = delete;
    ~ctrl_client();

    int fd() const noexcept { return fd_; }
    void send(std::string_view bytes) const;
    // The next datagram, or nothing within `limit`.
    std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(2)) const;
    // Sends and returns the reply; event lines ("<n>...") on the way are skipped.
    std::optional<std::string> request(std::string_view command,
                                       std::chrono::milliseconds limit = std::chrono::seconds(2)) const;

private:
    int fd_ = -1;
    std::filesystem::path local_;
    std::filesystem::path server_;
    bool connected_;
};

// Debian's hostapd started by the library (hal_hostapd) under a temporary
// root, with one wired BSS "wlan0" added through the global interface; its
// control socket is at the library's own path for it.
class real_hostapd_fixture : public ::testing::Test {
protected:
    void SetUp() override { start(debian_hostapd); }
    // Subclasses drop what uses hostapd first, then call this.
    void TearDown() override;

    // The same set-up with another hostapd (the simulated one, for a test
    // that runs against both); skips where the kernel cannot host it. Without
    // `add_bss` hostapd serves no BSS yet: the test adds its own.
    void start(std::filesystem::path const& program,
               qor::sim::hostapd::script const& script = qor::sim::hostapd::script(), bool add_bss = true);

    std::filesystem::path global_path() const;
    std::filesystem::path bss_path() const;
    // The library's access point on the BSS (a one-radio board, role 1 on
    // "wlan0") with its hostapd control open: its event connection is
    // attached.
    qor::ostra_hal::hal_hapd_role_control& open_access_point();
    // Drops the access point and hostapd; start() may follow.
    void stop();

    qor::sim::sim_kernel kernel;
    std::unique_ptr<qor::sim::hostapd::test_root> root_;
    std::unique_ptr<veth_pair> veth_;
    std::unique_ptr<qor::ostra_hal::hal_hostapd> hostapd_;
    std::unique_ptr<qor::ostra_hal::global_config> registry_;
};

}  // namespace ostra_test
