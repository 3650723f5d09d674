// Numbers of the nl80211 family and of the MediaTek driver, and bounded
// little-endian reads of the driver's records.
#pragma once

#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qor::ostra_hal {

// The kernel header is the source of the standard numbers; these pin the
// ones the driver contract depends on.
static_assert(NL80211_CMD_GET_WIPHY == 1 && NL80211_CMD_GET_INTERFACE == 5 &&
              NL80211_CMD_NEW_INTERFACE == 7 && NL80211_CMD_DEL_INTERFACE == 8 &&
              NL80211_CMD_REQ_SET_REG == 27 && NL80211_CMD_GET_REG == 31 && NL80211_CMD_GET_SCAN == 32 &&
              NL80211_CMD_TRIGGER_SCAN == 33 && NL80211_CMD_GET_SURVEY == 50 && NL80211_CMD_VENDOR == 103);
static_assert(NL80211_ATTR_WIPHY == 1 && NL80211_ATTR_IFINDEX == 3 && NL80211_ATTR_IFNAME == 4 &&
              NL80211_ATTR_IFTYPE == 5 && NL80211_ATTR_REG_ALPHA2 == 33 && NL80211_ATTR_SCAN_SSIDS == 45 &&
              NL80211_ATTR_SCAN_FLAGS == 158 && NL80211_ATTR_SPLIT_WIPHY_DUMP == 174 &&
              NL80211_ATTR_VENDOR_ID == 195 && NL80211_ATTR_VENDOR_SUBCMD == 196 &&
              NL80211_ATTR_VENDOR_DATA == 197);
static_assert(NL80211_IFTYPE_AP == 3);
static_assert(NLM_F_DUMP == 0x300);

constexpr unsigned netlink_protocol_generic = NETLINK_GENERIC;
constexpr char const nl80211_family_name[] = "nl80211";
constexpr std::uint32_t mtk_vendor_oui = 0x000CE7;

// Highest attribute type decoded from a message; the driver's own attributes
// stay below it, whatever the kernel header of the build defines.
constexpr int nl80211_attr_max_decoded = 428;
constexpr std::size_t nl80211_attr_table_size = nl80211_attr_max_decoded + 1;

// Inner attributes of NL80211_ATTR_VENDOR_DATA.
constexpr int mtk_vendor_attr_wapp_req = 1;   // the wapp_req record
constexpr int mtk_vendor_attr_set_param = 1;  // "key=value" text of SET_PARAMETER
constexpr int mtk_vendor_attr_sta_mac = 2;    // client MAC of GET_STA
constexpr int mtk_vendor_attr_wapp_max = 1;

constexpr unsigned int netlink_socket_buffer_bytes = 655360;

enum mtk_nl80211_vendor_commands : unsigned int {
    MTK_NL80211_VENDOR_SUBCMD_SET_PARAMETER = 0xCC,
    MTK_NL80211_VENDOR_SUBCMD_WAPP_REQUEST = 0xCE,
    MTK_NL80211_VENDOR_SUBCMD_SET_CHANNEL = 0xD3,
    MTK_NL80211_VENDOR_SUBCMD_TRIGGER_ACS = 0xD4,
    MTK_NL80211_VENDOR_SUBCMD_MAC_FILTER = 0xD6,
    MTK_NL80211_VENDOR_SUBCMD_DFS = 0xDE,
    MTK_NL80211_VENDOR_SUBCMD_SET_TXPOWER = 0xE4,
    MTK_NL80211_VENDOR_SUBCMD_GET_STA = 0xEA,
    MTK_NL80211_VENDOR_SUBCMD_GET_APCLI_MLD = 0xF6,
    MTK_NL80211_VENDOR_SUBCMD_GET_AP_MLD = 0xF8,
    MTK_NL80211_VENDOR_SUBCMD_GET_CONNECTED_STA_MLD = 0x102,
};

enum WAPP_REQ_ID : std::uint8_t {
    WAPP_REQ_LIFETEST = 0x29,
    WAPP_REQ_SET_IE_TLVS = 0x2A,
    WAPP_REQ_GET_OUTBAND_INFO = 0x2B,
    WAPP_REQ_SIMULATE_INTERFERENCE = 0x2C,
};

void store_le16(unsigned char* out, std::uint16_t value) noexcept;
void store_le32(unsigned char* out, std::uint32_t value) noexcept;

// A bounded view of received bytes: every read names its offset and is
// empty when the bytes end before the value does.
class byte_view {
public:
    byte_view() noexcept = default;
    byte_view(void const* data, std::size_t size) noexcept
        : data_(static_cast<unsigned char const*>(data)), size_(data ? size : 0) {}

    unsigned char const* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool has(std::size_t offset, std::size_t length) const noexcept {
        return offset <= size_ && length <= size_ - offset;
    }

    std::optional<std::uint8_t> u8(std::size_t offset) const noexcept;
    std::optional<std::int8_t> s8(std::size_t offset) const noexcept;
    std::optional<std::uint16_t> le16(std::size_t offset) const noexcept;
    std::optional<std::uint32_t> le32(std::size_t offset) const noexcept;
    // The view of `length` bytes at `offset`, or empty.
    std::optional<byte_view> sub(std::size_t offset, std::size_t length) const noexcept;

private:
    unsigned char const* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace qor::ostra_hal
