// The library's netlink classes against the simulated kernel: what reaches
// the kernel, decoded, and how each kind of answer comes back.
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_address.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "sim_kernel.hpp"

#include <netlink/addr.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qor::ostra_hal;
using qor::sim::command;
using qor::sim::message;
using qor::sim::outcome;
using qor::sim::request;

class netlink_test : public ::testing::Test {
protected:
    void SetUp() override {
        qor::runtime::reset();
        set_kernel(&kernel);
    }
    void TearDown() override { set_kernel(nullptr); }

    // Requires the level and the complete text to match, so a test can pin down a whole line
    // including its numbers.
    static bool logged(clog_level level, std::string const& text) {
        for (auto const& r : qor::runtime::logs())
            if (r.level == level && r.text == text) return true;
        return false;
    }

    // Returns the status of the exception thrown by f. If nothing is thrown, the test is marked as
    // failed and 0 is returned, so the caller goes on; exceptions of other types pass through.
    template <class F>
    static int32_t status_of(F&& f) {
        try {
            f();
        } catch (kestrix_status_exception const& e) {
            return e.status();
        }
        ADD_FAILURE() << "no kestrix_status_exception";
        return 0;
    }

    qor::sim::sim_kernel kernel;
};

// Types of the top-level attributes in the order they were put.
std::vector<int> attribute_order(request const& req) {
    std::vector<int> order;
    // The attributes start after the 16-byte netlink header and the 4-byte generic header. The
    // const_cast is needed only because libnl's iteration works on non-const pointers; nothing is
    // written.
    auto* head =
        reinterpret_cast<nlattr*>(const_cast<uint8_t*>(req.bytes.data()) + NLMSG_HDRLEN + GENL_HDRLEN);
    nlattr* pos;
    int rem;
    nla_for_each_attr(pos, head, static_cast<int>(req.bytes.size() - NLMSG_HDRLEN - GENL_HDRLEN), rem)
        order.push_back(nla_type(pos));
    return order;
}

// Takes a std::string and not a C string, so a caller can include the terminating zero by giving
// the length, as in std::string("ap1", 4).
std::vector<uint8_t> bytes_of(std::string const& text) {
    return {text.begin(), text.end()};
}

// build composes the message on an open socket, and check examines the request as the simulated
// kernel decoded it.
struct build_case {
    char const* name;
    std::function<nl_msg_wrapper(netlink_socket&)> build;
    std::function<void(request const&)> check;
};

TEST_F(netlink_test, each_command_kind_reaches_the_kernel_attribute_by_attribute) {
    unsigned char const client_bytes[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    mac_addr const client(client_bytes);
    build_case const cases[] = {
        {"get_interface",
         [](netlink_socket& s) {
             auto m = s.prepare_standard_cmd(NL80211_CMD_GET_INTERFACE);
             m.put_u32(NL80211_ATTR_IFINDEX, 7);
             return m;
         },
         [](request const& r) {
             EXPECT_EQ(r.cmd, NL80211_CMD_GET_INTERFACE);
             EXPECT_EQ(r.version, 0);
             EXPECT_EQ(r.flags, NLM_F_REQUEST | NLM_F_ACK);
             EXPECT_EQ(attribute_order(r), (std::vector<int>{NL80211_ATTR_IFINDEX}));
             EXPECT_EQ(r.ifindex, 7u);
         }},
        {"new_interface",
         [](netlink_socket& s) {
             auto m = s.prepare_standard_cmd(NL80211_CMD_NEW_INTERFACE);
             m.put_u32(NL80211_ATTR_WIPHY, 1);
             m.put_u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP);
             m.put_string(NL80211_ATTR_IFNAME, "ap1");
             return m;
         },
         [](request const& r) {
             EXPECT_EQ(r.cmd, NL80211_CMD_NEW_INTERFACE);
             EXPECT_EQ(r.wiphy, 1u);
             EXPECT_EQ(r.attrs.u32(NL80211_ATTR_IFTYPE), 3u);
             // put_string sends the terminating zero too, so the three letters of ap1 take four
             // bytes. The country code becomes three bytes for the same reason.
             EXPECT_EQ(r.attrs.bytes(NL80211_ATTR_IFNAME), bytes_of(std::string("ap1", 4)));
         }},
        {"country code is three bytes",
         [](netlink_socket& s) {
             auto m = s.prepare_standard_cmd(NL80211_CMD_REQ_SET_REG);
             m.put_string(NL80211_ATTR_REG_ALPHA2, "DE");
             return m;
         },
         [](request const& r) {
             EXPECT_EQ(r.attrs.bytes(NL80211_ATTR_REG_ALPHA2), (std::vector<uint8_t>{'D', 'E', 0}));
         }},
        {"split wiphy dump",
         [](netlink_socket& s) {
             auto m = s.prepare_standard_cmd(NL80211_CMD_GET_WIPHY);
             m.put_u32(NL80211_ATTR_WIPHY, 0);
             m.put_flag(NL80211_ATTR_SPLIT_WIPHY_DUMP);
             // The dump flag belongs to the netlink header, so it is set there directly and not
             // through an attribute.
             nlmsg_hdr(m.get())->nlmsg_flags |= NLM_F_DUMP;
             return m;
         },
         [](request const& r) {
             EXPECT_TRUE(r.is_dump());
             EXPECT_EQ(r.attrs.bytes(NL80211_ATTR_SPLIT_WIPHY_DUMP), std::vector<uint8_t>{});
             EXPECT_EQ(attribute_order(r),
                       (std::vector<int>{NL80211_ATTR_WIPHY, NL80211_ATTR_SPLIT_WIPHY_DUMP}));
         }},
        {"trigger scan with nested ssids",
         [](netlink_socket& s) {
             auto m = s.prepare_standard_cmd(NL80211_CMD_TRIGGER_SCAN);
             m.put_u32(NL80211_ATTR_IFINDEX, 9);
             m.put_u32(NL80211_ATTR_SCAN_FLAGS, 0x4);
             nlattr* ssids = nla_nest_start(m.get(), NL80211_ATTR_SCAN_SSIDS);
             // An SSID is a run of bytes with its own length, so it goes in as raw data without a
             // terminating zero. The type 1 is its position within the nest.
             m.put_data(1, "home", 4);
             nla_nest_end(m.get(), ssids);
             return m;
         },
         [](request const& r) {
             EXPECT_EQ(r.attrs.u32(NL80211_ATTR_SCAN_FLAGS), 4u);
             EXPECT_EQ(r.attrs.nested(NL80211_ATTR_SCAN_SSIDS).bytes(1), bytes_of("home"));
         }},
        {"vendor set parameter",
         [](netlink_socket& s) {
             auto m = s.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_SET_PARAMETER, 12);
             nlattr* data = nla_nest_start(m.get(), NL80211_ATTR_VENDOR_DATA);
             m.put_string(mtk_vendor_attr_set_param, "GreenAP=1");
             nla_nest_end(m.get(), data);
             return m;
         },
         [](request const& r) {
             EXPECT_EQ(r.cmd, NL80211_CMD_VENDOR);
             // The interface index comes after the vendor id and the subcommand, and the nested
             // data is last because the caller adds it after prepare_vendor_cmd has returned.
             EXPECT_EQ(attribute_order(r),
                       (std::vector<int>{NL80211_ATTR_VENDOR_ID, NL80211_ATTR_VENDOR_SUBCMD,
                                         NL80211_ATTR_IFINDEX, NL80211_ATTR_VENDOR_DATA}));
             EXPECT_EQ(r.vendor_id, 0x000CE7u);
             EXPECT_EQ(r.vendor_subcmd, 204u);
             EXPECT_EQ(r.ifindex, 12u);
             // Nine characters and the terminating zero make ten bytes.
             EXPECT_EQ(r.vendor_data.bytes(1), bytes_of(std::string("GreenAP=1", 10)));
             EXPECT_TRUE(r.what() == command::vendor(204));
         }},
        {"vendor get station",
         [&](netlink_socket& s) {
             auto m = s.prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_GET_STA, 12);
             nlattr* data = nla_nest_start(m.get(), NL80211_ATTR_VENDOR_DATA);
             m.put_mac(mtk_vendor_attr_sta_mac, client);
             nla_nest_end(m.get(), data);
             return m;
         },
         [](request const& r) {
             EXPECT_EQ(r.vendor_subcmd, 234u);
             EXPECT_EQ(r.vendor_data.bytes(2), (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
         }},
        {"wapp request",
         [](netlink_socket& s) {
             // The index inside the record differs from the interface 12 used for the command, so
             // the check shows that the record is sent as given. The first and last payload bytes
             // are set to show that nothing is cut off at either end.
             wapp_req req(WAPP_REQ_LIFETEST, 0x01020304);
             req.payload[0] = 1;
             req.payload[635] = 0xAB;
             return s.prepare_wapp_cmd(12, req);
         },
         [](request const& r) {
             EXPECT_EQ(r.vendor_subcmd, 206u);
             EXPECT_EQ(r.ifindex, 12u);
             EXPECT_EQ(r.wapp_req_id, 41);
             EXPECT_TRUE(r.what() == command::wapp(41));
             // The record has no padding: 2 bytes of request id, 4 bytes of index and 636 bytes of
             // payload make 642. On a little-endian machine 41 puts its value in byte 0 and
             // 0x01020304 becomes 04 03 02 01 in bytes 2 to 5. Payload byte 635 therefore lands at
             // 6 + 635 = 641.
             std::vector<uint8_t> expected(642, 0);
             expected[0] = 41;
             expected[2] = 0x04;
             expected[3] = 0x03;
             expected[4] = 0x02;
             expected[5] = 0x01;
             expected[6] = 1;
             expected[641] = 0xAB;
             EXPECT_EQ(r.wapp, expected);
             EXPECT_EQ(r.vendor_data.all().size(), 1u);
         }},
    };

    // Sent without waiting, so that what the driver model answers plays no part.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        kernel.clear_requests();
        {
            netlink_socket sock(netlink_protocol_generic);
            sock.send_async(c.build(sock));
            EXPECT_GT(kernel.queued_messages(), 0u);  // the answer stays unread
        }
        // Only the command itself counts here. The lookup of the family goes to the controller,
        // whose requests the simulated kernel keeps in a separate list.
        ASSERT_EQ(kernel.requests().size(), 1u);
        request const& r = kernel.requests()[0];
        EXPECT_EQ(r.family, qor::sim::sim_kernel::nl80211_family_id);
        EXPECT_EQ(r.port, kernel.sockets().back().port);
        c.check(r);
    }
}

// Collects attribute 3 of every reply part.
int collect_ifindex(nl_msg* msg, void* arg) {
    // libnl's C code calls this function, so no exception may leave it. A reply without an
    // interface index is recorded as 0 and not skipped, which keeps the number of entries equal to
    // the number of parsed parts.
    try {
        auto attrs = nl_msg_wrapper::parse_msg(msg);
        static_cast<std::vector<uint32_t>*>(arg)->push_back(
            attr_u32(attrs, NL80211_ATTR_IFINDEX).value_or(0));
    } catch (std::exception const&) {
    }
    return NL_SKIP;
}

message part(uint32_t ifindex) {
    message m(NL80211_CMD_NEW_INTERFACE);
    m.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    return m;
}

// Bytes of one message from the kernel, answering `req`.
std::vector<uint8_t> framed(request const& req, uint16_t type, uint16_t flags,
                            std::vector<uint8_t> const& payload) {
    // Builds a raw frame for answers that the ordinary outcome helpers do not express. The
    // sequence number and the port are copied from the request, because libnl checks the sequence
    // and would otherwise report a mismatch instead of the condition under test.
    std::vector<uint8_t> bytes(NLMSG_HDRLEN + payload.size(), 0);
    auto* hdr = reinterpret_cast<nlmsghdr*>(bytes.data());
    hdr->nlmsg_len = static_cast<uint32_t>(bytes.size());
    hdr->nlmsg_type = type;
    hdr->nlmsg_flags = flags;
    hdr->nlmsg_seq = req.seq;
    hdr->nlmsg_pid = req.port;
    std::copy(payload.begin(), payload.end(), bytes.begin() + NLMSG_HDRLEN);
    return bytes;
}

// what selects the command to send and answer is the kernel's scripted reaction. parts lists the
// interface indices that the callback must have received, including those that arrive before a
// failure.
struct sync_case {
    char const* name;
    command what;
    bool dump;
    qor::sim::handler answer;
    int32_t status;  // 0: returns normally
    std::string error_line;
    std::vector<uint32_t> parts;
};

// Gives the same outcome whatever the request contains. The outcome is captured by copy, so the
// handler may outlive the argument.
qor::sim::handler fixed(outcome o) {
    return [o](request const&, qor::sim::sim_kernel&) { return o; };
}

TEST_F(netlink_test, synchronous_send_reports_each_kind_of_answer) {
    // One part marked as belonging to a multipart answer, with no closing message after it. The
    // receiver therefore keeps waiting for more and finds nothing.
    auto const cut_short = [](request const& req, qor::sim::sim_kernel&) {
        return outcome::raw(framed(req, req.family, NLM_F_MULTI, part(4).payload()));
    };
    // Two bytes of payload, while an error message starts with a 4-byte code, so the code cannot
    // be read in full.
    auto const truncated_error = [](request const& req, qor::sim::sim_kernel&) {
        return outcome::raw(framed(req, NLMSG_ERROR, 0, {0xf0, 0xff}));
    };
    // An error code no errno has, quoting the request as the kernel does.
    auto const error_code = [](int32_t code) {
        // The payload is the 4-byte code followed by the 16-byte header of the request. This is a
        // complete error message, so only the value of the code is unusual.
        return [code](request const& req, qor::sim::sim_kernel&) {
            std::vector<uint8_t> payload(sizeof code);
            std::memcpy(payload.data(), &code, sizeof code);
            payload.insert(payload.end(), req.bytes.begin(), req.bytes.begin() + NLMSG_HDRLEN);
            return outcome::raw(framed(req, NLMSG_ERROR, 0, payload));
        };
    };

    // A refusal by the driver raises the positive errno, such as 16 for EBUSY, while a receive
    // that runs dry raises -11. Codes that are no negative errno, here 5 and -5000, are both
    // reported as EPROTO. The numbers in the log differ by kind: after a refusal it is the negated
    // errno, after a failed receive libnl's own code, so -4 there means "Try again" and not EINTR.
    sync_case const cases[] = {
        {"reply then ack", command::standard(5), false, fixed(outcome::reply(part(7))), 0, "", {7}},
        {"ack only", command::standard(7), false, fixed(outcome::ack()), 0, "", {}},
        {"three-part dump",
         command::standard(32),
         true,
         fixed(outcome::reply({part(1), part(2), part(3)})),
         0,
         "",
         {1, 2, 3}},
        {"busy",
         command::standard(33),
         false,
         fixed(outcome::error(EBUSY)),
         16,
         "Driver rejected nl80211 cmd with ID 33 (nl80211 standard cmd): -16 (Device or resource busy)",
         {}},
        {"vendor refusal",
         command::vendor(222),
         false,
         fixed(outcome::error(ENOENT)),
         2,
         "Driver rejected nl80211 cmd with ID 222 (nl80211 vendor cmd): -2 (No such file or directory)",
         {}},
        {"wapp refusal",
         command::wapp(43),
         false,
         fixed(outcome::error(EINVAL)),
         22,
         "Driver rejected nl80211 cmd with ID 43 (nl80211 wapp cmd): -22 (Invalid argument)",
         {}},
        // Also shows that the wait reads the socket's own transport: a fresh
        // default callback set would read the real socket and block for ever.
        {"no answer",
         command::standard(33),
         false,
         fixed(outcome::no_answer()),
         -11,
         "Error receiving reply from driver for nl80211 cmd with ID 33 (nl80211 standard cmd): -4 (Try "
         "again)",
         {}},
        {"dump cut short",
         command::standard(32),
         true,
         cut_short,
         -11,
         "Error receiving reply from driver for nl80211 cmd with ID 32 (nl80211 standard cmd): -4 (Try "
         "again)",
         {4}},
        {"positive kernel code",
         command::standard(5),
         false,
         error_code(5),
         EPROTO,
         "Driver rejected nl80211 cmd with ID 5 (nl80211 standard cmd): -71 (Protocol error)",
         {}},
        {"kernel code beyond any errno",
         command::standard(5),
         false,
         error_code(-5000),
         EPROTO,
         "Driver rejected nl80211 cmd with ID 5 (nl80211 standard cmd): -71 (Protocol error)",
         {}},
        {"truncated error",
         command::standard(5),
         false,
         truncated_error,
         status_failure,
         "Error receiving reply from driver for nl80211 cmd with ID 5 (nl80211 standard cmd): -18 (Kernel "
         "reported truncated message)",
         {}},
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        qor::runtime::clear_logs();
        kernel.script_next(c.what, c.answer);
        std::vector<uint32_t> seen;
        int32_t status = 0;
        try {
            netlink_socket sock(netlink_protocol_generic);
            // The lambda is called at once, because the wrapper has to be initialised from one of
            // three prepare calls that depend on the kind of command.
            nl_msg_wrapper msg = [&] {
                if (c.what.k == command::kind::wapp)
                    return sock.prepare_wapp_cmd(3, wapp_req(static_cast<WAPP_REQ_ID>(c.what.number), 3));
                if (c.what.k == command::kind::vendor) return sock.prepare_vendor_cmd(c.what.number, 3);
                return sock.prepare_standard_cmd(c.what.number);
            }();
            if (c.dump) nlmsg_hdr(msg.get())->nlmsg_flags |= NLM_F_DUMP;
            // Passes the address of seen to the callback. It is declared outside the try block, so
            // the parts collected before an exception can still be compared.
            sock.send_sync(std::move(msg), collect_ifindex, &seen);
        } catch (kestrix_status_exception const& e) {
            status = e.status();
        }
        EXPECT_EQ(status, c.status);
        // Parts that arrived before a failure have already been handed over: the dump that was cut
        // short reports an error and still leaves 4 here. A caller must not treat collected parts
        // as a complete answer unless the call returned normally.
        EXPECT_EQ(seen, c.parts);
        if (!c.error_line.empty()) {
            EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, c.error_line));
            EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_INFO, "BEGIN NETLINK MESSAGE"));  // the dump
        } else {
            // A successful exchange writes nothing to the log at any level.
            EXPECT_TRUE(qor::runtime::logs().empty());
        }
    }
}

TEST_F(netlink_test, a_failed_send_throws_the_mapped_status) {
    struct row {
        char const* name;
        bool sync;
        std::string line;
    } const rows[] = {
        {"async", false, "Failed to send nl82011 cmd with ID 43 (nl80211 wapp cmd): Out of memory"},
        {"sync", true, "Failed to send nl80211 cmd with ID 43 (nl80211 wapp cmd): Out of memory"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        qor::runtime::clear_logs();
        netlink_socket sock(netlink_protocol_generic);  // a failed send leaves libnl's sequence behind
        auto msg = sock.prepare_wapp_cmd(3, wapp_req(WAPP_REQ_GET_OUTBAND_INFO, 3));
        kernel.fail_next_send(-NLE_NOMEM);
        // -12 is -ENOMEM. libnl's own number for this error is 5, so the result shows that the
        // library code was translated into an errno and not passed on.
        EXPECT_EQ(status_of([&] {
                      if (r.sync)
                          sock.send_sync(std::move(msg));
                      else
                          sock.send_async(std::move(msg));
                  }),
                  -12);
        EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, r.line));
        EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_INFO, "BEGIN NETLINK MESSAGE"));
    }
    // The two failed sends never reached the kernel's list of requests.
    EXPECT_TRUE(kernel.requests().empty());
}

// Zero is not a valid interface index; if_nametoindex returns it for an unknown name. Both kinds
// of command are refused while they are being prepared, so nothing is sent.
TEST_F(netlink_test, vendor_and_wapp_commands_need_an_interface) {
    netlink_socket sock(netlink_protocol_generic);
    EXPECT_EQ(status_of([&] { sock.prepare_vendor_cmd(228, 0); }), status_failure);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "cannot request vendor subcmd 228 for ifindex 0"));
    EXPECT_EQ(status_of([&] { sock.prepare_wapp_cmd(0, wapp_req(WAPP_REQ_GET_OUTBAND_INFO, 0)); }),
              status_failure);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "cannot submit wapp request 43 for ifindex 0"));
    EXPECT_TRUE(kernel.requests().empty());
}

// A failed lookup yields a negative number, which must not end up in the family field of a
// message. The controller is asked once, without the repeated attempts made when joining a group.
TEST_F(netlink_test, unresolved_family_is_an_error_not_a_family_id) {
    kernel.set_family_registered(false);
    netlink_socket sock(netlink_protocol_generic);
    EXPECT_EQ(status_of([&] { sock.prepare_standard_cmd(NL80211_CMD_GET_REG); }), status_failure);
    EXPECT_TRUE(
        logged(CLOG_LEVEL_ERROR, "Failed to resolve generic netlink family nl80211: Object not found"));
    EXPECT_EQ(kernel.controller_requests().size(), 1u);
    EXPECT_TRUE(kernel.requests().empty());
}

TEST_F(netlink_test, joins_the_groups_the_family_offers) {
    netlink_socket sock(netlink_protocol_generic);
    for (char const* group : {"config", "scan", "regulatory", "mlme", "vendor"})
        sock.add_membership("nl80211", group);
    EXPECT_EQ(kernel.sockets().back().groups, (std::set<int>{1, 2, 3, 4, 5}));
    // Each group was found at the first attempt, so the waiting used for missing groups never
    // began.
    EXPECT_TRUE(kernel.waits().empty());
}

TEST_F(netlink_test, joining_a_missing_group_gives_up_after_five_waits) {
    kernel.remove_group("vendor");
    netlink_socket sock(netlink_protocol_generic);
    EXPECT_EQ(status_of([&] { sock.add_membership("nl80211", "vendor"); }), status_failure);
    // Five lookups, each followed by a wait of 100 ms, so half a second passes before the error,
    // including the wait after the last attempt.
    EXPECT_EQ(kernel.waits(), std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(100)));
    EXPECT_EQ(kernel.controller_requests().size(), 5u);
    // The -12 in this line is libnl's code for an object that was not found. It is not -ENOMEM,
    // although the number is the same; the exception itself carries status_failure.
    EXPECT_TRUE(
        logged(CLOG_LEVEL_ERROR,
               "Failed to get multicast id for \"nl80211.vendor\" last error: Object not found (-12)"));
    EXPECT_TRUE(kernel.sockets().back().groups.empty());
}

TEST_F(netlink_test, failed_join_throws_the_mapped_status) {
    netlink_socket sock(netlink_protocol_generic);
    kernel.fail_next_membership(-NLE_NOMEM);
    // The group was found and only the join failed, so the status is the translated libnl error,
    // here -ENOMEM, and not status_failure.
    EXPECT_EQ(status_of([&] { sock.add_membership("nl80211", "scan"); }), -12);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "Failed to attach membership to socket: Out of memory"));
}

TEST_F(netlink_test, sockets_get_large_buffers_and_are_released) {
    { netlink_socket sock(netlink_protocol_generic); }
    // The socket has left its scope by now, so its record must show it as closed, with both
    // buffers at 640 KiB (655360 bytes).
    ASSERT_EQ(kernel.sockets().size(), 1u);
    EXPECT_EQ(kernel.sockets()[0].protocol, 16);
    EXPECT_EQ(kernel.sockets()[0].rcvbuf, 655360);
    EXPECT_EQ(kernel.sockets()[0].sndbuf, 655360);
    EXPECT_FALSE(kernel.sockets()[0].open);
}

// The constructor must go on when one size is refused: the other buffer still gets its 655360
// bytes, the refused one stays at 0, and the warning names only the buffer concerned.
TEST_F(netlink_test, a_refused_buffer_size_is_a_warning_only) {
    struct row {
        char const* name;
        int option;  // the buffer the kernel refuses
        int errnum;
        char const* warning;
        char const* not_warned;
        int rcvbuf, sndbuf;
    } const rows[] = {
        {"receive buffer", SO_RCVBUF, ENOBUFS,
         "Failed to set receive buffer size to 655360: No buffer space available", "send buffer", 0, 655360},
        {"send buffer", SO_SNDBUF, ENOMEM, "Failed to set send buffer size to 655360: Cannot allocate memory",
         "receive buffer", 655360, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        qor::runtime::clear_logs();
        kernel.fail_next_buffer_size(r.errnum, r.option);
        // Records of closed sockets stay in the list, so the position of the next one is noted
        // before it is opened.
        std::size_t const index = kernel.sockets().size();
        {
            netlink_socket sock(netlink_protocol_generic);
            EXPECT_TRUE(logged(CLOG_LEVEL_WARNING, r.warning));
            EXPECT_FALSE(qor::runtime::logged(CLOG_LEVEL_WARNING, r.not_warned));
            ASSERT_EQ(kernel.sockets().size(), index + 1);
            EXPECT_EQ(kernel.sockets()[index].rcvbuf, r.rcvbuf);
            EXPECT_EQ(kernel.sockets()[index].sndbuf, r.sndbuf);
        }
        EXPECT_FALSE(kernel.sockets()[index].open);
    }
}

// The exception leaves the constructor, so no object exists whose destructor could run. The kernel
// must not be left with a record of an open socket either.
TEST_F(netlink_test, failed_connect_throws_the_mapped_status) {
    kernel.fail_next_connect(-NLE_NOMEM);
    EXPECT_EQ(status_of([] { netlink_socket sock(netlink_protocol_generic); }), -12);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "Failed to connect netlink socket to group 16: Out of memory"));
    EXPECT_TRUE(kernel.sockets().empty());
}

// subcmd and wapp are empty where the message must not be taken for that kind; printed is the
// description used in the log lines.
struct kind_case {
    char const* name;
    std::function<nl_msg_wrapper(netlink_socket&)> build;
    std::optional<unsigned> subcmd;
    std::optional<unsigned> wapp;
    std::string printed;
};

TEST_F(netlink_test, a_message_names_its_command_kind) {
    // A vendor command counts as one only if its vendor id is complete and is the one that
    // prepare_vendor_cmd writes; otherwise it is described by its standard number, 103. The two
    // bytes e7 0c are the start of that very id in little-endian order, so a read that ignored the
    // length could take them for a match. Subcommand 206 with an empty record falls back from the
    // wapp kind to the vendor kind.
    kind_case const cases[] = {
        {"standard", [](netlink_socket& s) { return s.prepare_standard_cmd(33); }, std::nullopt, std::nullopt,
         "33 (nl80211 standard cmd)"},
        {"vendor of another oui",
         [](netlink_socket& s) {
             auto m = s.prepare_standard_cmd(NL80211_CMD_VENDOR);
             m.put_u32(NL80211_ATTR_VENDOR_ID, 0x001018);
             m.put_u32(NL80211_ATTR_VENDOR_SUBCMD, 211);
             return m;
         },
         std::nullopt, std::nullopt, "103 (nl80211 standard cmd)"},
        {"vendor with a short oui",
         [](netlink_socket& s) {
             auto m = s.prepare_standard_cmd(NL80211_CMD_VENDOR);
             m.put_data(NL80211_ATTR_VENDOR_ID, "\xe7\x0c", 2);
             m.put_u32(NL80211_ATTR_VENDOR_SUBCMD, 211);
             return m;
         },
         std::nullopt, std::nullopt, "103 (nl80211 standard cmd)"},
        {"mediatek vendor", [](netlink_socket& s) { return s.prepare_vendor_cmd(211, 4); }, 211u,
         std::nullopt, "211 (nl80211 vendor cmd)"},
        {"wapp", [](netlink_socket& s) { return s.prepare_wapp_cmd(4, wapp_req(WAPP_REQ_LIFETEST, 4)); },
         206u, 41u, "41 (nl80211 wapp cmd)"},
        {"wapp without its record",
         [](netlink_socket& s) {
             auto m = s.prepare_vendor_cmd(206, 4);
             nlattr* data = nla_nest_start(m.get(), NL80211_ATTR_VENDOR_DATA);
             m.put_data(1, nullptr, 0);
             nla_nest_end(m.get(), data);
             return m;
         },
         206u, std::nullopt, "206 (nl80211 vendor cmd)"},
    };
    netlink_socket sock(netlink_protocol_generic);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto msg = c.build(sock);
        EXPECT_EQ(msg.get_vendor_subcmd_id(), c.subcmd);
        auto const wapp = msg.get_vendor_wapp_req_id();
        // Converts the request id to a plain unsigned so it can be compared with the table, and
        // keeps an empty result empty.
        EXPECT_EQ(wapp ? std::optional<unsigned>(*wapp) : std::nullopt, c.wapp);
        std::ostringstream printed;
        printed << msg.get_netlink_id();
        EXPECT_EQ(printed.str(), c.printed);
    }
}

TEST_F(netlink_test, moving_a_message_leaves_the_source_empty) {
    nl_msg_wrapper a;
    nl_msg* held = a.get();
    nl_msg_wrapper b(std::move(a));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(b.get(), held);

    nl_msg_wrapper c;
    c = std::move(b);  // frees c's own message (ASan reports a leak otherwise)
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(c.get(), held);

    // After this call the wrapper no longer frees the message, so the test has to release it
    // itself. The pointer is still the one allocated by the first wrapper, so neither move copied
    // the message.
    nl_msg* taken = c.take_ownership();
    EXPECT_EQ(taken, held);
    EXPECT_EQ(c.get(), nullptr);
    nlmsg_free(taken);
}

TEST(netlink_address, holds_the_mac_as_a_link_layer_address) {
    unsigned char const bytes[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    netlink_address address{mac_addr(bytes)};
    EXPECT_EQ(nl_addr_get_family(address.get()), AF_LLC);
    // The length is asserted first because the comparison below reads six bytes from the address.
    ASSERT_EQ(nl_addr_get_len(address.get()), 6u);
    EXPECT_EQ(std::memcmp(nl_addr_get_binary_addr(address.get()), bytes, 6), 0);
}

TEST_F(netlink_test, a_full_message_refuses_each_attribute_with_its_line) {
    unsigned char const bytes[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    mac_addr const mac(bytes);
    // Each row uses one put method and gives its complete error line. The value 65 shows that a u8
    // is logged as a number, since printed as a character it would be the letter A. The length
    // INT_MAX + 1 does not fit the int that libnl takes, so it has to be refused as too large and
    // not converted.
    struct row {
        char const* name;
        std::function<void(nl_msg_wrapper&)> put;
        std::string line;
    } const rows[] = {
        {"string", [](nl_msg_wrapper& m) { m.put_string(1, "DE"); },
         "Failed to put string 'DE' into msg: Out of memory"},
        {"u8 as a number", [](nl_msg_wrapper& m) { m.put_u8(1, 65); },
         "Failed to put u8 '65' into msg: Out of memory"},
        {"u32", [](nl_msg_wrapper& m) { m.put_u32(1, 655360); },
         "Failed to put u32 '655360' into msg: Out of memory"},
        {"mac", [&](nl_msg_wrapper& m) { m.put_mac(1, mac); },
         "Failed to put mac '00:1a:2b:3c:4d:5e' into msg: Out of memory"},
        {"raw data", [](nl_msg_wrapper& m) { m.put_data(1, "x", 1); },
         "Failed to put raw data into msg: Out of memory"},
        {"raw data beyond an attribute's reach",
         [](nl_msg_wrapper& m) { m.put_data(1, "x", static_cast<unsigned long>(INT_MAX) + 1); },
         std::string("Failed to put raw data into msg: ") + nl_geterror(-NLE_MSGSIZE)},
        {"flag", [](nl_msg_wrapper& m) { m.put_flag(1); },
         "Failed to add flag attribute to msg: Out of memory"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        qor::runtime::clear_logs();
        nl_msg_wrapper msg(nlmsg_alloc_size(NLMSG_HDRLEN));  // room for the header only
        // Here the status is status_failure even though the text says that memory ran out, unlike
        // the send and connect errors, which are translated to -12.
        EXPECT_EQ(status_of([&] { r.put(msg); }), status_failure);
        EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, r.line));
        // A refused attribute must leave the message as it was, so the length is still that of the
        // header alone.
        EXPECT_EQ(nlmsg_hdr(msg.get())->nlmsg_len, NLMSG_HDRLEN);
    }
}

// nlmsg_alloc returns null when memory runs out, so a wrapper given a null pointer reports that as
// -ENOMEM and does not exist in an empty state.
TEST_F(netlink_test, adopting_no_message_is_an_allocation_failure) {
    EXPECT_EQ(status_of([] { nl_msg_wrapper msg(nullptr); }), -12);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "Failed to allocate nl_msg"));
}

}  // namespace
