// Basic value types, status exceptions and the log statement macros.
#pragma once

#include <kestrix/kestrix_types.h>
#include <runtime/clog.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

struct nlattr;

namespace qor::ostra_hal {
// The library's logger name; the logger is created on first use.
inline char const* hal_logger() noexcept {
    // The static runs the lookup once, on the first log statement, instead of at every call.
    static clogmod* const module = clogmod_get_or_alloc("ostra_hal");
    (void)module;
    return "ostra_hal";
}
}  // namespace qor::ostra_hal

// The do/while makes a log statement behave as one statement, also in an if without braces. expr
// is deliberately left without parentheses so that a chain such as "fd " << fd continues the
// stream expression. Being a macro, it records the file, function and line of the caller.
#define OSTRA_HAL_LOG_(lvl, expr)                                                                            \
    do {                                                                                                     \
        ::qor::logging::log_line<::qor::logging::level::lvl> ostra_log_line_(::qor::ostra_hal::hal_logger(), \
                                                                             __FILE__, __func__, __LINE__);  \
        ostra_log_line_.stream() << expr;                                                                    \
    } while (0)
#define OSTRA_LOG_ERROR(expr) OSTRA_HAL_LOG_(error, expr)
#define OSTRA_LOG_WARNING(expr) OSTRA_HAL_LOG_(warning, expr)
#define OSTRA_LOG_INFO(expr) OSTRA_HAL_LOG_(info, expr)

namespace qor::ostra_hal {

// As a signed value this is -2147483647, far from the small negative errno codes such as -22, so
// the two kinds of status can be told apart.
constexpr int32_t status_failure = KESTRIX_STATUS_FAILURE;

// A status as it may leave an exported function or reach the daemon in an
// event: 0, a negative errno or 0x80000001.
int32_t boundary_status(int32_t status) noexcept;

// "status -5 (Input/output error)": the text a log line quotes keeps the status.
void write_status_text(char* out, std::size_t size, int32_t status) noexcept;

class kestrix_status_exception : public std::exception {
public:
    explicit kestrix_status_exception(int32_t status) noexcept : status_(status) {
        write_status_text(text_, sizeof text_, status);
    }
    int32_t status() const noexcept { return status_; }
    char const* what() const noexcept override { return text_; }

private:
    int32_t status_;
    char text_[64];
};

class kestrix_connect_status_exception : public std::exception {
public:
    explicit kestrix_connect_status_exception(int32_t status) noexcept : status_(status) {
        write_status_text(text_, sizeof text_, status);
    }
    int32_t status() const noexcept { return status_; }
    char const* what() const noexcept override { return text_; }

private:
    int32_t status_;
    char text_[64];
};

// A six-byte value that starts out all zero, which is also what is_empty() tests for. The
// converting constructors are explicit, so a pointer or a string never turns into an address
// unnoticed.
class mac_addr {
public:
    mac_addr() noexcept = default;
    // No length is passed: the pointer must refer to at least six readable bytes.
    explicit mac_addr(unsigned char const* bytes) noexcept;
    explicit mac_addr(nlattr const* attribute);
    explicit mac_addr(std::string const& text);

    // out must have room for six bytes.
    void copy_to_kestrix_mac(unsigned char* out) const noexcept;
    bool is_empty() const noexcept;
    unsigned char operator[](unsigned long index) const;
    // The reference points into this object, so it must not outlive it; take a copy when calling
    // this on a temporary.
    std::array<unsigned char, 6> const& bytes() const noexcept { return bytes_; }

private:
    std::array<unsigned char, 6> bytes_{};
};

bool operator==(mac_addr const& a, mac_addr const& b) noexcept;
bool operator!=(mac_addr const& a, mac_addr const& b) noexcept;
// Compares byte by byte from the first, which gives the strict order that sorted containers need
// and agrees with ==.
bool operator<(mac_addr const& a, mac_addr const& b) noexcept;
std::ostream& operator<<(std::ostream& os, mac_addr const& mac);
// Bytes with the pair's text between consecutive bytes ("" gives 12 digits).
std::ostream& operator<<(std::ostream& os,
                         std::pair<mac_addr const, std::string const> const& mac_with_separator);
std::istream& operator>>(std::istream& is, mac_addr& mac);

class uuid {
public:
    // Group sizes in bytes, not digits. They must add up to 16, because the printer takes the next
    // group whenever one is used up.
    static constexpr std::array<unsigned, 5> block_lengths{4, 2, 2, 2, 6};
    explicit uuid(unsigned char const* bytes) noexcept;
    std::array<unsigned char, 16> const& bytes() const noexcept { return bytes_; }

private:
    std::array<unsigned char, 16> bytes_{};
};
std::ostream& operator<<(std::ostream& os, uuid const& id);

std::string kestrix_ssid_to_string(kestrix_ssid_t const& ssid);
kestrix_ssid_t string_to_kestrix_ssid(std::string const& text);

// Radio band code: "2.4 GHz", "5.0 GHz", "6.0 GHz" or "Invalid(n)".
std::ostream& operator<<(std::ostream& os, unsigned char const& band);

int32_t nl80211_to_kestrix_status(int nl_error) noexcept;
unsigned power_level_enum_to_percentage(unsigned char level);
std::string rtrim(std::string const& text);
bool is_ok_or_none_negative_number(std::string const& reply);
unsigned char str2hex(std::string const& text);
std::string hex2str(int value, int width);
std::vector<unsigned char> hexstr2bytevector(std::string const& text);

}  // namespace qor::ostra_hal

// Declared beside the type so that unordered containers keyed by mac_addr find it. It must stay
// consistent with ==, which compares the same six bytes.
template <>
struct std::hash<qor::ostra_hal::mac_addr> {
    std::size_t operator()(qor::ostra_hal::mac_addr const& mac) const noexcept;
};
