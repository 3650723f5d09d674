/*
 * Carries the library's kernel requests: real_kernel passes each one on to a system call, libc or
 * libnl, and kernel() returns either that object or the one last given to set_kernel. The choice
 * is made at each kernel() call, so code that keeps the result, as netlink_socket does, stays with
 * the kernel it got. The pointer is a plain global, so a replacement has to be set before other
 * threads call kernel(), and it has to outlive its use.
 */
#include "ostra_hal_kernel.hpp"

#include "ostra_hal_sim.h"

#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace qor::ostra_hal {

namespace {

class real_kernel final : public kernel_seam {
public:
    int init_module(void const* image, unsigned long length, char const* parameters) override {
        return static_cast<int>(::syscall(SYS_init_module, image, length, parameters));
    }

    int delete_module(char const* name, unsigned flags) override {
        return static_cast<int>(::syscall(SYS_delete_module, name, flags));
    }

    unsigned if_nametoindex(char const* name) override { return ::if_nametoindex(name); }

    int netlink_connect(nl_sock* sock, int protocol) override { return nl_connect(sock, protocol); }

    // Nothing to undo here: nl_socket_free closes the descriptor that nl_connect opened.
    void netlink_disconnect(nl_sock*) noexcept override {}

    int netlink_set_buffer_size(nl_sock* sock, int option, int bytes) override {
        return ::setsockopt(nl_socket_get_fd(sock), SOL_SOCKET, option, &bytes, sizeof bytes);
    }

    int netlink_add_membership(nl_sock* sock, int group) override {
        return nl_socket_add_membership(sock, group);
    }

    int netlink_fd(nl_sock* sock) override { return nl_socket_get_fd(sock); }

    // nanosleep wants whole seconds and a remainder below one second: 1500 ms becomes 1 s and
    // 500000000 ns.
    void sleep_for(std::chrono::milliseconds duration) override {
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
        timespec remaining{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(duration - seconds).count())};
        // A signal cuts the wait short; the rest is still waited for.
        while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
    }
};

kernel_seam* replaced = nullptr;

}  // namespace

kernel_seam& kernel() noexcept {
    static real_kernel real;
    return replaced != nullptr ? *replaced : real;
}

void set_kernel(kernel_seam* replacement) noexcept {
    replaced = replacement;
}

}  // namespace qor::ostra_hal

extern "C" __attribute__((visibility("default"))) void ostra_hal_sim_set_kernel(
    qor::ostra_hal::kernel_seam* kernel) {
    qor::ostra_hal::set_kernel(kernel);
}
