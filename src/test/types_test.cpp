#include "ostra_hal_types.hpp"
#include "ostra_hal_unit.hpp"
#include "status_of.hpp"

#include <netlink/attr.h>
#include <netlink/msg.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_map>

using namespace qor::ostra_hal;

namespace {

// Goes through the type's own stream operator; an exception thrown there passes through to the
// caller, which lets status_of see it.
template <class T>
std::string text_of(T const& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

using ostra_test::status_of;

class types_test : public ::testing::Test {
protected:
    void SetUp() override { qor::runtime::reset(); }
};

TEST_F(types_test, frequency_arithmetic_and_text) {
    EXPECT_EQ(frequency::in_MHz(5180).as_kHz(), 5180000u);
    EXPECT_EQ(text_of(frequency(5180000)), "5180 MHz");
    // Frequencies are unsigned 32-bit kHz values and wrap around: 5000 - 6000 gives 2^32 - 1000 =
    // 4294966296, and 4294967000 + 1000 gives 4294968000 - 2^32 = 704.
    EXPECT_EQ((frequency(5000) - frequency(6000)).as_kHz(), 4294966296u);
    EXPECT_EQ((frequency(4294967000u) + frequency(1000)).as_kHz(), 704u);
    EXPECT_TRUE(frequency(1) < frequency(2));

    // Text is in whole MHz, so 5180500 kHz is refused with -22 rather than rounded.
    EXPECT_EQ(status_of([] { text_of(frequency(5180500)); }), -22);
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR,
                                     "Assertion failed: frequency 5180500 not cleanly divisible by 1000!"));
}

TEST_F(types_test, power_conversions) {
    // The division by 100 truncates toward zero, so -150 mBm becomes -1 dBm, where rounding down
    // would give -2.
    EXPECT_EQ(power::in_mBm(-150).as_dBm(), -1);
    EXPECT_EQ(power::in_mBm(150).as_dBm(), 1);
    EXPECT_EQ(power::in_dBm(-1).as_mBm(), -100);
    EXPECT_EQ(text_of(power(20)), "20 dBm");
    EXPECT_EQ(text_of(power(-7)), "-7 dBm");
}

TEST_F(types_test, mac_addr_construction_and_text) {
    unsigned char const bytes[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    mac_addr const mac(bytes);
    EXPECT_EQ(text_of(mac), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(text_of(std::pair<mac_addr const, std::string const>(mac, "")), "001a2b3c4d5e");
    EXPECT_EQ(mac[5], 0x5e);
    // Index 6 is the first one past the six bytes, so an off-by-one in the bounds check shows
    // here.
    EXPECT_EQ(status_of([&] { (void)mac[6]; }), static_cast<int32_t>(0x80000001));
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "mac index 6 out of bounds!"));

    EXPECT_TRUE(mac_addr().is_empty());
    // Sets one byte at a time, so an emptiness check that skips a byte fails for that byte.
    for (int i = 0; i < 6; ++i) {
        unsigned char one[6] = {};
        one[i] = 1;
        EXPECT_FALSE(mac_addr(one).is_empty()) << "byte " << i;
    }

    EXPECT_EQ(mac_addr(std::string("00:1a:2b:3c:4d:5e")), mac);
    EXPECT_EQ(status_of([] { mac_addr(std::string("00:1a:2b")); }), -22);
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "Failed to create MAC address from string"));

    std::istringstream in("00:1a:2b:3c:4d:5e rest");
    mac_addr read;
    in >> read;
    EXPECT_EQ(read, mac);
}

TEST_F(types_test, mac_addr_from_attribute_needs_exactly_six_bytes) {
    nl_msg* msg = nlmsg_alloc();
    ASSERT_NE(msg, nullptr);
    unsigned char const six[6] = {1, 2, 3, 4, 5, 6};
    uint32_t const four = 7;
    nla_put(msg, 1, sizeof six, six);
    nla_put_u32(msg, 2, four);
    // nla_parse fills entries 0 to the highest type, so a highest type of 2 needs three pointers.
    // They point into `msg`, which must not be freed before the last use.
    nlattr* attrs[3] = {};
    ASSERT_EQ(
        nla_parse(attrs, 2, nlmsg_attrdata(nlmsg_hdr(msg), 0), nlmsg_attrlen(nlmsg_hdr(msg), 0), nullptr), 0);
    EXPECT_EQ(mac_addr(attrs[1]), mac_addr(six));
    // The braces and the cast matter: `mac_addr(attrs[2]);` as a statement would declare a local
    // array named attrs instead of building an address from the attribute.
    EXPECT_EQ(status_of([&] { mac_addr{static_cast<nlattr const*>(attrs[2])}; }), -22);
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "Failed to create MAC address from attribute"));
    nlmsg_free(msg);
}

TEST_F(types_test, mac_addr_order_and_hash) {
    // The first and last bytes disagree about which address is smaller, so this passes only if the
    // comparison starts at the first byte.
    unsigned char const a[6] = {0x01, 0, 0, 0, 0, 0xff};
    unsigned char const b[6] = {0x02, 0, 0, 0, 0, 0x00};
    EXPECT_TRUE(mac_addr(a) < mac_addr(b));
    EXPECT_FALSE(mac_addr(b) < mac_addr(a));

    unsigned char const h[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The six bytes fill bits 0 to 47, the first one lowest. Bits 48 to 55 take the XOR of bytes
    // 0, 2 and 4 (0x77 here) and bits 56 to 63 that of bytes 1, 3 and 5 (0x00 here).
    uint64_t const expected = 0x11ull | 0x22ull << 8 | 0x33ull << 16 | 0x44ull << 24 | 0x55ull << 32 |
                              0x66ull << 40 | uint64_t(0x11 ^ 0x33 ^ 0x55) << 48 |
                              uint64_t(0x22 ^ 0x44 ^ 0x66) << 56;
    EXPECT_EQ(std::hash<mac_addr>()(mac_addr(h)), expected);
    std::unordered_map<mac_addr, int> table{{mac_addr(a), 1}, {mac_addr(b), 2}};
    EXPECT_EQ(table.at(mac_addr(b)), 2);
}

TEST_F(types_test, uuid_text) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
    // The bytes are printed in memory order without swapping any group, in upper case, unlike the
    // lower-case MAC text.
    EXPECT_EQ(text_of(uuid(bytes)), "00010203-0405-0607-0809-0A0B0C0D0E0F");
}

TEST_F(types_test, ssid_conversions) {
    // 32 bytes is the longest SSID that fits, and the terminator after it must stay zero.
    std::string const exact(32, 'x');
    kestrix_ssid_t const ok = string_to_kestrix_ssid(exact);
    EXPECT_EQ(ok.length, 32);
    EXPECT_EQ(kestrix_ssid_to_string(ok), exact);
    EXPECT_EQ(ok.terminator, 0);

    kestrix_ssid_t const too_long = string_to_kestrix_ssid(std::string(33, 'y'));
    // An SSID that is too long gives an empty result and a warning; it is neither cut to 32 bytes
    // nor reported by an exception.
    EXPECT_EQ(too_long.length, 0);
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_WARNING, "Cannot convert string to SSID: '"));

    // The explicit length keeps the zero byte and the "b" after it; built from the literal alone,
    // the string would end after "a".
    std::string const with_zero("a\0b", 3);
    EXPECT_EQ(kestrix_ssid_to_string(string_to_kestrix_ssid(with_zero)), with_zero);

    kestrix_ssid_t bogus{};
    bogus.length = 200;  // never read past the 32 SSID bytes
    EXPECT_EQ(kestrix_ssid_to_string(bogus).size(), 32u);
}

TEST_F(types_test, band_text) {
    struct row {
        // The type has to be unsigned char, since that selects the stream operator that prints
        // bands. The failure message casts to int to show the number.
        unsigned char band;
        char const* text;
    } const rows[] = {{1, "2.4 GHz"}, {2, "5.0 GHz"}, {4, "6.0 GHz"}, {3, "Invalid(3)"}, {0, "Invalid(0)"}};
    for (auto const& r : rows) EXPECT_EQ(text_of(r.band), r.text) << int(r.band);
}

TEST_F(types_test, libnl_error_mapping) {
    // The sign does not matter for error 4, and codes without a mapping of their own, 0 among
    // them, give the general status.
    struct row {
        int nl_error;
        int32_t status;
    } const rows[] = {{-4, -11},
                      {4, -11},
                      {-5, -12},
                      {-7, -22},
                      {-25, -16},
                      {0, int32_t(0x80000001)},
                      {-3, int32_t(0x80000001)},
                      {-6, int32_t(0x80000001)},
                      {-24, int32_t(0x80000001)},
                      {-26, int32_t(0x80000001)}};
    for (auto const& r : rows) EXPECT_EQ(nl80211_to_kestrix_status(r.nl_error), r.status) << r.nl_error;
}

TEST_F(types_test, power_levels) {
    // Each level halves the one before in whole numbers, so 25 becomes 12 and 12 becomes 6.
    unsigned const expected[] = {100, 50, 25, 12, 6};
    for (unsigned char level = 1; level <= 5; ++level)
        EXPECT_EQ(power_level_enum_to_percentage(level), expected[level - 1]);
    EXPECT_EQ(status_of([] { power_level_enum_to_percentage(6); }), -22);
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "Invalid power level enum given: 6"));
}

TEST_F(types_test, reply_check) {
    struct row {
        // A reply passes if it contains "OK" anywhere or consists of digits only; a trailing
        // newline already spoils a number.
        char const* reply;
        bool ok;
    } const rows[] = {{"FAIL", false}, {"-1", false}, {"", false},     {"OK", true}, {"xxOKyy", true},
                      {"0", true},     {"17", true},  {"17\n", false}, {"1a", false}};
    for (auto const& r : rows)
        EXPECT_EQ(is_ok_or_none_negative_number(r.reply), r.ok) << '"' << r.reply << '"';
    // Eleven digits exceed a 32-bit integer, and the conversion error leaves the function instead
    // of counting as a refusal.
    EXPECT_THROW(is_ok_or_none_negative_number("99999999999"), std::out_of_range);
}

TEST_F(types_test, hex_helpers) {
    // The second argument is a minimum width: it pads 10 to "0a" but does not shorten 0x1234.
    EXPECT_EQ(hex2str(10, 2), "0a");
    EXPECT_EQ(hex2str(10, 1), "a");
    EXPECT_EQ(hex2str(0x1234, 2), "1234");
    EXPECT_EQ(str2hex("  1f"), 0x1f);
    // Only the low byte is kept, and text without hex digits gives 0, which a caller cannot tell
    // from a real zero.
    EXPECT_EQ(str2hex("1ff"), 0xff);
    EXPECT_EQ(str2hex("zz"), 0);
    EXPECT_EQ(hexstr2bytevector("0a1B"), (std::vector<unsigned char>{0x0a, 0x1b}));
    EXPECT_TRUE(hexstr2bytevector("").empty());
    EXPECT_EQ(status_of([] { hexstr2bytevector("abc"); }), static_cast<int32_t>(0x80000001));
    EXPECT_EQ(rtrim("  a b \t\n"), "  a b");
    EXPECT_EQ(rtrim(" \n"), "");
}

TEST_F(types_test, center_frequency_of_a_channel) {
    // The 80 MHz block that holds 5180 has its 20 MHz channels at 5180, 5200, 5220 and 5240, whose
    // middle is 5210.
    EXPECT_EQ(get_center_frequency(frequency::in_MHz(5180), KESTRIX_CHANNEL_WIDTH_80).as_kHz(), 5210000u);
    EXPECT_EQ(status_of([] { get_center_frequency(frequency::in_MHz(1234), KESTRIX_CHANNEL_WIDTH_20); }),
              -22);
}

TEST(status_exception_test, its_text_carries_the_status_and_the_errno_reason) {
    struct row {
        int32_t status;
        char const* text;
    } const rows[] = {
        {5, "status 5 (Input/output error)"},  // the driver's refusal, as the netlink send throws it
        {-22, "status -22 (Invalid argument)"},
        {status_failure, "status 0x80000001"},
        {70000, "status 70000"},
    };
    for (auto const& r : rows) {
        EXPECT_STREQ(kestrix_status_exception(r.status).what(), r.text) << r.status;
        EXPECT_STREQ(kestrix_connect_status_exception(r.status).what(), r.text) << r.status;
    }
    try {
        throw kestrix_status_exception(-5);
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "status -5 (Input/output error)") << "caught as a standard exception";
    }
}

}  // namespace
