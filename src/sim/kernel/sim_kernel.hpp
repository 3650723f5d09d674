// The simulated kernel: stands in for the real one below the library's
// kernel seam. It speaks generic netlink the way the kernel does (controller,
// sequence and port echo, ACKs, errors, NLM_F_MULTI dumps closed by
// NLMSG_DONE), records every request decoded, answers nl80211 commands
// through a registry of handlers, queues multicast events behind an eventfd,
// and loads "modules" and names interfaces from its own tables.
//
// Handlers: see README.md in this directory. In short, a handler file
// registers `outcome(request const&, sim_kernel&)` functions per command with
// a static `handler_registration`; every kernel starts with those, and a test
// may replace any of them on its own kernel with `on()` or `script_next()`.
#pragma once

#include "ostra_hal_kernel.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

struct nl_msg;

namespace qor::sim {

// Attributes of one nesting level, by type. Of duplicates the last wins, as
// with nla_parse.
class attributes {
public:
    attributes() = default;
    // Malformed trailing bytes end the walk; what came before is kept.
    static attributes parse(void const* data, std::size_t length);

    bool has(int type) const { return by_type_.count(type) != 0; }
    bool empty() const noexcept { return by_type_.empty(); }
    // Empty when the attribute is missing or its payload is too short.
    std::optional<std::uint8_t> u8(int type) const;
    std::optional<std::uint16_t> u16(int type) const;
    std::optional<std::uint32_t> u32(int type) const;
    std::optional<std::uint64_t> u64(int type) const;
    // The payload up to its first zero byte.
    std::optional<std::string> string(int type) const;
    std::optional<std::vector<std::uint8_t>> bytes(int type) const;
    // The payload parsed as nested attributes; empty when missing.
    attributes nested(int type) const;

    std::map<int, std::vector<std::uint8_t>> const& all() const noexcept { return by_type_; }

private:
    std::map<int, std::vector<std::uint8_t>> by_type_;
};

// What a request asks for: a standard nl80211 command, a MediaTek vendor
// sub-command or a WAPP request (carried by vendor sub-command 206).
struct command {
    enum class kind { standard, vendor, wapp };
    kind k = kind::standard;
    unsigned number = 0;

    static command standard(unsigned cmd) { return {kind::standard, cmd}; }
    static command vendor(unsigned subcmd) { return {kind::vendor, subcmd}; }
    static command wapp(unsigned req_id) { return {kind::wapp, req_id}; }
};
bool operator<(command const& a, command const& b) noexcept;
bool operator==(command const& a, command const& b) noexcept;
std::ostream& operator<<(std::ostream& os, command const& c);

constexpr std::uint32_t mtk_oui = 0x000CE7;

// One request as the kernel received it.
struct request {
    std::uint32_t port = 0;
    std::uint32_t seq = 0;
    std::uint16_t family = 0;
    std::uint16_t flags = 0;
    std::uint8_t cmd = 0;
    std::uint8_t version = 0;
    std::vector<std::uint8_t> bytes;  // the whole message as sent
    attributes attrs;                 // top level

    std::optional<std::uint32_t> ifindex;
    std::optional<std::uint32_t> wiphy;
    std::optional<std::uint32_t> vendor_id;
    std::optional<std::uint32_t> vendor_subcmd;
    attributes vendor_data;                   // nested NL80211_ATTR_VENDOR_DATA
    std::optional<std::uint8_t> wapp_req_id;  // first byte of the WAPP record
    std::vector<std::uint8_t> wapp;           // the WAPP record as sent (inner attribute 1)

    // Sent while an observer held the kernel (sim_kernel::observe).
    bool observer = false;

    bool is_dump() const noexcept;
    bool wants_ack() const noexcept;
    // The most specific name: WAPP, else vendor (MediaTek OUI), else standard.
    command what() const noexcept;
};

// A generic-netlink message the kernel sends: a reply part or an event. The
// kernel fills its netlink header (type, flags, sequence, port) when sending.
// Copies share the message: build it, then hand it over.
class message {
public:
    // `capacity` bytes of room; the default holds any part the driver model
    // builds, small parts sent many times a second may ask for less.
    explicit message(std::uint8_t cmd, std::uint8_t version = 1, std::size_t capacity = 64 * 1024);
    // NL80211_CMD_VENDOR with the MediaTek OUI and `subcmd`; add the wiphy or
    // interface index and a nested NL80211_ATTR_VENDOR_DATA as the event needs.
    static message vendor(std::uint32_t subcmd);

    message& put_u8(int type, std::uint8_t value);
    message& put_u16(int type, std::uint16_t value);
    message& put_u32(int type, std::uint32_t value);
    message& put_u64(int type, std::uint64_t value);
    message& put_string(int type, std::string const& text);  // with its zero byte
    message& put_data(int type, void const* data, std::size_t size);
    message& put_data(int type, std::vector<std::uint8_t> const& data);
    message& put_flag(int type);
    message& begin_nest(int type);
    message& end_nest();

    std::uint8_t cmd() const noexcept;
    // Generic-netlink header and attributes: the netlink payload.
    std::vector<std::uint8_t> payload() const;

private:
    std::shared_ptr<nl_msg> msg_;
    std::shared_ptr<std::vector<void*>> nests_;
};

// How the kernel answers one request.
class outcome {
public:
    // Success without data: only the ACK, when the request asks for one.
    static outcome ack();
    // One reply message; for a dump request, the part of a one-part dump.
    static outcome reply(message part);
    // For a dump request the parts (NLM_F_MULTI) and NLMSG_DONE; otherwise
    // each part as a plain reply. An ACK follows a non-dump when asked for.
    static outcome reply(std::vector<message> parts);
    // A refusal: NLMSG_ERROR carrying -errnum.
    static outcome error(int errnum);
    // Nothing comes back.
    static outcome no_answer();
    // These bytes, as one datagram, instead of any answer (malformed replies).
    static outcome raw(std::vector<std::uint8_t> bytes);
    // A dump of `req` that fails once it has started: NLMSG_DONE carrying
    // -errnum, not an NLMSG_ERROR.
    static outcome dump_error(request const& req, int errnum);

    enum class kind { reply, error, no_answer, raw };
    kind what() const noexcept { return kind_; }
    std::vector<message> const& parts() const noexcept { return parts_; }
    int errnum() const noexcept { return errnum_; }
    std::vector<std::uint8_t> const& bytes() const noexcept { return bytes_; }

private:
    kind kind_ = kind::reply;
    std::vector<message> parts_;
    int errnum_ = 0;
    std::vector<std::uint8_t> bytes_;
};

class sim_kernel;
using handler = std::function<outcome(request const&, sim_kernel&)>;

// Adds a handler to the table every sim_kernel starts with. Define one per
// command at namespace scope in a handler file of this directory.
struct handler_registration {
    handler_registration(command c, handler h);
};

class sim_kernel final : public ostra_hal::kernel_seam {
public:
    // Family id of "nl80211"; the controller resolves the name to it.
    static constexpr std::uint16_t nl80211_family_id = 0x1c;

    struct socket_record {
        std::uint32_t port = 0;
        int protocol = 0;
        int rcvbuf = 0;  // last size set, 0 when never set
        int sndbuf = 0;
        std::set<int> groups;
        bool open = true;
    };
    struct module_load {
        std::string name;  // the image's "name=" field, "" when it has none
        std::vector<std::uint8_t> image;
        std::string parameters;
        int result = 0;  // 0 or the errno returned
    };
    struct module_unload {
        std::string name;
        unsigned flags = 0;
        int result = 0;
    };

    sim_kernel();
    ~sim_kernel() override;
    sim_kernel(sim_kernel const&) = delete;
    sim_kernel& operator=(sim_kernel const&) = delete;

    // ---- answers ----
    // Replaces the handler of a command on this kernel.
    void on(command c, handler h);
    void on(command c, outcome fixed);
    // Answers the next request of `c` once, ahead of its handler; several
    // scripts of one command are used in order.
    void script_next(command c, handler h);
    void script_next(command c, outcome fixed);
    void fail_next(command c, int errnum) { script_next(c, outcome::error(errnum)); }
    // For commands without a handler; by default they are refused with
    // EOPNOTSUPP, as the kernel refuses an operation the family lacks.
    void set_default(handler h);

    // ---- events ----
    // Queued for every socket joined to the group; readable through the
    // socket's descriptor, never delivered inside a send.
    void queue_event(std::string const& group, message event);
    void inject_event_bytes(std::string const& group, std::vector<std::uint8_t> bytes);
    std::size_t queued_messages() const noexcept;  // over all open sockets

    // ---- observation ----
    // While observing, the requests are an observer's, not the library's:
    // recorded with `observer` set and answered by the handlers alone, so
    // scripted answers and one-shot socket failures stay for the library.
    void set_observing(bool on) noexcept { observing_ = on; }
    bool observing() const noexcept { return observing_; }

    // ---- the generic-netlink controller ----
    int group_id(std::string const& group) const;  // -1 when not offered
    void remove_group(std::string const& group);
    // Without the family, resolving "nl80211" fails as on a kernel without cfg80211.
    void set_family_registered(bool registered) noexcept { family_registered_ = registered; }

    // ---- records ----
    std::vector<request> const& requests() const noexcept { return requests_; }  // nl80211 family
    std::vector<request> requests_of(command c) const;
    std::vector<request> const& controller_requests() const noexcept { return controller_requests_; }
    void clear_requests();
    // Drops the request records and those of closed sockets, so that a long
    // run that has shown them keeps its memory flat.
    void drop_records();
    std::vector<socket_record> const& sockets() const noexcept { return socket_log_; }  // every one connected
    std::vector<std::chrono::milliseconds> const& waits() const noexcept { return waits_; }

    // ---- socket failures ----
    void fail_next_connect(int nl_error) noexcept { connect_failure_ = nl_error; }
    // The next buffer size set fails with errnum; with `option` (SO_RCVBUF or
    // SO_SNDBUF) only the next one of that buffer.
    void fail_next_buffer_size(int errnum, int option = 0) noexcept {
        buffer_failure_ = errnum;
        buffer_failure_option_ = option;
    }
    void fail_next_membership(int nl_error) noexcept { membership_failure_ = nl_error; }
    // The next send on any socket fails with this libnl error, unread.
    void fail_next_send(int nl_error) noexcept { send_failure_ = nl_error; }

    // ---- modules ----
    // Result of loading the module of that name from now on: 0, EEXIST or any errno.
    void script_module(std::string const& name, int errnum);
    bool module_loaded(std::string const& name) const { return loaded_modules_.count(name) != 0; }
    std::vector<module_load> const& module_loads() const noexcept { return module_loads_; }
    std::vector<module_unload> const& module_unloads() const noexcept { return module_unloads_; }
    // The value of the "name=" field in a module image ("" when absent).
    static std::string module_name(void const* image, unsigned long length);

    // ---- interfaces ----
    void add_interface(std::string const& name, unsigned ifindex);
    void remove_interface(std::string const& name);
    std::map<std::string, unsigned> const& interfaces() const noexcept { return interfaces_; }
    bool has_interface_index(unsigned ifindex) const noexcept;

    // State a handler file keeps with the kernel (its driver model), created
    // on first use.
    template <class T>
    T& state() {
        auto& slot = states_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

    // ---- the seam ----
    int init_module(void const* image, unsigned long length, char const* parameters) override;
    int delete_module(char const* name, unsigned flags) override;
    unsigned if_nametoindex(char const* name) override;
    int netlink_connect(nl_sock* sock, int protocol) override;
    void netlink_disconnect(nl_sock* sock) noexcept override;
    int netlink_set_buffer_size(nl_sock* sock, int option, int bytes) override;
    int netlink_add_membership(nl_sock* sock, int group) override;
    int netlink_fd(nl_sock* sock) override;
    void sleep_for(std::chrono::milliseconds duration) override;

private:
    struct socket_state;
    friend struct sim_transport;

    int on_send(nl_sock* sock, nl_msg* msg);
    int on_recv(nl_sock* sock, unsigned char** buffer);
    void answer(socket_state& s, request const& req, outcome const& out);
    outcome answer_controller(request const& req);
    outcome dispatch(request const& req);
    void push(socket_state& s, std::vector<std::uint8_t> datagram);
    socket_state* find(nl_sock* sock) noexcept;

    std::map<command, handler> handlers_;
    std::map<command, std::deque<handler>> scripts_;
    handler default_;
    std::vector<std::pair<std::string, int>> groups_;
    bool family_registered_ = true;
    bool observing_ = false;

    std::map<nl_sock*, std::unique_ptr<socket_state>> sockets_;
    std::vector<socket_record> socket_log_;
    std::vector<request> requests_;
    std::vector<request> controller_requests_;
    std::vector<std::chrono::milliseconds> waits_;
    int connect_failure_ = 0;
    int buffer_failure_ = 0;
    int buffer_failure_option_ = 0;
    int membership_failure_ = 0;
    int send_failure_ = 0;

    std::map<std::string, int> module_results_;
    std::set<std::string> loaded_modules_;
    std::vector<module_load> module_loads_;
    std::vector<module_unload> module_unloads_;
    std::map<std::string, unsigned> interfaces_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace qor::sim
