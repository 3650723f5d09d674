// The child process: what the program sees at its start, and the stop
// sequence against children that obey, ignore, or already left.
#include "ostra_hal_process.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// In /proc/<pid>/stat the state letter follows the program name in parentheses. That name may
// itself hold spaces or parentheses, so the search runs from the right for the last ')'. In "4711
// (true) Z 1" it sits at index 10 and the state at index 12. A process without a stat file gives
// an empty line and so false.
bool is_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t end = line.rfind(')');
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'Z';
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so this
// turns true only after somebody has waited for the child, which is how the tests tell reaped from
// merely dead.
bool is_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class process_test : public ::testing::Test {
protected:
    void SetUp() override {
        sim::private_network_namespace();  // without it, runs side by side may meet
        rt::reset(rt::clock_mode::virtual_time);
        root_ = std::make_unique<sim::test_root>();
        global_ = (*root_ / "var/run/hostapd/global").string();
        log_ = (*root_ / "tmp/log").string();
    }
    void TearDown() override {
        // Destroying the process object stops a child that is still running, so this comes first,
        // while its directory exists and the short wait of a test still applies. The stop wait is
        // static and would otherwise carry over into the next test.
        process_.reset();
        hal_process::set_stop_wait(5s);
        root_.reset();
        rt::reset(rt::clock_mode::virtual_time);
    }

    // The simulator, ready once its global socket exists.
    pid_t start(sim::script const& script) {
        // The script is in place before the process is created, so the child cannot start ahead of
        // it.
        script.install(*root_ / "script", *root_ / "report");
        process_ = std::make_unique<hal_process>(
            sim::program(), std::vector<char const*>{"-B", "-f", log_.c_str(), "-g", global_.c_str()});
        // EXPECT rather than ASSERT, because a fatal assertion can only return from a void
        // function.
        EXPECT_TRUE(sim::wait_for([&] { return fs::exists(global_); }));
        return process_->get_pid();
    }
    sim::report report() const { return sim::report::read(*root_ / "report"); }

    std::unique_ptr<sim::test_root> root_;
    std::string global_;
    std::string log_;
    std::unique_ptr<hal_process> process_;
};

TEST_F(process_test, child_gets_the_exact_argv_only_stdio_its_own_session_and_clean_signals) {
    // What the daemon's process may hold when it starts hostapd.
    int inherited = ::open("/dev/null", O_RDONLY);
    // Opened without O_CLOEXEC, and F_DUPFD clears that flag on the copy too, so both descriptors
    // would survive an exec. The second lands at 1500 or above to catch a child that closes only
    // the low numbers.
    int high = ::fcntl(inherited, F_DUPFD, 1500);
    // A blocked signal mask passes through fork and exec. With SIGTERM still blocked in the child,
    // the polite half of the stop sequence could not reach it.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction ignore {
    }, saved{};
    // Exec resets caught signals to their default but keeps ignored ones, so an ignored SIGHUP is
    // the disposition that can leak into the child.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &saved);

    // The child has to be created while the descriptors, the mask and the ignored signal are all
    // in force. They are undone right after, before any check can fail.
    pid_t pid = start(sim::script());

    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::sigaction(SIGHUP, &saved, nullptr);
    ::close(inherited);
    ::close(high);

    auto const seen = report();
    EXPECT_EQ(seen.argv, (std::vector<std::string>{"-B", "-f", log_, "-g", global_}));
    EXPECT_EQ(seen.fds, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(seen.pid, pid);
    EXPECT_EQ(seen.sid, pid) << "the child leads a session of its own";
    EXPECT_EQ(seen.ppid, ::getpid());
    EXPECT_EQ(seen.sigmask, 0u);
    EXPECT_EQ(seen.sigignored, 0u);
}

TEST_F(process_test, sigterm_that_is_obeyed_ends_the_stop_within_milliseconds) {
    pid_t pid = start(sim::script());
    auto const begin = std::chrono::steady_clock::now();
    process_->kill_process();
    auto const took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin);
    RecordProperty("teardown_ms", std::to_string(took.count()));
    // A guard against waiting out the signal's 5 s, not a benchmark.
    EXPECT_LT(took.count(), 1000.0) << "the stop waited for a child that had already left";

    EXPECT_EQ(process_->get_pid(), 0);
    EXPECT_TRUE(is_gone(pid));
    auto const seen = report();
    EXPECT_EQ(seen.signals, (std::vector<std::string>{"SIGTERM"}));
    EXPECT_EQ(seen.exit_code, 0);
    EXPECT_FALSE(fs::exists(global_)) << "the child cleaned up, so it ran its SIGTERM handling";
    // The pid is 0 by now, so a second stop must neither signal anything nor log.
    process_->kill_process();  // nothing left to stop
    EXPECT_TRUE(rt::logs().empty());
}

TEST_F(process_test, stop_sequence_by_child_behaviour) {
    // The 300 ms wait separates the rows: a child that leaves after 50 ms is inside it, one that
    // needs 10 s is not and gets SIGKILL.
    hal_process::set_stop_wait(300ms);
    struct row {
        char const* name;
        sim::script script;
        bool sees_sigterm;
        bool exits_itself;  // the simulator writes its exit record
    } const rows[] = {
        {"exits late but within the wait", sim::script().on_sigterm(sim::sigterm_mode::late, 50ms), true,
         true},
        {"ignores SIGTERM: SIGKILL follows", sim::script().on_sigterm(sim::sigterm_mode::ignore), false,
         false},
        {"exits too late: SIGKILL follows", sim::script().on_sigterm(sim::sigterm_mode::late, 10s), true,
         false},
    };
    for (auto const& r : rows) {
        pid_t pid = start(r.script);
        EXPECT_NO_THROW(process_->kill_process()) << r.name;
        EXPECT_EQ(process_->get_pid(), 0) << r.name;
        EXPECT_TRUE(is_gone(pid)) << r.name << ": reaped";
        auto const seen = report();
        EXPECT_EQ(seen.exit_code.has_value(), r.exits_itself) << r.name;
        EXPECT_EQ(seen.signals.size(), r.sees_sigterm ? 1u : 0u) << r.name;
        process_.reset();
        // A child ended by SIGKILL cannot remove its socket. A leftover would satisfy the wait in
        // start() at once, before the next simulator is ready.
        fs::remove(global_);
    }
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "Failed"));
}

TEST_F(process_test, child_that_already_exited_is_reaped_by_the_first_wait) {
    process_ = std::make_unique<hal_process>("/bin/true", std::vector<char const*>{"true"});
    pid_t pid = process_->get_pid();
    // Waiting for the zombie state makes sure that the stop meets a child that has exited but is
    // not yet reaped. Without it the stop might overtake the exit.
    ASSERT_TRUE(sim::wait_for([&] { return is_zombie(pid); }));
    process_->kill_process();
    EXPECT_EQ(process_->get_pid(), 0);
    EXPECT_TRUE(is_gone(pid));
    EXPECT_TRUE(rt::logs().empty());
}

TEST_F(process_test, missing_program_ends_the_child_with_255_and_the_parent_builds) {
    process_ = std::make_unique<hal_process>(*root_ / "sbin/none", std::vector<char const*>{"none"});
    pid_t pid = process_->get_pid();
    ASSERT_GT(pid, 0);
    int status = 0;
    // The failed exec shows only in the child's exit status. Collecting it here also frees the
    // pid, so the SIGTERM sent by the destructor below finds no process.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);

    // Reaped behind the owner's back: the stop fails, the destructor swallows it.
    EXPECT_NO_THROW(process_.reset());
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to send SIGTERM to the process, reason: "));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "Failed to kill child"));
}

}  // namespace
