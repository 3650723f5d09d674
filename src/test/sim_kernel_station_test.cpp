// The simulated driver's clients: GET_STA answers a client's information
// block the way cfg80211 frames a vendor reply, GET_CONNECTED_STA_MLD lists
// the multi-link clients, and both refuse what the kernel refuses.
#include "sim_kernel_station.hpp"

#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "regulatory.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "vendor_command.hpp"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

using namespace qor::ostra_hal;
using qor::sim::mac_bytes;
using qor::sim::sta_info_block;

namespace {

// The fixture registers this interface index in SetUp, and the refusal cases use 99 as an index
// that was never registered.
constexpr unsigned wlan1 = 11;  // wiphy 1, 5 GHz
constexpr mac_bytes client{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
constexpr mac_bytes link2{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x02};
constexpr mac_bytes mld_address{0x06, 0xaa, 0xbb, 0xcc, 0xdd, 0x00};

// One answer message as the library's receive callback sees it.
struct answer {
    int cmd = 0;
    std::optional<uint32_t> wiphy;
    std::vector<uint8_t> bytes;  // the vendor data's payload
};

// Runs for a received message and appends one answer to the vector behind context. The cast is
// unchecked, so the caller must pass a pointer to a vector of answer, as send does.
int collect(nl_msg* msg, void* context) {
    auto& answers = *static_cast<std::vector<answer>*>(context);
    answer a;
    a.cmd = nl_msg_wrapper::get_standard_cmd_id(msg);
    auto const attrs = nl_msg_wrapper::parse_msg(msg);
    a.wiphy = attr_u32(attrs, NL80211_ATTR_WIPHY);
    // A message without vendor data is still recorded, with empty bytes. The payload is copied, so
    // the answer does not depend on the message once the callback has returned.
    if (auto const data = attr_bytes(attr_at(attrs, NL80211_ATTR_VENDOR_DATA)))
        a.bytes.assign(data->data(), data->data() + data->size());
    answers.push_back(std::move(a));
    return NL_SKIP;
}

class sim_kernel_station_test : public ::testing::Test {
protected:
    // The simulated kernel must be in place before a test opens a netlink socket. It is a member
    // of the fixture and is registered by address, so TearDown withdraws it before the fixture is
    // destroyed.
    void SetUp() override {
        set_kernel(&kernel);
        qor::sim::operate_interface(kernel, "wlan1", wlan1, 1, 5180, NL80211_CHAN_WIDTH_80);
    }
    void TearDown() override { set_kernel(nullptr); }

    // The status of a vendor command (a positive errno) and its answers.
    int32_t send(unsigned subcmd, unsigned ifindex, std::function<void(nl_msg*)> const& fill,
                 std::vector<answer>& answers, bool dump = false) {
        return ostra_test::send_vendor(subcmd, ifindex, fill, &collect, &answers, dump);
    }
    int32_t get_sta(unsigned ifindex, std::vector<uint8_t> const& mac, std::vector<answer>& answers,
                    bool dump = false) {
        return send(
            qor::sim::get_sta_subcmd, ifindex,
            [&](nl_msg* m) {
                nla_put(m, qor::sim::get_sta_attr_info, static_cast<int>(mac.size()), mac.data());
            },
            answers, dump);
    }

    qor::sim::sim_kernel kernel;
};

// The nested attributes of an answer's vendor data, each as (type, payload).
std::vector<std::pair<int, std::vector<uint8_t>>> nested(std::vector<uint8_t> const& data) {
    std::vector<std::pair<int, std::vector<uint8_t>>> found;
    nlattr* a = nullptr;
    int rest = 0;
    // The libnl macro wants a non-const pointer, but the bytes are only read. With empty data the
    // remaining length is 0 and the loop ends before it touches the pointer.
    auto* head = reinterpret_cast<nlattr*>(const_cast<uint8_t*>(data.data()));
    nla_for_each_attr(a, head, static_cast<int>(data.size()), rest) {
        auto const* p = static_cast<uint8_t const*>(nla_data(a));
        // nla_type masks off the nested and byte-order flag bits, so a nested attribute compares
        // equal to its plain number. nla_len counts the payload without the header, and a flag
        // therefore gives an empty vector.
        found.emplace_back(nla_type(a), std::vector<uint8_t>(p, p + nla_len(a)));
    }
    return found;
}

std::vector<uint8_t> as_vector(mac_bytes const& mac) {
    return {mac.begin(), mac.end()};
}

TEST_F(sim_kernel_station_test, get_sta_answers_the_clients_block_at_the_drivers_offsets) {
    // Nearly every value differs from the others, so a field written at the wrong offset shows up.
    // The final byte call fills offset 378, the last one of a 379-byte block.
    qor::sim::stations(kernel).connect(wlan1, sta_info_block(client)
                                                  .bandwidth(2, 1)
                                                  .rssi({-70, -65, -90, -128})
                                                  .rates(866, 650, 1201)
                                                  .security(1)
                                                  .phy_mode(4)
                                                  .capabilities(0x8)
                                                  .streams(2)
                                                  .mld(mld_address, 1, 0xf0, 0x0f)
                                                  .byte(378, 1));
    std::vector<answer> answers;
    ASSERT_EQ(get_sta(wlan1, as_vector(client), answers), 0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].cmd, NL80211_CMD_VENDOR);
    EXPECT_EQ(answers[0].wiphy, 1u);
    auto const inner = nested(answers[0].bytes);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].first, qor::sim::get_sta_attr_info);
    auto const& raw = inner[0].second;
    ASSERT_EQ(raw.size(), 379u);
    byte_view const block(raw.data(), raw.size());
    EXPECT_TRUE(std::equal(client.begin(), client.end(), raw.begin()));
    EXPECT_EQ(*block.u8(8), 2);
    EXPECT_EQ(*block.u8(9), 1);
    // The four chains lie in bytes 48 to 51 and must be read as signed: -70 is stored as 0xba,
    // which would read as 186 unsigned.
    EXPECT_EQ(*block.s8(48), -70);
    EXPECT_EQ(*block.s8(49), -65);
    EXPECT_EQ(*block.s8(51), -128);
    // The three arguments of rates do not lie side by side: 866 is at 56, 650 at 64 and the third,
    // 1201, far behind them at 328.
    EXPECT_EQ(*block.le32(56), 866u);
    EXPECT_EQ(*block.le32(64), 650u);
    EXPECT_EQ(*block.le32(328), 1201u);
    EXPECT_EQ(*block.le32(304), 1u);
    EXPECT_EQ(*block.le32(312), 4u);
    EXPECT_EQ(*block.le32(316), 0x8u);
    EXPECT_EQ(*block.u8(320), 2);
    // The multi-link address fills bytes 74 to 79, while the link number and the two maps given in
    // the same mld call sit at 370 to 372.
    EXPECT_TRUE(std::equal(mld_address.begin(), mld_address.end(), raw.begin() + 74));
    EXPECT_EQ(*block.u8(370), 1);
    EXPECT_EQ(*block.u8(371), 0xf0);
    EXPECT_EQ(*block.u8(372), 0x0f);
    EXPECT_EQ(*block.u8(378), 1);
}

TEST_F(sim_kernel_station_test, get_sta_refuses_what_the_kernel_refuses) {
    qor::sim::stations(kernel).connect(wlan1, sta_info_block(client));
    qor::sim::stations(kernel).connect(wlan1, sta_info_block(link2));
    // link2 was known and then left, which is a different path from an address that never
    // connected. Both have to end in ENOENT.
    ASSERT_TRUE(qor::sim::stations(kernel).disconnect(wlan1, link2));
    struct row {
        char const* name;
        unsigned ifindex;
        std::vector<uint8_t> mac;
        bool dump;
        int32_t status;
    } const rows[] = {
        {"known client", wlan1, as_vector(client), false, 0},
        {"unknown interface", 99, as_vector(client), false, ENODEV},
        {"no address", wlan1, {}, false, EINVAL},
        {"address of five bytes", wlan1, {0x02, 0xaa, 0xbb, 0xcc, 0xdd}, false, EINVAL},
        {"client the BSS does not have", wlan1, {0x02, 0, 0, 0, 0, 9}, false, ENOENT},
        {"client that left", wlan1, as_vector(link2), false, ENOENT},
        {"as a dump, which the sub-command lacks", wlan1, as_vector(client), true, EOPNOTSUPP},
    };
    for (auto const& r : rows) {
        // collect only appends, so each row starts with its own vector. A refused request must
        // deliver no message at all, not merely an empty one.
        std::vector<answer> answers;
        EXPECT_EQ(get_sta(r.ifindex, r.mac, answers, r.dump), r.status) << r.name;
        EXPECT_EQ(answers.size(), r.status == 0 ? 1u : 0u) << r.name;
    }
}

TEST_F(sim_kernel_station_test, block_size_follows_the_driver_build) {
    qor::sim::stations(kernel).connect(wlan1, sta_info_block(client).resize(300));
    std::vector<answer> answers;
    ASSERT_EQ(get_sta(wlan1, as_vector(client), answers), 0);
    auto const inner = nested(answers.at(0).bytes);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].second.size(), 300u);
    // The stream count sits at byte 320. A block cut to 300 bytes has no such place, so the setter
    // throws instead of growing the block.
    EXPECT_THROW(sta_info_block(client).resize(300).streams(1), std::out_of_range)
        << "a field beyond the block cannot be set";
}

TEST_F(sim_kernel_station_test, connected_mld_lists_only_the_multi_link_clients_of_the_bss) {
    auto& model = qor::sim::stations(kernel);
    model.connect(wlan1, sta_info_block(client));
    // The pair after the block is an extra attribute for this client's entry: type 10 with the
    // single payload byte 7. It is expected behind the MAC further down.
    model.connect_mld(wlan1, sta_info_block(link2).mld(mld_address, 2, 0xff, 0xff), {{10, {7}}});
    model.set_mld_modes(wlan1, {3, 5});
    // Mode 7 is refused, and the refused call must leave the earlier modes alone: the answer below
    // still carries 3 and 5.
    EXPECT_THROW(model.set_mld_modes(wlan1, {7}), std::invalid_argument);

    std::vector<answer> answers;
    ASSERT_EQ(send(
                  qor::sim::get_connected_sta_mld_subcmd, wlan1, [](nl_msg*) {}, answers),
              0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].cmd, NL80211_CMD_VENDOR);
    auto const inner = nested(answers[0].bytes);
    std::vector<int> types;
    for (auto const& [type, payload] : inner) types.push_back(type);
    EXPECT_EQ(types, (std::vector<int>{3, 5, qor::sim::sta_mld_attr_clients}));
    EXPECT_TRUE(inner[0].second.empty()) << "modes are flags";
    // Three levels are unpacked in turn: the vendor data holds the list, the list holds one entry
    // per client, and the entry holds the MAC and the extra attributes.
    auto const entries = nested(inner[2].second);
    ASSERT_EQ(entries.size(), 1u) << "the single-link client is not listed";
    auto const entry = nested(entries[0].second);
    ASSERT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry[0].first, qor::sim::sta_mld_attr_client_mac);
    EXPECT_EQ(entry[0].second, as_vector(link2));
    EXPECT_EQ(entry[1], (std::pair<int, std::vector<uint8_t>>{10, {7}}));

    // Without multi-link clients the answer has no list.
    model.disconnect(wlan1, link2);
    // Clearing the modes as well leaves nothing to report, so the reply still arrives but its
    // vendor data is empty.
    model.set_mld_modes(wlan1, {});
    // Without this the second reply would be appended to the first and the size check would see 2.
    answers.clear();
    ASSERT_EQ(send(
                  qor::sim::get_connected_sta_mld_subcmd, wlan1, [](nl_msg*) {}, answers),
              0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(nested(answers[0].bytes).empty());
    EXPECT_EQ(send(
                  qor::sim::get_connected_sta_mld_subcmd, 99, [](nl_msg*) {}, answers),
              ENODEV);
}

}  // namespace
