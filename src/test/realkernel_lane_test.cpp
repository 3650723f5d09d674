// The lane itself: the guest has the radios it was booted with, and the
// library's own netlink socket reaches real nl80211 on them.
#include "ostra_hal_netlink_socket.hpp"
#include "real_kernel.hpp"

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/handlers.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using qor::ostra_hal::netlink_socket;
using qor::ostra_hal::nl_msg_wrapper;

TEST(realkernel_lane, radios_of_the_boot_are_there) {
    OSTRA_REQUIRE_REAL_KERNEL();
    char const* radios = std::getenv("REALKERNEL_RADIOS");
    ASSERT_NE(radios, nullptr);
    int phys = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/sys/class/ieee80211")) {
        (void)entry;
        ++phys;
    }
    EXPECT_EQ(phys, std::stoi(radios));
    EXPECT_NE(if_nametoindex("wlan0"), 0U);
}

TEST(realkernel_lane, library_socket_speaks_to_real_nl80211) {
    OSTRA_REQUIRE_REAL_KERNEL();
    netlink_socket socket(NETLINK_GENERIC);
    EXPECT_GT(socket.get_driver_id(), 0);
    for (char const* group : {"config", "scan", "regulatory", "mlme", "vendor"})
        EXPECT_NO_THROW(socket.add_membership("nl80211", group)) << group;

    // The interface wlan0 answers with its name and the type hwsim gave it.
    struct answer {
        std::string name;
        unsigned type = 0;
    } got;
    netlink_socket request(NETLINK_GENERIC);
    nl_msg_wrapper msg = request.prepare_standard_cmd(NL80211_CMD_GET_INTERFACE);
    msg.put_u32(NL80211_ATTR_IFINDEX, if_nametoindex("wlan0"));
    request.send_sync(
        std::move(msg),
        [](nl_msg* reply, void* context) -> int {
            auto const attrs = nl_msg_wrapper::parse_msg(reply);
            auto& out = *static_cast<answer*>(context);
            out.name = qor::ostra_hal::attr_string(attrs, NL80211_ATTR_IFNAME).value_or("");
            out.type = qor::ostra_hal::attr_u32(attrs, NL80211_ATTR_IFTYPE).value_or(0);
            return NL_SKIP;
        },
        &got);
    EXPECT_EQ(got.name, "wlan0");
    EXPECT_EQ(got.type, NL80211_IFTYPE_STATION);
}

}  // namespace
