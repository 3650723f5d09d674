// The simulated kernel seen through bare libnl: answers framed as the kernel
// frames them, the controller, dispatch order, and events behind the eventfd.
#include "sim_kernel.hpp"

#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qor::sim;

// Talks to the simulated kernel with plain libnl calls, so that message headers, sequence numbers
// and error codes are checked without the program's own netlink classes in between. The socket
// fixture opens sockets on the simulation, sends bare nl80211 requests and drains every queued
// message into seen records through the capture callback. The tests script or register answers
// first, then send, then drain. Two shorter groups at the end call the simulation directly for
// kernel modules and interface names.
struct seen {
    uint16_t type;
    uint16_t flags;
    uint32_t seq;
    uint32_t port;
    int error;  // NLMSG_ERROR only
    bool operator==(seen const& o) const {
        return type == o.type && flags == o.flags && seq == o.seq && port == o.port && error == o.error;
    }
};
// Lets gtest print the fields when a comparison of records fails.
std::ostream& operator<<(std::ostream& os, seen const& s) {
    return os << "{type " << s.type << " flags " << s.flags << " seq " << s.seq << " port " << s.port
              << " error " << s.error << "}";
}

int capture(nl_msg* msg, void* arg) {
    nlmsghdr* hdr = nlmsg_hdr(msg);
    int error = 0;
    // The length is checked before the error field is read. The value is 0 for an acknowledgement
    // and a negative errno for a refusal.
    if (hdr->nlmsg_type == NLMSG_ERROR && hdr->nlmsg_len >= NLMSG_HDRLEN + sizeof(int))
        error = static_cast<nlmsgerr*>(nlmsg_data(hdr))->error;
    static_cast<std::vector<seen>*>(arg)->push_back(
        {hdr->nlmsg_type, hdr->nlmsg_flags, hdr->nlmsg_seq, hdr->nlmsg_pid, error});
    // Skipping at this early stage keeps libnl from acting on the message itself, so an error or
    // the end of a dump is recorded like any other message and does not turn into a return code.
    return NL_SKIP;
}

struct sock_free {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};

class sim_kernel_netlink : public ::testing::Test {
protected:
    // A socket connected to the simulated kernel, as the library connects one.
    nl_sock* open() {
        nl_sock* s = nl_socket_alloc();
        EXPECT_EQ(kernel.netlink_connect(s, NETLINK_GENERIC), 0);
        socks.emplace_back(s);
        return s;
    }
    void TearDown() override {
        // Disconnects every socket while it is still allocated; the unique_ptrs free them later,
        // before the kernel member is destroyed.
        for (auto& s : socks) kernel.netlink_disconnect(s.get());
    }

    // Every message that reaches the socket until its queue is empty.
    static std::vector<seen> drain(nl_sock* s, int* last = nullptr) {
        std::vector<seen> messages;
        // nl_socket_get_cb takes a reference, which is given back once the set is cloned. Changing
        // the clone leaves the socket's own callbacks as they were.
        nl_cb* own = nl_socket_get_cb(s);
        nl_cb* cb = nl_cb_clone(own);
        nl_cb_put(own);
        nl_cb_set(cb, NL_CB_MSG_IN, NL_CB_CUSTOM, capture, &messages);
        int err;
        // The loop ends on the first error. The caller can fetch that code through last to tell an
        // empty queue from a real failure.
        while ((err = nl_recvmsgs(s, cb)) >= 0) {
        }
        nl_cb_put(cb);
        if (last) *last = err;
        return messages;
    }

    static uint32_t send(nl_sock* s, uint8_t cmd, uint16_t flags) {
        nl_msg* msg = nlmsg_alloc();
        genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, sim_kernel::nl80211_family_id, 0, flags, cmd, 0);
        nl_send_auto(s, msg);
        // Read after sending, because the message is built with NL_AUTO_SEQ and libnl fills in the
        // number on the way out.
        uint32_t const seq = nlmsg_hdr(msg)->nlmsg_seq;
        nlmsg_free(msg);
        return seq;
    }

    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        // A timeout of 0 makes poll report the present state without waiting.
        return ::poll(&p, 1, 0) == 1;
    }

    sim_kernel kernel;
    std::vector<std::unique_ptr<nl_sock, sock_free>> socks;
};

message part() {
    return message(NL80211_CMD_NEW_STATION);
}

struct framing_case {
    char const* name;
    uint16_t flags;  // besides NLM_F_REQUEST
    outcome answer;
    std::vector<std::pair<uint16_t, int>> expected;  // (type or 0 for data, error); flags checked below
};

TEST_F(sim_kernel_netlink, answers_are_framed_as_the_kernel_frames_them) {
    constexpr uint16_t data = sim_kernel::nl80211_family_id;
    framing_case const cases[] = {
        {"ack asked", NLM_F_ACK, outcome::ack(), {{NLMSG_ERROR, 0}}},
        {"ack not asked", 0, outcome::ack(), {}},
        {"reply then ack", NLM_F_ACK, outcome::reply(part()), {{data, 0}, {NLMSG_ERROR, 0}}},
        {"refusal", NLM_F_ACK, outcome::error(EBUSY), {{NLMSG_ERROR, -EBUSY}}},
        {"refusal not asked for an ack", 0, outcome::error(EPERM), {{NLMSG_ERROR, -EPERM}}},
        {"dump",
         NLM_F_DUMP | NLM_F_ACK,
         outcome::reply({part(), part(), part()}),
         {{data, 0}, {data, 0}, {data, 0}, {NLMSG_DONE, 0}}},
        {"empty dump", NLM_F_DUMP, outcome::ack(), {{NLMSG_DONE, 0}}},
        {"no answer", NLM_F_ACK, outcome::no_answer(), {}},
    };
    nl_sock* s = open();
    // Otherwise libnl would add NLM_F_ACK to each request, and the cases that do not ask for one
    // could not be told apart.
    nl_socket_disable_auto_ack(s);  // the flags are the case's own
    uint32_t const port = nl_socket_get_local_port(s);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        kernel.script_next(command::standard(NL80211_CMD_GET_STATION), c.answer);
        uint32_t const seq = send(s, NL80211_CMD_GET_STATION, c.flags);
        int last = 0;
        auto const got = drain(s, &last);
        EXPECT_EQ(last, -NLE_AGAIN);  // an empty queue never blocks and never reads 0 bytes
        std::vector<seen> expected;
        // NLM_F_DUMP consists of two bits, so both must be set; a plain non-zero test would accept
        // either one.
        bool const dump = (c.flags & NLM_F_DUMP) == NLM_F_DUMP;
        for (auto const& [type, error] : c.expected) {
            // The parts of a dump and its closing NLMSG_DONE carry NLM_F_MULTI, while single
            // replies, acknowledgements and refusals carry no flags. Every expected message
            // repeats the sequence number of the request and the port of the asking socket.
            uint16_t const flags = dump && type != NLMSG_ERROR ? NLM_F_MULTI : 0;
            expected.push_back({type, flags, seq, port, error});
        }
        EXPECT_EQ(got, expected);
    }
}

TEST_F(sim_kernel_netlink, a_refusal_quotes_the_request) {
    nl_sock* s = open();
    kernel.fail_next(command::standard(NL80211_CMD_DEL_INTERFACE), ENODEV);
    nl_msg* msg = nlmsg_alloc();
    genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, sim_kernel::nl80211_family_id, 0, 0,
                NL80211_CMD_DEL_INTERFACE, 0);
    nla_put_u32(msg, NL80211_ATTR_IFINDEX, 5);
    nl_send_auto(s, msg);

    std::vector<uint8_t> quoted;
    // Here the socket's own callback set is changed, not a clone, so the error handler stays on
    // this socket. The put below only returns the reference.
    nl_cb* cb = nl_socket_get_cb(s);
    nl_cb_err(
        cb, NL_CB_CUSTOM,
        [](sockaddr_nl*, nlmsgerr* e, void* arg) -> int {
            auto* q = static_cast<std::vector<uint8_t>*>(arg);
            auto const* bytes = reinterpret_cast<uint8_t const*>(&e->msg);
            // The quoted request starts at the header inside nlmsgerr and runs on past the struct
            // for its full length, so the interface index attribute is compared too.
            q->assign(bytes, bytes + e->msg.nlmsg_len);
            return NL_STOP;
        },
        &quoted);
    nl_recvmsgs(s, cb);
    nl_cb_put(cb);
    // Sending completed the header of msg in place, so it now equals what went over the socket. It
    // has to stay allocated until the comparison is done.
    nlmsghdr const* sent = nlmsg_hdr(msg);
    EXPECT_EQ(quoted, std::vector<uint8_t>(reinterpret_cast<uint8_t const*>(sent),
                                           reinterpret_cast<uint8_t const*>(sent) + sent->nlmsg_len));
    nlmsg_free(msg);
}

TEST_F(sim_kernel_netlink, controller_offers_the_family_and_its_groups) {
    nl_sock* s = open();
    EXPECT_EQ(genl_ctrl_resolve(s, "nl80211"), sim_kernel::nl80211_family_id);
    EXPECT_EQ(genl_ctrl_resolve(s, "nl802154"), -NLE_OBJ_NOTFOUND);
    int id = 1;
    for (char const* group : {"config", "scan", "regulatory", "mlme", "vendor"}) {
        SCOPED_TRACE(group);
        EXPECT_EQ(genl_ctrl_resolve_grp(s, "nl80211", group), id);
        // Group ids follow the order of the list, starting at 1, and the lookup through libnl must
        // agree with the direct one. id moves on only after both checks.
        EXPECT_EQ(kernel.group_id(group), id++);
    }
    kernel.remove_group("scan");
    EXPECT_EQ(genl_ctrl_resolve_grp(s, "nl80211", "scan"), -NLE_OBJ_NOTFOUND);
    // Removing "scan" does not renumber the others: "mlme" keeps 4.
    EXPECT_EQ(genl_ctrl_resolve_grp(s, "nl80211", "mlme"), 4);
    kernel.set_family_registered(false);
    EXPECT_EQ(genl_ctrl_resolve(s, "nl80211"), -NLE_OBJ_NOTFOUND);
    EXPECT_EQ(drain(s).size(), 0u);  // every probe's reply and ACK were consumed
    EXPECT_TRUE(kernel.requests().empty());
    // One request per lookup: two families, five groups, two groups after the removal and one
    // family after it was unregistered. They are logged apart from the nl80211 requests, whose
    // list stays empty.
    EXPECT_EQ(kernel.controller_requests().size(), 10u);
}

TEST_F(sim_kernel_netlink, the_most_specific_handler_answers) {
    // Each handler refuses with its own number, so the error in the answer tells which one ran.
    auto answering = [](int errnum) {
        return [errnum](request const&, sim_kernel&) { return outcome::error(errnum); };
    };
    kernel.on(command::standard(NL80211_CMD_VENDOR), answering(1));
    kernel.on(command::vendor(206), answering(2));
    kernel.on(command::wapp(41), answering(3));
    kernel.set_default(answering(4));

    auto vendor_request = [](uint32_t oui, uint32_t subcmd, std::optional<uint8_t> wapp_id) {
        nl_msg* msg = nlmsg_alloc();
        genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, sim_kernel::nl80211_family_id, 0, 0, NL80211_CMD_VENDOR,
                    0);
        nla_put_u32(msg, NL80211_ATTR_VENDOR_ID, oui);
        nla_put_u32(msg, NL80211_ATTR_VENDOR_SUBCMD, subcmd);
        // Without an id the request has no vendor data at all, and no handler for a WAPP id can
        // match it.
        if (wapp_id) {
            nlattr* nest = nla_nest_start(msg, NL80211_ATTR_VENDOR_DATA);
            nla_put(msg, 1, 1, &*wapp_id);
            nla_nest_end(msg, nest);
        }
        return msg;
    };
    // The four rows go from the most specific handler outwards. A foreign vendor id skips both the
    // WAPP and the sub-command handler, even though its numbers match.
    struct row {
        char const* name;
        nl_msg* msg;
        int error;
    } const rows[] = {
        {"wapp 41", vendor_request(mtk_oui, 206, 41), -3},
        {"wapp 127 falls back to sub-command 206", vendor_request(mtk_oui, 206, 127), -2},
        {"other sub-command falls back to the standard command", vendor_request(mtk_oui, 250, std::nullopt),
         -1},
        {"other oui", vendor_request(0x001018, 206, 41), -1},
    };
    nl_sock* s = open();
    nl_socket_disable_auto_ack(s);
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        nl_send_auto(s, r.msg);
        // libnl has sent the message by now, and each row's message is used once.
        nlmsg_free(r.msg);
        auto const got = drain(s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].error, r.error);
    }
    // No handler is registered for this command, so the default one answers.
    send(s, NL80211_CMD_GET_MESH_CONFIG, 0);
    EXPECT_EQ(drain(s).at(0).error, -4);

    // A script answers once, ahead of the handlers, then they answer again.
    kernel.script_next(command::vendor(206), outcome::error(5));
    nl_msg* first = vendor_request(mtk_oui, 206, 41);
    nl_msg* second = vendor_request(mtk_oui, 206, 41);
    nl_send_auto(s, first);
    nl_send_auto(s, second);
    nlmsg_free(first);
    nlmsg_free(second);
    auto const got = drain(s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].error, -5);
    EXPECT_EQ(got[1].error, -3);
    // The first row and the two requests just sent; the row with the foreign vendor id does not
    // count although it carries id 41.
    EXPECT_EQ(kernel.requests_of(command::wapp(41)).size(), 3u);
}

TEST_F(sim_kernel_netlink, events_wait_behind_the_descriptor_of_joined_sockets) {
    nl_sock* events = open();
    nl_sock* other = open();
    ASSERT_EQ(kernel.netlink_add_membership(events, kernel.group_id("mlme")), 0);
    EXPECT_EQ(kernel.netlink_add_membership(events, 99), -NLE_INVAL);
    int const fd = kernel.netlink_fd(events);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));

    // An event a command causes is queued, not delivered inside the send.
    kernel.on(command::standard(NL80211_CMD_NEW_INTERFACE), [](request const&, sim_kernel& k) {
        // Both events are queued from inside the handler, but only "mlme" has a member. The "scan"
        // event therefore reaches no queue.
        k.queue_event("mlme", message(NL80211_CMD_NEW_INTERFACE).put_u32(NL80211_ATTR_IFINDEX, 9));
        k.queue_event("scan", message(NL80211_CMD_NEW_SCAN_RESULTS));
        return outcome::ack();
    });
    send(other, NL80211_CMD_NEW_INTERFACE, 0);
    // The sender did not turn off automatic acknowledgement, so its request asked for one although
    // send was given no flags.
    EXPECT_EQ(kernel.queued_messages(), 2u);  // the event and the ACK to the sender
    EXPECT_TRUE(readable(fd));
    auto const to_sender = drain(other);
    ASSERT_EQ(to_sender.size(), 1u);
    EXPECT_EQ(to_sender[0].type, NLMSG_ERROR);

    nl_socket_disable_seq_check(events);
    auto const got = drain(events);
    ASSERT_EQ(got.size(), 1u);  // not the scan event: that group was not joined
    // An event answers nobody: flags, sequence number and port are all 0.
    EXPECT_EQ(got[0], (seen{sim_kernel::nl80211_family_id, 0, 0, 0, 0}));
    EXPECT_FALSE(readable(fd));
}

TEST(sim_kernel_modules, loads_and_unloads_by_the_image_name) {
    sim_kernel kernel;
    // The literal is split after \x7f because the E that follows is a hex digit and would become
    // part of the escape.
    char const image[] =
        "\x7f"
        "ELF\0\0\0\0name=mt_wifi\0vermagic=6.1";
    // Built with an explicit size because the image contains zero bytes, at which a plain
    // conversion would stop. sizeof also counts the literal's closing zero.
    std::string const mt_wifi(image, sizeof image);
    std::string const nameless(
        "\x7f"
        "ELF....",
        8);
    kernel.script_module("mt_refused", ENOEXEC);
    // The rows build on each other: the second load fails only because the first succeeded. The
    // scripted refusal passes exactly the 15 characters of its text, so there the name ends with
    // the image and not at a zero byte.
    struct row {
        char const* name;
        std::string image;
        int result;
    } const rows[] = {
        {"first load", mt_wifi, 0},
        {"already loaded", mt_wifi, EEXIST},
        {"scripted refusal", std::string("name=mt_refused", 15), ENOEXEC},
        {"no module name", nameless, ENOEXEC},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared so that a value left by an earlier row cannot pass for this row's error.
        errno = 0;
        int const rc = kernel.init_module(r.image.data(), r.image.size(), "mode=1");
        EXPECT_EQ(rc, r.result == 0 ? 0 : -1);
        if (r.result != 0) {
            EXPECT_EQ(errno, r.result);
        }
    }
    // Failed loads are logged as well, each with its result, so all four rows appear.
    ASSERT_EQ(kernel.module_loads().size(), 4u);
    EXPECT_EQ(kernel.module_loads()[0].name, "mt_wifi");
    EXPECT_EQ(kernel.module_loads()[0].parameters, "mode=1");
    EXPECT_EQ(kernel.module_loads()[0].image, std::vector<uint8_t>(mt_wifi.begin(), mt_wifi.end()));
    EXPECT_EQ(kernel.module_loads()[1].result, EEXIST);
    EXPECT_TRUE(kernel.module_loaded("mt_wifi"));
    EXPECT_FALSE(kernel.module_loaded("mt_refused"));

    EXPECT_EQ(kernel.delete_module("mt_wifi", 04000), 0);
    // The module is gone after the first call. The second fails with ENOENT but is still logged,
    // hence two unloads below.
    EXPECT_EQ(kernel.delete_module("mt_wifi", 04000), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(kernel.module_unloads().size(), 2u);
    EXPECT_EQ(kernel.module_unloads()[0].flags, 04000u);
    EXPECT_FALSE(kernel.module_loaded("mt_wifi"));
}

TEST(sim_kernel_interfaces, names_resolve_from_the_table) {
    sim_kernel kernel;
    kernel.add_interface("wlan0", 5);
    EXPECT_EQ(kernel.if_nametoindex("wlan0"), 5u);
    // An index of 0 means that there is no such interface, as with the C library function of this
    // name.
    EXPECT_EQ(kernel.if_nametoindex("wlan1"), 0u);
    kernel.remove_interface("wlan0");
    EXPECT_EQ(kernel.if_nametoindex("wlan0"), 0u);
}

}  // namespace
