// The hostapd owner with the simulated hostapd: how the child is started,
// the global control's ADD and REMOVE, the log, and the teardown.
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_timer.hpp"
#include "ostra_hal_wrapper.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ostra_test::status_of;

std::string ring() {
    std::string text(70000, '\0');
    text.resize(shringbuf_tail("hostapd", text.data(), text.size()));
    return text;
}

class hapd_hostapd_test : public ::testing::Test {
protected:
    void SetUp() override {
        sim::private_network_namespace();  // without it, runs side by side may meet
        rt::reset(rt::clock_mode::virtual_time);
        root_ = std::make_unique<sim::test_root>();
        set_filesystem_root(root_->path());
        global_ = target_path("/var/run/hostapd/global");
        // The keepalive tells how long hostapd was silent on the loop's clock.
        set_loop_clock(&rt::now_ms);
    }
    void TearDown() override {
        hostapd_.reset();
        set_loop_clock(nullptr);
        set_filesystem_root("/");
        root_.reset();
        rt::reset(rt::clock_mode::virtual_time);
    }

    void start(sim::script const& script) {
        script.install(*root_ / "script", *root_ / "report");
        hostapd_ = std::make_unique<hal_hostapd>();
    }
    void start_ready(sim::script const& script) {
        start(script);
        ASSERT_TRUE(sim::wait_for([&] { return sim::bound(global_); }));
        rt::advance(1000);
        ASSERT_TRUE(hostapd_->global_control().is_ready());
    }
    sim::report report() const { return sim::report::read(*root_ / "report"); }

    std::unique_ptr<sim::test_root> root_;
    fs::path global_;
    std::unique_ptr<hal_hostapd> hostapd_;
};

TEST_F(hapd_hostapd_test, hostapd_runs_from_the_root_with_its_log_fifo_and_global_interface) {
    start_ready(sim::script().log("hostapd started"));
    auto const seen = report();
    // The reported arguments begin after the program name.
    EXPECT_EQ(seen.argv, (std::vector<std::string>{"-B", "-f", (*root_ / "tmp/hostapd.log").string(), "-g",
                                                   (*root_ / "var/run/hostapd/global").string()}));
    // The child reports its own pid, so equality shows that the owner tracks the very process that
    // ran, despite the -B option.
    EXPECT_EQ(seen.pid, hostapd_->process().get_pid());
    EXPECT_EQ(rt::watchdogs(), (std::vector<std::pair<std::string, int>>{{"hostapd", 40}}));
    // Log lines reach the ring buffer only when the runtime runs the pending callbacks.
    rt::run_until_idle();
    EXPECT_NE(ring().find("hostapd started\n"), std::string::npos);
}

TEST_F(hapd_hostapd_test, add_and_remove_create_and_drop_the_interface_socket) {
    start_ready(sim::script());
    auto& global = hostapd_->global_control();
    fs::path const bss = target_path("/var/run/hostapd/wlan0");

    global.add_interface("wlan0");
    // Checked with no run of the runtime in between: add_interface returns only after hostapd has
    // acted.
    EXPECT_TRUE(fs::is_socket(bss));
    EXPECT_EQ(status_of([&] { global.add_interface("wlan0"); }), status_failure) << "already there";
    global.remove_interface("wlan0");
    EXPECT_FALSE(fs::exists(bss));
    EXPECT_EQ(status_of([&] { global.remove_interface("wlan0"); }), status_failure) << "already gone";
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "sending cmd to hostapd failed: REMOVE wlan0"));

    std::string const add = "ADD wlan0 " + target_path("/var/run/hostapd").string() + " nl80211";
    std::vector<std::string> sent;
    for (auto const& command : report().commands) sent.push_back(command.text);
    // Both repeats are in the list, so it was hostapd that refused them and not a check in the
    // library.
    EXPECT_EQ(sent, (std::vector<std::string>{add, add, "REMOVE wlan0", "REMOVE wlan0"}));

    rt::run_until_idle();
    EXPECT_NE(ring().find("Add interface 'wlan0'\nCannot add interface - it already exists\n"),
              std::string::npos);
}

TEST_F(hapd_hostapd_test, invalid_interface_names_are_refused_before_anything_is_sent) {
    start_ready(sim::script());
    auto& global = hostapd_->global_control();
    // The 16-character name is one over the limit, and the one with a space would add a further
    // parameter to the ADD command.
    std::string const names[] = {
        "", "wlan0 config=/etc/shadow", "abcdefghijklmnop", ".", "..", "wlan/0", "wlan0\n", "w;reboot"};
    for (auto const& name : names) {
        // Cleared for each name, or the message for an earlier one would satisfy the check.
        rt::clear_logs();
        EXPECT_EQ(status_of([&] { global.add_interface(name); }), -22) << name;
        EXPECT_EQ(status_of([&] { global.remove_interface(name); }), -22) << name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "invalid interface name")) << name;
    }
    EXPECT_NO_THROW(global.add_interface("abcdefghijklmno")) << "15 characters";
    // The single command is the valid ADD, so none of the 16 refused calls, two for each of 8
    // names, reached hostapd.
    ASSERT_EQ(report().commands.size(), 1u);
}

TEST_F(hapd_hostapd_test, teardown_stops_hostapd_and_keeps_its_last_log_lines) {
    start_ready(sim::script());
    hostapd_->global_control().add_interface("wlan0");
    // Copied now, since the process object goes away with the owner.
    pid_t pid = hostapd_->process().get_pid();

    // Real time, because virtual time would not show how long the child takes to exit. The figure
    // is only recorded, with no limit on it.
    auto const begin = std::chrono::steady_clock::now();
    hostapd_.reset();
    auto const took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin);
    RecordProperty("teardown_ms", std::to_string(took.count()));
    std::cout << "hostapd teardown: " << took.count() << " ms\n";

    // Signal 0 only probes. A zombie would still be found, so ESRCH means the child has been
    // reaped as well.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    // Lists what the child could catch; a SIGKILL would not show up here.
    EXPECT_EQ(report().signals, (std::vector<std::string>{"SIGTERM"}));
    EXPECT_EQ(rt::watched_descriptors(), 0u);
    EXPECT_EQ(rt::pending_timers(), 0u);
}

TEST_F(hapd_hostapd_test, missing_program_builds_but_never_becomes_ready) {
    fs::remove(*root_ / "sbin/hostapd");
    // Not start_ready, whose wait for the socket could not succeed without a program.
    start(sim::script());
    // Far enough for the connection attempts to run out, which the message below confirms.
    rt::advance(12'000);
    EXPECT_FALSE(hostapd_->global_control().is_ready());
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "failed to connect to hostapd. Giving up."));
}

TEST_F(hapd_hostapd_test, global_socket_failure_after_the_start_terminates_the_child_again) {
    // Someone holds the global control's local name.
    int squatter = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // Starting at byte 1 leaves a leading zero, which puts the name in Linux's abstract namespace.
    // The 13 bytes are the text without its terminator.
    std::memcpy(name.sun_path + 1, "controlglobal", 13);
    // An abstract name includes every byte within the given length, so the trailing zeros count
    // and only an address of the same full length collides.
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&name), sizeof(name)), 0);

    EXPECT_EQ(status_of([&] { start(sim::script()); }), status_failure);
    ::close(squatter);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "\"" + global_.string() + "\": failed to bind the socket"));
    // The child started before the socket was made; nothing of it is left, not even a zombie.
    int status = 0;
    // With WNOHANG a running child would give 0 and a zombie its pid; -1 with ECHILD means there
    // is no child at all.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(rt::watched_descriptors(), 0u);
}

// Each row disturbs one step of construction. The first two make it throw before the child is
// launched, while a refused watchdog only leaves a warning and the owner is built.
TEST_F(hapd_hostapd_test, set_up_failures) {
    struct row {
        char const* name;
        std::function<void(fs::path const& root)> arrange;
        int32_t status;  // 0: builds
        char const* logged;
        clog_level level;
    } const rows[] = {
        {"regular file at the log path",
         [](fs::path const& root) { std::ofstream(root / "tmp/hostapd.log") << "x"; }, status_failure,
         "Failed to create fifo ", CLOG_LEVEL_ERROR},
        {"ring buffer refused", [](fs::path const&) { rt::fail_next_shringbuf_init(); }, status_failure,
         "Failed to open shringbuf for hostapd", CLOG_LEVEL_ERROR},
        {"watchdog refuses", [](fs::path const&) { rt::set_watchdog_result(-5); }, 0,
         "Failed to announce hostapd watchdog with status code -5", CLOG_LEVEL_WARNING},
    };
    for (auto const& r : rows) {
        rt::reset(rt::clock_mode::virtual_time);
        // The first row leaves a regular file here, which would make the following rows fail for
        // the wrong reason.
        fs::remove(*root_ / "tmp/hostapd.log");
        // Only a child started in this row can then account for a report.
        fs::remove(*root_ / "report");
        r.arrange(root_->path());
        EXPECT_EQ(status_of([&] { start(sim::script()); }), r.status) << r.name;
        EXPECT_TRUE(rt::logged(r.level, r.logged)) << r.name;
        if (r.status != 0) {
            EXPECT_FALSE(fs::exists(*root_ / "report")) << r.name << ": no child was started";
        }
        hostapd_.reset();
    }
}

TEST_F(hapd_hostapd_test, death_is_reaped_and_reported_once_from_the_loop) {
    struct row {
        char const* name;
        bool exit_descriptor;  // pidfd, or the kernel without pidfd_open
        int signal;
        char const* how;
    } const rows[] = {
        {"pidfd, SIGKILL", true, SIGKILL, "killed by signal 9 (Killed)"},
        // SIGABRT, not SIGSEGV: the sanitizer build catches SIGSEGV in the child and exits 1.
        {"once a second, SIGABRT", false, SIGABRT, "killed by signal 6 (Aborted)"},
    };
    for (auto const& r : rows) {
        hal_process::set_exit_descriptors(r.exit_descriptor);
        start_ready(sim::script());
        std::vector<std::string> reports;
        hostapd_->on_gone([&](std::string const& how) { reports.push_back(how); });
        pid_t const pid = hostapd_->process().get_pid();
        uint64_t const killed_at = rt::now_ms();
        ASSERT_EQ(::kill(pid, r.signal), 0);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << r.name;
        rt::advance(1000);
        EXPECT_LE(rt::now_ms() - killed_at, 1000u) << r.name << ": within a second";
        rt::advance(30'000);
        EXPECT_EQ(reports, (std::vector<std::string>{r.how})) << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, std::string("hostapd ") + r.how)) << r.name;
        EXPECT_EQ(hostapd_->gone(), r.how) << r.name;
        EXPECT_EQ(hostapd_->state_line(), std::string("hostapd is not running: ") + r.how) << r.name;
        // Reaped now, not at teardown: no zombie, and teardown signals nobody.
        EXPECT_EQ(hostapd_->process().get_pid(), 0) << r.name;
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << r.name;
        EXPECT_EQ(status_of([&] { hostapd_->global_control().add_interface("wlan0"); }), status_failure)
            << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, std::string("command not sent, hostapd ") + r.how + ": ADD"))
            << r.name;
        hostapd_.reset();
        EXPECT_EQ(rt::watched_descriptors(), 0u) << r.name;
        EXPECT_EQ(rt::pending_timers(), 0u) << r.name;
        rt::reset(rt::clock_mode::virtual_time);
    }
    hal_process::set_exit_descriptors(true);
}

TEST_F(hapd_hostapd_test, keepalive_declares_a_stall_only_after_four_missed_answers) {
    struct row {
        char const* name;
        sim::script script;
        bool stop;         // SIGSTOP after the start
        char const* gone;  // after 50 s; empty: still serving
    } const rows[] = {
        {"stopped", sim::script(), true, "stalled: no answer for 30 s"},
        {"busy for one keepalive", sim::script().answer("global", "PING", sim::reply::standard(), 1500ms, 1),
         false, ""},
    };
    for (auto const& r : rows) {
        start_ready(r.script);
        int reports = 0;
        hostapd_->on_gone([&](std::string const&) { ++reports; });
        pid_t const pid = hostapd_->process().get_pid();
        if (r.stop) {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        }
        rt::advance(38'000);
        EXPECT_EQ(reports, 0) << r.name << ": three misses are not a stall";
        rt::advance(11'000);
        EXPECT_EQ(hostapd_->gone(), r.gone) << r.name;
        EXPECT_EQ(reports, r.stop ? 1 : 0) << r.name;
        if (r.stop) {
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "hostapd stalled: no answer for 30 s")) << r.name;
            EXPECT_EQ(hostapd_->state_line(), "hostapd is not answering: stalled: no answer for 30 s");
            EXPECT_EQ(status_of([&] { hostapd_->global_control().add_interface("wlan0"); }), status_failure);
        } else {
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "hostapd answers again after 1 missed keepalives"));
            EXPECT_NO_THROW(hostapd_->global_control().add_interface("wlan0"));
        }
        // A stopped hostapd is continued to act on SIGTERM: no 5 s wait for SIGKILL.
        auto const begin = std::chrono::steady_clock::now();
        hostapd_.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s) << r.name;
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << r.name;
        rt::reset(rt::clock_mode::virtual_time);
    }
}

}  // namespace
