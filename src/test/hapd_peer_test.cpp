// Debian's hostapd as the peer: what the library sends is what a real
// hostapd parses. An interface added for nl80211 exists and answers but
// cannot be enabled without a Wi-Fi driver; a wired one on a veth pair can.
#include "ostra_hal_config.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_timer.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "real_hostapd.hpp"
#include "registry_roles.hpp"
#include "sim_kernel.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
namespace fs = std::filesystem;

namespace {

using ostra_test::status_of;

fs::path const debian_hostapd = "/usr/sbin/hostapd";

// The buffer is filled first and then cut to the count that shringbuf_tail returns, so the zero
// bytes behind the text do not end up in the string that find() searches or that a failed check
// prints.
std::string ring() {
    std::string text(70000, '\0');
    text.resize(shringbuf_tail("hostapd", text.data(), text.size()));
    return text;
}

// Each test gets its own hostapd process below a fresh test root. The process lives in real time
// while the library runs on the virtual clock, so tests wait for what hostapd does and advance the
// clock for what the library does.
class hapd_peer_test : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip ends SetUp here, but gtest still runs TearDown. That works because resetting the
        // null hostapd_ and root_ does nothing.
        if (!fs::exists(debian_hostapd)) GTEST_SKIP() << "Debian's hostapd is not installed";
        sim::private_network_namespace();  // without it, runs side by side may meet
        rt::reset(rt::clock_mode::virtual_time);
        root_ = std::make_unique<sim::test_root>(debian_hostapd);
        // The root has to be set before target_path() and before hal_hostapd is built, so that
        // both work below the test root and not on the machine's own /var/run.
        set_filesystem_root(root_->path());
        global_ = target_path("/var/run/hostapd/global");

        hostapd_ = std::make_unique<hal_hostapd>();
        // The socket file comes from another process, so it is awaited in real time. Only then is
        // the virtual clock advanced, which lets the library's timed work run and find the socket;
        // the other way round the time could pass before there is anything to connect to.
        ASSERT_TRUE(sim::wait_for([&] { return fs::exists(global_); }));
        rt::advance(1000);
        ASSERT_TRUE(hostapd_->global_control().is_ready());
    }
    void TearDown() override {
        // The process goes first, while its directory still exists, and the filesystem root points
        // back to "/" before the test root it named is removed.
        hostapd_.reset();
        set_filesystem_root("/");
        root_.reset();
        rt::reset(rt::clock_mode::virtual_time);
    }

    std::unique_ptr<sim::test_root> root_;
    fs::path global_;
    std::unique_ptr<hal_hostapd> hostapd_;
};

TEST_F(hapd_peer_test, global_interface_answers_ping_and_refuses_unknown_commands) {
    auto& global = hostapd_->global_control();
    EXPECT_EQ(global.send_cmd_sync("PING"), "PONG");
    // The two kinds of socket refuse differently: the global one says FAIL to a word it does not
    // know, a BSS socket says UNKNOWN COMMAND.
    EXPECT_EQ(global.send_cmd_sync("NO_SUCH_COMMAND"), "FAIL");
}

TEST_F(hapd_peer_test, added_interface_has_a_control_socket_that_takes_set_and_status) {
    auto& global = hostapd_->global_control();
    global.add_interface("wlan0");
    fs::path const bss = target_path("/var/run/hostapd/wlan0");
    // No wait is needed: add_interface returns after hostapd's answer, and the socket exists by
    // then. The sockets below connect to this path, so the test stops if it is absent.
    ASSERT_TRUE(fs::is_socket(bss));

    hal_hapd_socket events(bss, {});
    events.hostapd_connect(false, true);
    // Only this socket attaches. hostapd sends unsolicited messages to attached clients alone, so
    // the replies read on the control socket are not mixed with events.
    events.attach();
    hal_hapd_control_socket control(bss);
    control.hostapd_connect(false, false);

    EXPECT_EQ(control.send_cmd_sync("PING"), "PONG");
    control.send_cmd_sync_success("SET ssid ostra-test");
    control.send_cmd_sync_success("SET channel 6");
    std::string const status = control.send_cmd_sync("STATUS");
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    EXPECT_EQ(status.rfind("state=UNINITIALIZED\n", 0), 0u) << status;
    // The newlines on both sides make this match a whole line, not a part of a longer one.
    EXPECT_NE(status.find("\nbss[0]=wlan0\n"), std::string::npos) << status;
    EXPECT_EQ(control.send_cmd_sync("NO_SUCH_COMMAND"), "UNKNOWN COMMAND");
    // No nl80211 here: the interface cannot come up.
    EXPECT_EQ(control.send_cmd_sync("ENABLE"), "FAIL");

    // Removing the interface tells its monitor, and the commands' socket saw none of it.
    global.remove_interface("wlan0");
    EXPECT_FALSE(fs::exists(bss));
    // Up to 2000 ms of real time, because the message is sent by another process and the virtual
    // clock has no say in it.
    pollfd watch{events.get_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&watch, 1, 2000), 1);
    char line[256] = {};
    // One byte is held back, so the zero-filled buffer stays terminated whatever length arrives.
    ASSERT_GT(::recv(events.get_fd(), line, sizeof(line) - 1, 0), 0);
    EXPECT_EQ(std::string(line).rfind("<3>", 0), 0u) << line;
    pollfd quiet{control.get_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&quiet, 1, 0), 0);
}

TEST_F(hapd_peer_test, add_of_an_existing_interface_and_remove_of_an_unknown_one_are_refused) {
    auto& global = hostapd_->global_control();
    global.add_interface("wlan1");
    EXPECT_THROW(global.add_interface("wlan1"), kestrix_status_exception);
    // After this the name is free again, so the next removal is refused for an interface that
    // hostapd no longer knows.
    global.remove_interface("wlan1");
    EXPECT_THROW(global.remove_interface("wlan1"), kestrix_status_exception);
    // Pending work of the runtime is run before the ring is read, so that hostapd's output has
    // been carried into it.
    rt::run_until_idle();
    std::string const log = ring();
    EXPECT_NE(log.find("Add interface 'wlan1'"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot add interface - it already exists"), std::string::npos) << log;
    EXPECT_NE(log.find("Remove interface 'wlan1'"), std::string::npos) << log;
}

TEST_F(hapd_peer_test, a_killed_or_stopped_real_hostapd_is_noticed) {
    set_loop_clock(&rt::now_ms);
    struct row {
        char const* name;
        int signal;
        uint64_t wait_ms;  // of loop time after the signal
        char const* gone;
    } const rows[] = {
        {"SIGKILL", SIGKILL, 0, "killed by signal 9 (Killed)"},
        // Four keepalives go unanswered, 10 s apart.
        {"SIGSTOP", SIGSTOP, 40'000, "stalled: no answer for 30 s"},
    };
    for (auto const& r : rows) {
        if (!hostapd_) {
            hostapd_ = std::make_unique<hal_hostapd>();
            ASSERT_TRUE(sim::wait_for([&] { return sim::bound(global_); })) << r.name;
            rt::advance(1000);
            ASSERT_TRUE(hostapd_->global_control().is_ready()) << r.name;
        }
        std::vector<std::string> reports;
        hostapd_->on_gone([&](std::string const& how) { reports.push_back(how); });
        pid_t const pid = hostapd_->process().get_pid();
        ASSERT_EQ(::kill(pid, r.signal), 0) << r.name;
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info,
                           (r.signal == SIGSTOP ? WSTOPPED : WEXITED) | WNOWAIT),
                  0);
        rt::advance(r.wait_ms);
        rt::run_until_idle();
        EXPECT_EQ(reports, (std::vector<std::string>{r.gone})) << r.name;
        EXPECT_EQ(status_of([&] { hostapd_->global_control().add_interface("wlan0"); }), status_failure)
            << r.name;
        hostapd_.reset();
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << r.name << ": reaped, also when stopped";
        EXPECT_EQ(rt::watched_descriptors(), 0u) << r.name;
    }
    set_loop_clock(nullptr);
}

TEST_F(hapd_peer_test, teardown_by_sigterm_ends_hostapd) {
    hostapd_->global_control().add_interface("wlan0");
    // The pid is taken now because the object that knows it is gone after the reset.
    pid_t pid = hostapd_->process().get_pid();
    // The steady clock measures the real time of the teardown; the virtual clock would not move
    // with the process.
    auto const begin = std::chrono::steady_clock::now();
    hostapd_.reset();
    auto const took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin);
    RecordProperty("teardown_ms", std::to_string(took.count()));
    std::cout << "Debian hostapd teardown: " << took.count() << " ms\n";
    // Signal 0 delivers nothing and only asks whether the pid exists. ESRCH also rules out a
    // zombie, so the process has ended and has been reaped.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    // hostapd removes its sockets (and their directory) only when it ran its own shutdown.
    EXPECT_FALSE(fs::exists(global_));
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "Failed"));
}

TEST_F(hapd_peer_test, per_bss_commands_are_parsed_by_a_real_hostapd) {
    qor::sim::sim_kernel kernel;
    // The simulated kernel is installed before the registry is built and taken out after the
    // registry is gone. It lives on this test's stack, so the pointer must not outlast the test.
    set_kernel(&kernel);
    ostra_test::hw_description board(295);
    board.radio(0, KESTRIX_RADIO_BAND_5G, 30, "wlan0");
    auto registry = std::make_unique<global_config>(board.get());
    ostra_test::param_list_builder params;
    params.add(param_own_mac, {0x02, 0x11, 0x22, 0x33, 0x44, 0x01}).add_u8(param_enabled, 1);
    ostra_test::configuration_builder configuration;
    configuration.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "wlan0", &params);
    ostra_test::add_roles(*registry, configuration.get());
    role_ap& ap = registry->get_role_ap(1);
    // hostapd must know the interface before open_hapd_control(), which connects to the socket
    // that this command creates.
    hostapd_->global_control().add_interface("wlan0");

    {
        hal_hapd_role_control const& control = ap.open_hapd_control();
        // The standard part of the vocabulary; a refusal throws.
        control.set_hw_mode(hostapd_hw_mode::a);
        control.set_wpa_group_rekey(std::chrono::seconds(600));
        control.set_bssid(mac_addr(std::string("02:11:22:33:44:01")));
        control.set_ssid("ostra peer");
        control.set_country("DE");
        control.set_channel(36);
        control.set_ht_capab(ht_capab_ht40_plus | ht_capab_short_gi_20);
        control.set_bss_transition(true);
        control.set_rrm_neighbor_report(true);
        control.set_rrm_beacon_report(true);
        kestrix_cfg_security_extended_t const wpa2{2, 2, {1, 0, 0}, {2, 0}, {1, 0}, {2, 0}};
        control.set_security(wpa2);
        control.set_wpa_passphrase("correct horse battery");
        control.set_sae_groups({19, 20});
        // Settings alone do not start a BSS, so the state is the one it had when it was added.
        EXPECT_EQ(ap.get_hapd_state(), hapd_state::uninitialized);
        control.ping();
        EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, ""));
    }
    ap.close_hapd_control();
    registry.reset();
    set_kernel(nullptr);
}

}  // namespace

namespace {

using wired_peer_test = ostra_test::real_hostapd_fixture;

// One client attaches and only listens, the other sends the commands, so that events and replies
// can be read in a fixed order.
TEST_F(wired_peer_test, wired_bss_is_enabled_and_disabled_with_its_events_and_the_interface_mac) {
    ostra_test::ctrl_client monitor(bss_path());
    ASSERT_EQ(monitor.request("ATTACH"), "OK\n");
    ostra_test::ctrl_client control(bss_path());
    auto state_and_bssid = [&control] {
        std::string const status = control.request("STATUS").value_or("");
        // Returns the text from the key up to the end of its line, or nothing if the key is
        // absent. A missing STATUS reply therefore fails the comparison instead of the lookup.
        auto line = [&status](std::string const& key) {
            size_t const at = status.find(key);
            return at == std::string::npos ? std::string() : status.substr(at, status.find('\n', at) - at);
        };
        return line("state=") + " " + line("bssid[0]=");
    };

    EXPECT_EQ(state_and_bssid(), "state=UNINITIALIZED bssid[0]=00:00:00:00:00:00");
    EXPECT_EQ(control.request("ENABLE"), "OK\n");
    EXPECT_EQ(monitor.receive(), "<3>AP-ENABLED ");
    // The address is all zeros until the first start, which takes it from the interface; DISABLE
    // then leaves it in place.
    EXPECT_EQ(state_and_bssid(), "state=ENABLED bssid[0]=" + veth_->mac());
    // A second ENABLE is refused and tells the monitors nothing.
    EXPECT_EQ(control.request("ENABLE"), "FAIL\n");
    EXPECT_EQ(control.request("DISABLE"), "OK\n");
    // This also proves the refused ENABLE silent, since a message from it would be read here
    // first.
    EXPECT_EQ(monitor.receive(), "<3>AP-DISABLED ");
    EXPECT_EQ(state_and_bssid(), "state=DISABLED bssid[0]=" + veth_->mac());
    EXPECT_EQ(control.request("DISABLE"), "FAIL\n");
    // The refused DISABLE must stay silent too, and only waiting can show that.
    EXPECT_EQ(monitor.receive(std::chrono::milliseconds(200)), std::nullopt);
}

}  // namespace
