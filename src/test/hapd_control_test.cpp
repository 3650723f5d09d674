// The control-socket protocol against the simulated hostapd: replies and
// their judgement, the reply deadline, stale datagrams, the event
// connection, and the background connect on the virtual clock.
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_process.hpp"
#include "ostra_hal_wrapper.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A timeout of 0 only looks, without waiting. poll also returns 1 for an error or hang-up on the
// descriptor, not just for data.
bool readable(int fd, int timeout_ms = 0) {
    pollfd watch{fd, POLLIN, 0};
    return ::poll(&watch, 1, timeout_ms) == 1;
}

using ostra_test::status_of;

class hapd_control_test : public ::testing::Test {
protected:
    void SetUp() override {
        // Local names such as "@controlglobal" are abstract socket names, which Linux keeps apart
        // per network namespace.
        sim::private_network_namespace();  // without it, runs side by side may meet
        rt::reset(rt::clock_mode::virtual_time);
        root_ = std::make_unique<sim::test_root>();
        // Must come before target_path, which places its result under this root.
        set_filesystem_root(root_->path());
        global_path_ = target_path("/var/run/hostapd/global");
    }
    void TearDown() override {
        // Both processes end before their file tree is removed.
        hostapd_.reset();
        process_.reset();
        // The reply timeout is shared by all sockets, so a value shortened by one test would carry
        // over into the next.
        hal_hapd_socket::set_reply_timeout(30s);
        set_filesystem_root("/");
        root_.reset();
        rt::reset(rt::clock_mode::virtual_time);
    }

    // The simulator as hostapd, connected through the global control.
    hal_hapd_global_control& start_hostapd(sim::script const& script) {
        script.install(*root_ / "script", *root_ / "report");
        hostapd_ = std::make_unique<hal_hostapd>();
        EXPECT_TRUE(sim::wait_for([&] { return sim::bound(global_path_); }));
        rt::advance(1000);
        EXPECT_TRUE(hostapd_->global_control().is_ready());
        return hostapd_->global_control();
    }

    // The simulator alone, for sockets that bind the global control's own name.
    void start_process(sim::script const& script) {
        // No hal_hostapd is created here, since its global control would already hold the local
        // name the test's own socket needs.
        script.install(*root_ / "script", *root_ / "report");
        process_ = std::make_unique<hal_process>(sim::program(),
                                                 std::vector<char const*>{"-B", "-g", global_path_.c_str()});
    }

    sim::report report() const { return sim::report::read(*root_ / "report"); }

    std::unique_ptr<sim::test_root> root_;
    fs::path global_path_;
    std::unique_ptr<hal_hostapd> hostapd_;
    std::unique_ptr<hal_process> process_;
};

TEST_F(hapd_control_test, replies_are_returned_and_judged) {
    // Longer than the 4095 characters a reply can return, so the R_LONG row shows the cut.
    std::string const long_reply(5000, 'x');
    auto& global = start_hostapd(sim::script()
                                     .answer("global", "R_OK", sim::reply::ok())
                                     .answer("global", "R_FAIL", sim::reply::fail())
                                     .answer("global", "R_CONTAINS", sim::reply::raw("xxOKxx"))
                                     .answer("global", "R_NUMBER", sim::reply::number(42))
                                     .answer("global", "R_EMPTY", sim::reply::raw(""))
                                     .answer("global", "R_NUL", sim::reply::raw(std::string("AB\0CD\n", 6)))
                                     .answer("global", "R_TWO_NEWLINES", sim::reply::raw("A\n\n"))
                                     .answer("global", "R_LONG", sim::reply::raw(long_reply)));
    // A reply ends at the first NUL, so "AB\0CD\n" gives "AB", and loses one trailing newline at
    // most. Success means that "OK" occurs anywhere in it: "xxOKxx" passes, while "42" and an
    // empty reply fail.
    struct row {
        char const* command;
        std::string reply;
        bool success;
    } const rows[] = {
        {"PING", "PONG", false},
        {"R_OK", "OK", true},
        {"R_FAIL", "FAIL", false},
        {"R_CONTAINS", "xxOKxx", true},
        {"R_NUMBER", "42", false},
        {"R_EMPTY", "", false},
        {"R_NUL", "AB", false},
        {"R_TWO_NEWLINES", "A\n", false},
        {"R_LONG", long_reply.substr(0, 4095), false},
        {"NO_SUCH_COMMAND", "FAIL", false},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(global.send_cmd_sync(r.command), r.reply) << r.command;
        rt::clear_logs();
        // Sends the same command a second time, now judged: a reply without "OK" throws
        // status_failure and logs the command.
        int32_t status = status_of([&] { global.send_cmd_sync_success(r.command); });
        EXPECT_EQ(status, r.success ? 0 : status_failure) << r.command;
        std::string const line =
            "\"" + global_path_.string() + "\": sending cmd to hostapd failed: " + r.command;
        EXPECT_EQ(rt::logged(CLOG_LEVEL_ERROR, line), !r.success) << r.command;
    }
    // Every command went out as one datagram, unchanged, from the control name.
    auto const seen = report().commands;
    // Each row sent its command twice, so entries 0 and 1 belong to row 0, 2 and 3 to row 1, which
    // is what i / 2 picks.
    ASSERT_EQ(seen.size(), 2 * std::size(rows));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].text, rows[i / 2].command);
        EXPECT_EQ(seen[i].sender, "@controlglobal");
    }
}

TEST_F(hapd_control_test, silence_times_out_with_busy_and_a_late_reply_never_answers_the_next_command) {
    auto& global = start_hostapd(sim::script()
                                     .answer("global", "SILENT", sim::reply::none())
                                     .answer("global", "SLOW", sim::reply::raw("LATE\n"), 300ms));
    // Shorter than the 300 ms SLOW takes, so its reply arrives only after the caller has given up.
    hal_hapd_socket::set_reply_timeout(100ms);

    // -16 is the negated EBUSY and sets silence apart from status_failure, which a failed send
    // gives.
    EXPECT_EQ(status_of([&] { global.send_cmd_sync("SILENT"); }), -16);
    EXPECT_TRUE(rt::logged(
        CLOG_LEVEL_ERROR, "\"" + global_path_.string() + "\": timeout reached waiting for hostapd response"));

    EXPECT_EQ(status_of([&] { global.send_cmd_sync("SLOW"); }), -16);
    // PING goes out only once the late reply is queued; otherwise the test could pass without any
    // stale datagram to discard.
    ASSERT_TRUE(readable(global.get_fd(), 5000)) << "the late reply arrives";
    EXPECT_EQ(global.send_cmd_sync("PING"), "PONG");
}

TEST_F(hapd_control_test, a_signal_during_the_wait_does_not_lose_the_reply) {
    auto& global = start_hostapd(sim::script().answer("global", "SLOW", sim::reply::raw("LATE\n"), 300ms));
    // A handler without SA_RESTART, as a daemon may install: the wait is
    // interrupted.
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &saved), 0);
    // Taken in the test's own thread, so the signal hits the thread that waits for the reply and
    // not the signaller.
    pthread_t const waiting = ::pthread_self();
    std::thread signaller([waiting] {
        // The reply comes 300 ms after the command; this lands inside the wait.
        std::this_thread::sleep_for(100ms);
        ::pthread_kill(waiting, SIGUSR1);
    });
    std::string reply;
    // The usual 30 s timeout stays in force, so only a mishandled interruption can lose a reply
    // due after 300 ms.
    int32_t const status = status_of([&] { reply = global.send_cmd_sync("SLOW"); });
    // Joined before the old handler returns: a SIGUSR1 arriving after that would meet the default
    // action and end the process.
    signaller.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reply, "LATE");
}

TEST_F(hapd_control_test, hostapd_dying_mid_command_fails_it_at_once_and_no_later_command_is_sent) {
    struct row {
        char const* name;
        bool exit_descriptor;  // pidfd, or the kernel without pidfd_open
    } const rows[] = {{"pidfd", true}, {"once-a-second check", false}};
    for (auto const& r : rows) {
        hal_process::set_exit_descriptors(r.exit_descriptor);
        auto& global = start_hostapd(sim::script().answer("global", "CRASH", sim::reply::crash()));
        rt::clear_logs();
        auto const begin = std::chrono::steady_clock::now();
        EXPECT_EQ(status_of([&] { global.send_cmd_sync("CRASH"); }), status_failure) << r.name;
        // Far from the 30 s reply deadline: the wait saw hostapd exit.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "no reply, hostapd exited with status 134")) << r.name;
        EXPECT_EQ(status_of([&] { global.send_cmd_sync("PING"); }), status_failure) << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "command not sent, hostapd exited with status 134"))
            << r.name;
        hostapd_.reset();
    }
    hal_process::set_exit_descriptors(true);
}

TEST_F(hapd_control_test, datagrams_queued_before_the_connect_are_discarded) {
    start_process(sim::script());
    hal_hapd_socket socket(global_path_, {});
    // The first argument asks for the background connect, the second picks the event name over the
    // control name. The local name is bound right away, so datagrams can arrive before any
    // connection exists.
    socket.hostapd_connect(true, false);

    // Anyone may send to an unconnected socket's name.
    int stranger = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // Byte 0 stays zero, which makes the name abstract; the 13 characters of "controlglobal"
    // follow. The length passed to sendto is part of such a name, so the trailing zeros count too.
    std::memcpy(to.sun_path + 1, "controlglobal", 13);
    ASSERT_EQ(::sendto(stranger, "STALE", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 5);
    ::close(stranger);
    ASSERT_TRUE(readable(socket.get_fd()));

    ASSERT_TRUE(sim::wait_for([&] { return fs::exists(global_path_); }));
    rt::advance(1000);
    ASSERT_TRUE(socket.is_connected());
    // "PONG" and not "STALE" shows that the queue was emptied before the command went out.
    EXPECT_EQ(socket.send_cmd_sync("PING"), "PONG");
}

TEST_F(hapd_control_test, event_lines_reach_only_the_event_connection_and_precede_the_reply) {
    auto& global = start_hostapd(sim::script().event("wlan0", "SET ssid", "", "TEST-EVENT x"));
    // The simulator offers the wlan0 socket only after this command, which is also entry 0 of the
    // report.
    global.add_interface("wlan0");
    fs::path const bss_path = target_path("/var/run/hostapd/wlan0");

    // Two sockets to the same path: one attaches for events, the other sends commands, each under
    // a local name of its own.
    hal_hapd_socket events(bss_path, {});
    events.hostapd_connect(false, true);
    events.attach();
    hal_hapd_control_socket control(bss_path);
    control.hostapd_connect(false, false);

    struct row {
        char const* command;
        char const* event;
    } const rows[] = {{"SET ssid test", "<3>TEST-EVENT x"}, {"ENABLE", "<3>AP-ENABLED "}};
    for (auto const& r : rows) {
        EXPECT_EQ(control.send_cmd_sync(r.command), "OK") << r.command;
        // Looks without waiting: as send_cmd_sync has already returned, an event sent after the
        // reply might not be there yet.
        ASSERT_TRUE(readable(events.get_fd())) << r.command << ": the event came before the reply";
        char line[256] = {};
        ssize_t n = ::recv(events.get_fd(), line, sizeof(line) - 1, 0);
        // A failed recv returns -1, which must not become a string length.
        EXPECT_EQ(std::string(line, n > 0 ? n : 0), r.event) << r.command;
        EXPECT_FALSE(readable(control.get_fd())) << r.command;
    }

    auto const seen = report().commands;
    // In order: the interface being added, ATTACH, "SET ssid test" and ENABLE.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[1].socket, "wlan0");
    EXPECT_EQ(seen[1].text, "ATTACH");
    EXPECT_EQ(seen[1].sender, "@eventwlan0");
    EXPECT_EQ(seen[2].sender, "@controlwlan0");
}

TEST_F(hapd_control_test, immediate_connect_to_a_missing_socket_throws_without_a_log_line) {
    hal_hapd_control_socket control(target_path("/var/run/hostapd/wlan9"));
    EXPECT_EQ(status_of([&] { control.hostapd_connect(false, false); }), status_failure);
    // The caller learns of the failure by the exception alone; the failed send further down does
    // write a log line.
    EXPECT_TRUE(rt::logs().empty());
    EXPECT_FALSE(control.is_connected());
    rt::clear_logs();
    EXPECT_EQ(status_of([&] { control.send_cmd_sync("PING"); }), status_failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "sending msg to hostapd failed"));
}

// The simulator delays its start by 1.5 s of real time, so the virtual seconds advanced at first
// all hit a missing socket. With 10 failing ticks the eleventh and last attempt connects.
TEST_F(hapd_control_test, background_connect_succeeds_on_the_tick_after_a_late_start) {
    struct row {
        char const* name;
        int failing_ticks;
    } const rows[] = {{"third tick", 2}, {"last tick", 10}};
    for (auto const& r : rows) {
        rt::reset(rt::clock_mode::virtual_time);
        // A socket file left by the previous row would satisfy the wait below before the new
        // process has bound.
        fs::remove(global_path_);
        start_process(sim::script().start_delay(1500ms));
        int connected = 0;
        hal_hapd_socket socket(global_path_, [&](hal_hapd_socket&) { ++connected; });
        socket.hostapd_connect(true, false);

        rt::advance(1000 * r.failing_ticks);
        EXPECT_FALSE(socket.is_connected()) << r.name;
        ASSERT_TRUE(sim::wait_for([&] { return fs::exists(global_path_); })) << r.name;
        rt::advance(1000);
        EXPECT_TRUE(socket.is_connected()) << r.name;
        EXPECT_EQ(connected, 1) << r.name;

        // A further 20 s show that success stopped the retries: no second callback, no giving up
        // and no timer left.
        rt::advance(20'000);
        EXPECT_EQ(connected, 1) << r.name;
        EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "Giving up")) << r.name;
        EXPECT_EQ(rt::pending_timers(), 0u) << r.name;
        EXPECT_EQ(socket.send_cmd_sync("PING"), "PONG") << r.name;
        process_.reset();
    }
}

TEST_F(hapd_control_test, full_hostapd_queue_is_a_send_failure) {
    // A peer that never reads: each timed-out command stays in its queue.
    int stuck = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path, global_path_.c_str(), global_path_.string().size());
    ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&name), sizeof(name)), 0);
    hal_hapd_control_socket control(global_path_);
    control.hostapd_connect(false, false);
    // Every command that still fits into the queue waits out the full timeout, so 1 ms keeps the
    // loop short.
    hal_hapd_socket::set_reply_timeout(1ms);

    int32_t status = 0;
    // Commands time out with -16 while there is room; the first that finds the queue full gives
    // status_failure and ends the loop. The bound stops a queue that never fills.
    for (int i = 0; i < 10'000 && status != status_failure; ++i)
        status = status_of([&] { control.send_cmd_sync("PING"); });
    EXPECT_EQ(status, status_failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "sending msg to hostapd failed"));
    ::close(stuck);
}

// A process listing of known lines: the host's own ps may list nothing
// without a terminal.
class path_with_ps {
public:
    // Puts a script named ps first in PATH, so code that runs ps by name gets the given listing.
    // The old PATH is copied, because setenv may invalidate the pointer getenv returned.
    path_with_ps(fs::path const& dir, std::string const& listing) : saved_(std::getenv("PATH")) {
        fs::create_directories(dir);
        // The temporary streams close at the end of their statements, so both files are complete
        // before anything runs the script.
        std::ofstream(dir / "listing") << listing;
        std::ofstream(dir / "ps") << "#!/bin/sh\ncat '" << (dir / "listing").string() << "'\n";
        fs::permissions(dir / "ps", fs::perms::owner_all);
        ::setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
    }
    // Restores PATH at the end of each scope, so every row below starts from the original one.
    ~path_with_ps() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

TEST_F(hapd_control_test, background_connect_gives_up_after_the_eleventh_attempt) {
    std::string const long_line = "9 root /sbin/hostapd " + std::string(5000, 'x');
    // listing is what ps prints; first_line is the part expected in the log, the first hostapd
    // line cut to 4095 characters, or empty when no extra error line may appear.
    struct row {
        char const* name;
        std::string listing;
        std::string first_line;
    } const rows[] = {
        {"two lines", "  42 root /sbin/hostapd -B -f\n  43 root grep hostapd\n",
         "  42 root /sbin/hostapd -B -f"},
        {"overlong first line", long_line + "\n", long_line.substr(0, 4095)},
        {"no hostapd listed", "  1 root init\n", ""},
    };
    std::string const give_up = "\"" + global_path_.string() + "\": failed to connect to hostapd. Giving up.";
    for (auto const& r : rows) {
        rt::reset(rt::clock_mode::virtual_time);
        path_with_ps ps(*root_ / "bin", r.listing);
        // The process runs but never creates its socket, so every attempt fails.
        start_process(sim::script().never_bind());
        int connected = 0;
        hal_hapd_socket socket(global_path_, [&](hal_hapd_socket&) { ++connected; });
        socket.hostapd_connect(true, false);

        // Ten attempts have failed by now, at 1 s to 10 s; the eleventh, at exactly 11 s, gives
        // up.
        rt::advance(10'999);
        EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, give_up)) << r.name;
        rt::advance(1);
        ASSERT_TRUE(rt::logged(CLOG_LEVEL_ERROR, give_up)) << r.name;
        // One more minute shows that giving up is final: no further attempt, callback or repeated
        // message.
        rt::advance(60'000);

        EXPECT_FALSE(socket.is_connected()) << r.name;
        EXPECT_EQ(connected, 0) << r.name;
        // The log sink splits a long line into records of its own size.
        size_t give_ups = 0;
        // Joins the error records after the give-up message, so a listing line that was split
        // compares as a whole.
        std::string errors_after;
        bool after = false;
        for (auto const& record : rt::logs()) {
            if (record.text == give_up)
                ++give_ups, after = true;
            else if (after && record.level == CLOG_LEVEL_ERROR)
                errors_after += record.text;
        }
        EXPECT_EQ(give_ups, 1u) << r.name;
        std::string const expected =
            r.first_line.empty() ? "" : "\"" + global_path_.string() + "\": " + r.first_line;
        EXPECT_EQ(errors_after, expected) << r.name;
        process_.reset();
    }
}

TEST_F(hapd_control_test, local_names_of_control_and_event_sockets_differ) {
    // Both bind at once on one interface name; a clash would fail the second bind.
    hal_hapd_socket events(target_path("/var/run/hostapd/wlan0"), {});
    hal_hapd_control_socket control(target_path("/var/run/hostapd/wlan0"));
    // No hostapd runs here, so both connects fail with the same status; only the missing bind
    // message shows that the two names did not clash.
    EXPECT_EQ(status_of([&] { events.hostapd_connect(false, true); }), status_failure);
    EXPECT_EQ(status_of([&] { control.hostapd_connect(false, false); }), status_failure);
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "failed to bind the socket"));

    // Has the same control name as the socket above, which stays bound after its failed connect,
    // so this bind fails and proves that the log check can tell a clash.
    hal_hapd_control_socket twin(target_path("/var/run/hostapd/wlan0"));
    EXPECT_EQ(status_of([&] { twin.hostapd_connect(false, false); }), status_failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "failed to bind the socket"));
}

// The constructor alone does the checking, so no hostapd is needed. -22 is the negated EINVAL for
// a bad interface name: Linux allows 15 characters, so 16 are refused. A path too long for a
// socket address gives status_failure instead.
TEST_F(hapd_control_test, socket_names_and_paths_are_checked) {
    struct row {
        char const* name;
        std::string path;
        int32_t status;
    } const rows[] = {
        {"plain interface", "/var/run/hostapd/wlan0", 0},
        {"dots, dash, underscore", "/var/run/hostapd/br-lan_1.5", 0},
        {"argument smuggled", "/var/run/hostapd/wlan0 config=x", -22},
        {"sixteen characters", "/var/run/hostapd/abcdefghijklmnop", -22},
        {"parent directory", "/var/run/hostapd/..", -22},
        {"too long a path", "/" + std::string(120, 'd') + "/wlan0", status_failure},
    };
    for (auto const& r : rows)
        EXPECT_EQ(status_of([&] { hal_hapd_control_socket socket(target_path(r.path)); }), r.status)
            << r.name;
}

TEST(hapd_control_printing, sockets_print_their_quoted_path) {
    hal_hapd_control_socket control("/var/run/hostapd/wlan0");
    std::ostringstream base, kind;
    // The cast selects the base class's operator, which prints the quoted path without the
    // "Control-Socket" prefix.
    base << static_cast<hal_hapd_socket const&>(control);
    kind << control;
    EXPECT_EQ(base.str(), "\"/var/run/hostapd/wlan0\": ");
    EXPECT_EQ(kind.str(), "Control-Socket \"/var/run/hostapd/wlan0\": ");

    // Quotes and backslashes inside the path are escaped.
    hal_hapd_control_socket odd("/tmp/a\"b\\c/wlan0");
    // In the output each quote and each backslash of the path gets a backslash in front, so the
    // closing quote stays unambiguous.
    std::ostringstream escaped;
    escaped << odd;
    EXPECT_EQ(escaped.str(), "Control-Socket \"/tmp/a\\\"b\\\\c/wlan0\": ");
}

}  // namespace
