// Shared ring buffers, the report helpers and qor::time::Timer.
#include <runtime/runtime.h>
#include <runtime/qor_time.hpp>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace rt = qor::runtime;

namespace {

// Checks the runtime's ring buffers, report helpers and timers against a simulated clock. Report
// helpers write through collect(), which appends to a string, so a test compares both the text and
// the returned byte count. Timers fire when rt::advance() moves the clock, so no test waits in
// real time. The reset on both sides of each test clears shared buffers, and the expected firing
// times count from a clock at zero.
class runtime_services : public ::testing::Test {
protected:
    void SetUp() override { rt::reset(); }
    void TearDown() override { rt::reset(); }
};

// Hands the call a string of max bytes, then cuts it to the count that was written. An unknown
// name has to yield 0, which leaves an empty string.
std::string tail_of(char const* name, size_t max) {
    std::string out(max, '\0');
    out.resize(shringbuf_tail(name, out.data(), max));
    return out;
}

TEST_F(runtime_services, ring_buffer_keeps_the_latest_bytes_one_line_per_add) {
    shringbuf* ring = shringbuf_init("log", 16);
    ASSERT_NE(ring, nullptr);
    // Three characters plus the line end that the add supplies make 4.
    EXPECT_EQ(shringbuf_add(ring, "%s", "abc"), 4);
    EXPECT_EQ(tail_of("log", 100), "abc\n");
    EXPECT_EQ(shringbuf_add(ring, "line %d\n", 2), 7) << "a text's own line end is kept, not doubled";
    // The three adds total 4 + 7 + 11 = 22 bytes. A ring of 16 loses the oldest 6, "abc\n" and
    // "li", so the tail starts in the middle of a line.
    shringbuf_add(ring, "%s", "0123456789");
    EXPECT_EQ(tail_of("log", 100), "ne 2\n0123456789\n") << "the latest 16 bytes";
    EXPECT_EQ(tail_of("log", 5), "6789\n");
    EXPECT_EQ(tail_of("unknown", 5), "");

    // A second init under the same name joins the existing contents instead of starting an empty
    // buffer.
    shringbuf* reader = shringbuf_init("log", 99);
    ASSERT_NE(reader, nullptr);
    shringbuf_deinit(ring);
    EXPECT_EQ(tail_of("log", 5), "6789\n") << "the buffer lives while a handle holds it";
    // This was the last handle, so the contents go with it.
    shringbuf_deinit(reader);
    EXPECT_EQ(tail_of("log", 5), "");
    EXPECT_EQ(shringbuf_add(reader, "%s", "x"), -22) << "a released handle is refused";
}

TEST_F(runtime_services, ring_buffer_refusals) {
    rt::fail_next_shringbuf_init();
    EXPECT_EQ(shringbuf_init("hostapd", 65536), nullptr);
    EXPECT_EQ(shringbuf_init("hostapd", 0), nullptr);
    EXPECT_EQ(shringbuf_init(nullptr, 10), nullptr);
    // Same name and size as the first call, which shows that the forced failure lasted for one
    // init.
    shringbuf* ring = shringbuf_init("hostapd", 65536);
    ASSERT_NE(ring, nullptr);
    shringbuf_add(ring, "%s", "kept handle");
    rt::reset();
    EXPECT_EQ(tail_of("hostapd", 100), "") << "reset empties the buffers";
    EXPECT_EQ(shringbuf_add(ring, "%s", "after"), 6) << "handles stay valid across reset";
    EXPECT_EQ(tail_of("hostapd", 100), "after\n");
    shringbuf_deinit(ring);
}

// The daemon's print function: appends to a string.
int collect(void* context, char const* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    int n = vasprintf(&text, format, args);
    va_end(args);
    // After a failed vasprintf the pointer is undefined, so it must be neither read nor freed.
    if (n < 0) return -1;
    static_cast<std::string*>(context)->append(text, static_cast<size_t>(n));
    std::free(text);
    return n;
}

TEST_F(runtime_services, command_output_reaches_print) {
    struct row {
        char const* command;
        char const* output;
    };
    // Standard error is not collected, and a non-zero exit status does not show in the result,
    // which counts bytes.
    std::vector<row> const rows = {
        {"echo hi", "hi\n"},
        {"printf 'a\\0b'", "ab"},  // print takes text: a NUL byte cannot pass
        {"echo out; echo err >&2", "out\n"},
        {"exit 3", ""},
    };
    for (auto const& r : rows) {
        std::string out;
        // For the NUL row the shell writes three bytes, but two reach print, and the result has to
        // be 2.
        long n = util_run_and_write_command(&collect, &out, r.command);
        EXPECT_EQ(out, r.output) << r.command;
        EXPECT_EQ(n, static_cast<long>(out.size())) << r.command;
    }
}

TEST_F(runtime_services, file_and_ring_buffer_tails_respect_the_quota) {
    // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
    char path[] = "/tmp/runtime_tail_XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream closes at the end of the statement, so the ten bytes are on disk before
    // the first read.
    std::ofstream(path) << "0123456789";

    struct row {
        long quota;
        char const* output;
    };
    // A quota beyond the file size gives the whole file; zero and negative quotas give nothing.
    for (auto const& r :
         std::vector<row>{{4, "6789"}, {10, "0123456789"}, {50, "0123456789"}, {0, ""}, {-5, ""}}) {
        std::string out;
        EXPECT_EQ(util_write_file_tail(&collect, &out, path, r.quota),
                  static_cast<long>(std::string(r.output).size()))
            << r.quota;
        EXPECT_EQ(out, r.output) << r.quota;
    }
    std::string out;
    // A file that cannot be opened counts as zero bytes, not as an error.
    EXPECT_EQ(util_write_file_tail(&collect, &out, "/nonexistent/file", 100), 0);
    ::unlink(path);

    shringbuf* ring = shringbuf_init("hostapd", 64);
    ASSERT_NE(ring, nullptr);
    shringbuf_add(ring, "%s", "first");
    shringbuf_add(ring, "%s", "second");
    out.clear();
    // The ring holds "first\nsecond\n"; its last 7 bytes are exactly the second line.
    EXPECT_EQ(util_write_shringbuf_tail(&collect, &out, "hostapd", 7), 7);
    EXPECT_EQ(out, "second\n");
    out.clear();
    EXPECT_EQ(util_write_shringbuf_tail(&collect, &out, "hostapd", 0), 0);
    EXPECT_EQ(out, "");
    shringbuf_deinit(ring);
}

TEST_F(runtime_services, memstream_buffer_is_freed) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = ::open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    std::fputs("netlink dump", stream);
    // Closing the stream brings buffer and size up to date and leaves the allocation to the
    // caller.
    std::fclose(stream);
    EXPECT_EQ(std::string(buffer, size), "netlink dump");
    slab_cbcontext_free(buffer);  // AddressSanitizer reports a leak or a bad free
}

TEST_F(runtime_services, timer_one_shot_repeating_and_stopped_inside_its_callback) {
    qor::time::Timer once;
    std::vector<uint64_t> fired;
    ASSERT_TRUE(once.start(250, false, [&] { fired.push_back(rt::now_ms()); }));
    EXPECT_TRUE(once.is_running());
    // The callback sees the clock at its due time, 250, although the advance runs on to 1000.
    rt::advance(1000);
    EXPECT_EQ(fired, std::vector<uint64_t>{250});
    EXPECT_FALSE(once.is_running());

    qor::time::Timer repeating;
    int ticks = 0;
    // The second tick stops the timer from within its own callback; the remaining time must bring
    // no third.
    ASSERT_TRUE(repeating.start_ctimer(1, 1, true, [&] {
        if (++ticks == 2) repeating.stop();
    }));
    rt::advance(10000);
    EXPECT_EQ(ticks, 2);
    EXPECT_FALSE(repeating.is_running());
    EXPECT_EQ(rt::pending_timers(), 0u);
}

TEST_F(runtime_services, timer_restarted_or_destroyed_inside_its_callback) {
    std::vector<uint64_t> fired;
    qor::time::Timer restarted;
    // The first run at 100 starts the same timer again for 30 ms, so the second comes at 130. The
    // restart must survive the end of the callback that made it.
    ASSERT_TRUE(restarted.start(100, false, [&] {
        fired.push_back(rt::now_ms());
        EXPECT_TRUE(restarted.start(30, false, [&] { fired.push_back(rt::now_ms()); }));
    }));

    auto* doomed = new qor::time::Timer;
    int doomed_ticks = 0;
    ASSERT_TRUE(doomed->start(50, true, [&] {
        // Counted before the delete, so the callback does nothing more once the timer is gone.
        ++doomed_ticks;
        delete doomed;  // AddressSanitizer reports any later touch
    }));

    rt::advance(1000);
    EXPECT_EQ(fired, (std::vector<uint64_t>{100, 130}));
    EXPECT_EQ(doomed_ticks, 1);
    EXPECT_EQ(rt::pending_timers(), 0u);
}

TEST_F(runtime_services, timer_refusals_and_throwing_callback) {
    qor::time::Timer timer;
    // The forced failure hits one setup; the same timer object starts normally further down.
    rt::fail_next_timer_setup(-1);
    EXPECT_FALSE(timer.start(10, false, [] {}));
    EXPECT_FALSE(timer.is_running());
    EXPECT_FALSE(timer.start(10, false, nullptr));

    ASSERT_TRUE(timer.start(10, true, [] { throw std::runtime_error("boom"); }));
    // Three periods pass, and each callback throws.
    rt::advance(30);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "boom"));
    EXPECT_TRUE(timer.is_running()) << "a throwing callback does not end a repeating timer";
}

}  // namespace
