// The kernel seam: everything the library asks of the kernel that a build
// machine without Wi-Fi cannot do. The real kernel is the default and the
// only implementation on the target; a host may replace it before hardware
// start (see ostra_hal_sim.h).
//
// This header is the whole contract between the library and a replacement
// kernel: it depends on nothing of the library, so a simulator can implement
// it without linking the library's internals.
#pragma once

#include <chrono>
#include <string>

struct nl_sock;

namespace qor::ostra_hal {

class kernel_seam {
public:
    virtual ~kernel_seam() = default;

    // Module loading. Both return 0, or -1 with errno set, like the system calls.
    virtual int init_module(void const* image, unsigned long length, char const* parameters) = 0;
    virtual int delete_module(char const* name, unsigned flags) = 0;

    // Interface index of a network interface; 0 when there is none.
    virtual unsigned if_nametoindex(char const* name) = 0;

    // Netlink transport. The library allocates and frees every libnl socket
    // and builds and parses every message with libnl in both cases; only the
    // carriage of the bytes differs. A replacement kernel installs libnl's
    // send and receive overrides (nl_cb_overwrite_send, nl_cb_overwrite_recv)
    // on the socket's own callback set in netlink_connect, so that family and
    // group resolution, sends and receives all go the same way. Its receive
    // override must not block: an empty queue gives -NLE_AGAIN.

    // Connects a freshly allocated socket. 0 or a negative libnl error code.
    virtual int netlink_connect(nl_sock* sock, int protocol) = 0;
    // Called just before the library frees a socket it had connected.
    virtual void netlink_disconnect(nl_sock* sock) noexcept = 0;
    // Sets SO_RCVBUF or SO_SNDBUF. 0, or -1 with errno set.
    virtual int netlink_set_buffer_size(nl_sock* sock, int option, int bytes) = 0;
    // Joins a resolved multicast group id. 0 or a negative libnl error code.
    virtual int netlink_add_membership(nl_sock* sock, int group) = 0;
    // The descriptor the event loop watches: readable while messages wait.
    virtual int netlink_fd(nl_sock* sock) = 0;

    // Blocking wait of the calling thread (retry pauses while a driver comes
    // up). The real kernel sleeps through signals; a simulation need not.
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

kernel_seam& kernel() noexcept;
// Replaces the kernel; null restores the real one. The caller keeps ownership.
void set_kernel(kernel_seam* replacement) noexcept;

}  // namespace qor::ostra_hal
