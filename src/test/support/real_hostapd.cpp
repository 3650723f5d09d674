/*
 * Runs the library's hostapd control code against a hostapd program given by path, over a veth
 * pair in a private network namespace. start() skips where the environment cannot support this,
 * then sets up kernel, root and interface, launches hostapd and adds a wired BSS; TearDown() takes
 * it all down again. ctrl_client talks to a control socket directly, without the library, and
 * waits in real time, while the library's timers run on the virtual clock.
 */
#include "real_hostapd.hpp"

#include "registry_roles.hpp"

#include "ostra_hal_kernel.hpp"
#include "ostra_hal_role_ap.hpp"
#include "param_list_builder.hpp"

#include <runtime/runtime_sim.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace ostra_test {

fs::path const debian_hostapd = "/usr/sbin/hostapd";

namespace {

int const ip_missing = 127;  // the shell's code for a program it cannot find

// iproute2 with a fixed argument vector: nothing here passes through a shell.
int run_ip(std::vector<std::string> args) {
    // Taken by value because execvp wants mutable pointers, which point into these strings until
    // the child has replaced itself.
    args.insert(args.begin(), "ip");
    // Built before the fork, so the child allocates nothing between fork and exec.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t const child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Silences ip, whose error messages would clutter the test output when a probe fails.
        int const null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2), ::dup2(null, 1);
        ::execvp("ip", argv.data());
        ::_exit(ip_missing);
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay unreaped and status
    // would still read 0, which means success.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives -1, which no exit code (0 to 255) can be mistaken for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// An empty string means the tests can run; otherwise it is the reason to skip. The namespace comes
// first, so that the probe makes its interfaces inside it.
std::string real_peer_unavailable() {
    if (std::getenv("OSTRA_UNDER_EMULATOR") != nullptr) return "no network namespaces under the emulator";
    if (!qor::sim::hostapd::private_network_namespace()) return "cannot make a private network namespace";
    // Static, so the probe runs once per process and later calls reuse its answer.
    static std::string const veth = [] {
        // A missing iproute2 is no reason to skip: veth_pair says so loudly.
        int const made = run_ip({"link", "add", "ostraprobe", "type", "veth", "peer", "name", "ostraprobep"});
        if (made == ip_missing) return std::string();
        if (made != 0) return std::string("the kernel cannot make a veth pair");
        // Deleting one end of a veth pair removes the other as well.
        run_ip({"link", "del", "ostraprobe"});
        return std::string();
    }();
    return veth;
}

veth_pair::veth_pair(std::string name) : name_(std::move(name)) {
    // The peer gets the name plus "p", as in wlan0 and wlan0p. Linux allows 15 characters, so the
    // name itself may have at most 14.
    int const made = run_ip({"link", "add", name_, "type", "veth", "peer", "name", name_ + "p"});
    if (made == ip_missing) throw std::runtime_error("ip (iproute2) is missing: run scripts/deps.sh");
    if (made != 0) throw std::runtime_error("ip link add " + name_ + " failed");
    if (run_ip({"link", "set", name_, "up"}) != 0 || run_ip({"link", "set", name_ + "p", "up"}) != 0) {
        // The destructor does not run when the constructor throws, so the pair has to be removed
        // here.
        run_ip({"link", "del", name_});
        throw std::runtime_error("ip link set " + name_ + " up failed");
    }
}

veth_pair::~veth_pair() {
    run_ip({"link", "del", name_});
}

std::string veth_pair::mac() const {
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", name_.c_str());
    int const result = ::ioctl(fd, SIOCGIFHWADDR, &request);
    // Saved before close(), which may overwrite errno.
    int const error = errno;
    ::close(fd);
    if (result != 0) throw std::system_error(error, std::generic_category(), "SIOCGIFHWADDR " + name_);
    // Read as unsigned: with a signed char, 0x82 would be widened to a negative int and print as
    // ffffff82.
    auto const* bytes = reinterpret_cast<unsigned char const*>(request.ifr_hwaddr.sa_data);
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

std::string add_wired_bss_command(std::string const& ifname, fs::path const& directory) {
    return "ADD " + ifname + " " + directory.string() + " wired";
}

namespace {

sockaddr_un unix_address(fs::path const& path) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // Strictly shorter than the array, so the zeroed struct still ends the path with a null byte.
    if (path.string().size() >= sizeof(un.sun_path)) throw std::length_error("socket path too long");
    std::memcpy(un.sun_path, path.c_str(), path.string().size());
    return un;
}

}  // namespace

// A connected client needs the server's socket to exist already and receives from that peer only.
// An unconnected one names the server on each send.
ctrl_client::ctrl_client(fs::path const& server, bool connected) : server_(server), connected_(connected) {
    static std::atomic<int> serial{0};
    // A datagram server can answer only a client bound to an address. Process id and serial keep
    // clients of parallel test runs apart.
    local_ = "/tmp/ohc." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_un const local = unix_address(local_);
    sockaddr_un const remote = unix_address(server);
    ::unlink(local_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr const*>(&local), sizeof(local)) != 0 ||
        (connected && ::connect(fd_, reinterpret_cast<sockaddr const*>(&remote), sizeof(remote)) != 0)) {
        // Cleans up by hand, since the destructor will not run, and keeps the first error for the
        // exception.
        int const error = errno;
        ::close(fd_);
        ::unlink(local_.c_str());
        throw std::system_error(error, std::generic_category(), "control client of " + server.string());
    }
}

// Closing the socket leaves its file behind, hence the unlink.
ctrl_client::~ctrl_client() {
    ::close(fd_);
    ::unlink(local_.c_str());
}

void ctrl_client::send(std::string_view bytes) const {
    sockaddr_un const remote = unix_address(server_);
    ssize_t const sent = connected_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                    : ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                               reinterpret_cast<sockaddr const*>(&remote), sizeof(remote));
    if (sent != static_cast<ssize_t>(bytes.size()))
        throw std::system_error(errno, std::generic_category(), "send");
}

// Nothing comes back on a timeout or a failed read, whereas an empty datagram gives an empty
// string. A negative limit would make poll wait forever; request() returns before passing one.
std::optional<std::string> ctrl_client::receive(std::chrono::milliseconds limit) const {
    pollfd watch{fd_, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // Larger than any reply hostapd sends, so a long one is not cut here.
    std::string buffer(65536, '\0');
    ssize_t const received = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (received < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(received));
    return buffer;
}

std::optional<std::string> ctrl_client::request(std::string_view command,
                                                std::chrono::milliseconds limit) const {
    send(command);
    // One deadline covers the whole exchange, so a stream of events cannot extend it: with a limit
    // of 1000 ms and an event after 300, about 700 remain.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto reply = receive(left);
        // hostapd puts a level such as <3> before its unsolicited events, so a datagram starting
        // with '<' is not the reply and the loop reads on.
        if (!reply || reply->empty() || (*reply)[0] != '<') return reply;
    }
}

// The skip and the fatal assertions return from this function only, so a test has to check for
// them before it goes on.
void real_hostapd_fixture::start(fs::path const& program, qor::sim::hostapd::script const& script) {
    std::string const why = real_peer_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(program)) << program << " is missing: run scripts/deps.sh";
    qor::runtime::reset(qor::runtime::clock_mode::virtual_time);
    qor::ostra_hal::set_kernel(&kernel);
    root_ = std::make_unique<qor::sim::hostapd::test_root>(program);
    // Set before any target_path() call below, since the socket paths are resolved against this
    // root.
    qor::ostra_hal::set_filesystem_root(root_->path());
    // Debian's hostapd reads no script; the simulator reads this one.
    script.install(*root_ / "script", *root_ / "report");
    veth_ = std::make_unique<veth_pair>("wlan0");

    hostapd_ = std::make_unique<qor::ostra_hal::hal_hostapd>();
    // The socket file appears in real time, but the library's timers move only when the virtual
    // clock is advanced, so both steps come before the readiness check.
    ASSERT_TRUE(qor::sim::hostapd::wait_for([this] { return fs::exists(global_path()); }));
    qor::runtime::advance(1000);
    ASSERT_TRUE(hostapd_->global_control().is_ready());
    // Needs the veth pair made above: wlan0 is the interface this BSS is added on.
    hostapd_->global_control().send_cmd_sync_success(
        add_wired_bss_command("wlan0", qor::ostra_hal::target_path("/var/run/hostapd")));
    ASSERT_TRUE(fs::is_socket(bss_path()));
}

// The registry goes before the hostapd object, and the root directory only after the library's
// root points elsewhere. Resetting an empty pointer does nothing, so this also works after a
// skipped start.
void real_hostapd_fixture::TearDown() {
    registry_.reset();
    hostapd_.reset();
    veth_.reset();
    qor::ostra_hal::set_filesystem_root("/");
    root_.reset();
    qor::ostra_hal::set_kernel(nullptr);
    qor::runtime::reset(qor::runtime::clock_mode::virtual_time);
}

// The returned control is reached through registry_, so the reference must not be used after
// TearDown() or a second call.
qor::ostra_hal::hal_hapd_role_control& real_hostapd_fixture::open_access_point() {
    using namespace qor::ostra_hal;
    ostra_test::hw_description board(295);
    board.radio(0, KESTRIX_RADIO_BAND_5G, 30, "wlan0");
    registry_ = std::make_unique<global_config>(board.get());
    ostra_test::param_list_builder params;
    params.add(param_own_mac, {0x02, 0x11, 0x22, 0x33, 0x44, 0x01}).add_u8(param_enabled, 1);
    ostra_test::configuration_builder setup;
    // Role 1 sits on radio 0, the one described above, and is looked up by the same id below.
    setup.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "wlan0", &params);
    // The roles only: the test drives the BSS itself.
    ostra_test::add_roles(*registry_, setup.get());
    return registry_->get_role_ap(1).open_hapd_control();
}

// Lets a test shut down early; the framework's own TearDown() then runs a second time on empty
// members.
void real_hostapd_fixture::stop() {
    TearDown();
}

fs::path real_hostapd_fixture::global_path() const {
    return qor::ostra_hal::target_path("/var/run/hostapd/global");
}

// Resolved on each call, so after TearDown() it no longer points into the temporary root.
fs::path real_hostapd_fixture::bss_path() const {
    return qor::ostra_hal::target_path("/var/run/hostapd/wlan0");
}

}  // namespace ostra_test
