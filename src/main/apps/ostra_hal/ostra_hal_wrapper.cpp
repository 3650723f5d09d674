/*
 * Ties operating-system resources to object lifetimes and maps the target's absolute paths below a
 * configurable root. Constructors acquire and throw a status on failure; destructors release and
 * can only log. The root is one process-wide path that target_path reads at each call, so it must
 * be set before paths are formed: those already handed out do not change.
 */
#include "ostra_hal_wrapper.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <utility>

#include "include/ostra_hal_sim.h"

namespace qor::ostra_hal {

csock_wrapper::csock_wrapper(int fd, std::string const& name, void (*callback)(csock*, void*), void* context)
    : sock_(csock_add_fd(fd, name.c_str(), callback, nullptr, nullptr, nullptr, nullptr, context)) {
    if (sock_ == nullptr) {
        OSTRA_LOG_ERROR("csock_add_fd() failed for fd " << fd);
        throw kestrix_status_exception(status_failure);
    }
}

csock_wrapper::~csock_wrapper() {
    csock_fastclose(sock_);
}

int csock_wrapper::get_fd() const noexcept {
    return csock_fileno(sock_);
}

fd_wrapper::fd_wrapper(int fd) noexcept : fd_(fd) {}

fd_wrapper::fd_wrapper(std::filesystem::path const& path, int flags) : fd_(::open(path.c_str(), flags)) {
    if (fd_ < 0) {
        // errno is saved first because logging may overwrite it. A missing file is thrown as -2,
        // the negated ENOENT.
        int const error = errno;
        fd_ = no_fd;
        // std::quoted escapes a double quote or backslash inside the path.
        OSTRA_LOG_ERROR("Error opening file " << std::quoted(path.string()) << ": " << std::strerror(error));
        throw kestrix_status_exception(-error);
    }
}

fd_wrapper::fd_wrapper(fd_wrapper&& other) noexcept
    : stats_(other.stats_), stats_valid_(other.stats_valid_), fd_(std::exchange(other.fd_, no_fd)) {}

fd_wrapper& fd_wrapper::operator=(fd_wrapper&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far must be closed before it is overwritten, or it would leak.
        close_fd();
        stats_ = other.stats_;
        stats_valid_ = other.stats_valid_;
        fd_ = std::exchange(other.fd_, no_fd);
    }
    return *this;
}

fd_wrapper::~fd_wrapper() {
    close_fd();
}

void fd_wrapper::close_fd() noexcept {
    if (fd_ >= 0 && ::close(fd_) != 0) {
        int const error = errno;
        OSTRA_LOG_ERROR("Failed to close fd " << fd_ << ": " << std::strerror(error));
    }
    // Forgotten even when close() fails: on Linux the number is already free by then, and a second
    // close could hit a descriptor opened since.
    fd_ = no_fd;
}

struct stat fd_wrapper::get_file_stats() {
    // The first successful fstat() is kept, so later changes to the file's size do not show up
    // here.
    if (!stats_valid_) {
        if (::fstat(fd_, &stats_) != 0) {
            int const error = errno;
            OSTRA_LOG_ERROR("Failed to read file stats: " << std::strerror(error));
            throw kestrix_status_exception(-error);
        }
        stats_valid_ = true;
    }
    return stats_;
}

mmap_wrapper::mmap_wrapper(void* address, unsigned long length, int protection, int flags, int fd,
                           long offset)
    : address_(::mmap(address, length, protection, flags, fd, offset)), length_(length) {
    // mmap() reports failure as MAP_FAILED, not null. Throwing here means the destructor never
    // runs for a failed mapping.
    if (address_ == MAP_FAILED) {
        int const error = errno;
        OSTRA_LOG_ERROR("Error mapping kernel module into memory: " << std::strerror(error));
        throw kestrix_status_exception(-error);
    }
}

mmap_wrapper::~mmap_wrapper() {
    if (::munmap(address_, length_) != 0) {
        int const error = errno;
        OSTRA_LOG_ERROR("Failed to unmap memory: " << std::strerror(error));
    }
}

namespace {
std::filesystem::path& root_storage() {
    // Created on first use, so it is ready even for callers that run during static initialisation.
    static std::filesystem::path root("/");
    return root;
}
}  // namespace

void set_filesystem_root(std::filesystem::path root) {
    root_storage() = root.empty() ? std::filesystem::path("/") : std::move(root);
}

std::filesystem::path const& filesystem_root() noexcept {
    return root_storage();
}

std::filesystem::path target_path(std::string_view absolute) {
    std::filesystem::path const& root = root_storage();
    if (root == "/") return std::filesystem::path(absolute);
    // The leading slashes must go, because joining a path with an absolute one discards the left
    // side. With root "/tmp/t", "/var/run" becomes "/tmp/t/var/run".
    std::string_view relative = absolute;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    return root / std::filesystem::path(relative);
}

}  // namespace qor::ostra_hal

extern "C" __attribute__((visibility("default"))) void ostra_hal_sim_set_root(const char* root) {
    // No exception may cross into C callers. A null root becomes an empty path, which resets the
    // root to "/".
    try {
        qor::ostra_hal::set_filesystem_root(root == nullptr ? std::filesystem::path()
                                                            : std::filesystem::path(root));
    } catch (...) {
        OSTRA_LOG_ERROR("Failed to set the filesystem root");
    }
}
