#include "ostra_hal_netlink_socket.hpp"

#include "ostra_hal_kernel.hpp"

#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <runtime/runtime.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>

namespace qor::ostra_hal {

namespace {

constexpr int resolve_attempts = 5;
// The driver registers its groups a moment after the family while it comes up.
constexpr std::chrono::milliseconds resolve_retry_wait{100};

// nla_len counts the 4-byte attribute header too, so an attribute with nla_len 8 has 4 payload
// bytes. A length below the header size turns negative and is refused before the cast to size_t
// could make it huge. The view points into the message and copies nothing.
std::optional<byte_view> payload_of(nlattr const* attr, std::size_t at_least) noexcept {
    if (attr == nullptr) return std::nullopt;
    // What nla_len and nla_data compute, without two library calls per read.
    int const length = static_cast<int>(attr->nla_len) - NLA_HDRLEN;
    if (length < 0 || static_cast<std::size_t>(length) < at_least) return std::nullopt;
    return byte_view(reinterpret_cast<std::uint8_t const*>(attr) + NLA_HDRLEN,
                     static_cast<std::size_t>(length));
}

// Attributes are aligned to 4 bytes only, so a 64-bit value may sit at an address unfit for a
// direct read; memcpy avoids that. A payload longer than T is accepted and its first bytes are
// used, a shorter one gives nullopt.
template <class T>
std::optional<T> attr_value(nlattr const* attr) noexcept {
    auto payload = payload_of(attr, sizeof(T));
    if (!payload) return std::nullopt;
    T value;
    std::memcpy(&value, payload->data(), sizeof value);
    return value;
}

// What nla_parse without a policy does (types above `max_type` skipped, the
// last of repeated ones kept), clearing and filling the table once: nla_parse
// would clear it a second time. A table that keeps its storage from one parse
// to the next costs no allocation, as libnl's stack arrays do not.
void fill_attribute_table(std::vector<nlattr*>& table, nlattr* head, int length, int max_type) {
    auto const size = static_cast<std::size_t>(max_type) + 1;
    // Each entry cleared once, kept ones by a constant fill (one memset, where
    // assign() goes entry by entry), new ones by the resize.
    table.resize(std::min(table.size(), size));
    std::fill(table.begin(), table.end(), nullptr);
    table.resize(size);
    nlattr* attr = nullptr;
    int rest = 0;
    nla_for_each_attr(attr, head, length, rest) {
        int const type = nla_type(attr);
        if (type <= max_type) table[static_cast<std::size_t>(type)] = attr;
    }
}

// The message is valid for reading: a netlink and a generic-netlink header
// inside the bytes libnl holds for it.
bool has_genl_header(nl_msg* msg) noexcept {
    // The claimed length is checked against the allocated size first, since genlmsg_valid_hdr
    // relies on nlmsg_len being true.
    if (msg == nullptr) return false;
    nlmsghdr* hdr = nlmsg_hdr(msg);
    return hdr->nlmsg_len <= nlmsg_get_max_size(msg) && genlmsg_valid_hdr(hdr, 0);
}

[[noreturn]] void throw_parse_error(int nl_error) {
    OSTRA_LOG_ERROR("Failed to parse netlink msg: " << nl_geterror(nl_error));
    throw kestrix_status_exception(status_failure);
}

// A failing dump must not replace the failure it illustrates.
void dump_for_failure(nl_msg_wrapper const& msg) noexcept {
    try {
        msg.dump_nl_msg();
    } catch (std::exception const&) {
    }
}

// The id for a log line; a message too broken to tell falls back to its byte.
netlink_id id_for_log(nl_msg_wrapper const& msg) noexcept {
    try {
        return msg.get_netlink_id();
    } catch (std::exception const&) {
        // Command 0 stands in the log for a message whose header cannot be read.
        return static_cast<nl80211_commands>(0);
    }
}

// The three handlers below share the status variable of send_sync through arg: 1 means still
// waiting, 0 done, and a negative value is the kernel's refusal. This one runs at the end of a
// multipart reply.
int on_finish(nl_msg*, void* arg) {
    *static_cast<int*>(arg) = 0;
    return NL_SKIP;
}

// An acknowledgement ends a command that has no multipart reply; NL_STOP makes libnl stop parsing
// what it has received.
int on_ack(nl_msg*, void* arg) {
    *static_cast<int*>(arg) = 0;
    return NL_STOP;
}

int on_error(sockaddr_nl*, nlmsgerr* err, void* arg) {
    // A kernel refusal is a negative errno; anything else is not a refusal
    // we could report, so it stands as a protocol error.
    *static_cast<int*>(arg) = err->error < 0 && err->error > -4096 ? err->error : -EPROTO;
    return NL_STOP;
}

// Lets a unique_ptr drop the reference to the cloned callback set on each way out of send_sync,
// exceptions included.
struct cb_release {
    void operator()(nl_cb* cb) const noexcept { nl_cb_put(cb); }
};

}  // namespace

// The same number can mean different commands in the three id spaces, so the text after it names
// the space that the variant holds.
std::ostream& operator<<(std::ostream& os, netlink_id const& id) {
    struct printer {
        std::ostream& os;
        void operator()(nl80211_commands cmd) const {
            os << static_cast<unsigned>(cmd) << " (nl80211 standard cmd)";
        }
        void operator()(mtk_nl80211_vendor_commands cmd) const {
            os << static_cast<unsigned>(cmd) << " (nl80211 vendor cmd)";
        }
        void operator()(WAPP_REQ_ID req) const { os << static_cast<unsigned>(req) << " (nl80211 wapp cmd)"; }
    };
    std::visit(printer{os}, id);
    return os;
}

// ---- typed attribute reads ----

std::optional<std::uint8_t> attr_u8(nlattr const* attr) noexcept {
    return attr_value<std::uint8_t>(attr);
}
std::optional<std::uint16_t> attr_u16(nlattr const* attr) noexcept {
    return attr_value<std::uint16_t>(attr);
}
std::optional<std::uint32_t> attr_u32(nlattr const* attr) noexcept {
    return attr_value<std::uint32_t>(attr);
}
std::optional<std::uint64_t> attr_u64(nlattr const* attr) noexcept {
    return attr_value<std::uint64_t>(attr);
}

// payload_of accepts longer payloads, so the size is compared again: 5 and 7 bytes both give
// nullopt, just 6 pass.
std::optional<mac_addr> attr_mac(nlattr const* attr) noexcept {
    auto payload = payload_of(attr, 6);
    if (!payload || payload->size() != 6) return std::nullopt;
    return mac_addr(payload->data());
}

// Works with and without a terminating zero: the bytes "ab", 0, "c" give "ab", and a payload
// without a zero is taken whole. An empty payload gives an empty string, a missing attribute
// nullopt.
std::optional<std::string> attr_string(nlattr const* attr) {
    auto payload = payload_of(attr, 0);
    if (!payload) return std::nullopt;
    auto const* begin = reinterpret_cast<char const*>(payload->data());
    auto const* end = static_cast<char const*>(std::memchr(begin, 0, payload->size()));
    return std::string(begin, end ? end : begin + payload->size());
}

std::optional<byte_view> attr_bytes(nlattr const* attr) noexcept {
    return payload_of(attr, 0);
}

std::optional<std::vector<nlattr*>> parse_nested(nlattr const* attr, int max_type) {
    std::vector<nlattr*> table;
    if (!parse_nested(attr, max_type, table)) return std::nullopt;
    return table;
}

bool parse_nested(nlattr const* attr, int max_type, std::vector<nlattr*>& table) {
    if (attr == nullptr || max_type < 0) return false;
    fill_attribute_table(table, static_cast<nlattr*>(nla_data(attr)), nla_len(attr), max_type);
    return true;
}

// ---- nl_msg_wrapper ----

nl_msg_wrapper::nl_msg_wrapper() : nl_msg_wrapper(nlmsg_alloc()) {}

// Takes ownership of msg; the default constructor passes the result of nlmsg_alloc straight here,
// so a failed allocation is caught by the same null test.
nl_msg_wrapper::nl_msg_wrapper(nl_msg* msg) : msg_(msg) {
    if (msg_ == nullptr) {
        OSTRA_LOG_ERROR("Failed to allocate nl_msg");
        throw kestrix_status_exception(-ENOMEM);
    }
}

// The source is left holding null, which its destructor accepts; the message is freed once, by its
// new owner.
nl_msg_wrapper::nl_msg_wrapper(nl_msg_wrapper&& other) noexcept : msg_(other.take_ownership()) {}

nl_msg_wrapper& nl_msg_wrapper::operator=(nl_msg_wrapper&& other) noexcept {
    if (this != &other) {
        nl_msg* taken = other.take_ownership();
        if (msg_ != nullptr) nlmsg_free(msg_);
        msg_ = taken;
    }
    return *this;
}

nl_msg_wrapper::~nl_msg_wrapper() {
    if (msg_ != nullptr) nlmsg_free(msg_);
}

// After this call the caller has to free the message, and the wrapper may just be destroyed or
// assigned to.
nl_msg* nl_msg_wrapper::take_ownership() noexcept {
    nl_msg* taken = msg_;
    msg_ = nullptr;
    return taken;
}

void nl_msg_wrapper::put_string(int type, std::string const& s) {
    // The terminating zero is sent as part of the attribute: "wlan0" takes 6 payload bytes.
    int const err = nla_put(msg_, type, static_cast<int>(s.size() + 1), s.c_str());
    if (err < 0) {
        OSTRA_LOG_ERROR("Failed to put string '" << s << "' into msg: " << nl_geterror(err));
        throw kestrix_status_exception(status_failure);
    }
}

void nl_msg_wrapper::put_u8(int type, unsigned char value) {
    int const err = nla_put_u8(msg_, type, value);
    if (err < 0) {
        OSTRA_LOG_ERROR("Failed to put u8 '" << static_cast<unsigned>(value)
                                             << "' into msg: " << nl_geterror(err));
        throw kestrix_status_exception(status_failure);
    }
}

void nl_msg_wrapper::put_u32(int type, unsigned int value) {
    int const err = nla_put_u32(msg_, type, value);
    if (err < 0) {
        OSTRA_LOG_ERROR("Failed to put u32 '" << value << "' into msg: " << nl_geterror(err));
        throw kestrix_status_exception(status_failure);
    }
}

void nl_msg_wrapper::put_mac(int type, mac_addr const& mac) {
    int const err = nla_put(msg_, type, static_cast<int>(mac.bytes().size()), mac.bytes().data());
    if (err < 0) {
        OSTRA_LOG_ERROR("Failed to put mac '" << mac << "' into msg: " << nl_geterror(err));
        throw kestrix_status_exception(status_failure);
    }
}

void nl_msg_wrapper::put_data(int type, void const* data, unsigned long size) {
    // nla_put takes an int, so a larger size is refused before the cast could turn it into a wrong
    // or negative length.
    int const err = size > INT_MAX ? -NLE_MSGSIZE : nla_put(msg_, type, static_cast<int>(size), data);
    if (err < 0) {
        OSTRA_LOG_ERROR("Failed to put raw data into msg: " << nl_geterror(err));
        throw kestrix_status_exception(status_failure);
    }
}

void nl_msg_wrapper::put_flag(int type) {
    int const err = nla_put_flag(msg_, type);
    if (err < 0) {
        OSTRA_LOG_ERROR("Failed to add flag attribute to msg: " << nl_geterror(err));
        throw kestrix_status_exception(status_failure);
    }
}

std::vector<nlattr*> nl_msg_wrapper::parse_msg(nl_msg* msg) {
    std::vector<nlattr*> table;
    parse_msg(msg, table);
    return table;
}

void nl_msg_wrapper::parse_msg(nl_msg* msg, std::vector<nlattr*>& table) {
    if (!has_genl_header(msg)) throw_parse_error(-NLE_MSG_TOOSHORT);
    genlmsghdr* ghdr = genlmsg_hdr(nlmsg_hdr(msg));
    fill_attribute_table(table, genlmsg_attrdata(ghdr, 0), genlmsg_attrlen(ghdr, 0),
                         nl80211_attr_max_decoded);
}

int nl_msg_wrapper::get_standard_cmd_id(nl_msg* msg) {
    if (!has_genl_header(msg)) throw_parse_error(-NLE_MSG_TOOSHORT);
    return genlmsg_hdr(nlmsg_hdr(msg))->cmd;
}

int nl_msg_wrapper::get_standard_cmd_id() const {
    return get_standard_cmd_id(msg_);
}

std::optional<unsigned int> nl_msg_wrapper::get_vendor_subcmd_id() const {
    if (get_standard_cmd_id() != NL80211_CMD_VENDOR) return std::nullopt;
    auto const attrs = parse_msg(msg_);
    // A missing vendor id compares unequal as well, so another vendor's command and one without an
    // id both give nullopt.
    if (attr_u32(attrs, NL80211_ATTR_VENDOR_ID) != mtk_vendor_oui) return std::nullopt;
    return attr_u32(attrs, NL80211_ATTR_VENDOR_SUBCMD);
}

std::optional<WAPP_REQ_ID> nl_msg_wrapper::get_vendor_wapp_req_id() const {
    // Again a missing subcommand compares unequal, so the nested data is read just for WAPP
    // requests.
    if (get_vendor_subcmd_id() != MTK_NL80211_VENDOR_SUBCMD_WAPP_REQUEST) return std::nullopt;
    auto const attrs = parse_msg(msg_);
    auto const inner = parse_nested(attr_at(attrs, NL80211_ATTR_VENDOR_DATA), mtk_vendor_attr_wapp_max);
    if (!inner) return std::nullopt;
    // The attribute holds the whole wapp_req record, as prepare_wapp_cmd writes it; its first byte
    // is taken as the request id.
    auto const id = attr_u8(*inner, mtk_vendor_attr_wapp_req);
    if (!id) return std::nullopt;
    return static_cast<WAPP_REQ_ID>(*id);
}

// Goes from the most specific id to the least: a WAPP request is also a vendor command, and a
// vendor command is also a standard one, so the reverse order would report NL80211_CMD_VENDOR for
// all three. Throws when the message has no valid header.
netlink_id nl_msg_wrapper::get_netlink_id() const {
    if (auto const req = get_vendor_wapp_req_id()) return *req;
    if (auto const subcmd = get_vendor_subcmd_id()) return static_cast<mtk_nl80211_vendor_commands>(*subcmd);
    return static_cast<nl80211_commands>(get_standard_cmd_id());
}

void nl_msg_wrapper::dump_nl_msg() const {
    char* buffer = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    if (stream == nullptr) {
        int const e = errno;
        OSTRA_LOG_ERROR("Error opening memory buffer stream: " << std::strerror(e));
        throw kestrix_status_exception(-e);
    }
    nl_msg_dump(msg_, stream);
    // The stream has to be closed before buffer and size are read, because open_memstream brings
    // them up to date on flush or close.
    if (std::fclose(stream) != 0) {
        int const e = errno;
        OSTRA_LOG_ERROR("Error closing memory buffer stream: " << std::strerror(e));
        slab_cbcontext_free(buffer);
        throw kestrix_status_exception(-e);
    }
    if (size > 0) OSTRA_LOG_INFO(std::string(buffer, size));
    slab_cbcontext_free(buffer);
}

// ---- netlink_socket ----

netlink_socket::netlink_socket(unsigned int protocol) : sock_(nl_socket_alloc()), kernel_(&kernel()) {
    if (sock_ == nullptr) {
        // An allocation that fails without errno is still out of memory.
        int const e = errno != 0 ? errno : ENOMEM;
        OSTRA_LOG_ERROR("Failed to open netlink socket: " << std::strerror(e));
        throw kestrix_status_exception(-e);
    }
    try {
        connect(protocol);
        set_socket_length(netlink_socket_buffer_bytes);
    } catch (...) {
        if (connected_) kernel_->netlink_disconnect(sock_);
        nl_socket_free(sock_);
        throw;
    }
}

netlink_socket::~netlink_socket() {
    if (connected_) kernel_->netlink_disconnect(sock_);
    nl_socket_free(sock_);
}

void netlink_socket::connect(unsigned int protocol) {
    int const err = kernel_->netlink_connect(sock_, static_cast<int>(protocol));
    if (err < 0) {
        OSTRA_LOG_ERROR("Failed to connect netlink socket to group " << protocol << ": " << nl_geterror(err));
        throw kestrix_status_exception(nl80211_to_kestrix_status(err));
    }
    // Set after success alone, so that a socket that failed to connect is freed without a
    // netlink_disconnect call.
    connected_ = true;
}

// The sizes are a matter of throughput, not of correctness: a refusal is logged and the socket
// stays usable with the buffers it has. Values above INT_MAX are cut to it, since the option is an
// int.
void netlink_socket::set_socket_length(unsigned int bytes) {
    int const size = bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
    if (kernel_->netlink_set_buffer_size(sock_, SO_RCVBUF, size) != 0) {
        int const e = errno;
        OSTRA_LOG_WARNING("Failed to set receive buffer size to " << bytes << ": " << std::strerror(e));
    }
    if (kernel_->netlink_set_buffer_size(sock_, SO_SNDBUF, size) != 0) {
        int const e = errno;
        OSTRA_LOG_WARNING("Failed to set send buffer size to " << bytes << ": " << std::strerror(e));
    }
}

// The group name is resolved by a query over this same socket, which is why it must be connected
// first. Just "not found" is retried, for up to five lookups with a 100 ms wait after each miss;
// other errors throw at once.
void netlink_socket::add_membership(std::string const& family, std::string const& group) {
    int group_id = -NLE_OBJ_NOTFOUND;
    for (int attempt = 1;; ++attempt) {
        group_id = genl_ctrl_resolve_grp(sock_, family.c_str(), group.c_str());
        if (group_id >= 0) break;
        if (group_id != -NLE_OBJ_NOTFOUND) {
            OSTRA_LOG_ERROR("genl_ctrl_resolve_grp failed: " << nl_geterror(group_id) << " (" << group_id
                                                             << ")");
            throw kestrix_status_exception(status_failure);
        }
        kernel_->sleep_for(resolve_retry_wait);
        if (attempt == resolve_attempts) {
            OSTRA_LOG_ERROR("Failed to get multicast id for \""
                            << family << "." << group << "\" last error: " << nl_geterror(-NLE_OBJ_NOTFOUND)
                            << " (" << -NLE_OBJ_NOTFOUND << ")");
            throw kestrix_status_exception(status_failure);
        }
    }
    int const err = kernel_->netlink_add_membership(sock_, group_id);
    if (err < 0) {
        OSTRA_LOG_ERROR("Failed to attach membership to socket: " << nl_geterror(err));
        throw kestrix_status_exception(nl80211_to_kestrix_status(err));
    }
}

// Asks the kernel on each call, as the id is assigned at run time when the family registers and is
// not a constant that could be built in.
int netlink_socket::get_driver_id() const {
    int const id = genl_ctrl_resolve(sock_, nl80211_family_name);
    if (id < 0) {
        // A failed lookup's code must never travel as a family id.
        OSTRA_LOG_ERROR("Failed to resolve generic netlink family " << nl80211_family_name << ": "
                                                                    << nl_geterror(id));
        throw kestrix_status_exception(nl80211_to_kestrix_status(id));
    }
    return id;
}

int netlink_socket::get_fd() const {
    return kernel_->netlink_fd(sock_);
}

nl_msg_wrapper netlink_socket::prepare_standard_cmd(int cmd) const {
    int const family = get_driver_id();
    nl_msg_wrapper msg;
    // Port and sequence number are left on automatic and filled in by nl_send_auto. No family
    // header and no flags are given here; nl_send_auto adds the request flag itself.
    if (genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, 0, static_cast<std::uint8_t>(cmd), 0) ==
        nullptr) {
        OSTRA_LOG_ERROR("Failed to build netlink command for ID " << cmd);
        throw kestrix_status_exception(status_failure);
    }
    return msg;
}

// An interface index of 0 means that there is no such interface, so it is refused before the
// family lookup. The vendor id and subcommand written here are what get_vendor_subcmd_id reads
// back.
nl_msg_wrapper netlink_socket::prepare_vendor_cmd(int subcmd, unsigned int ifindex) const {
    if (ifindex == 0) {
        OSTRA_LOG_ERROR("cannot request vendor subcmd " << subcmd << " for ifindex 0");
        throw kestrix_status_exception(status_failure);
    }
    nl_msg_wrapper msg = prepare_standard_cmd(NL80211_CMD_VENDOR);
    msg.put_u32(NL80211_ATTR_VENDOR_ID, mtk_vendor_oui);
    msg.put_u32(NL80211_ATTR_VENDOR_SUBCMD, static_cast<unsigned>(subcmd));
    msg.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    return msg;
}

// The index is tested here as well as in prepare_vendor_cmd, so that the log line can name the
// WAPP request rather than the subcommand shared by all of them.
nl_msg_wrapper netlink_socket::prepare_wapp_cmd(unsigned int ifindex, wapp_req const& req) const {
    if (ifindex == 0) {
        OSTRA_LOG_ERROR("cannot submit wapp request " << static_cast<unsigned>(req.req_id)
                                                      << " for ifindex 0");
        throw kestrix_status_exception(status_failure);
    }
    nl_msg_wrapper msg = prepare_vendor_cmd(MTK_NL80211_VENDOR_SUBCMD_WAPP_REQUEST, ifindex);
    // The nest is opened, filled and closed in this order: nla_nest_end sets the outer attribute's
    // length from what was added since nla_nest_start. On failure the half-built message is freed
    // by msg.
    nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_VENDOR_DATA);
    if (nest == nullptr || nla_put(msg.get(), mtk_vendor_attr_wapp_req, sizeof req, &req) < 0 ||
        nla_nest_end(msg.get(), nest) < 0) {
        OSTRA_LOG_ERROR("Failed to build wapp command for ID " << static_cast<unsigned>(req.req_id));
        throw kestrix_status_exception(status_failure);
    }
    return msg;
}

// Returns once the message is handed over and reads no answer, so a refusal by the driver goes
// unnoticed here; send_sync is the call that reports one. The message is taken by value and freed
// on return.
void netlink_socket::send_async(nl_msg_wrapper msg) {
    int const err = nl_send_auto(sock_, msg.get());
    if (err < 0) {
        OSTRA_LOG_ERROR("Failed to send nl82011 cmd with ID " << id_for_log(msg) << ": " << nl_geterror(err));
        dump_for_failure(msg);
        throw kestrix_status_exception(nl80211_to_kestrix_status(err));
    }
}

// Sends one command and blocks until the kernel acknowledges it, ends its reply or refuses it. cb
// is called from inside this function, possibly several times or not at all, so arg may point to a
// local variable of the caller.
void netlink_socket::send_sync(nl_msg_wrapper msg, int (*cb)(nl_msg*, void*), void* arg) {
    // A clone of the socket's own set keeps the kernel's transport overrides.
    std::unique_ptr<nl_cb, cb_release> callbacks;
    // nl_socket_get_cb adds a reference, which nl_cb_put gives back. Working on a clone also keeps
    // the handlers below, which point to the local status, from staying on the socket after this
    // function returns.
    if (nl_cb* own = nl_socket_get_cb(sock_)) {
        callbacks.reset(nl_cb_clone(own));
        nl_cb_put(own);
    }
    if (!callbacks) {
        OSTRA_LOG_ERROR("Failed to allocate netlink callback");
        throw kestrix_status_exception(-ENOMEM);
    }

    // Positive while no final answer has arrived; on_finish, on_ack and on_error change it from
    // inside nl_recvmsgs.
    int status = 1;
    auto check = [](int err, char const* what) {
        if (err < 0) {
            OSTRA_LOG_ERROR(what << nl_geterror(err));
            throw kestrix_status_exception(nl80211_to_kestrix_status(err));
        }
    };
    check(nl_cb_set(callbacks.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &status),
          "Failed to configure finish callback: ");
    check(nl_cb_set(callbacks.get(), NL_CB_ACK, NL_CB_CUSTOM, on_ack, &status),
          "Failed to configure ack callback: ");
    check(nl_cb_err(callbacks.get(), NL_CB_CUSTOM, on_error, &status),
          "Failed to configure error callback: ");
    // Without a cb the clone keeps the valid-message handling of the socket's own set.
    if (cb != nullptr)
        check(nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, cb, arg),
              "Failed to set nl80211 cmd callback: ");

    int err = nl_send_auto(sock_, msg.get());
    if (err < 0) {
        OSTRA_LOG_ERROR("Failed to send nl80211 cmd with ID " << id_for_log(msg) << ": " << nl_geterror(err));
        dump_for_failure(msg);
        throw kestrix_status_exception(nl80211_to_kestrix_status(err));
    }

    // One call may deliver just part of the answer, such as data before its acknowledgement, so
    // receiving goes on until a handler has changed status.
    while (status > 0) {
        err = nl_recvmsgs(sock_, callbacks.get());
        // Tested before err, so that a refusal by the driver is reported as such and not as a
        // receive error.
        if (status < 0) break;
        // An empty queue on a transport that does not block, -NLE_AGAIN, ends here too: the
        // command fails instead of spinning. The message was kept until now for the log line and
        // the dump.
        if (err < 0) {
            OSTRA_LOG_ERROR("Error receiving reply from driver for nl80211 cmd with ID "
                            << id_for_log(msg) << ": " << err << " (" << nl_geterror(err) << ")");
            dump_for_failure(msg);
            throw kestrix_status_exception(nl80211_to_kestrix_status(err));
        }
    }
    if (status < 0) {
        OSTRA_LOG_ERROR("Driver rejected nl80211 cmd with ID " << id_for_log(msg) << ": " << status << " ("
                                                               << std::strerror(-status) << ")");
        dump_for_failure(msg);
        throw kestrix_status_exception(-status);
    }
}

}  // namespace qor::ostra_hal
