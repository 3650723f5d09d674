#include "ostra_hal_types.hpp"

#include <netlink/attr.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <istream>
#include <ostream>
#include <sstream>

namespace qor::ostra_hal {

void write_status_text(char* out, std::size_t size, int32_t status) noexcept {
    if (status == status_failure) {
        std::snprintf(out, size, "status 0x80000001");
        return;
    }
    // An errno either way round: the driver's refusal travels positive.
    int const number = status < 0 ? -status : status;
    char const* reason = number > 0 && number <= 4095 ? strerrordesc_np(number) : nullptr;
    if (reason != nullptr)
        std::snprintf(out, size, "status %d (%s)", static_cast<int>(status), reason);
    else
        std::snprintf(out, size, "status %d", static_cast<int>(status));
}

mac_addr::mac_addr(unsigned char const* bytes) noexcept {
    std::memcpy(bytes_.data(), bytes, bytes_.size());
}

mac_addr::mac_addr(nlattr const* attribute) {
    // The null test must come first because nla_len reads the attribute's header. The payload must
    // be exactly six bytes, since the copy below always reads that many.
    if (attribute == nullptr || nla_len(attribute) != static_cast<int>(bytes_.size())) {
        OSTRA_LOG_ERROR("Failed to create MAC address from attribute");
        throw kestrix_status_exception(-22);
    }
    std::memcpy(bytes_.data(), nla_data(attribute), bytes_.size());
}

mac_addr::mac_addr(std::string const& text) {
    if (!kestrix_mac_from_str(text.c_str(), bytes_.data(), 0)) {
        bytes_.fill(0);
        OSTRA_LOG_ERROR("Failed to create MAC address from string");
        throw kestrix_status_exception(-22);
    }
}

void mac_addr::copy_to_kestrix_mac(unsigned char* out) const noexcept {
    std::memcpy(out, bytes_.data(), bytes_.size());
}

bool mac_addr::is_empty() const noexcept {
    return std::all_of(bytes_.begin(), bytes_.end(), [](unsigned char b) { return b == 0; });
}

unsigned char mac_addr::operator[](unsigned long index) const {
    if (index >= bytes_.size()) {
        OSTRA_LOG_ERROR("mac index " << index << " out of bounds!");
        throw kestrix_status_exception(status_failure);
    }
    return bytes_[index];
}

bool operator==(mac_addr const& a, mac_addr const& b) noexcept {
    return a.bytes() == b.bytes();
}
bool operator!=(mac_addr const& a, mac_addr const& b) noexcept {
    return !(a == b);
}
bool operator<(mac_addr const& a, mac_addr const& b) noexcept {
    return a.bytes() < b.bytes();
}

std::ostream& operator<<(std::ostream& os, mac_addr const& mac) {
    return os << std::pair<mac_addr const, std::string const>(mac, ":");
}

std::ostream& operator<<(std::ostream& os,
                         std::pair<mac_addr const, std::string const> const& mac_with_separator) {
    auto const& bytes = mac_with_separator.first.bytes();
    std::string text;
    text.reserve(bytes.size() * (2 + mac_with_separator.second.size()));
    // The separator goes before each byte except the first, so none trails: six bytes with ":"
    // give 17 characters, with "" they give 12.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += mac_with_separator.second;
        text += hex2str(bytes[i], 2);
    }
    return os << text;
}

std::istream& operator>>(std::istream& is, mac_addr& mac) {
    std::string word;
    // The temporary is parsed before the assignment, so a malformed word throws and leaves mac
    // unchanged. With no word left, the stream's fail state is the only signal.
    if (is >> word) mac = mac_addr(word);
    return is;
}

uuid::uuid(unsigned char const* bytes) noexcept {
    std::memcpy(bytes_.data(), bytes, bytes_.size());
}

std::ostream& operator<<(std::ostream& os, uuid const& id) {
    static char const digits[] = "0123456789ABCDEF";
    std::string text;
    std::size_t group_end = 0;
    std::size_t group = 0;
    for (std::size_t i = 0; i < id.bytes().size(); ++i) {
        // group_end is the index just past the current group. It starts at 0, so byte 0 loads the
        // first length, and then runs 4, 6, 8, 10, 16. The dash test below skips the last group,
        // giving 8-4-4-4-12 digits.
        if (i == group_end) group_end += uuid::block_lengths[group++];
        text += digits[id.bytes()[i] >> 4];
        text += digits[id.bytes()[i] & 0x0F];
        if (i + 1 == group_end && group_end < id.bytes().size()) text += '-';
    }
    return os << text;
}

std::string kestrix_ssid_to_string(kestrix_ssid_t const& ssid) {
    // A length beyond the field is not expected; never read past it.
    std::size_t const length = std::min<std::size_t>(ssid.length, sizeof(ssid.ssid));
    // The length decides how much is copied, not a terminating zero, so zero bytes inside an SSID
    // are kept.
    return std::string(reinterpret_cast<char const*>(ssid.ssid), length);
}

kestrix_ssid_t string_to_kestrix_ssid(std::string const& text) {
    kestrix_ssid_t ssid{};
    // Text of exactly 32 bytes still fits. Longer text is not truncated: the caller gets the
    // zeroed record with length 0.
    if (text.size() > sizeof(ssid.ssid)) {
        OSTRA_LOG_WARNING("Cannot convert string to SSID: '" << text << "'");
        return ssid;
    }
    std::memcpy(ssid.ssid, text.data(), text.size());
    ssid.length = static_cast<uint8_t>(text.size());
    return ssid;
}

std::ostream& operator<<(std::ostream& os, unsigned char const& band) {
    switch (band) {
        case KESTRIX_RADIO_BAND_2G4:
            return os << "2.4 GHz";
        case KESTRIX_RADIO_BAND_5G:
            return os << "5.0 GHz";
        case KESTRIX_RADIO_BAND_6G:
            return os << "6.0 GHz";
        default:
            // The cast is needed: inside this namespace an unsigned char picks this very operator,
            // so streaming band directly would recurse without end.
            return os << "Invalid(" << static_cast<unsigned>(band) << ")";
    }
}

int32_t boundary_status(int32_t status) noexcept {
    // The synchronous netlink send throws the driver's refusal as a positive
    // errno; the daemon only knows negative ones.
    constexpr int32_t highest_errno = 4095;
    if (status > 0 && status <= highest_errno) return -status;
    if (status < 0 && status >= -highest_errno) return status;
    // A failure must never read as success, nor as a code the daemon cannot know.
    return status_failure;
}

int32_t nl80211_to_kestrix_status(int nl_error) noexcept {
    // libnl's error numbers, not errno values.
    switch (nl_error < 0 ? -static_cast<long>(nl_error) : nl_error) {
        case 4:  // NLE_AGAIN
            return -11;
        case 5:  // NLE_NOMEM
            return -12;
        case 7:  // NLE_INVAL
            return -22;
        case 25:  // NLE_BUSY
            return -16;
        default:
            return status_failure;
    }
}

// Each step halves the power, rounded down: 12.5 becomes 12 and 6.25 becomes 6. Level 0 and levels
// above 5 throw -22.
unsigned power_level_enum_to_percentage(unsigned char level) {
    switch (level) {
        case 1:
            return 100;
        case 2:
            return 50;
        case 3:
            return 25;
        case 4:
            return 12;
        case 5:
            return 6;
        default:
            OSTRA_LOG_ERROR("Invalid power level enum given: " << static_cast<unsigned>(level));
            throw kestrix_status_exception(-22);
    }
}

std::string rtrim(std::string const& text) {
    auto end = text.find_last_not_of(" \t\n\v\f\r");
    // Text made only of whitespace has no last character to keep and yields an empty string;
    // "OK\n" yields "OK".
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

bool is_ok_or_none_negative_number(std::string const& reply) {
    // "OK" may stand anywhere in the reply. Otherwise every character must be a digit, so "12"
    // passes, while "-1" and "12\n" do not; trim the reply first if it can end in a newline.
    if (reply.find("OK") != std::string::npos) return true;
    if (reply.empty()) return false;
    if (!std::all_of(reply.begin(), reply.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return false;
    return std::stoi(reply) >= 0;
}

// Reads hex digits after leading whitespace up to the first other character, and gives 0 when
// there are none. "1f" gives 31, and "1a2" keeps only its low byte, 0xa2.
unsigned char str2hex(std::string const& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    unsigned long value = 0;
    for (; i < text.size(); ++i) {
        int const c = static_cast<unsigned char>(text[i]);
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        // Only the low 8 bits survive, so overflow of the high bits is harmless.
        value = ((value << 4) | static_cast<unsigned long>(digit)) & 0xFFFFu;
    }
    return static_cast<unsigned char>(value & 0xFFu);
}

std::string hex2str(int value, int width) {
    std::ostringstream os;
    os << std::hex << std::nouppercase;
    // The width is a minimum and never cuts digits: hex2str(10, 2) gives "0a", hex2str(511, 2)
    // gives "1ff".
    if (width > 1) os << std::setw(width) << std::setfill('0');
    os << static_cast<unsigned>(value);
    return os.str();
}

std::vector<unsigned char> hexstr2bytevector(std::string const& text) {
    // An odd length would leave a last digit without its partner. Empty text is accepted and gives
    // an empty vector; "0a1f" gives the bytes 10 and 31.
    if (text.size() % 2 != 0) throw kestrix_status_exception(status_failure);
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) bytes.push_back(str2hex(text.substr(i, 2)));
    return bytes;
}

}  // namespace qor::ostra_hal

std::size_t std::hash<qor::ostra_hal::mac_addr>::operator()(
    qor::ostra_hal::mac_addr const& mac) const noexcept {
    auto const& b = mac.bytes();
    uint64_t const x1 = static_cast<uint64_t>(b[0] ^ b[2] ^ b[4]);
    uint64_t const x2 = static_cast<uint64_t>(b[1] ^ b[3] ^ b[5]);
    uint64_t value = 0;
    // Byte i lands in bits 8i to 8i+7, so the low 48 bits are the address itself and, with a
    // 64-bit size_t, different addresses never share a hash. The two XOR folds fill the top 16
    // bits: 02:00:00:00:00:01 gives 0x0102010000000002.
    for (std::size_t i = 0; i < 6; ++i) value |= static_cast<uint64_t>(b[i]) << (8 * i);
    value |= x1 << 48;
    value |= x2 << 56;
    return static_cast<std::size_t>(value);
}
