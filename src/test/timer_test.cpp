/*
 * Drives the periodic and one-shot timers and the work queue on a simulated runtime whose clock
 * moves only when a test advances it, so a minute of ticks costs no waiting. Callbacks record what
 * ran and when, and the tests compare that with the runtime's own view: pending timers, set-up and
 * free calls, and log lines. Failures are injected for the next set-up or queue call just before
 * the object under test is created. Work items need run_until_idle before their effects can be
 * checked.
 */
#include "ostra_hal_timer.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;

namespace {

class timer_test : public ::testing::Test {
protected:
    // Virtual time must be chosen before a test creates its first timer. The reset in TearDown
    // comes after the test body has returned, when the body's local timers are already destroyed.
    void SetUp() override { rt::reset(rt::clock_mode::virtual_time); }
    void TearDown() override { rt::reset(rt::clock_mode::virtual_time); }
};

// The count is the number of repetitions after the first tick. With count 2 the ticks come at
// 1000, 2000 and 3000 ms and done follows at 3000 ms, which makes 2 + 2 = 4 calls; count 0 still
// gives one tick and then done.
TEST_F(timer_test, counted_periodic_timer_runs_done_right_after_the_last_tick) {
    struct row {
        char const* name;
        int count;
    } const rows[] = {{"count 10", 10}, {"count 0", 0}, {"count 2", 2}};
    for (auto const& r : rows) {
        std::vector<std::string> calls;
        // Times are taken relative to this start, because the clock is not reset between the rows.
        uint64_t const start = rt::now_ms();
        auto at = [&] { return std::to_string(rt::now_ms() - start); };
        auto timer = std::make_unique<periodic_timer>(
            1, resolution_seconds, r.count, [&] { calls.push_back("tick@" + at()); },
            [&] { calls.push_back("done@" + at()); });
        rt::advance(60'000);

        ASSERT_EQ(calls.size(), static_cast<size_t>(r.count) + 2) << r.name;
        for (int i = 0; i <= r.count; ++i)
            EXPECT_EQ(calls[i], "tick@" + std::to_string(1000 * (i + 1))) << r.name;
        EXPECT_EQ(calls.back(), "done@" + std::to_string(1000 * (r.count + 1))) << r.name;
        // The timer object still exists here, so the runtime timer must have been released by the
        // last repetition and not by the destructor.
        EXPECT_EQ(rt::pending_timers(), 0u) << r.name;
    }
}

TEST_F(timer_test, unlimited_timer_runs_until_stopped) {
    int ticks = 0;
    auto timer = std::make_unique<periodic_timer>(500, resolution_milliseconds, [&] { ++ticks; });
    rt::advance(10'000);
    // 10,000 ms / 500 ms = 20 ticks, the one due exactly at the end of the advance included.
    EXPECT_EQ(ticks, 20);
    // Stopping takes ownership, which leaves the caller's pointer null; the second advance shows
    // that no tick is left behind.
    periodic_timer::stop(std::move(timer));
    EXPECT_EQ(timer, nullptr);
    rt::advance(10'000);
    EXPECT_EQ(ticks, 20);
}

TEST_F(timer_test, throwing_tick_is_logged_and_the_timer_goes_on) {
    struct row {
        char const* name;
        std::function<void()> thrower;
        char const* logged;
    } const rows[] = {
        {"std::exception", [] { throw std::runtime_error("boom"); },
         "Error while executing timer callback: boom"},
        {"anything else", [] { throw 42; }, "Error while executing timer callback: unknown exception"},
    };
    for (auto const& r : rows) {
        // The previous row's timer was destroyed at the end of its iteration, so no timer is alive
        // across this reset.
        rt::reset();
        int ticks = 0;
        bool done = false;
        auto timer = std::make_unique<periodic_timer>(
            1, resolution_seconds, 2,
            [&] {
                ++ticks;
                r.thrower();
            },
            [&] { done = true; });
        rt::advance(5'000);
        // Count 2 means three ticks, and each of them throws; an exception neither ends the series
        // early nor keeps done from running.
        EXPECT_EQ(ticks, 3) << r.name;
        EXPECT_TRUE(done) << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, r.logged)) << r.name;
    }
}

TEST_F(timer_test, throwing_done_or_one_shot_callback_is_contained) {
    struct row {
        char const* name;
        // The two timer classes share no base that the test could use, so each row returns a
        // shared_ptr<void>, which still runs the destructor of the real type.
        std::function<std::shared_ptr<void>(int& calls)> make;
    } const rows[] = {
        {"done",
         [](int& calls) {
             return std::make_shared<periodic_timer>(
                 1, resolution_seconds, 1, [] {},
                 [&calls] {
                     ++calls;
                     throw std::runtime_error("done failed");
                 });
         }},
        {"one-shot callback",
         [](int& calls) {
             return std::make_shared<delayed_timer>(1, resolution_seconds, [&calls] {
                 ++calls;
                 throw std::runtime_error("done failed");
             });
         }},
    };
    for (auto const& r : rows) {
        rt::reset();
        int calls = 0;
        auto timer = r.make(calls);
        // The done row fires at 2 s, after its two ticks, and the one-shot row at 1 s; both lie
        // well inside the 10 s.
        EXPECT_NO_THROW(rt::advance(10'000)) << r.name;
        EXPECT_EQ(calls, 1) << r.name;
        EXPECT_EQ(rt::pending_timers(), 0u) << r.name << ": released all the same";
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "Error while executing timer callback: done failed"))
            << r.name;
    }
}

TEST_F(timer_test, stop_inside_tick_frees_at_once_and_destroys_later) {
    // The tick callback holds a copy of this token. Once the test drops its own copy, the token
    // lives exactly as long as that callback, so `watch` tells when the timer's callback was
    // destroyed.
    auto token = std::make_shared<int>(0);
    std::unique_ptr<periodic_timer> timer;
    bool done = false;
    // Starts at a value the check rejects, so a tick that never ran cannot pass as zero pending
    // timers.
    size_t timers_after_stop = 99;
    long owners_during_tick = 0;
    timer = std::make_unique<periodic_timer>(
        1, resolution_seconds, 0,
        [&, token] {
            // The callback is destroying its own owner here. The captures it reads on the next
            // lines stay valid only because stop puts off the destruction until the callback has
            // returned.
            periodic_timer::stop(std::move(timer));
            timers_after_stop = rt::pending_timers();
            owners_during_tick = token.use_count();
        },
        [&] { done = true; });
    std::weak_ptr<int> watch = token;
    token.reset();

    rt::advance(1'000);
    EXPECT_EQ(timers_after_stop, 0u);
    EXPECT_GE(owners_during_tick, 1);
    EXPECT_TRUE(done) << "the last repetition's done still runs";
    rt::run_until_idle();
    EXPECT_TRUE(watch.expired()) << "the work item destroyed the timer";
}

TEST_F(timer_test, delayed_timer_fires_once_and_can_stop_itself) {
    int calls = 0;
    std::unique_ptr<delayed_timer> timer;
    // The pointer is declared before the timer is made because the callback captures it by
    // reference and moves from it.
    timer = std::make_unique<delayed_timer>(30, resolution_seconds, [&] {
        ++calls;
        delayed_timer::stop(std::move(timer));
    });
    rt::advance(29'999);
    // One millisecond short of 30 s, so the next advance by 1 pins the exact moment of firing.
    EXPECT_EQ(calls, 0);
    rt::advance(1);
    EXPECT_EQ(calls, 1);
    rt::advance(100'000);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(timer, nullptr);
}

// No time passes in this test: both timers are made and destroyed in the inner block, and the
// recorded runtime calls are compared one by one. Locals are destroyed in reverse order, so the
// delayed timer is freed first.
TEST_F(timer_test, runtime_timers_are_set_up_and_freed_with_the_loop_flags) {
    {
        periodic_timer periodic(
            7, resolution_seconds, 3, [] {}, nullptr);
        delayed_timer once(250, resolution_milliseconds, [] {});
    }
    auto const& calls = rt::timer_calls();
    ASSERT_EQ(calls.size(), 4u);
    struct row {
        char const* name;
        bool free;
        int repeat;
        unsigned long duration;
        ctimer_resolution resolution;
    } const rows[] = {
        {"periodic set-up", false, 1, 7, resolution_seconds},
        {"delayed set-up", false, 0, 250, resolution_milliseconds},
        {"delayed freed first", true, 0, 0, 0},
        {"periodic freed", true, 0, 0, 0},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        auto const& c = calls[i];
        auto const& r = rows[i];
        EXPECT_EQ(c.free, r.free) << r.name;
        EXPECT_EQ(c.flags, 2) << r.name;
        EXPECT_FALSE(c.own_loop) << r.name;
        EXPECT_EQ(c.repeat, r.repeat) << r.name;
        EXPECT_EQ(c.duration, r.duration) << r.name;
        EXPECT_EQ(c.resolution, r.resolution) << r.name;
        EXPECT_EQ(c.reserved1, 0) << r.name;
        EXPECT_EQ(c.reserved2, 0) << r.name;
    }
}

TEST_F(timer_test, failing_setup_throws_and_logs_the_result) {
    rt::fail_next_timer_setup(-5);
    try {
        periodic_timer timer(
            1, resolution_seconds, 3, [] {}, [] {});
        ADD_FAILURE() << "construction succeeded";
    } catch (kestrix_status_exception const& e) {
        // The runtime's own result (-5) appears only in the log; the exception carries a general
        // status.
        EXPECT_EQ(e.status(), static_cast<int32_t>(0x80000001));
    }
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to start timer, ret = -5"));

    // A positive result is a failure too: whatever is not the success value must make the
    // constructor throw and leave no timer pending.
    rt::fail_next_timer_setup(7);
    EXPECT_THROW(delayed_timer(1, resolution_seconds, [] {}), kestrix_status_exception);
    EXPECT_EQ(rt::pending_timers(), 0u);
}

TEST_F(timer_test, work_items_run_later_and_keep_their_outcome) {
    std::vector<int> order;
    auto first = workitem::queue([&] { order.push_back(1); });
    auto second = workitem::queue([&] {
        order.push_back(2);
        throw std::runtime_error("late failure");
    });
    // Not derived from std::exception: it must still stay inside the item.
    auto third = workitem::queue([&] {
        order.push_back(3);
        throw 42;
    });
    EXPECT_TRUE(order.empty()) << "nothing runs inside queue";
    rt::run_until_idle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // The outcome of an item is kept for get(), which rethrows the original exception with its
    // type, although the same failure was already logged when the item ran.
    EXPECT_NO_THROW(first.get());
    EXPECT_THROW(second.get(), std::runtime_error);
    EXPECT_THROW(third.get(), int);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "Error while executing workitem: late failure"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "Error while executing workitem: unknown exception"));

    rt::fail_next_workitem_queue();
    EXPECT_THROW(workitem::queue([] {}), kestrix_status_exception);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to queue workitem!"));
}

}  // namespace
