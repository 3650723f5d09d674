// The kernel seam: everything the library asks of the kernel that a build
// machine without Wi-Fi cannot do. The real kernel is the default and the
// only implementation on the target; a host may replace it before hardware
// start (see ostra_hal_sim.h).
#pragma once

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

    // Netlink transport (the netlink layer defines what it needs here).
};

kernel_seam& kernel() noexcept;
// Replaces the kernel; null restores the real one. The caller keeps ownership.
void set_kernel(kernel_seam* replacement) noexcept;

}  // namespace qor::ostra_hal
