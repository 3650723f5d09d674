// Report helpers: a command's output, a file's tail or a ring buffer's tail,
// handed to the daemon's print function.
#include "runtime_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// print takes text: the bytes go in NUL-free pieces. Returns what print
// reports written; stops at its first failure.
long hand_over(util_print_fn print, void* context, char const* data, size_t size) {
    long total = 0;
    size_t at = 0;
    while (at < size) {
        if (data[at] == '\0') {
            ++at;
            continue;
        }
        size_t piece = strnlen(data + at, std::min<size_t>(size - at, INT_MAX));
        int written = print(context, "%.*s", static_cast<int>(piece), data + at);
        if (written < 0) break;
        total += written;
        at += piece;
    }
    return total;
}

class fd_owner {
public:
    explicit fd_owner(int fd) noexcept : fd_(fd) {}
    fd_owner(fd_owner const&) = delete;
    fd_owner& operator=(fd_owner const&) = delete;
    ~fd_owner() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The last `quota` bytes of what is left to read on fd.
std::string read_tail(int fd, size_t quota) {
    std::string tail;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        tail.append(chunk, static_cast<size_t>(n));
        if (tail.size() > 2 * quota + sizeof chunk) tail.erase(0, tail.size() - quota);
    }
    if (tail.size() > quota) tail.erase(0, tail.size() - quota);
    return tail;
}

}  // namespace

extern "C" {

long util_run_and_write_command(util_print_fn print, void* context, const char* command) {
    if (print == nullptr || command == nullptr) return 0;
    try {
        // popen runs the command with /bin/sh -c; "e" keeps the pipe out of other children.
        FILE* pipe = ::popen(command, "re");
        if (pipe == nullptr) return 0;
        long total = 0;
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            total += hand_over(print, context, chunk, n);
        ::pclose(pipe);
        return total;
    } catch (...) {
        return 0;
    }
}

long util_write_file_tail(util_print_fn print, void* context, const char* path, long quota) {
    if (print == nullptr || path == nullptr || quota <= 0) return 0;
    try {
        // Non-blocking, so that a FIFO without a writer cannot hang the report.
        fd_owner fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) return 0;
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > quota)
            ::lseek(fd.get(), st.st_size - quota, SEEK_SET);
        std::string tail = read_tail(fd.get(), static_cast<size_t>(quota));
        return hand_over(print, context, tail.data(), tail.size());
    } catch (...) {
        return 0;
    }
}

long util_write_shringbuf_tail(util_print_fn print, void* context, const char* name, long quota) {
    if (print == nullptr || name == nullptr || quota <= 0) return 0;
    try {
        std::vector<char> tail(static_cast<size_t>(std::min<long>(quota, 1L << 24)));
        size_t n = shringbuf_tail(name, tail.data(), tail.size());
        return hand_over(print, context, tail.data(), n);
    } catch (...) {
        return 0;
    }
}

void slab_cbcontext_free(void* buffer) {
    std::free(buffer);
}

}  // extern "C"
