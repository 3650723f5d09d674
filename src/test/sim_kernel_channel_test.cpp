// The simulated driver's channel commands refuse what the driver and
// cfg80211 refuse, and a move changes what the interface reports.
#include "sim_kernel_channel.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "regulatory.hpp"
#include "sim_kernel.hpp"
#include "vendor_command.hpp"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
using ostra_test::send_vendor;
using qor::sim::sim_kernel;

namespace {

// Sends vendor commands through the real netlink classes to a simulated kernel and compares the
// errno that comes back, then looks at what the simulation recorded or changed. The fixture
// registers the kernel, sets the country and creates one interface per radio; small builders
// return functions that fill the vendor data of a message, and send wraps one of them into a
// request. One test covers refusals, one covers channel moves and their events, and a last one
// checks centre frequencies without any kernel.
constexpr unsigned wlan0 = 10;  // wiphy 0, 2.4 GHz
constexpr unsigned wlan1 = 11;  // wiphy 1, 5 GHz

class sim_kernel_channel_test : public ::testing::Test {
protected:
    void SetUp() override {
        // netlink_socket is given no kernel, so the simulated one has to be registered before a
        // test opens a socket.
        set_kernel(&kernel);
        qor::sim::regulatory(kernel).set_country("DE");
        qor::sim::operate_interface(kernel, "wlan0", wlan0, 0, 2412, NL80211_CHAN_WIDTH_20);
        qor::sim::operate_interface(kernel, "wlan1", wlan1, 1, 5180, NL80211_CHAN_WIDTH_80);
    }
    // Takes the pointer back while the kernel member still exists; otherwise it would dangle into
    // the next test.
    void TearDown() override { set_kernel(nullptr); }

    sim_kernel kernel;
};

std::function<void(nl_msg*)> u8(int type, uint8_t value) {
    // The values are captured by copy because the function runs later, inside send, when the
    // builder's arguments are gone.
    return [=](nl_msg* m) { nla_put_u8(m, type, value); };
}
std::function<void(nl_msg*)> u32(int type, uint32_t value) {
    return [=](nl_msg* m) { nla_put_u32(m, type, value); };
}
std::function<void(nl_msg*)> bytes(int type, std::vector<uint8_t> value) {
    return [=](nl_msg* m) { nla_put(m, type, static_cast<int>(value.size()), value.data()); };
}
std::function<void(nl_msg*)> text(int type, std::string value, bool terminated = true) {
    return [=](nl_msg* m) {
        // c_str() ends in a zero byte, so a length one larger than the text sends it along. With
        // terminated false the same text goes out without it, which the driver must refuse.
        nla_put(m, type, static_cast<int>(value.size() + (terminated ? 1 : 0)), value.c_str());
    };
}
std::function<void(nl_msg*)> both(std::function<void(nl_msg*)> a, std::function<void(nl_msg*)> b) {
    return [=](nl_msg* m) {
        a(m);
        b(m);
    };
}
std::vector<uint8_t> acs_array(std::vector<uint8_t> channels, std::size_t size = 60) {
    std::vector<uint8_t> array(size, 0);
    for (std::size_t i = 0; i < channels.size() && i < size; ++i) array[i] = channels[i];
    // The last byte of a 60-byte array holds the number of channels, so {1, 6, 11} gives 1, 6, 11,
    // zeros and a 3 at index 59. An array of another size gets no count, as it is meant to fail on
    // its size.
    if (size == 60) array[59] = static_cast<uint8_t>(channels.size());
    return array;
}
std::vector<uint8_t> dfs_record(uint8_t command, uint8_t mode, uint8_t channel, uint8_t width,
                                std::size_t size = 246) {
    std::vector<uint8_t> record(size, 0);
    record[0] = command;
    record[1] = mode;
    record[2] = channel;
    record[3] = width;
    // Byte 4 is set only for command 2, the one the DFS start cases send.
    record[4] = command == 2 ? 1 : 0;
    return record;
}

TEST_F(sim_kernel_channel_test, commands_are_checked_as_the_driver_checks_them) {
    struct check_case {
        char const* name;
        unsigned subcmd;
        unsigned ifindex;
        std::function<void(nl_msg*)> fill;
        int32_t status;
    };
    auto const nothing = [](nl_msg*) {};
    std::vector<check_case> const cases{
        {"unknown interface", 211, 99, u8(1, 36), ENODEV},
        {"channel without settings", 211, wlan1, nothing, EINVAL},
        {"width beyond 160 MHz", 211, wlan1, u32(3, 4), EINVAL},
        {"channel the country disables", 211, wlan0, u8(1, 14), EINVAL},
        {"HT40 above the band's last channel", 211, wlan1, both(u8(1, 173), u32(3, 1)), EINVAL},
        {"160 MHz where the country allows 80", 211, wlan1, both(u8(1, 149), u32(3, 3)), EINVAL},
        {"radar channel before its CAC", 211, wlan1, u8(1, 52), EBUSY},
        {"non-radar channel", 211, wlan1, both(u8(1, 44), u32(3, 2)), 0},
        {"ACS without trigger", 212, wlan1, bytes(9, acs_array({52})), EINVAL},
        {"ACS array of the wrong size", 212, wlan1, both(u8(1, 3), bytes(9, acs_array({52}, 59))), EINVAL},
        {"ACS array counting beyond its room", 212, wlan1,
         both(u8(1, 3), bytes(9,
                              [] {
                                  auto a = acs_array({});
                                  a[59] = 60;
                                  return a;
                              }())),
         EINVAL},
        {"ACS with a full array", 212, wlan0, both(u8(1, 7), bytes(8, acs_array({1, 6, 11}))), 0},
        {"DFS without record or flag", 222, wlan1, nothing, EINVAL},
        {"DFS record of the wrong size", 222, wlan1, bytes(1, dfs_record(2, 1, 100, 2, 245)), EINVAL},
        {"DFS start in an unknown mode", 222, wlan1, bytes(1, dfs_record(2, 3, 100, 2)), EINVAL},
        {"DFS start", 222, wlan1, bytes(1, dfs_record(2, 2, 100, 2)), 0},
        {"setting without a value", 204, wlan1, text(1, "RadarDetectMode"), EINVAL},
        {"setting without its zero byte", 204, wlan1, text(1, "RadarDetectMode=1", false), EINVAL},
        {"setting", 204, wlan1, text(1, "RadarDetectMode=1"), 0},
        {"power above 100 %", 228, wlan1, u8(5, 101), EINVAL},
        {"power", 228, wlan1, u8(5, 100), 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send_vendor(c.subcmd, c.ifindex, c.fill), c.status);
    }
    auto const& accepted = qor::sim::channel_commands(kernel);
    ASSERT_EQ(accepted.set_channel.size(), 1u);
    EXPECT_EQ(accepted.set_channel[0].channel, 44);
    ASSERT_EQ(accepted.acs.size(), 1u);
    EXPECT_EQ(accepted.acs[0].allowed, (std::vector<uint8_t>{1, 6, 11}));
    ASSERT_EQ(accepted.dfs.size(), 1u);
    EXPECT_EQ(accepted.dfs[0].control->mode, 2);
    ASSERT_EQ(accepted.parameters.size(), 1u);
    EXPECT_EQ(accepted.parameters[0].value, "1");
    ASSERT_EQ(accepted.txpower.size(), 1u);
}

TEST_F(sim_kernel_channel_test, a_move_changes_the_interface_and_only_a_move_is_announced) {
    netlink_socket events(NETLINK_GENERIC);
    events.add_membership("nl80211", "mlme");
    auto const& model = qor::sim::regulatory(kernel);

    // A width alone resizes the channel in use.
    EXPECT_EQ(send_vendor(211, wlan1, u32(3, 1)), 0);
    EXPECT_EQ(model.interfaces.at(wlan1).frequency_mhz, 5180u);
    EXPECT_EQ(model.interfaces.at(wlan1).width, uint32_t{NL80211_CHAN_WIDTH_40});
    EXPECT_EQ(model.interfaces.at(wlan1).center_freq1_mhz, 5190u);
    EXPECT_EQ(kernel.queued_messages(), 1u);

    // The same chandef again is no switch.
    EXPECT_EQ(send_vendor(211, wlan1, both(u8(1, 36), u32(3, 1))), 0);
    EXPECT_EQ(kernel.queued_messages(), 1u);

    // A coexistence switch alone moves nothing.
    EXPECT_EQ(send_vendor(211, wlan0, u8(5, 1)), 0);
    EXPECT_EQ(qor::sim::channel_commands(kernel).coex.at(wlan0), 1);
    EXPECT_EQ(kernel.queued_messages(), 1u);
}

TEST(sim_kernel_channel_plan, centre_frequencies_follow_the_band_plans) {
    struct plan_case {
        unsigned band;
        unsigned channel;
        uint32_t width;
        unsigned center;
    };
    // The centre is the middle of the block that holds the channel: 36 at 80 MHz lies in 36 to 48,
    // so 5180 to 5240 gives 5210. At 2.4 GHz the second half lies above channel 1 (2412 + 10) but
    // below channel 11 (2462 - 10). A centre of 0 means the band has no block of that width.
    for (auto const& c : std::vector<plan_case>{
             {NL80211_BAND_5GHZ, 36, NL80211_CHAN_WIDTH_80, 5210},
             {NL80211_BAND_5GHZ, 100, NL80211_CHAN_WIDTH_160, 5570},
             {NL80211_BAND_5GHZ, 149, NL80211_CHAN_WIDTH_80, 5775},
             {NL80211_BAND_5GHZ, 64, NL80211_CHAN_WIDTH_40, 5310},
             {NL80211_BAND_5GHZ, 36, NL80211_CHAN_WIDTH_320, 0},
             {NL80211_BAND_2GHZ, 1, NL80211_CHAN_WIDTH_40, 2422},
             {NL80211_BAND_2GHZ, 11, NL80211_CHAN_WIDTH_40, 2452},
             {NL80211_BAND_2GHZ, 6, NL80211_CHAN_WIDTH_80, 0},
             {NL80211_BAND_6GHZ, 1, NL80211_CHAN_WIDTH_320, 6105},
             {NL80211_BAND_6GHZ, 37, NL80211_CHAN_WIDTH_20, 6135},
         }) {
        EXPECT_EQ(qor::sim::center_mhz(c.band, c.channel, c.width), c.center)
            << "band " << c.band << " channel " << c.channel << " width " << c.width;
    }
}

}  // namespace
