// Reading received messages: the attribute table, the typed reads that bound
// every payload, and messages too short to hold their headers.
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "sim_kernel.hpp"

#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qor::ostra_hal;

// Releases the message through nlmsg_free, as libnl requires for memory it allocated itself; a
// plain delete would not do.
struct msg_free {
    void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using msg_ptr = std::unique_ptr<nl_msg, msg_free>;

// A received-looking message with one attribute of the given payload.
msg_ptr message_with(int type, std::vector<uint8_t> const& payload) {
    msg_ptr msg(nlmsg_alloc());
    genlmsg_put(msg.get(), 0, 0, 0x1c, 0, 0, NL80211_CMD_NEW_INTERFACE, 0);
    // An empty payload still yields an attribute, one of length zero. That differs from an
    // attribute that is absent, and the empty cases below depend on it.
    nla_put(msg.get(), type, static_cast<int>(payload.size()), payload.data());
    return msg;
}

// Turns each kind of typed read into text, so one table can hold cases for all of them. Strings
// are put in quotes, so an empty string shows as '' and cannot be confused with a missing value.
template <class T>
std::string text(std::optional<T> const& v) {
    if (!v) return "missing";
    // The branches are chosen at compile time because the integer cast in the last one would not
    // compile for a std::string.
    if constexpr (std::is_same_v<T, mac_addr>) {
        std::ostringstream os;
        os << *v;
        return os.str();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "'" + *v + "'";
    } else {
        return std::to_string(static_cast<unsigned long long>(*v));
    }
}

struct read_case {
    char const* name;
    std::vector<uint8_t> payload;
    std::function<std::string(std::vector<nlattr*> const&)> read;
    std::string expected;
};

TEST(netlink_attr, typed_reads_treat_short_payloads_as_missing) {
    constexpr int type = NL80211_ATTR_IFINDEX;
    auto u8 = [](auto const& a) { return text(attr_u8(a, type)); };
    auto u16 = [](auto const& a) { return text(attr_u16(a, type)); };
    auto u32 = [](auto const& a) { return text(attr_u32(a, type)); };
    auto u64 = [](auto const& a) { return text(attr_u64(a, type)); };
    auto mac = [](auto const& a) { return text(attr_mac(a, type)); };
    auto str = [](auto const& a) { return text(attr_string(a, type)); };
    // Integers need at least their own width, while a MAC must be exactly six bytes, so seven are
    // refused as well. Strings have no minimum: they end at the first zero or at the end of the
    // payload. Values are in host byte order, so {0x34, 0x12} reads as 0x1234, which is 4660, on a
    // little-endian machine.
    read_case const cases[] = {
        {"u8 of one byte", {7}, u8, "7"},
        {"u8 of nothing", {}, u8, "missing"},
        {"u16 of one byte", {7}, u16, "missing"},
        {"u16", {0x34, 0x12}, u16, "4660"},
        {"u32 of three bytes", {1, 2, 3}, u32, "missing"},
        {"u32", {1, 0, 0, 0}, u32, "1"},
        {"u64 of four bytes", {1, 0, 0, 0}, u64, "missing"},
        {"mac of five bytes", {1, 2, 3, 4, 5}, mac, "missing"},
        {"mac of seven bytes", {1, 2, 3, 4, 5, 6, 7}, mac, "missing"},
        {"mac", {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, mac, "00:1a:2b:3c:4d:5e"},
        {"string without terminator", {'a', 'b', 'c'}, str, "'abc'"},
        {"string stops at zero", {'a', 'b', 0, 'c'}, str, "'ab'"},
        {"empty string", {}, str, "''"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The parsed table holds pointers to attributes, so the message is kept alive in a
        // variable until the read is done.
        auto msg = message_with(type, c.payload);
        EXPECT_EQ(c.read(nl_msg_wrapper::parse_msg(msg.get())), c.expected);
    }
}

TEST(netlink_attr, attribute_table_covers_types_0_to_428) {
    auto msg = message_with(428, {1, 0, 0, 0});
    // One type above the highest slot. It is present in the message but gets no place in the
    // table, so reading 429 gives nothing instead of 2.
    nla_put_u32(msg.get(), 429, 2);
    nla_put_u32(msg.get(), 0, 3);
    nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, 4);
    nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, 5);
    auto attrs = nl_msg_wrapper::parse_msg(msg.get());
    // 429 slots serve the types 0 to 428. A type that did not occur leaves a null pointer in its
    // slot, and the typed reads refuse an index outside the table, negative ones included.
    ASSERT_EQ(attrs.size(), 429u);
    EXPECT_EQ(attr_u32(attrs, 428), 1u);
    EXPECT_EQ(attr_u32(attrs, NL80211_ATTR_WIPHY), 5u) << "of repeated attributes the last counts";
    EXPECT_EQ(attr_u32(attrs, 0), 3u);
    EXPECT_EQ(attr_u32(attrs, 429), std::nullopt);  // beyond the table
    EXPECT_EQ(attr_u32(attrs, -1), std::nullopt);
    EXPECT_EQ(attrs[NL80211_ATTR_IFINDEX], nullptr);
}

TEST(netlink_attr, nested_tables_are_bounded_by_their_highest_type) {
    msg_ptr msg(nlmsg_alloc());
    genlmsg_put(msg.get(), 0, 0, 0x1c, 0, 0, NL80211_CMD_VENDOR, 0);
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    nla_put_u8(msg.get(), 1, 0x19);
    nla_put_u8(msg.get(), 2, 0x20);
    nla_nest_end(msg.get(), nest);
    auto attrs = nl_msg_wrapper::parse_msg(msg.get());
    // A highest type of 1 gives two slots, 0 and 1, so the attribute of type 2 is dropped although
    // it was sent. The last check passes a null slot, which yields no table at all.
    auto inner = parse_nested(attrs[NL80211_ATTR_VENDOR_DATA], 1);
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->size(), 2u);
    EXPECT_EQ(attr_u8(*inner, 1), 0x19);
    EXPECT_EQ(attr_u8(*inner, 2), std::nullopt);
    EXPECT_EQ(parse_nested(attrs[NL80211_ATTR_WIPHY], 1), std::nullopt);
}

TEST(netlink_attr, reused_tables_keep_nothing_of_the_previous_message) {
    msg_ptr first(nlmsg_alloc());
    genlmsg_put(first.get(), 0, 0, 0x1c, 0, 0, NL80211_CMD_VENDOR, 0);
    nla_put_u32(first.get(), NL80211_ATTR_IFINDEX, 7);
    nla_put_u32(first.get(), 428, 8);
    nlattr* nest = nla_nest_start(first.get(), NL80211_ATTR_VENDOR_DATA);
    for (int type = 0; type <= 5; ++type) nla_put_u8(first.get(), type, static_cast<uint8_t>(type));
    nla_nest_end(first.get(), nest);
    msg_ptr second(nlmsg_alloc());
    genlmsg_put(second.get(), 0, 0, 0x1c, 0, 0, NL80211_CMD_VENDOR, 0);
    nla_put_u32(second.get(), NL80211_ATTR_WIPHY, 9);
    nest = nla_nest_start(second.get(), NL80211_ATTR_VENDOR_DATA);
    nla_put_u8(second.get(), 2, 0x20);
    nla_nest_end(second.get(), nest);

    std::vector<nlattr*> attrs, inner;
    for (auto const* msg : {first.get(), second.get(), first.get()}) {
        auto const fresh = nl_msg_wrapper::parse_msg(const_cast<nl_msg*>(msg));
        nl_msg_wrapper::parse_msg(const_cast<nl_msg*>(msg), attrs);
        EXPECT_EQ(attrs, fresh);
        // The second message's nest is read with a smaller highest type.
        int const max_type = msg == second.get() ? 3 : 5;
        auto const fresh_inner = parse_nested(attr_at(fresh, NL80211_ATTR_VENDOR_DATA), max_type);
        ASSERT_TRUE(parse_nested(attr_at(attrs, NL80211_ATTR_VENDOR_DATA), max_type, inner));
        EXPECT_EQ(inner, *fresh_inner);
    }
    EXPECT_FALSE(parse_nested(attr_at(attrs, NL80211_ATTR_WIPHY_BANDS), 1, inner));
}

class netlink_receive : public ::testing::Test {
protected:
    void SetUp() override {
        qor::runtime::reset();
        set_kernel(&kernel);
    }
    void TearDown() override { set_kernel(nullptr); }
    qor::sim::sim_kernel kernel;
};

// What the callback saw since the last reset. The cmd field stays empty unless a message was
// parsed, so a refused message cannot leave a command behind.
struct receipt {
    int messages = 0;
    int refused = 0;
    std::optional<int> cmd;
};

// Counts the message before parsing it, so refused ones are included in messages. The refusal is
// caught here because libnl's C code calls this function and an exception must not travel through
// it.
int parse_each(nl_msg* msg, void* arg) {
    auto* r = static_cast<receipt*>(arg);
    ++r->messages;
    try {
        nl_msg_wrapper::parse_msg(msg);
        r->cmd = nl_msg_wrapper::get_standard_cmd_id(msg);
    } catch (kestrix_status_exception const& e) {
        if (e.status() == status_failure) ++r->refused;
    }
    return NL_SKIP;
}

// The length must be at least the 16 bytes of nlmsghdr, which is written into the buffer. The
// header states the true buffer size, so the message is consistent at the netlink level and is
// short only of its generic header.
std::vector<uint8_t> header_only(uint32_t length) {
    std::vector<uint8_t> bytes(length, 0);
    auto* hdr = reinterpret_cast<nlmsghdr*>(bytes.data());
    hdr->nlmsg_len = length;
    hdr->nlmsg_type = qor::sim::sim_kernel::nl80211_family_id;
    return bytes;
}

TEST_F(netlink_receive, messages_shorter_than_both_headers_are_refused_unread) {
    netlink_socket sock(netlink_protocol_generic);
    sock.add_membership("nl80211", "mlme");
    // Injected events answer no request, so libnl's check of sequence numbers would reject them
    // before the callback runs.
    nl_socket_disable_seq_check(sock.get());
    receipt r;
    nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, parse_each, &r);

    // 16 bytes are the netlink header alone. 19 are one byte short of the 20 needed for the
    // netlink header and the 4-byte generic header.
    for (uint32_t length : {16u, 19u}) {
        SCOPED_TRACE(length);
        r = receipt{};
        qor::runtime::clear_logs();
        kernel.inject_event_bytes("mlme", header_only(length));
        EXPECT_GE(nl_recvmsgs_default(sock.get()), 0);
        EXPECT_EQ(r.messages, 1);
        EXPECT_EQ(r.refused, 1);
        EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR,
                                         "Failed to parse netlink msg: Netlink message is too short"));
    }

    // A well-formed event through the same socket and callback is accepted, which shows that the
    // refusals above came from the length.
    r = receipt{};
    kernel.queue_event("mlme", qor::sim::message(NL80211_CMD_NEW_INTERFACE));
    EXPECT_GE(nl_recvmsgs_default(sock.get()), 0);
    EXPECT_EQ(r.refused, 0);
    EXPECT_EQ(r.cmd, NL80211_CMD_NEW_INTERFACE);
}

}  // namespace
