/*
 * Checks the owners of system resources (descriptors, mappings and event-loop watches) against the
 * real kernel, with the simulated runtime supplying the log and the event loop. A typical test
 * creates a wrapper in an inner block, uses it, and asks the kernel after the block whether the
 * resource is gone. Failing calls must throw the negative errno or a general status and leave a
 * log line. Each test has its own temporary directory, and the root for target paths is put back
 * afterwards.
 */
#include "ostra_hal_wrapper.hpp"

#include <runtime/runtime_sim.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace fs = std::filesystem;

namespace {

class wrapper_test : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/ostra-wrapXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        fs::remove_all(dir_);
        // The root outlives the test object, so a test that changes it would otherwise affect the
        // paths of later tests.
        set_filesystem_root("/");
    }

    fs::path dir_;
};

bool is_open(int fd) {
    // F_GETFD changes nothing and fails for a number that is not open, which makes it a plain
    // probe.
    return fcntl(fd, F_GETFD) != -1;
}

TEST_F(wrapper_test, missing_file_throws_minus_errno_with_the_quoted_path) {
    struct row {
        char const* name;
        char const* file;
        // The expected text is the end of the log line, with quotes and backslashes in the path
        // escaped by a backslash. The start, which holds the random directory name, is checked
        // separately.
        char const* shown;
    } const rows[] = {
        {"plain", "missing.ko", "missing.ko\": No such file or directory"},
        {"double quote", "a\"b", "a\\\"b\": No such file or directory"},
        {"backslash", "a\\b", "a\\\\b\": No such file or directory"},
    };
    for (auto const& r : rows) {
        try {
            fd_wrapper file(dir_ / r.file, O_RDONLY);
            ADD_FAILURE() << r.name << ": opened";
        } catch (kestrix_status_exception const& e) {
            EXPECT_EQ(e.status(), -2) << r.name;
        }
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, std::string("Error opening file \"") + dir_.string()))
            << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.shown)) << r.name;
    }
}

TEST_F(wrapper_test, file_stats_are_read_once) {
    fs::path const path = dir_ / "grows";
    // The temporary stream is destroyed at the end of the statement, so the four bytes are in the
    // file before it is opened.
    std::ofstream(path) << "1234";
    fd_wrapper file(path, O_RDONLY);
    EXPECT_EQ(file.get_file_stats().st_size, 4);
    std::ofstream(path, std::ios::app) << "5678";
    // The file now has eight bytes, but the wrapper keeps the result of its first call.
    EXPECT_EQ(file.get_file_stats().st_size, 4);
}

TEST_F(wrapper_test, failing_stats_and_close_are_logged) {
    int const fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    {
        // Nothing may open a descriptor between the close above and the end of this block: the
        // number would be reused, and the wrapper would then close the new one.
        fd_wrapper stale(fd);  // a descriptor that is no longer open
        try {
            stale.get_file_stats();
            ADD_FAILURE() << "stats of a closed descriptor";
        } catch (kestrix_status_exception const& e) {
            EXPECT_EQ(e.status(), -EBADF);
        }
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to read file stats: Bad file descriptor"));
    }
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to close fd ")) << "the destructor logs, never throws";
}

TEST_F(wrapper_test, descriptor_ownership) {
    int const fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(fd, 0);
    {
        fd_wrapper first(fd);
        fd_wrapper second(std::move(first));
        // -1 marks an empty wrapper; a source that kept its number after the move would close the
        // descriptor a second time.
        EXPECT_EQ(first.get_fd(), -1);
        EXPECT_EQ(second.get_fd(), fd);
        fd_wrapper assigned;
        EXPECT_EQ(assigned.get_fd(), -1);
        assigned = std::move(second);
        EXPECT_EQ(second.get_fd(), -1);
        { fd_wrapper none; }
        // Destroying an empty wrapper must not close descriptor 0, as it would if 0 stood for
        // empty.
        EXPECT_TRUE(is_open(0));
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "Failed to close fd")) << "the empty ones closed nothing";
}

// A daemon started with stdin closed gets descriptor 0 from its next open().
TEST_F(wrapper_test, descriptor_zero_is_owned_and_closed) {
    int const saved_stdin = ::dup(0);
    ASSERT_GE(saved_stdin, 0);
    // open() returns the lowest free number, so with 0 closed the wrapper below receives 0.
    ASSERT_EQ(::close(0), 0);
    int held = -2;
    bool open_inside = false;
    {
        fd_wrapper file("/dev/null", O_RDONLY);
        held = file.get_fd();
        open_inside = is_open(0);
    }
    bool const open_after = is_open(0);
    // Standard input is restored before the expectations run, which is why the results are first
    // kept in locals.
    ASSERT_EQ(::dup2(saved_stdin, 0), 0);
    ::close(saved_stdin);
    EXPECT_EQ(held, 0);
    EXPECT_TRUE(open_inside);
    EXPECT_FALSE(open_after) << "descriptor 0 leaked";
}

TEST_F(wrapper_test, mapping_lives_with_its_owner) {
    fs::path const path = dir_ / "image";
    std::ofstream(path) << "module image";
    fd_wrapper file(path, O_RDONLY);
    void* address = nullptr;
    {
        // 12 is the length of "module image", so the mapping covers the whole file.
        mmap_wrapper map(nullptr, 12, PROT_READ, MAP_SHARED, file.get_fd(), 0);
        address = map.address();
        EXPECT_EQ(std::string(static_cast<char const*>(address), 12), "module image");
        // msync serves as a probe: it succeeds on a mapped page and fails once the page is
        // unmapped.
        EXPECT_EQ(msync(address, 12, MS_ASYNC), 0);
    }
    EXPECT_NE(msync(address, 12, MS_ASYNC), 0) << "unmapped with its owner";

    try {
        mmap_wrapper failed(nullptr, 12, PROT_READ, MAP_SHARED, -1, 0);
        ADD_FAILURE() << "mapped without a file";
    } catch (kestrix_status_exception const& e) {
        EXPECT_EQ(e.status(), -EBADF);
    }
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Error mapping kernel module into memory: Bad file descriptor"));
}

TEST_F(wrapper_test, csock_watch_calls_back_while_readable_and_ends_with_its_owner) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int reads = 0;
    struct context {
        int* reads;
        int fd;
    } ctx{&reads, fds[0]};
    auto callback = [](csock*, void* raw) {
        auto* c = static_cast<context*>(raw);
        char byte;
        // Reads one byte per call, so the two bytes written below need two callbacks; the second
        // comes only because the pipe is still readable.
        if (read(c->fd, &byte, 1) == 1) ++*c->reads;
    };
    {
        csock_wrapper watch(fds[0], "pipe", callback, &ctx);
        EXPECT_EQ(watch.get_fd(), fds[0]);
        ASSERT_EQ(write(fds[1], "ab", 2), 2);
        rt::run_until_idle();
        EXPECT_EQ(reads, 2);
    }
    // This byte stays unread in the pipe, so a watch that was still registered would count a third
    // read.
    ASSERT_EQ(write(fds[1], "c", 1), 1);
    rt::run_until_idle();
    EXPECT_EQ(reads, 2) << "no callback after the owner is gone";
    EXPECT_TRUE(is_open(fds[0])) << "the watch does not own the descriptor";
    close(fds[0]);
    close(fds[1]);

    rt::fail_next_csock_add();
    try {
        csock_wrapper failed(5, "x", callback, nullptr);
        ADD_FAILURE() << "registered";
    } catch (kestrix_status_exception const& e) {
        EXPECT_EQ(e.status(), static_cast<int32_t>(0x80000001));
    }
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "csock_add_fd() failed for fd 5"));
}

TEST_F(wrapper_test, target_paths_follow_the_root) {
    EXPECT_EQ(target_path("/var/run/hostapd"), fs::path("/var/run/hostapd"));
    // The path given is absolute, and joining it to the root with `/` directly would drop the
    // root; the result must lie below the root all the same.
    set_filesystem_root(dir_);
    EXPECT_EQ(target_path("/var/run/hostapd"), dir_ / "var/run/hostapd");
    // An empty root behaves like "/", so the path comes back unchanged.
    set_filesystem_root("");
    EXPECT_EQ(target_path("/lib/modules"), fs::path("/lib/modules"));
}

}  // namespace
