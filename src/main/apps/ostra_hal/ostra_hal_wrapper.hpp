// Owners of operating-system resources: a loop watch of a descriptor, an
// open descriptor, a memory mapping. Also the one place where the target's
// absolute paths are formed from the filesystem root.
#pragma once

#include "ostra_hal_types.hpp"

#include <runtime/runtime.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qor::ostra_hal {

class csock_wrapper {
public:
    csock_wrapper(int fd, std::string const& name, void (*callback)(csock*, void*), void* context);
    csock_wrapper(csock_wrapper const&) = delete;
    csock_wrapper& operator=(csock_wrapper const&) = delete;
    ~csock_wrapper();

    int get_fd() const noexcept;

private:
    csock* sock_;
};

class fd_wrapper {
public:
    // open() may return 0 (a daemon started with stdin closed): only a
    // negative value means no descriptor.
    static constexpr int no_fd = -1;

    explicit fd_wrapper(int fd = no_fd) noexcept;
    fd_wrapper(std::filesystem::path const& path, int flags);
    fd_wrapper(fd_wrapper&& other) noexcept;
    fd_wrapper& operator=(fd_wrapper&& other) noexcept;
    fd_wrapper(fd_wrapper const&) = delete;
    fd_wrapper& operator=(fd_wrapper const&) = delete;
    ~fd_wrapper();

    int get_fd() const noexcept { return fd_; }
    struct stat get_file_stats();

private:
    void close_fd() noexcept;

    struct stat stats_ {};
    bool stats_valid_ = false;
    int fd_ = no_fd;
};

class mmap_wrapper {
public:
    mmap_wrapper(void* address, unsigned long length, int protection, int flags, int fd, long offset);
    mmap_wrapper(mmap_wrapper const&) = delete;
    mmap_wrapper& operator=(mmap_wrapper const&) = delete;
    ~mmap_wrapper();

    void* address() const noexcept { return address_; }
    unsigned long length() const noexcept { return length_; }

private:
    void* address_;
    unsigned long length_;
};

// The filesystem root: "/" on the target; hosts that simulate the target
// point it at a directory before hardware start.
void set_filesystem_root(std::filesystem::path root);
std::filesystem::path const& filesystem_root() noexcept;
// An absolute target path ("/var/run/hostapd") below the root.
std::filesystem::path target_path(std::string_view absolute);

}  // namespace qor::ostra_hal
