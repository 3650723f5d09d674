// Netlink messages and sockets: every exchange with the driver's nl80211
// family, built and parsed with libnl, carried through the kernel seam.
#pragma once

#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_types.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct nl_msg;
struct nl_sock;
struct nlattr;

namespace qor::ostra_hal {

class kernel_seam;

// The command a message carries, for the log lines.
using netlink_id = std::variant<nl80211_commands, mtk_nl80211_vendor_commands, WAPP_REQ_ID>;
std::ostream& operator<<(std::ostream& os, netlink_id const& id);

// The driver's WAPP request record: 642 bytes, all zero unless filled,
// multi-byte fields little-endian whatever the host.
struct wapp_req {
    std::uint8_t req_id = 0;
    std::uint8_t reserved = 0;
    std::uint8_t ifindex[4] = {};
    std::uint8_t payload[636] = {};

    wapp_req() noexcept = default;
    wapp_req(WAPP_REQ_ID id, std::uint32_t interface_index) noexcept : req_id(id) {
        set_ifindex(interface_index);
    }

    void set_ifindex(std::uint32_t value) noexcept { store_le32(ifindex, value); }
    std::uint32_t get_ifindex() const noexcept { return *byte_view(ifindex, sizeof ifindex).le32(0); }
};
static_assert(sizeof(wapp_req) == 642);
static_assert(offsetof(wapp_req, req_id) == 0);
static_assert(offsetof(wapp_req, reserved) == 1);
static_assert(offsetof(wapp_req, ifindex) == 2);
static_assert(offsetof(wapp_req, payload) == 6);

// Typed reads of received attributes. An absent attribute, or one whose
// payload is shorter than the value (a MAC: not exactly 6 bytes), reads as
// missing. The table forms also treat a type beyond the table as missing.
std::optional<std::uint8_t> attr_u8(nlattr const* attr) noexcept;
std::optional<std::uint16_t> attr_u16(nlattr const* attr) noexcept;
std::optional<std::uint32_t> attr_u32(nlattr const* attr) noexcept;
std::optional<std::uint64_t> attr_u64(nlattr const* attr) noexcept;
std::optional<mac_addr> attr_mac(nlattr const* attr) noexcept;
// Up to the first zero byte or the end of the payload.
std::optional<std::string> attr_string(nlattr const* attr);
std::optional<byte_view> attr_bytes(nlattr const* attr) noexcept;

// Inline: every typed read of a table goes through it.
inline nlattr const* attr_at(std::vector<nlattr*> const& attrs, int type) noexcept {
    if (type < 0 || static_cast<std::size_t>(type) >= attrs.size()) return nullptr;
    return attrs[static_cast<std::size_t>(type)];
}
inline std::optional<std::uint8_t> attr_u8(std::vector<nlattr*> const& attrs, int type) noexcept {
    return attr_u8(attr_at(attrs, type));
}
inline std::optional<std::uint16_t> attr_u16(std::vector<nlattr*> const& attrs, int type) noexcept {
    return attr_u16(attr_at(attrs, type));
}
inline std::optional<std::uint32_t> attr_u32(std::vector<nlattr*> const& attrs, int type) noexcept {
    return attr_u32(attr_at(attrs, type));
}
inline std::optional<std::uint64_t> attr_u64(std::vector<nlattr*> const& attrs, int type) noexcept {
    return attr_u64(attr_at(attrs, type));
}
inline std::optional<mac_addr> attr_mac(std::vector<nlattr*> const& attrs, int type) noexcept {
    return attr_mac(attr_at(attrs, type));
}
inline std::optional<std::string> attr_string(std::vector<nlattr*> const& attrs, int type) {
    return attr_string(attr_at(attrs, type));
}
inline std::optional<byte_view> attr_bytes(std::vector<nlattr*> const& attrs, int type) noexcept {
    return attr_bytes(attr_at(attrs, type));
}
// The attribute's payload as a table of nested attributes 0..max_type;
// empty when the attribute is absent or its payload does not parse.
std::optional<std::vector<nlattr*>> parse_nested(nlattr const* attr, int max_type);
// The same into `table`, reusing its storage; false where the above is empty.
bool parse_nested(nlattr const* attr, int max_type, std::vector<nlattr*>& table);

class nl_msg_wrapper {
public:
    nl_msg_wrapper();
    explicit nl_msg_wrapper(nl_msg* msg);
    nl_msg_wrapper(nl_msg_wrapper&& other) noexcept;
    nl_msg_wrapper& operator=(nl_msg_wrapper&& other) noexcept;
    nl_msg_wrapper(nl_msg_wrapper const&) = delete;
    nl_msg_wrapper& operator=(nl_msg_wrapper const&) = delete;
    ~nl_msg_wrapper();

    void put_string(int type, std::string const& s);
    void put_u8(int type, unsigned char value);
    void put_u32(int type, unsigned int value);
    void put_mac(int type, mac_addr const& mac);
    void put_data(int type, void const* data, unsigned long size);
    void put_flag(int type);

    // The table of attributes 0..428 behind the generic-netlink header of a
    // received message; entries point into `msg`.
    static std::vector<nlattr*> parse_msg(nl_msg* msg);
    // The same into `table`, reusing its storage: a receiver that keeps one
    // table parses message after message without allocating.
    static void parse_msg(nl_msg* msg, std::vector<nlattr*>& table);
    // The command byte of a received message's generic-netlink header.
    static int get_standard_cmd_id(nl_msg* msg);

    int get_standard_cmd_id() const;
    std::optional<unsigned int> get_vendor_subcmd_id() const;
    std::optional<WAPP_REQ_ID> get_vendor_wapp_req_id() const;
    netlink_id get_netlink_id() const;
    void dump_nl_msg() const;

    nl_msg* get() const noexcept { return msg_; }
    nl_msg* take_ownership() noexcept;

private:
    nl_msg* msg_ = nullptr;
};

class netlink_socket {
public:
    explicit netlink_socket(unsigned int protocol);
    netlink_socket(netlink_socket const&) = delete;
    netlink_socket& operator=(netlink_socket const&) = delete;
    ~netlink_socket();

    void connect(unsigned int protocol);
    void set_socket_length(unsigned int bytes);
    void add_membership(std::string const& family, std::string const& group);
    int get_driver_id() const;

    nl_msg_wrapper prepare_standard_cmd(int cmd) const;
    nl_msg_wrapper prepare_vendor_cmd(int subcmd, unsigned int ifindex) const;
    nl_msg_wrapper prepare_wapp_cmd(unsigned int ifindex, wapp_req const& req) const;

    void send_async(nl_msg_wrapper msg);
    void send_sync(nl_msg_wrapper msg, int (*cb)(nl_msg*, void*), void* arg);
    void send_sync(nl_msg_wrapper msg) { send_sync(std::move(msg), nullptr, nullptr); }

    // The libnl socket, for the event receiver's callback set.
    nl_sock* get() const noexcept { return sock_; }
    // The descriptor the event loop watches.
    int get_fd() const;

private:
    nl_sock* sock_ = nullptr;
    // The kernel that connected the socket carries all of its traffic.
    kernel_seam* kernel_ = nullptr;
    bool connected_ = false;
};

}  // namespace qor::ostra_hal
