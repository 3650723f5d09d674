// The runtime's loop: timers on the virtual and the real clock, the work
// queue and descriptor watches.
#include <runtime/runtime.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rt = qor::runtime;

namespace {

// A C timer callback that runs a std::function.
struct timer_probe {
    // An id of 0 means that no timer belongs to this handle. The tests read it to see whether a
    // timer was released or refused.
    ctimerhandle handle{};
    // Gets the probe itself, so that a callback can restart, free or even delete its own timer. It
    // must be set before the timer fires, since calling an empty std::function throws.
    std::function<void(timer_probe&)> on_fire;

    // The context is the probe that setup() passed in. Nothing is touched after on_fire returns,
    // because on_fire may have deleted the probe.
    static void fire(ctimerhandle* /*handle*/, void* context) {
        auto* probe = static_cast<timer_probe*>(context);
        probe->on_fire(*probe);
    }

    // The resolution is in ticks per second: 300 at 1000 is 300 ms, 2 at 1 is 2000 ms. The runtime
    // is given the addresses of the probe and its handle, so the probe must stay where it is while
    // the timer is pending.
    int setup(unsigned long duration, ctimer_resolution resolution, bool repeat) {
        return ctimer_setup_internal(nullptr, &handle, 2, repeat ? 1 : 0, duration, resolution, &fire, this,
                                     0, 0);
    }
};

// Owns both ends of a pipe. Copying is forbidden because two owners would close the same
// descriptors twice.
class pipe_fds {
public:
    pipe_fds() {
        // Both ends are non-blocking, which drain() depends on. After a throw the destructor does
        // not run, so the zeros still in fds_ are not closed as if they were descriptors.
        if (::pipe2(fds_.data(), O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    }
    pipe_fds(pipe_fds const&) = delete;
    pipe_fds& operator=(pipe_fds const&) = delete;
    ~pipe_fds() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    // An ASSERT needs a function returning void, and on failure it leaves only this function, not
    // the calling test.
    void write(std::string const& text) const {
        ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Reads until nothing is left. On the empty pipe read() returns -1 at once; with a blocking
    // descriptor this loop would hang there.
    std::string drain() const {
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        return text;
    }

private:
    std::array<int, 2> fds_{};
};

// Timers, watches and the clock are shared by the whole process. Resetting on both sides keeps a
// timer that is still running at the end of one test, such as the repeating "e" below, out of the
// next.
class runtime_loop : public ::testing::Test {
protected:
    void SetUp() override { rt::reset(); }
    void TearDown() override { rt::reset(); }
};

using firing = std::pair<std::string, uint64_t>;

// Timers b and c are both due at 100 and fire in the order of their setup. At 300 the one-shot a
// comes before e, because e was armed again only when it fired at 150.
TEST_F(runtime_loop, timers_fire_in_deadline_order_with_ties_in_setup_order) {
    std::vector<firing> fired;
    struct timer_row {
        char const* name;
        unsigned long duration;
        ctimer_resolution resolution;
        bool repeat;
    };
    std::vector<timer_row> const rows = {
        {"a", 300, 1000, false}, {"b", 100, 1000, false}, {"c", 100, 1000, false},
        {"d", 2, 1, false},      {"e", 150, 1000, true},
    };
    // Sized once and never grown: the runtime holds pointers into the elements, and a reallocation
    // would move them.
    std::vector<timer_probe> probes(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        probes[i].on_fire = [&fired, name = rows[i].name](timer_probe&) {
            fired.emplace_back(name, rt::now_ms());
        };
        ASSERT_EQ(probes[i].setup(rows[i].duration, rows[i].resolution, rows[i].repeat), 0) << rows[i].name;
    }

    rt::advance(400);
    EXPECT_EQ(fired, (std::vector<firing>{{"b", 100}, {"c", 100}, {"e", 150}, {"a", 300}, {"e", 300}}));
    EXPECT_EQ(rt::now_ms(), 400u);
    EXPECT_EQ(probes[0].handle.id, 0u) << "a fired one-shot timer is released";

    fired.clear();
    // The clock goes from 400 to 2000. Timer e fires eleven times, from 450 to 1950 in steps of
    // 150, and d once at 2 ticks of one second, which makes 12. Only e is still pending then.
    rt::advance(1600);
    ASSERT_EQ(fired.size(), 12u);
    EXPECT_EQ(fired.front(), firing("e", 450));
    EXPECT_EQ(fired[10], firing("e", 1950));
    EXPECT_EQ(fired.back(), firing("d", 2000));
    EXPECT_EQ(rt::pending_timers(), 1u);
}

TEST_F(runtime_loop, virtual_clock_jumps_to_a_long_deadline_without_firing_early) {
    timer_probe cac;
    std::vector<uint64_t> fired_at;
    cac.on_fire = [&](timer_probe&) { fired_at.push_back(rt::now_ms()); };
    ASSERT_EQ(cac.setup(600, 1, false), 0);

    // One millisecond short of 600 x 1000, so nothing may fire yet. The next step lands exactly on
    // the deadline, which counts as reached.
    rt::advance(599999);
    EXPECT_TRUE(fired_at.empty());
    rt::advance(1);
    EXPECT_EQ(fired_at, std::vector<uint64_t>{600000});
}

TEST_F(runtime_loop, repeating_timer_freed_in_its_callback_does_not_rearm) {
    timer_probe probe;
    int ticks = 0;
    probe.on_fire = [&](timer_probe& self) {
        // Frees the timer while the loop is still handling its third firing. The loop must notice
        // this after the callback and not arm it again; otherwise there would be ten ticks in
        // 10000 ms.
        if (++ticks == 3) ctimer_free_internal(&self.handle, 2);
    };
    ASSERT_EQ(probe.setup(1, 1, true), 0);

    rt::advance(10000);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(probe.handle.id, 0u);
    EXPECT_EQ(rt::pending_timers(), 0u);
}

// Firing a one-shot timer sets its handle's id to 0, and firing a repeating one arms it again.
// Neither may reach into the owner after the callback, so both kinds are tried.
TEST_F(runtime_loop, timer_destroyed_with_its_owner_inside_its_callback) {
    // Under AddressSanitizer any touch of the freed owner after the callback fails.
    for (bool repeat : {false, true}) {
        SCOPED_TRACE(repeat ? "repeating" : "one-shot");
        rt::reset();
        auto* owner = new timer_probe;
        int ticks = 0;
        // The order matters: the count is raised first, the timer is freed while its handle still
        // exists, and the owner goes last.
        owner->on_fire = [&ticks](timer_probe& self) {
            ++ticks;
            ctimer_free_internal(&self.handle, 2);
            delete &self;
        };
        ASSERT_EQ(owner->setup(10, 1000, repeat), 0);
        // Long enough for ten firings of a 10 ms timer, so a repeating timer that survived its
        // owner would show up.
        rt::advance(100);
        EXPECT_EQ(ticks, 1);
        EXPECT_EQ(rt::pending_timers(), 0u);
    }
}

// At 100 three timers are due. The timer first was set up before the run, restarted at 60, and
// immediate only during the callback of first, and they fire in that order. The timer later is set
// up at 100 with 50 ms and fires at 150, still in the same advance().
TEST_F(runtime_loop, timers_set_up_inside_callbacks_join_the_same_run) {
    std::vector<firing> fired;
    timer_probe first, immediate, later, restarted;
    immediate.on_fire = [&](timer_probe&) { fired.emplace_back("immediate", rt::now_ms()); };
    later.on_fire = [&](timer_probe&) { fired.emplace_back("later", rt::now_ms()); };
    int restarts = 0;
    restarted.on_fire = [&](timer_probe& self) {
        fired.emplace_back("restarted", rt::now_ms());
        // Sets up the same handle again from its own callback, so the runtime must not clear the
        // handle afterwards. Two restarts give the firings at 60, 100 and 140.
        if (++restarts < 3) {
            ASSERT_EQ(self.setup(40, 1000, false), 0);
        }
    };
    first.on_fire = [&](timer_probe&) {
        fired.emplace_back("first", rt::now_ms());
        ASSERT_EQ(immediate.setup(0, 1000, false), 0);
        ASSERT_EQ(later.setup(50, 1000, false), 0);
    };
    ASSERT_EQ(first.setup(100, 1000, false), 0);
    ASSERT_EQ(restarted.setup(60, 1000, false), 0);

    rt::advance(200);
    EXPECT_EQ(fired, (std::vector<firing>{{"restarted", 60},
                                          {"first", 100},
                                          {"restarted", 100},
                                          {"immediate", 100},
                                          {"restarted", 140},
                                          {"later", 150}}));
}

// The timer is due at once, so running until idle serves it. Timers due later would need the clock
// to move, which run_until_idle does not do here.
TEST_F(runtime_loop, zero_duration_timer_fires_in_run_until_idle_without_moving_the_clock) {
    rt::advance(500);
    timer_probe probe;
    int ticks = 0;
    probe.on_fire = [&](timer_probe&) { ++ticks; };
    ASSERT_EQ(probe.setup(0, 1, false), 0);
    rt::run_until_idle();
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(rt::now_ms(), 500u);
}

TEST_F(runtime_loop, refused_timer_setups) {
    timer_probe probe;
    probe.on_fire = [](timer_probe&) {};
    struct row {
        char const* name;
        // Kept as a function so that each setup runs in the loop below, and the injected failure
        // is armed right before the call it is meant for.
        std::function<int()> setup;
    };
    std::vector<row> const rows = {
        {"null callback",
         [&] { return ctimer_setup_internal(nullptr, &probe.handle, 2, 0, 1, 1, nullptr, &probe, 0, 0); }},
        {"null handle",
         [&] {
             return ctimer_setup_internal(nullptr, nullptr, 2, 0, 1, 1, &timer_probe::fire, &probe, 0, 0);
         }},
        {"resolution 0", [&] { return probe.setup(1, 0, false); }},
        {"injected failure",
         [&] {
             rt::fail_next_timer_setup(-5);
             return probe.setup(1, 1, false);
         }},
    };
    for (auto const& r : rows) {
        int result = r.setup();
        EXPECT_NE(result, 0) << r.name;
        // A refused setup must leave the handle without a timer, or its owner would take it for
        // running.
        EXPECT_EQ(probe.handle.id, 0u) << r.name;
    }
    rt::fail_next_timer_setup(-5);
    // The caller gets exactly the injected number, and only the next setup is hit.
    EXPECT_EQ(probe.setup(1, 1, false), -5);
    EXPECT_EQ(probe.setup(1, 1, false), 0) << "the injected failure is used up";
    EXPECT_EQ(rt::pending_timers(), 1u);
}

// A work item that notes its value and then queues its children; a null children pointer ends the
// chain. The queue holds addresses of the elements, so the vectors must not change until the work
// has run.
struct work_probe {
    std::vector<int>* order;
    int value;
    std::vector<work_probe>* children;
    static void run(void* context) {
        auto* self = static_cast<work_probe*>(context);
        self->order->push_back(self->value);
        if (self->children == nullptr) return;
        for (auto& child : *self->children) {
            // Here 0 means failure, the opposite of the timer setup, where 0 is success.
            ASSERT_NE(workitem_queue(&run, &child, 0), 0);
        }
    }
};

// Item 1 queues 3 and 4 behind the waiting 2, and 3 queues 5 behind 4, so the order is 1 to 5. A
// runtime that ran children at once would give 1, 3, 5, 4, 2.
TEST_F(runtime_loop, work_items_queued_from_work_items_run_in_fifo_order_in_one_run) {
    rt::advance(70);
    std::vector<int> order;
    std::vector<work_probe> grandchildren = {{&order, 5, nullptr}};
    std::vector<work_probe> children = {{&order, 3, &grandchildren}, {&order, 4, nullptr}};
    work_probe first{&order, 1, &children};
    work_probe second{&order, 2, nullptr};
    ASSERT_NE(workitem_queue(&work_probe::run, &first, 0), 0);
    ASSERT_NE(workitem_queue(&work_probe::run, &second, 0), 0);
    EXPECT_EQ(rt::pending_workitems(), 2u);

    rt::run_until_idle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(rt::pending_workitems(), 0u);
    EXPECT_EQ(rt::now_ms(), 70u);

    // An injected failure and a null callback both return 0, and neither leaves an item in the
    // queue.
    rt::fail_next_workitem_queue();
    EXPECT_EQ(workitem_queue(&work_probe::run, &second, 0), 0);
    EXPECT_EQ(workitem_queue(nullptr, &second, 0), 0);
    EXPECT_EQ(rt::pending_workitems(), 0u);
}

// A timer stopped from its owner's destructor frees itself in a work item; a
// reset that dropped the queue would leak it.
TEST_F(runtime_loop, reset_first_runs_the_work_already_queued) {
    std::vector<int> order;
    // The child is not in the queue when reset() is called; the first item adds it during the
    // reset. So reset() has to go on until the queue is empty, not just run what it found there.
    std::vector<work_probe> children = {{&order, 2, nullptr}};
    work_probe first{&order, 1, &children};
    ASSERT_NE(workitem_queue(&work_probe::run, &first, 0), 0);
    rt::reset();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(rt::pending_workitems(), 0u);
}

TEST_F(runtime_loop, run_until_jumps_to_deadlines_but_never_past_its_limit) {
    timer_probe probe;
    bool fired = false;
    probe.on_fire = [&](timer_probe&) { fired = true; };
    ASSERT_EQ(probe.setup(5, 1, false), 0);

    // The timer is due at 5000, beyond the limit. The clock stops at 3000 instead of jumping to
    // the deadline, and false says that the condition did not come true.
    EXPECT_FALSE(rt::run_until([&] { return fired; }, 3000));
    EXPECT_EQ(rt::now_ms(), 3000u);
    EXPECT_FALSE(fired);

    EXPECT_TRUE(rt::run_until([&] { return fired; }, 10000));
    EXPECT_EQ(rt::now_ms(), 5000u) << "stops when the condition holds";
}

// Counts the calls for one watched pipe and collects what arrives. The pipe is borrowed, so it
// must still exist whenever the callback runs.
struct watch_probe {
    explicit watch_probe(pipe_fds* p) : pipe(p) {}
    pipe_fds* pipe;
    int calls = 0;
    bool close_in_callback = false;
    // When false the data stays in the pipe, so the descriptor remains readable and the loop is
    // told so again and again.
    bool drain = true;
    std::string seen;
    csock* sock = nullptr;

    static void on_readable(csock* sock, void* context) {
        auto* self = static_cast<watch_probe*>(context);
        ++self->calls;
        EXPECT_EQ(csock_fileno(sock), self->pipe->read_end());
        if (self->drain) self->seen += self->pipe->drain();
        // Comes last, because the socket must not be used after it is closed.
        if (self->close_in_callback) csock_fastclose(sock);
    }
};

TEST_F(runtime_loop, csock_watch_closed_inside_its_own_callback) {
    pipe_fds pipe;
    watch_probe probe(&pipe);
    // The watch is removed while the loop is still serving it, so the loop must not go back to it
    // after the callback.
    probe.close_in_callback = true;
    probe.sock = csock_add_fd(pipe.read_end(), "probe", &watch_probe::on_readable, nullptr, nullptr, nullptr,
                              nullptr, &probe);
    ASSERT_NE(probe.sock, nullptr);
    EXPECT_EQ(rt::watched_descriptors(), 1u);

    rt::run_until_idle();
    EXPECT_EQ(probe.calls, 0) << "not readable yet";

    pipe.write("one");
    rt::run_until_idle();
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.seen, "one");
    EXPECT_EQ(rt::watched_descriptors(), 0u);

    pipe.write("two");
    rt::run_until_idle();
    EXPECT_EQ(probe.calls, 1);
    // csock_fastclose ends only the watch. The descriptor still belongs to pipe_fds, which closes
    // it later; closing it in both places could hit a descriptor opened in the meantime.
    EXPECT_NE(::fcntl(pipe.read_end(), F_GETFD), -1) << "the descriptor stays open";
}

// The pipe is readable all the time, so the loop never runs out of descriptor work. The virtual
// clock must still move on and the timer must tick at each full second.
TEST_F(runtime_loop, busy_descriptor_does_not_starve_timers) {
    pipe_fds pipe;
    watch_probe probe(&pipe);
    probe.drain = false;
    csock* sock = csock_add_fd(pipe.read_end(), "busy", &watch_probe::on_readable, nullptr, nullptr, nullptr,
                               nullptr, &probe);
    ASSERT_NE(sock, nullptr);
    pipe.write("never read");

    timer_probe ticker;
    std::vector<uint64_t> ticks;
    ticker.on_fire = [&](timer_probe&) { ticks.push_back(rt::now_ms()); };
    ASSERT_EQ(ticker.setup(1, 1, true), 0);

    rt::advance(3000);
    EXPECT_EQ(ticks, (std::vector<uint64_t>{1000, 2000, 3000}));
    EXPECT_GT(probe.calls, 0);
    // Closed by hand, before the probe and the pipe that the watch refers to go out of scope.
    csock_fastclose(sock);
}

struct fd_probe {
    int fd = -1;
    int calls = 0;
    static void on_readable(int fd, void* context) {
        auto* self = static_cast<fd_probe*>(context);
        self->fd = fd;
        ++self->calls;
        char buffer[64];
        // Empties the pipe, so that one write leads to one call; bytes left behind would make the
        // descriptor readable again.
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }
};

// There is no handle here: the descriptor number alone names the watch. A second watch on the same
// number is therefore refused with 0, and removal needs only the number.
TEST_F(runtime_loop, fd_mgr_watch_is_keyed_by_descriptor) {
    pipe_fds pipe;
    fd_probe probe;
    ASSERT_NE(fd_mgr_add(pipe.read_end(), "probe", &fd_probe::on_readable, nullptr, nullptr, &probe), 0);
    EXPECT_EQ(fd_mgr_add(pipe.read_end(), "again", &fd_probe::on_readable, nullptr, nullptr, &probe), 0);
    rt::fail_next_fd_mgr_add();
    // A number other than the one already watched, so that the refusal comes from the injected
    // failure and not from the duplicate.
    EXPECT_EQ(fd_mgr_add(pipe.read_end() + 100, "failing", &fd_probe::on_readable, nullptr, nullptr, &probe),
              0);

    pipe.write("x");
    rt::run_until_idle();
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.fd, pipe.read_end());

    fd_mgr_remove(pipe.read_end());
    EXPECT_EQ(rt::watched_descriptors(), 0u);
    pipe.write("y");
    rt::run_until_idle();
    EXPECT_EQ(probe.calls, 1);
}

// After a reset neither the watch nor the timer may fire, but their owners still hold the socket
// and the handle. Both must remain valid for the usual clean-up.
TEST_F(runtime_loop, reset_drops_watches_but_keeps_registrations_closable) {
    pipe_fds pipe;
    watch_probe probe(&pipe);
    rt::fail_next_csock_add();
    EXPECT_EQ(csock_add_fd(pipe.read_end(), "x", &watch_probe::on_readable, nullptr, nullptr, nullptr,
                           nullptr, &probe),
              nullptr);
    csock* sock = csock_add_fd(pipe.read_end(), "x", &watch_probe::on_readable, nullptr, nullptr, nullptr,
                               nullptr, &probe);
    ASSERT_NE(sock, nullptr);
    timer_probe timer;
    timer.on_fire = [](timer_probe&) { FAIL() << "timer survived reset"; };
    ASSERT_EQ(timer.setup(1, 1, false), 0);

    rt::reset();
    EXPECT_EQ(rt::watched_descriptors(), 0u);
    EXPECT_EQ(rt::pending_timers(), 0u);
    pipe.write("x");
    rt::advance(5000);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(csock_fileno(sock), pipe.read_end());
    csock_fastclose(sock);
    // The reset has already dropped this timer; freeing its handle must still be accepted.
    ctimer_free_internal(&timer.handle, 2);
}

TEST_F(runtime_loop, real_clock_serves_a_short_timer_and_a_pipe) {
    rt::reset(rt::clock_mode::real_time);
    ASSERT_EQ(rt::mode(), rt::clock_mode::real_time);
    pipe_fds pipe;
    watch_probe probe(&pipe);
    csock* sock = csock_add_fd(pipe.read_end(), "real", &watch_probe::on_readable, nullptr, nullptr, nullptr,
                               nullptr, &probe);
    ASSERT_NE(sock, nullptr);
    timer_probe writer;
    writer.on_fire = [&](timer_probe&) { pipe.write("ping"); };
    ASSERT_EQ(writer.setup(20, 1000, false), 0);

    // The 10000 is only an upper bound. The run ends as soon as the timer has written and the
    // watch has read "ping", normally soon after 20 ms.
    EXPECT_TRUE(rt::run_until([&] { return probe.seen == "ping"; }, 10000));
    // On the real clock a timer may be late, so only the lower bound can be checked.
    EXPECT_GE(rt::now_ms(), 20u) << "the timer does not fire before its deadline";
    csock_fastclose(sock);
}

// The answer comes from another process and takes real time. wait_real must serve the descriptor
// meanwhile but leave the virtual clock at 0, so the one-second timeout cannot run out while the
// child is working.
TEST_F(runtime_loop, wait_real_serves_a_child_without_moving_the_virtual_clock) {
    // qemu-user's forked child can spin for ever on the emulator's own locks.
    if (std::getenv("OSTRA_UNDER_EMULATOR") != nullptr) GTEST_SKIP() << "fork under an emulator";
    pipe_fds pipe;
    watch_probe probe(&pipe);
    csock* sock = csock_add_fd(pipe.read_end(), "child", &watch_probe::on_readable, nullptr, nullptr, nullptr,
                               nullptr, &probe);
    ASSERT_NE(sock, nullptr);
    timer_probe timeout;
    bool timed_out = false;
    timeout.on_fire = [&](timer_probe&) { timed_out = true; };
    ASSERT_EQ(timeout.setup(1, 1, false), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child inherits the write end of the pipe. It leaves through _exit, so it does not run
    // the destructors and exit handlers of the copied test process.
    if (child == 0) {
        ::usleep(20000);  // answers after the loop has gone idle
        ssize_t written = ::write(pipe.write_end(), "reply", 5);
        ::_exit(written == 5 ? 0 : 1);
    }
    EXPECT_TRUE(rt::wait_real([&] { return probe.seen == "reply"; }, 10000));
    EXPECT_EQ(rt::now_ms(), 0u);
    EXPECT_FALSE(timed_out);
    // Collects the child so that it does not remain as a zombie. A status of 0 means that it ended
    // normally and wrote all five bytes.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    csock_fastclose(sock);
}

TEST_F(runtime_loop, watch_of_a_closed_descriptor_is_dropped_with_a_warning) {
    // Held by pointer so that the test can close the descriptor while the watch still exists.
    auto pipe = std::make_unique<pipe_fds>();
    watch_probe probe(pipe.get());
    // Noted now, because the pipe is gone when the warning is compared.
    int const fd = pipe->read_end();
    csock* sock =
        csock_add_fd(fd, "stale", &watch_probe::on_readable, nullptr, nullptr, nullptr, nullptr, &probe);
    ASSERT_NE(sock, nullptr);
    pipe.reset();

    rt::run_until_idle();
    // The callback would use the destroyed pipe, so it must not be called at all for the stale
    // watch.
    EXPECT_EQ(probe.calls, 0);
    EXPECT_TRUE(
        rt::logged(CLOG_LEVEL_WARNING, "watch \"stale\": descriptor " + std::to_string(fd) + " is not open"));
    // Dropping the watch does not release the socket; its owner still has to close it.
    csock_fastclose(sock);
}

}  // namespace
