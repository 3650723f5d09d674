#include "sim_kernel.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

namespace qor::sim {

namespace {

constexpr int wapp_request_subcmd = 206;
constexpr int wapp_record_attr = 1;

// The family's multicast groups as cfg80211 registers them; ids are small
// and fixed so that tests can name them.
struct group_entry {
    char const* name;
    int id;
};
// Each kernel copies this table when constructed, so remove_group changes one kernel and leaves
// the table intact.
constexpr group_entry nl80211_groups[] = {
    {NL80211_MULTICAST_GROUP_CONFIG, 1}, {NL80211_MULTICAST_GROUP_SCAN, 2},
    {NL80211_MULTICAST_GROUP_REG, 3},    {NL80211_MULTICAST_GROUP_MLME, 4},
    {NL80211_MULTICAST_GROUP_VENDOR, 5},
};

// Large enough for any reply part the driver model builds (a wiphy part
// carries every channel of a band).
constexpr std::size_t message_capacity = 64 * 1024;

// The table is a function-local static because handler_registration objects at namespace scope in
// other source files may be constructed first. The first call creates the table, whatever the
// initialization order.
std::map<command, handler>& registered_handlers() {
    static std::map<command, handler> table;
    return table;
}

// Builds one datagram. nlmsg_len counts header and payload without padding, while the buffer is
// rounded up to a multiple of 4 and zero-filled: a 5-byte payload gives nlmsg_len 21 in a 24-byte
// buffer.
std::vector<std::uint8_t> frame(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                                std::uint32_t port, void const* payload, std::size_t size) {
    nlmsghdr hdr{};
    hdr.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + size);
    hdr.nlmsg_type = type;
    hdr.nlmsg_flags = flags;
    hdr.nlmsg_seq = seq;
    hdr.nlmsg_pid = port;
    std::vector<std::uint8_t> bytes(NLMSG_ALIGN(hdr.nlmsg_len), 0);
    std::memcpy(bytes.data(), &hdr, sizeof hdr);
    // An empty payload may come with a null pointer, which memcpy must not be given even for size
    // 0.
    if (size != 0) std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
    return bytes;
}

// NLMSG_ERROR for a request: an ACK (error 0) quotes the request's header,
// a refusal the whole request, as the kernel does without NETLINK_CAP_ACK.
std::vector<std::uint8_t> error_frame(request const& req, int error) {
    // The ACK payload is 4 + 16 = 20 bytes. Refusing a 28-byte request gives 4 + 28 = 32 bytes.
    std::size_t const quoted = error == 0 ? NLMSG_HDRLEN : req.bytes.size();
    std::vector<std::uint8_t> payload(sizeof(int) + quoted, 0);
    std::memcpy(payload.data(), &error, sizeof error);
    std::memcpy(payload.data() + sizeof error, req.bytes.data(), std::min(quoted, req.bytes.size()));
    return frame(NLMSG_ERROR, 0, req.seq, req.port, payload.data(), payload.size());
}

// Takes the first sizeof(T) bytes in host byte order. A longer payload is accepted, so reading a
// 4-byte attribute as 16 bits yields its first two bytes; a shorter one yields nothing.
template <class T>
std::optional<T> read_value(std::map<int, std::vector<std::uint8_t>> const& table, int type) {
    auto it = table.find(type);
    if (it == table.end() || it->second.size() < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, it->second.data(), sizeof value);
    return value;
}

}  // namespace

// ---- attributes ----

attributes attributes::parse(void const* data, std::size_t length) {
    attributes result;
    // The libnl walk counts the remaining bytes in an int, so a length beyond that range is
    // refused before the cast.
    if (data == nullptr || length > INT32_MAX) return result;
    nlattr* pos;
    int rem;
    nla_for_each_attr(pos, static_cast<nlattr*>(const_cast<void*>(data)), static_cast<int>(length), rem) {
        auto const* payload = static_cast<std::uint8_t const*>(nla_data(pos));
        // nla_type masks off the flag bits, so an attribute sent with NLA_F_NESTED is still found
        // under its plain type. The payload is copied, and the result stays valid after the
        // message is freed.
        result.by_type_[nla_type(pos)] = std::vector<std::uint8_t>(payload, payload + nla_len(pos));
    }
    return result;
}

std::optional<std::uint8_t> attributes::u8(int type) const {
    return read_value<std::uint8_t>(by_type_, type);
}
std::optional<std::uint16_t> attributes::u16(int type) const {
    return read_value<std::uint16_t>(by_type_, type);
}
std::optional<std::uint32_t> attributes::u32(int type) const {
    return read_value<std::uint32_t>(by_type_, type);
}
std::optional<std::uint64_t> attributes::u64(int type) const {
    return read_value<std::uint64_t>(by_type_, type);
}

std::optional<std::string> attributes::string(int type) const {
    auto it = by_type_.find(type);
    if (it == by_type_.end()) return std::nullopt;
    auto const& bytes = it->second;
    std::string text(bytes.begin(), bytes.end());
    // Without a zero byte, find returns npos and substr keeps the whole payload.
    return text.substr(0, text.find('\0'));
}

// An attribute that is present with no payload gives an empty vector, which differs from the
// nullopt of a missing one.
std::optional<std::vector<std::uint8_t>> attributes::bytes(int type) const {
    auto it = by_type_.find(type);
    if (it == by_type_.end()) return std::nullopt;
    return it->second;
}

// Nesting is parsed one level per call, on demand. A missing attribute and an empty nest give the
// same empty result; use has() to tell them apart.
attributes attributes::nested(int type) const {
    auto it = by_type_.find(type);
    if (it == by_type_.end()) return {};
    return parse(it->second.data(), it->second.size());
}

// ---- command, request ----

bool operator<(command const& a, command const& b) noexcept {
    // Kind is compared before number, so vendor 5 and wapp 5 are separate keys in the handler and
    // script maps.
    return std::tie(a.k, a.number) < std::tie(b.k, b.number);
}

bool operator==(command const& a, command const& b) noexcept {
    return a.k == b.k && a.number == b.number;
}

namespace {

// Names of the standard commands the library sends, for what the simulated
// router prints.
char const* standard_command_name(unsigned cmd) noexcept {
    switch (cmd) {
        case NL80211_CMD_GET_WIPHY:
            return "GET_WIPHY";
        case NL80211_CMD_GET_INTERFACE:
            return "GET_INTERFACE";
        case NL80211_CMD_GET_STATION:
            return "GET_STATION";
        case NL80211_CMD_REQ_SET_REG:
            return "REQ_SET_REG";
        case NL80211_CMD_GET_REG:
            return "GET_REG";
        case NL80211_CMD_GET_SCAN:
            return "GET_SCAN";
        case NL80211_CMD_TRIGGER_SCAN:
            return "TRIGGER_SCAN";
        case NL80211_CMD_GET_SURVEY:
            return "GET_SURVEY";
        case NL80211_CMD_SET_CHANNEL:
            return "SET_CHANNEL";
        case NL80211_CMD_VENDOR:
            return "VENDOR";
        default:
            // With no name here, operator<< prints the number alone.
            return nullptr;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, command const& c) {
    switch (c.k) {
        case command::kind::standard:
            os << "standard " << c.number;
            if (char const* name = standard_command_name(c.number)) os << " (" << name << ")";
            return os;
        case command::kind::vendor:
            return os << "vendor " << c.number;
        case command::kind::wapp:
            return os << "wapp " << c.number;
    }
    return os;
}

bool request::is_dump() const noexcept {
    // NLM_F_DUMP is two bits, NLM_F_ROOT and NLM_F_MATCH. Both must be set; a test for nonzero
    // would take a request with just one of them for a dump.
    return (flags & NLM_F_DUMP) == NLM_F_DUMP;
}

bool request::wants_ack() const noexcept {
    return (flags & NLM_F_ACK) != 0;
}

command request::what() const noexcept {
    // An unset vendor_id compares unequal, so a vendor command with another OUI, or without a
    // sub-command, is named as standard NL80211_CMD_VENDOR. Sub-command 206 without a readable
    // record stays vendor 206.
    if (vendor_id == mtk_oui && vendor_subcmd) {
        if (*vendor_subcmd == wapp_request_subcmd && wapp_req_id) return command::wapp(*wapp_req_id);
        return command::vendor(*vendor_subcmd);
    }
    return command::standard(cmd);
}

// ---- message ----

message::message(std::uint8_t cmd, std::uint8_t version, std::size_t capacity)
    : msg_(nlmsg_alloc_size(std::min(capacity, message_capacity)), nlmsg_free),
      nests_(std::make_shared<std::vector<void*>>()) {
    // Port, sequence, family and flags are left 0 because payload() drops this netlink header and
    // frame() writes a new one. A capacity too small for the headers also ends in bad_alloc.
    if (!msg_ || genlmsg_put(msg_.get(), 0, 0, 0, 0, 0, cmd, version) == nullptr) throw std::bad_alloc();
}

message message::vendor(std::uint32_t subcmd) {
    message m(NL80211_CMD_VENDOR);
    m.put_u32(NL80211_ATTR_VENDOR_ID, mtk_oui);
    m.put_u32(NL80211_ATTR_VENDOR_SUBCMD, subcmd);
    return m;
}

message& message::put_data(int type, void const* data, std::size_t size) {
    // The size is checked before it is narrowed to int. When a handler overfills its message,
    // on_send catches this exception and answers EIO.
    if (size > message_capacity || nla_put(msg_.get(), type, static_cast<int>(size), data) < 0)
        throw std::length_error("simulated kernel message full");
    return *this;
}

message& message::put_u8(int type, std::uint8_t value) {
    return put_data(type, &value, sizeof value);
}
message& message::put_u16(int type, std::uint16_t value) {
    return put_data(type, &value, sizeof value);
}
message& message::put_u32(int type, std::uint32_t value) {
    return put_data(type, &value, sizeof value);
}
message& message::put_u64(int type, std::uint64_t value) {
    return put_data(type, &value, sizeof value);
}
message& message::put_string(int type, std::string const& text) {
    return put_data(type, text.c_str(), text.size() + 1);
}
message& message::put_data(int type, std::vector<std::uint8_t> const& data) {
    return put_data(type, data.data(), data.size());
}
message& message::put_flag(int type) {
    // A flag has no payload; its presence is the value.
    return put_data(type, nullptr, 0);
}

message& message::begin_nest(int type) {
    nlattr* nest = nla_nest_start(msg_.get(), type);
    if (nest == nullptr) throw std::length_error("simulated kernel message full");
    // Open nests form a stack, shared by copies of the message just as the buffer is. The stored
    // pointers stay valid because the buffer is allocated once at its full capacity.
    nests_->push_back(nest);
    return *this;
}

message& message::end_nest() {
    if (nests_->empty()) throw std::logic_error("end_nest without begin_nest");
    // The kernel keeps an empty nest (a band's end in a split wiphy dump).
    nla_nest_end_keep_empty(msg_.get(), static_cast<nlattr*>(nests_->back()));
    nests_->pop_back();
    return *this;
}

std::uint8_t message::cmd() const noexcept {
    return genlmsg_hdr(nlmsg_hdr(msg_.get()))->cmd;
}

// Leaves out the 16-byte netlink header, so one message can be framed again for several sockets or
// requests.
std::vector<std::uint8_t> message::payload() const {
    nlmsghdr* hdr = nlmsg_hdr(msg_.get());
    auto const* data = static_cast<std::uint8_t const*>(nlmsg_data(hdr));
    return std::vector<std::uint8_t>(data, data + nlmsg_datalen(hdr));
}

// ---- outcome ----

outcome outcome::ack() {
    // The default outcome is a reply with no parts. answer() then sends just the ACK if one was
    // requested, or for a dump just NLMSG_DONE.
    return outcome{};
}

outcome outcome::reply(message part) {
    return reply(std::vector<message>{std::move(part)});
}

outcome outcome::reply(std::vector<message> parts) {
    outcome o;
    o.parts_ = std::move(parts);
    return o;
}

// Takes a positive errno; answer() negates it for the wire.
outcome outcome::error(int errnum) {
    outcome o;
    o.kind_ = kind::error;
    o.errnum_ = errnum;
    return o;
}

outcome outcome::no_answer() {
    outcome o;
    o.kind_ = kind::no_answer;
    return o;
}

outcome outcome::raw(std::vector<std::uint8_t> bytes) {
    outcome o;
    o.kind_ = kind::raw;
    o.bytes_ = std::move(bytes);
    return o;
}

handler_registration::handler_registration(command c, handler h) {
    // A second registration of the same command replaces the first. Kernels copy the table on
    // construction, so those already built do not see later registrations.
    registered_handlers()[c] = std::move(h);
}

// ---- transport ----

struct sim_kernel::socket_state {
    nl_sock* sock = nullptr;
    // An index rather than a pointer, since the log is a vector that may reallocate as sockets
    // connect. Entries are not removed from it, so the index stays right.
    std::size_t record = 0;  // index into the socket log
    // Readable exactly while the queue has datagrams: push() raises it and on_recv() clears it
    // with the last one. Code that touches the queue must keep the two in step.
    int eventfd = -1;
    std::deque<std::vector<std::uint8_t>> queue;
};

// libnl's overrides are plain functions; they find the kernel by socket.
struct sim_transport {
    // Shared by all kernels in the process. An entry lasts from netlink_connect until
    // netlink_disconnect or the destruction of its kernel.
    static std::map<nl_sock*, sim_kernel*>& owners() {
        static std::map<nl_sock*, sim_kernel*> map;
        return map;
    }

    static int send(nl_sock* sock, nl_msg* msg) {
        auto it = owners().find(sock);
        if (it == owners().end()) return -NLE_BAD_SOCK;
        return it->second->on_send(sock, msg);
    }

    static int recv(nl_sock* sock, sockaddr_nl* from, unsigned char** buffer, ucred**) {
        auto it = owners().find(sock);
        if (it == owners().end()) return -NLE_BAD_SOCK;
        // The caller may pass no address. Otherwise the zeroed address leaves port 0, which is how
        // netlink marks the kernel as sender.
        if (from != nullptr) {
            *from = sockaddr_nl{};
            from->nl_family = AF_NETLINK;
        }
        return it->second->on_recv(sock, buffer);
    }
};

// The registered handlers are copied, so on() affects this kernel alone.
sim_kernel::sim_kernel() : handlers_(registered_handlers()) {
    default_ = [](request const&, sim_kernel&) { return outcome::error(EOPNOTSUPP); };
    for (auto const& g : nl80211_groups) groups_.emplace_back(g.name, g.id);
}

sim_kernel::~sim_kernel() {
    for (auto& [sock, state] : sockets_) {
        // Once the entry is gone, a send or receive on a socket that outlives the kernel gets
        // -NLE_BAD_SOCK instead of reaching a destroyed object. The nl_sock itself is not freed
        // here.
        sim_transport::owners().erase(sock);
        if (state->eventfd >= 0) ::close(state->eventfd);
    }
}

sim_kernel::socket_state* sim_kernel::find(nl_sock* sock) noexcept {
    auto it = sockets_.find(sock);
    return it == sockets_.end() ? nullptr : it->second.get();
}

int sim_kernel::netlink_connect(nl_sock* sock, int protocol) {
    if (!observing_)
        if (int const failure = std::exchange(connect_failure_, 0); failure != 0) return failure;
    if (protocol != NETLINK_GENERIC) return -NLE_PROTO_MISMATCH;
    if (find(sock) != nullptr) return -NLE_BAD_SOCK;

    nl_cb* cb = nl_socket_get_cb(sock);
    if (cb == nullptr) return -NLE_NOMEM;
    nl_cb_overwrite_send(cb, &sim_transport::send);
    nl_cb_overwrite_recv(cb, &sim_transport::recv);
    nl_cb_put(cb);

    auto state = std::make_unique<socket_state>();
    state->sock = sock;
    state->record = socket_log_.size();
    socket_record record;
    record.port = nl_socket_get_local_port(sock);
    record.protocol = protocol;
    socket_log_.push_back(record);
    sockets_[sock] = std::move(state);
    sim_transport::owners()[sock] = this;
    return 0;
}

void sim_kernel::netlink_disconnect(nl_sock* sock) noexcept {
    auto it = sockets_.find(sock);
    if (it == sockets_.end()) return;
    // The log entry remains, marked closed, so tests can still inspect it. It must be updated
    // before the erase below destroys the state holding its index.
    socket_log_[it->second->record].open = false;
    if (it->second->eventfd >= 0) ::close(it->second->eventfd);
    sim_transport::owners().erase(sock);
    sockets_.erase(it);
}

int sim_kernel::netlink_set_buffer_size(nl_sock* sock, int option, int bytes) {
    socket_state* s = find(sock);
    if (s == nullptr || (option != SO_RCVBUF && option != SO_SNDBUF)) {
        errno = s == nullptr ? EBADF : ENOPROTOOPT;
        return -1;
    }
    if (!observing_ && buffer_failure_ != 0 &&
        (buffer_failure_option_ == 0 || buffer_failure_option_ == option)) {
        errno = std::exchange(buffer_failure_, 0);
        return -1;
    }
    (option == SO_RCVBUF ? socket_log_[s->record].rcvbuf : socket_log_[s->record].sndbuf) = bytes;
    return 0;
}

int sim_kernel::netlink_add_membership(nl_sock* sock, int group) {
    socket_state* s = find(sock);
    if (s == nullptr) return -NLE_BAD_SOCK;
    if (!observing_)
        if (int const failure = std::exchange(membership_failure_, 0); failure != 0) return failure;
    bool const offered =
        std::any_of(groups_.begin(), groups_.end(), [&](auto const& g) { return g.second == group; });
    if (!offered) return -NLE_INVAL;
    socket_log_[s->record].groups.insert(group);
    return 0;
}

int sim_kernel::netlink_fd(nl_sock* sock) {
    socket_state* s = find(sock);
    if (s == nullptr) return -1;
    // Made when first asked for: only the event receiver watches one, and a
    // long run opens a socket for every command.
    if (s->eventfd < 0) {
        s->eventfd = ::eventfd(static_cast<unsigned>(s->queue.size()), EFD_NONBLOCK | EFD_CLOEXEC);
        if (s->eventfd < 0) return -1;
    }
    return s->eventfd;
}

void sim_kernel::sleep_for(std::chrono::milliseconds duration) {
    // Recorded without waiting, so retry delays cost a test no time.
    waits_.push_back(duration);
}

void sim_kernel::push(socket_state& s, std::vector<std::uint8_t> datagram) {
    if (datagram.empty()) return;  // a receive never reports 0 bytes
    s.queue.push_back(std::move(datagram));
    if (s.eventfd < 0) return;
    std::uint64_t const one = 1;
    [[maybe_unused]] auto written = ::write(s.eventfd, &one, sizeof one);
}

int sim_kernel::on_recv(nl_sock* sock, unsigned char** buffer) {
    socket_state* s = find(sock);
    if (s == nullptr) return -NLE_BAD_SOCK;
    if (s->queue.empty()) return -NLE_AGAIN;
    std::vector<std::uint8_t> datagram = std::move(s->queue.front());
    s->queue.pop_front();
    if (s->queue.empty() && s->eventfd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto drained = ::read(s->eventfd, &count, sizeof count);
    }
    *buffer = static_cast<unsigned char*>(std::malloc(datagram.size()));
    if (*buffer == nullptr) return -NLE_NOMEM;
    std::memcpy(*buffer, datagram.data(), datagram.size());
    return static_cast<int>(datagram.size());
}

int sim_kernel::on_send(nl_sock* sock, nl_msg* msg) {
    socket_state* s = find(sock);
    if (s == nullptr) return -NLE_BAD_SOCK;
    if (!observing_)
        if (int const failure = std::exchange(send_failure_, 0); failure != 0) return failure;
    nlmsghdr const* hdr = nlmsg_hdr(msg);
    if (hdr->nlmsg_len < NLMSG_HDRLEN || hdr->nlmsg_len > nlmsg_get_max_size(msg)) return -NLE_INVAL;

    request req;
    req.observer = observing_;
    auto const* raw = reinterpret_cast<std::uint8_t const*>(hdr);
    req.bytes.assign(raw, raw + hdr->nlmsg_len);
    req.port = hdr->nlmsg_pid;
    req.seq = hdr->nlmsg_seq;
    req.family = hdr->nlmsg_type;
    req.flags = hdr->nlmsg_flags;
    bool const has_genl = hdr->nlmsg_len >= NLMSG_HDRLEN + GENL_HDRLEN;
    if (has_genl) {
        auto const* ghdr = static_cast<genlmsghdr const*>(nlmsg_data(hdr));
        req.cmd = ghdr->cmd;
        req.version = ghdr->version;
        req.attrs =
            attributes::parse(raw + NLMSG_HDRLEN + GENL_HDRLEN, hdr->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN);
    }

    outcome out = outcome::error(ENOENT);  // no such family
    if (!has_genl) {
        out = outcome::error(EINVAL);
    } else if (req.family == GENL_ID_CTRL) {
        controller_requests_.push_back(req);
        out = answer_controller(req);
    } else if (req.family == nl80211_family_id && family_registered_) {
        req.ifindex = req.attrs.u32(NL80211_ATTR_IFINDEX);
        req.wiphy = req.attrs.u32(NL80211_ATTR_WIPHY);
        if (req.cmd == NL80211_CMD_VENDOR) {
            req.vendor_id = req.attrs.u32(NL80211_ATTR_VENDOR_ID);
            req.vendor_subcmd = req.attrs.u32(NL80211_ATTR_VENDOR_SUBCMD);
            req.vendor_data = req.attrs.nested(NL80211_ATTR_VENDOR_DATA);
            if (req.vendor_id == mtk_oui &&
                req.vendor_subcmd == static_cast<std::uint32_t>(wapp_request_subcmd)) {
                req.wapp = req.vendor_data.bytes(wapp_record_attr).value_or(std::vector<std::uint8_t>{});
                if (!req.wapp.empty()) req.wapp_req_id = req.wapp[0];
            }
        }
        requests_.push_back(req);
        // An exception must not unwind through libnl's C frames.
        try {
            out = dispatch(req);
        } catch (std::exception const& e) {
            std::fprintf(
                stderr, "simulated kernel: handler of %s failed: %s\n",
                [&] {
                    std::ostringstream os;
                    os << req.what();
                    return os.str();
                }()
                    .c_str(),
                e.what());
            out = outcome::error(EIO);
        }
    }
    answer(*s, req, out);
    return static_cast<int>(hdr->nlmsg_len);
}

// Turns an outcome into queued datagrams. A dump of three parts queues four, the last being
// NLMSG_DONE; a plain request with one part and NLM_F_ACK queues two.
void sim_kernel::answer(socket_state& s, request const& req, outcome const& out) {
    switch (out.what()) {
        case outcome::kind::no_answer:
            return;
        case outcome::kind::raw:
            push(s, out.bytes());
            return;
        case outcome::kind::error:
            // Sent whether or not an ACK was requested. EINVAL goes out as -22.
            push(s, error_frame(req, -out.errnum()));
            return;
        case outcome::kind::reply:
            break;
    }
    // NLM_F_MULTI tells the receiver to keep reading until NLMSG_DONE.
    std::uint16_t const part_flags = req.is_dump() ? NLM_F_MULTI : 0;
    for (message const& part : out.parts()) {
        auto const payload = part.payload();
        // Echoes the request's sequence number and port, by which the receiver matches an answer
        // to its request.
        push(s, frame(req.family, part_flags, req.seq, req.port, payload.data(), payload.size()));
    }
    // NLMSG_DONE ends a dump, so no separate ACK follows even if the request asked for one.
    if (req.is_dump()) {
        int const done = 0;
        push(s, frame(NLMSG_DONE, NLM_F_MULTI, req.seq, req.port, &done, sizeof done));
    } else if (req.wants_ack()) {
        push(s, error_frame(req, 0));
    }
}

outcome sim_kernel::dispatch(request const& req) {
    std::vector<command> candidates;
    command const most = req.what();
    candidates.push_back(most);
    if (most.k == command::kind::wapp) candidates.push_back(command::vendor(wapp_request_subcmd));
    if (most.k != command::kind::standard) candidates.push_back(command::standard(req.cmd));

    for (command const& c : candidates) {
        if (observing_) break;
        auto it = scripts_.find(c);
        if (it != scripts_.end() && !it->second.empty()) {
            handler h = std::move(it->second.front());
            it->second.pop_front();
            return h(req, *this);
        }
    }
    for (command const& c : candidates) {
        auto it = handlers_.find(c);
        if (it != handlers_.end()) return it->second(req, *this);
    }
    return default_(req, *this);
}

outcome sim_kernel::answer_controller(request const& req) {
    if (req.cmd != CTRL_CMD_GETFAMILY) return outcome::error(EOPNOTSUPP);
    auto family = [this] {
        message m(CTRL_CMD_NEWFAMILY, 2);
        m.put_string(CTRL_ATTR_FAMILY_NAME, "nl80211");
        m.put_u16(CTRL_ATTR_FAMILY_ID, nl80211_family_id);
        m.put_u32(CTRL_ATTR_VERSION, 1);
        m.put_u32(CTRL_ATTR_HDRSIZE, 0);
        m.put_u32(CTRL_ATTR_MAXATTR, NL80211_ATTR_MAX);
        // With all groups removed, the attribute is omitted rather than sent as an empty nest.
        if (!groups_.empty()) {
            m.begin_nest(CTRL_ATTR_MCAST_GROUPS);
            int index = 1;
            for (auto const& [name, id] : groups_) {
                // The nest type is just the position, counted from 1. After remove_group the
                // positions close up while the remaining groups keep their ids.
                m.begin_nest(index++);
                m.put_string(CTRL_ATTR_MCAST_GRP_NAME, name);
                m.put_u32(CTRL_ATTR_MCAST_GRP_ID, static_cast<std::uint32_t>(id));
                m.end_nest();
            }
            m.end_nest();
        }
        return m;
    };
    if (req.is_dump()) {
        std::vector<message> parts;
        // For an unregistered family the dump succeeds with no parts, whereas the direct lookup
        // below gives ENOENT.
        if (family_registered_) parts.push_back(family());
        return outcome::reply(std::move(parts));
    }
    // Either the name or the id is enough. A missing attribute is an empty optional and compares
    // unequal.
    bool const named = req.attrs.string(CTRL_ATTR_FAMILY_NAME) == std::string("nl80211") ||
                       req.attrs.u16(CTRL_ATTR_FAMILY_ID) == nl80211_family_id;
    if (!named || !family_registered_) return outcome::error(ENOENT);
    return outcome::reply(family());
}

// ---- answers ----

void sim_kernel::on(command c, handler h) {
    handlers_[c] = std::move(h);
}

void sim_kernel::on(command c, outcome fixed) {
    // The outcome is captured once and reused for each request. Its messages are shared, but
    // answer() copies their payload on each send.
    handlers_[c] = [fixed](request const&, sim_kernel&) { return fixed; };
}

void sim_kernel::script_next(command c, handler h) {
    scripts_[c].push_back(std::move(h));
}

void sim_kernel::script_next(command c, outcome fixed) {
    scripts_[c].push_back([fixed](request const&, sim_kernel&) { return fixed; });
}

void sim_kernel::set_default(handler h) {
    default_ = std::move(h);
}

// ---- events ----

void sim_kernel::queue_event(std::string const& group, message event) {
    int const id = group_id(group);
    // A removed group throws here too, even if a socket joined it earlier.
    if (id < 0) throw std::invalid_argument("no multicast group " + group);
    auto const payload = event.payload();
    // Events carry sequence 0 and port 0 because they answer no request. Sockets outside the group
    // get nothing, and with no members the event is dropped.
    for (auto& [sock, s] : sockets_)
        if (socket_log_[s->record].groups.count(id) != 0)
            push(*s, frame(nl80211_family_id, 0, 0, 0, payload.data(), payload.size()));
}

void sim_kernel::inject_event_bytes(std::string const& group, std::vector<std::uint8_t> bytes) {
    int const id = group_id(group);
    if (id < 0) throw std::invalid_argument("no multicast group " + group);
    // Queued exactly as given, without frame(), so the bytes must include their own netlink header
    // if the receiver is to parse them.
    for (auto& [sock, s] : sockets_)
        if (socket_log_[s->record].groups.count(id) != 0) push(*s, bytes);
}

std::size_t sim_kernel::queued_messages() const noexcept {
    std::size_t count = 0;
    for (auto const& [sock, s] : sockets_) count += s->queue.size();
    return count;
}

// ---- controller ----

int sim_kernel::group_id(std::string const& group) const {
    for (auto const& [name, id] : groups_)
        if (name == group) return id;
    return -1;
}

void sim_kernel::remove_group(std::string const& group) {
    groups_.erase(
        std::remove_if(groups_.begin(), groups_.end(), [&](auto const& g) { return g.first == group; }),
        groups_.end());
}

// ---- records ----

std::vector<request> sim_kernel::requests_of(command c) const {
    // Compares with the most specific name only: a request named wapp 5 is not listed under vendor
    // 206.
    std::vector<request> matching;
    for (request const& r : requests_)
        if (r.what() == c) matching.push_back(r);
    return matching;
}

void sim_kernel::clear_requests() {
    requests_.clear();
    controller_requests_.clear();
}

void sim_kernel::drop_records() {
    clear_requests();
    waits_.clear();
    std::vector<socket_record> open;
    for (auto& [sock, state] : sockets_) {
        open.push_back(socket_log_[state->record]);
        state->record = open.size() - 1;
    }
    socket_log_ = std::move(open);
}

// ---- modules ----

std::string sim_kernel::module_name(void const* image, unsigned long length) {
    if (image == nullptr) return {};
    // The view carries the length because a module image contains zero bytes.
    std::string_view const bytes(static_cast<char const*>(image), length);
    constexpr std::string_view key = "name=";
    // Tries each occurrence in turn. In "filename=x" the key is found at offset 4 after an 'e' and
    // skipped; a match at offset 0 or after a zero byte is taken.
    for (std::size_t at = bytes.find(key); at != std::string_view::npos; at = bytes.find(key, at + 1)) {
        if (at != 0 && bytes[at - 1] != '\0') continue;  // a field starts a modinfo string
        std::size_t const begin = at + key.size();
        std::size_t const end = bytes.find('\0', begin);
        // Without a closing zero byte, the value runs to the end of the image.
        return std::string(bytes.substr(begin, end == std::string_view::npos ? end : end - begin));
    }
    return {};
}

void sim_kernel::script_module(std::string const& name, int errnum) {
    // Holds for each later load of that name, not just the next one.
    module_results_[name] = errnum;
}

int sim_kernel::init_module(void const* image, unsigned long length, char const* parameters) {
    module_load load;
    load.name = module_name(image, length);
    if (image != nullptr) {
        auto const* bytes = static_cast<std::uint8_t const*>(image);
        load.image.assign(bytes, bytes + length);
    }
    load.parameters = parameters != nullptr ? parameters : "";

    // The order decides: a scripted result goes before the check for a loaded module. Scripting 0
    // therefore lets a module load twice, while an unscripted second load gives EEXIST.
    if (load.name.empty()) {
        load.result = ENOEXEC;  // no module the kernel could name
    } else if (auto it = module_results_.find(load.name); it != module_results_.end()) {
        load.result = it->second;
    } else if (loaded_modules_.count(load.name) != 0) {
        load.result = EEXIST;
    }
    if (load.result == 0) loaded_modules_.insert(load.name);
    int const result = load.result;
    module_loads_.push_back(std::move(load));
    if (result == 0) return 0;
    // errno is set last, since storing the record may allocate and change it.
    errno = result;
    return -1;
}

int sim_kernel::delete_module(char const* name, unsigned flags) {
    module_unload unload;
    unload.name = name != nullptr ? name : "";
    unload.flags = flags;
    // erase returns how many names it removed, so one call both checks and unloads. The flags are
    // recorded and do not affect the result.
    unload.result = loaded_modules_.erase(unload.name) != 0 ? 0 : ENOENT;
    int const result = unload.result;
    module_unloads_.push_back(std::move(unload));
    if (result == 0) return 0;
    errno = result;
    return -1;
}

// ---- interfaces ----

void sim_kernel::add_interface(std::string const& name, unsigned ifindex) {
    interfaces_[name] = ifindex;
}

void sim_kernel::remove_interface(std::string const& name) {
    interfaces_.erase(name);
}

unsigned sim_kernel::if_nametoindex(char const* name) {
    auto it = name != nullptr ? interfaces_.find(name) : interfaces_.end();
    if (it == interfaces_.end()) {
        errno = ENODEV;
        // 0 is never a valid interface index, so it marks failure, with the reason in errno.
        return 0;
    }
    return it->second;
}

bool sim_kernel::has_interface_index(unsigned ifindex) const noexcept {
    return std::any_of(interfaces_.begin(), interfaces_.end(),
                       [ifindex](auto const& entry) { return entry.second == ifindex; });
}

outcome outcome::dump_error(request const& req, int errnum) {
    // Built as raw bytes because a normal dump reply closes with error 0. The bytes hold this
    // request's sequence number and port, so build the outcome inside a handler and not as a fixed
    // answer.
    int const error = -errnum;
    return raw(frame(NLMSG_DONE, NLM_F_MULTI, req.seq, req.port, &error, sizeof error));
}

}  // namespace qor::sim
