// hostapd's log FIFO drained into the shared ring buffer "hostapd".
#include "ostra_hal_hapd_logger.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
namespace fs = std::filesystem;

namespace {

// Feeds a logger through its FIFO, with the test as the writer in hostapd's place, and compares
// what arrives in the ring buffer. Constructing the logger creates or reuses the FIFO, running the
// runtime drains it, and destruction drains what is left. The fixture holds its own handle on the
// ring buffer, so the text can still be read once the logger is gone.
class hapd_logger_test : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset(rt::clock_mode::virtual_time);
        root_ = std::make_unique<sim::test_root>();
        fifo_ = *root_ / "tmp/hostapd.log";
        // Keeps the ring buffer readable after the logger released it.
        reader_ = shringbuf_init("hostapd", 65536);
    }
    void TearDown() override {
        shringbuf_deinit(reader_);
        root_.reset();
        rt::reset(rt::clock_mode::virtual_time);
    }

    static std::string ring() {
        // Larger than the 65536 asked for in SetUp, so the whole content fits; the resize then
        // cuts the text to the length returned.
        std::string text(70000, '\0');
        text.resize(shringbuf_tail("hostapd", text.data(), text.size()));
        return text;
    }
    void write_fifo(std::string const& text) const {
        // A non-blocking open for writing fails when nobody has the read end open, so this needs a
        // living logger and cannot hang without one.
        int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

    std::unique_ptr<sim::test_root> root_;
    fs::path fifo_;
    shringbuf* reader_ = nullptr;
};

TEST_F(hapd_logger_test, lines_reach_the_ring_buffer_in_order_and_a_partial_line_is_an_entry) {
    hal_hapd_logger logger(fifo_);
    struct stat info {};
    ASSERT_EQ(::stat(fifo_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    write_fifo("first line\nsecond line\nthird without end");
    rt::run_until_idle();
    // The third entry gets the newline that its writer left out.
    EXPECT_EQ(ring(), "first line\nsecond line\nthird without end\n");
}

TEST_F(hapd_logger_test, writer_gone_leaves_nothing_to_read) {
    hal_hapd_logger logger(fifo_);
    write_fifo("a\n");
    rt::run_until_idle();
    // Without a write end of our own, the FIFO would stay readable (end of
    // file) after hostapd closed its end.
    pollfd watch{logger.get_fd(), POLLIN, 0};
    // Zero means no hang-up either, since poll reports POLLHUP even when it is not asked for.
    EXPECT_EQ(::poll(&watch, 1, 0), 0);
    EXPECT_EQ(ring(), "a\n");
}

TEST_F(hapd_logger_test, text_still_in_the_fifo_at_destruction_is_kept) {
    {
        hal_hapd_logger logger(fifo_);
        // The runtime is not run before the scope ends, so only the destructor can have moved this
        // line.
        write_fifo("last words\n");
    }
    EXPECT_EQ(ring(), "last words\n");
    EXPECT_EQ(rt::watched_descriptors(), 0u);
}

TEST_F(hapd_logger_test, existing_fifo_is_reused_and_anything_else_in_the_way_fails) {
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    {
        hal_hapd_logger logger(fifo_);
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "fifo \"" + fifo_.string() + "\" already in filesystem"));
    }
    // With the FIFO still there, the stream below would open the pipe and not create a regular
    // file.
    fs::remove(fifo_);
    std::ofstream(fifo_) << "a regular file";
    try {
        hal_hapd_logger logger(fifo_);
        // Reached only if the constructor did not throw.
        ADD_FAILURE() << "a regular file was accepted";
    } catch (kestrix_status_exception const& e) {
        EXPECT_EQ(e.status(), status_failure);
    }
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to create fifo \"" + fifo_.string() + "\""));
}

TEST_F(hapd_logger_test, ring_buffer_failure_fails_construction) {
    // Armed after SetUp has opened the fixture's own handle, so the failure hits the logger's
    // call.
    rt::fail_next_shringbuf_init();
    EXPECT_THROW(hal_hapd_logger logger(fifo_), kestrix_status_exception);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to open shringbuf for hostapd"));
}

TEST_F(hapd_logger_test, callback_with_foreign_parameters_is_refused) {
    hal_hapd_logger logger(fifo_);
    // The logger is valid and only the first argument is null, which is enough for the callback to
    // refuse and log.
    hal_hapd_logger::handle_input(nullptr, &logger);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Invalid callback parameters!"));
}

}  // namespace
