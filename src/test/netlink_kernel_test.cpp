// The real kernel behind the seam, as far as a build machine without Wi-Fi
// has one: generic netlink without nl80211, interfaces, module calls.
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_sim.h"
#include "sim_kernel.hpp"

#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

namespace {

using namespace qor::ostra_hal;

// A null kernel selects the real one. Generic netlink is probed with a plain libnl socket first,
// and a skip in SetUp keeps the test body from running where that connection fails.
class real_kernel : public ::testing::Test {
protected:
    void SetUp() override {
        set_kernel(nullptr);
        qor::runtime::reset();
        nl_sock* probe = nl_socket_alloc();
        bool const usable = nl_connect(probe, NETLINK_GENERIC) == 0;
        nl_socket_free(probe);
        if (!usable) GTEST_SKIP() << "no generic netlink here (qemu-user)";
    }
};

TEST_F(real_kernel, family_and_groups_resolve_over_real_sockets) {
    netlink_socket sock(netlink_protocol_generic);
    EXPECT_GE(kernel().netlink_fd(sock.get()), 0);
    EXPECT_EQ(sock.get_fd(), nl_socket_get_fd(sock.get()));
    sock.add_membership("nlctrl", "notify");  // the controller's own group exists on every kernel

    // The rest needs a kernel without nl80211, because it checks that a family that cannot be
    // resolved raises an error and produces no message.
    int const nl80211 = genl_ctrl_resolve(sock.get(), "nl80211");
    if (nl80211 >= 0) GTEST_SKIP() << "this kernel has nl80211";
    try {
        sock.prepare_standard_cmd(NL80211_CMD_GET_WIPHY);
        ADD_FAILURE() << "an unresolved family made a message";
    } catch (kestrix_status_exception const& e) {
        EXPECT_EQ(e.status(), status_failure);
    }
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "Failed to resolve generic netlink family nl80211"));
}

TEST_F(real_kernel, interface_names_and_module_calls_reach_the_system) {
    EXPECT_EQ(kernel().if_nametoindex("lo"), ::if_nametoindex("lo"));
    // Rules out that the two lookups above agreed only because both failed and returned 0.
    EXPECT_NE(kernel().if_nametoindex("lo"), 0u);
    EXPECT_EQ(kernel().if_nametoindex("no-such-if0"), 0u);

    errno = 0;
    EXPECT_EQ(kernel().delete_module("ostra_no_such_module", O_NONBLOCK), -1);
    EXPECT_NE(errno, 0);  // ENOENT, or ENOSYS/EPERM where modules are off or not ours to touch
}

TEST(kernel_seam, the_exported_setter_replaces_and_restores_the_kernel) {
    qor::sim::sim_kernel sim;
    // The invented index 42 tells an answer from the simulation apart from the system's own index
    // for lo. After the setter is called with null, the lookup must again agree with the system.
    sim.add_interface("lo", 42);
    ostra_hal_sim_set_kernel(&sim);
    EXPECT_EQ(&kernel(), &sim);
    EXPECT_EQ(kernel().if_nametoindex("lo"), 42u);
    ostra_hal_sim_set_kernel(nullptr);
    EXPECT_NE(&kernel(), &sim);
    EXPECT_EQ(kernel().if_nametoindex("lo"), ::if_nametoindex("lo"));
}

}  // namespace
