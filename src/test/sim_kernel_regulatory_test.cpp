// The simulated kernel's regulatory answers: the database file read with its
// bounds checked, each channel's flags, power and CAC time as cfg80211
// derives them from Debian's wireless-regdb, and the country requests.
// Expected channel values were read from regulatory.db by hand.
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "regulatory.hpp"
#include "sim_kernel.hpp"
#include "status_of.hpp"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qor::sim {
namespace {

using ostra_test::status_of;

// ---- the database file ----

class image_builder {
public:
    // Appends the low eight bits of v; the cast drops anything above them, which u16 relies on
    // when it hands over the whole value for its second byte. Returning the builder lets small_db
    // chain the fields in file order.
    image_builder& u8(unsigned v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    // High byte first, as regulatory.db is big-endian: u16(2301) appends 0x08 0xfd, and u32 puts
    // its upper half in front in the same way.
    image_builder& u16(unsigned v) { return u8(v >> 8).u8(v); }
    image_builder& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
    image_builder& align4() {
        while (bytes.size() % 4 != 0) u8(0);
        return *this;
    }
    std::vector<std::uint8_t> bytes;
};

// One country "ZZ" (ETSI) with a plain rule and one that gives its CAC time.
// Offsets: countries at 8, collection at 16, rules at 24 and 40.
std::vector<std::uint8_t> small_db() {
    image_builder b;
    b.u32(0x52474442).u32(20);
    // The country entry holds the code and the collection's position in four-byte units, so byte
    // 16 is written as 4. The four zero bytes after it end the country list, and the collection
    // follows directly.
    b.u8('Z').u8('Z').u16(16 / 4).u8(0).u8(0).u16(0);
    // Collection: header length 3, two rules, the DFS region, then one byte of padding so that the
    // 16-bit rule pointers start at byte 20. They hold 6 and 10 for the rules at bytes 24 and 40.
    b.u8(3).u8(2).u8(NL80211_DFS_ETSI).u8(0).u16(24 / 4).u16(40 / 4);
    // A rule's first byte is its own length. Sixteen bytes cover flags, power in mBm (2301 is
    // 23.01 dBm), start, end and widest bandwidth in kHz, and leave no room for a CAC time, which
    // therefore reads as 0.
    b.u8(16).u8(regdb_flag::auto_bw).u16(2301).u32(5150000).u32(5250000).u32(80000);
    // Length 18 adds the 16-bit CAC time at bytes 56 and 57. The rule ends at byte 58, and align4
    // then pads the image to 60 bytes.
    b.u8(18).u8(regdb_flag::dfs | regdb_flag::no_ir).u16(2000).u32(5250000).u32(5350000).u32(80000).u16(600);
    b.align4();
    return b.bytes;
}

TEST(sim_kernel_regulatory_db, reads_countries_and_rules) {
    auto const image = small_db();
    regulatory_db const db = parse_regulatory_db(image.data(), image.size());
    ASSERT_EQ(db.size(), 1u);
    reg_domain const& zz = db.at("ZZ");
    EXPECT_EQ(zz.dfs_region, NL80211_DFS_ETSI);
    ASSERT_EQ(zz.rules.size(), 2u);
    EXPECT_EQ(zz.rules[0].start_khz, 5150000u);
    EXPECT_EQ(zz.rules[0].end_khz, 5250000u);
    EXPECT_EQ(zz.rules[0].max_bw_khz, 80000u);
    EXPECT_EQ(zz.rules[0].max_eirp_mbm, 2301u);
    EXPECT_EQ(zz.rules[0].flags, regdb_flag::auto_bw);
    EXPECT_EQ(zz.rules[0].cac_ms, 0u);
    // The file counts the CAC time in seconds.
    EXPECT_EQ(zz.rules[1].cac_ms, 600000u);
    EXPECT_EQ(zz.rules[1].flags, regdb_flag::dfs | regdb_flag::no_ir);
}

// Two outcomes are kept apart: damage to the structure throws regdb_error and yields no database
// at all, while a well-formed country that cannot be used is dropped and the parse still succeeds.
TEST(sim_kernel_regulatory_db, malformed_images_are_refused_and_unusable_countries_left_out) {
    struct row {
        char const* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        bool refused;  // else parsed, without "ZZ"
    };
    // The pointer rows work by scaling: b[11] = 0xff moves the collection to byte 255 * 4 = 1020
    // and b[23] = 0xf0 moves the second rule to byte 960, both beyond the 60 bytes. b[17] = 200
    // asks for 400 bytes of rule pointers, and b[40] = 60 makes the second rule end at byte 100.
    row const rows[] = {
        {"shorter_than_header", [](auto& b) { b.resize(6); }, true},
        {"bad_magic", [](auto& b) { b[0] = 'X'; }, true},
        {"other_version", [](auto& b) { b[7] = 19; }, true},
        {"collection_past_end", [](auto& b) { b[11] = 0xff; }, true},
        {"rule_pointers_past_end", [](auto& b) { b[17] = 200; }, true},
        {"collection_header_too_short", [](auto& b) { b[16] = 2; }, true},
        {"rule_pointer_past_end", [](auto& b) { b[23] = 0xf0; }, true},
        {"rule_too_short", [](auto& b) { b[24] = 15; }, true},
        {"rule_runs_past_end", [](auto& b) { b[40] = 60; }, true},
        {"wmm_rule_past_end",
         [](auto& b) {
             b[40] = 20;
             b[58] = 0x01;  // WMM pointer 0x100: byte 1024
         },
         true},
        {"wmm_rule_invalid",
         [](auto& b) {
             b[40] = 20;
             // The pointer now leads to byte 60, the old end of the image, where the resize below
             // adds 32 bytes. The WMM rule is thus within bounds and is refused for its contents.
             b[59] = 60 / 4;
             b.resize(60 + 32, 0);  // all-zero access categories: cw_min == cw_max
         },
         true},
        {"rule_wider_than_its_range",
         [](auto& b) {
             // The bandwidth 80000 is stored as 00 01 38 80 at bytes 52 to 55; the two changed
             // bytes make it 00 02 00 80, which is 131200.
             b[53] = 0x02;  // 131200 kHz in a 100 MHz range: the kernel refuses the country
             b[54] = 0x00;
         },
         false},
        {"no_rules", [](auto& b) { b[17] = 0; }, false},
    };
    for (auto const& r : rows) {
        auto image = small_db();
        r.damage(image);
        if (r.refused) {
            EXPECT_THROW(parse_regulatory_db(image.data(), image.size()), regdb_error) << r.name;
        } else {
            regulatory_db db;
            ASSERT_NO_THROW(db = parse_regulatory_db(image.data(), image.size())) << r.name;
            EXPECT_EQ(db.count("ZZ"), 0u) << r.name;
        }
    }
}

TEST(sim_kernel_regulatory_db, the_machines_database_is_found_and_read) {
    // The variable belongs to the whole process, so it has to be cleared again before the firmware
    // directories are searched and the installed database is read below.
    ASSERT_EQ(::setenv("OSTRA_REGULATORY_DB", "/elsewhere/regulatory.db", 1), 0);
    EXPECT_EQ(find_regulatory_db(), "/elsewhere/regulatory.db");
    ASSERT_EQ(::unsetenv("OSTRA_REGULATORY_DB"), 0);
    std::string const found = find_regulatory_db();
    EXPECT_TRUE(found.rfind("/lib/firmware/regulatory.db", 0) == 0 ||
                found.rfind("/usr/lib/firmware/regulatory.db", 0) == 0)
        << found;

    regulatory_db const& db = system_regulatory_db();
    for (char const* code : {"00", "DE", "US", "GB"}) EXPECT_EQ(db.count(code), 1u) << code;
    EXPECT_EQ(db.at("DE").dfs_region, NL80211_DFS_ETSI);
    EXPECT_EQ(db.at("US").dfs_region, NL80211_DFS_FCC);
}

// ---- the channels of a wiphy dump ----

struct dumped_channel {
    // NL80211_FREQUENCY_ATTR_* numbers of the flags present. A set lets a row compare all the
    // flags decode_dump knows at once, so a surplus flag fails as well as one left out.
    std::set<int> flags;
    std::optional<std::uint32_t> power_mbm;
    std::optional<std::uint32_t> cac_ms;
};

// The frequencies of a split dump as the library would read them, by MHz.
std::map<unsigned, dumped_channel> decode_dump(std::vector<message> const& parts) {
    static int const flag_attrs[] = {
        NL80211_FREQUENCY_ATTR_DISABLED,     NL80211_FREQUENCY_ATTR_NO_IR,
        NL80211_FREQUENCY_ATTR_RADAR,        NL80211_FREQUENCY_ATTR_NO_HT40_MINUS,
        NL80211_FREQUENCY_ATTR_NO_HT40_PLUS, NL80211_FREQUENCY_ATTR_NO_80MHZ,
        NL80211_FREQUENCY_ATTR_NO_160MHZ,    NL80211_FREQUENCY_ATTR_NO_320MHZ,
        NL80211_FREQUENCY_ATTR_INDOOR_ONLY,  NL80211_FREQUENCY_ATTR_NO_20MHZ,
        NL80211_FREQUENCY_ATTR_NO_10MHZ,
    };
    // Keyed by MHz across the parts, because a split dump spreads bands and channels over several
    // messages. A frequency met again replaces the earlier entry.
    std::map<unsigned, dumped_channel> channels;
    for (auto const& part : parts) {
        std::vector<std::uint8_t> const payload = part.payload();
        attributes const top = attributes::parse(payload.data() + GENL_HDRLEN, payload.size() - GENL_HDRLEN);
        attributes const bands = top.nested(NL80211_ATTR_WIPHY_BANDS);
        for (auto const& [band, band_bytes] : bands.all()) {
            attributes const freqs =
                attributes::parse(band_bytes.data(), band_bytes.size()).nested(NL80211_BAND_ATTR_FREQS);
            for (auto const& [index, freq_bytes] : freqs.all()) {
                attributes const f = attributes::parse(freq_bytes.data(), freq_bytes.size());
                dumped_channel c;
                for (int attr : flag_attrs)
                    if (f.has(attr)) c.flags.insert(attr);
                c.power_mbm = f.u32(NL80211_FREQUENCY_ATTR_MAX_TX_POWER);
                c.cac_ms = f.u32(NL80211_FREQUENCY_ATTR_DFS_CAC_TIME);
                channels[f.u32(NL80211_FREQUENCY_ATTR_FREQ).value_or(0)] = c;
            }
        }
    }
    return channels;
}

// Runs each test against a simulated kernel of its own, reached in two ways: directly through
// model(), and through netlink_socket, whose requests are answered by the kernel set in SetUp.
class sim_kernel_regulatory : public ::testing::Test {
protected:
    void SetUp() override { ostra_hal::set_kernel(&kernel); }
    // Runs before the fixture's members are destroyed, so the hal is not left pointing at a kernel
    // that is gone.
    void TearDown() override { ostra_hal::set_kernel(nullptr); }

    regulatory_model& model() { return regulatory(kernel); }

    // REQ_SET_REG with these alpha2 bytes; the errno of a refusal, else 0.
    int request_country(std::vector<std::uint8_t> const& alpha2) {
        return status_of([&] {
            ostra_hal::netlink_socket socket(NETLINK_GENERIC);
            ostra_hal::nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_REQ_SET_REG);
            // The bytes go out exactly as given, with no length check or added terminator; the
            // rows for one and four bytes depend on that.
            msg.put_data(NL80211_ATTR_REG_ALPHA2, alpha2.data(), alpha2.size());
            socket.send_sync(std::move(msg));
        });
    }
    int request_country(std::string const& code) {
        // Sends the code without a zero byte. The braces still pick the iterator-range
        // constructor, since string iterators do not convert to uint8_t.
        return request_country(std::vector<std::uint8_t>{code.begin(), code.end()});
    }

    // The top-level attributes of the GET_REG answer.
    attributes get_reg() {
        attributes reply;
        ostra_hal::netlink_socket socket(NETLINK_GENERIC);
        ostra_hal::nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_GET_REG);
        msg.put_u32(NL80211_ATTR_WIPHY, 1);
        socket.send_sync(
            std::move(msg),
            [](nl_msg* m, void* arg) {
                nlmsghdr* hdr = nlmsg_hdr(m);
                *static_cast<attributes*>(arg) = attributes::parse(
                    genlmsg_attrdata(static_cast<genlmsghdr*>(nlmsg_data(hdr)), 0),
                    static_cast<std::size_t>(genlmsg_attrlen(static_cast<genlmsghdr*>(nlmsg_data(hdr)), 0)));
                return static_cast<int>(NL_SKIP);
            },
            &reply);
        return reply;
    }

    sim_kernel kernel;
};

TEST_F(sim_kernel_regulatory, channels_as_the_kernel_derives_them_from_the_database) {
    constexpr int disabled = NL80211_FREQUENCY_ATTR_DISABLED;
    constexpr int no_ir = NL80211_FREQUENCY_ATTR_NO_IR;
    constexpr int radar = NL80211_FREQUENCY_ATTR_RADAR;
    constexpr int minus = NL80211_FREQUENCY_ATTR_NO_HT40_MINUS;
    constexpr int plus = NL80211_FREQUENCY_ATTR_NO_HT40_PLUS;
    constexpr int no80 = NL80211_FREQUENCY_ATTR_NO_80MHZ;
    constexpr int no160 = NL80211_FREQUENCY_ATTR_NO_160MHZ;
    constexpr int no320 = NL80211_FREQUENCY_ATTR_NO_320MHZ;
    constexpr int indoor = NL80211_FREQUENCY_ATTR_INDOOR_ONLY;
    struct row {
        char const* name;
        char const* country;
        std::uint32_t wiphy;
        unsigned mhz;
        std::set<int> flags;
        std::uint32_t power_mbm;  // not checked on a disabled channel
        std::uint32_t cac_ms;     // 0: no radar channel
    };
    std::set<int> const off{disabled, minus, plus};
    // A channel lying across two adjacent rules must satisfy both. DE 5720 covers 5710-5730, so it
    // takes radar from the rule below 5725 and the lower power from the one above: 13.97 dBm, cut
    // to 1300. AUTO-BW works the other way and joins touching rules: 5150-5350 makes 200 MHz,
    // enough for 160 but not for 320. The long CAC depends on region and frequency: 5600 needs
    // 600000 ms under DE but 60000 under US.
    row const rows[] = {
        // 00: 2402-2472 @40; 2457-2482 @20 NO-IR AUTO-BW; 2474-2494 @20 NO-IR NO-OFDM; every 5 GHz rule
        // NO-IR.
        {"00_ch1_no_channel_below", "00", 0, 2412, {minus, no80, no160, no320}, 2000, 0},
        {"00_ch12_auto_bw_run_of_92_mhz", "00", 0, 2467, {no_ir, plus, no160, no320}, 2000, 0},
        {"00_ch14_20_mhz_only", "00", 0, 2484, {no_ir, minus, plus, no80, no160, no320}, 2000, 0},
        {"00_ch36_no_ir", "00", 1, 5180, {no_ir, minus, no320}, 2000, 0},
        {"00_ch52_radar_and_no_ir", "00", 1, 5260, {no_ir, radar, no320}, 2000, 60000},
        {"00_ch120_not_etsi_weather", "00", 1, 5600, {no_ir, radar, no320}, 2000, 60000},
        {"00_ch165_next_to_a_disabled_one", "00", 1, 5825, {no_ir, plus, no160, no320}, 2000, 0},
        {"00_ch169_outside_every_rule", "00", 1, 5845, off, 0, 0},
        {"00_6ghz_ch1_no_rule", "00", 2, 5955, off, 0, 0},
        // DE: 2400-2483 @40; 5150-5250 and 5250-5350 @80 NO-OUTDOOR AUTO-BW (23.01 / 20 dBm);
        // 5470-5725 @160 DFS 26.98 dBm; 5725-5875 @80 13.97 dBm; 5945-6425 @320 NO-OUTDOOR 23 dBm.
        {"de_ch13", "DE", 0, 2472, {plus, no80, no160, no320}, 2000, 0},
        {"de_ch14_disabled", "DE", 0, 2484, off, 0, 0},
        {"de_ch36_indoor_200_mhz_run", "DE", 1, 5180, {indoor, minus, no320}, 2300, 0},
        {"de_ch52_indoor_radar", "DE", 1, 5260, {indoor, radar, no320}, 2000, 60000},
        {"de_ch100_power_cut_to_whole_dbm", "DE", 1, 5500, {radar, minus, no320}, 2600, 60000},
        {"de_ch120_weather_radar", "DE", 1, 5600, {radar, no320}, 2600, 600000},
        {"de_ch132_no_invented_width_flag", "DE", 1, 5660, {radar, no320}, 2600, 60000},
        {"de_ch144_on_two_adjacent_rules", "DE", 1, 5720, {radar, plus, no160, no320}, 1300, 60000},
        {"de_ch149_25_mw_80_mhz", "DE", 1, 5745, {minus, no160, no320}, 1300, 0},
        {"de_ch173_last_one", "DE", 1, 5865, {plus, no160, no320}, 1300, 0},
        {"de_ch177_disabled", "DE", 1, 5885, off, 0, 0},
        {"de_6ghz_ch2_below_the_rule", "DE", 2, 5935, off, 0, 0},
        {"de_6ghz_ch1", "DE", 2, 5955, {indoor, minus}, 2300, 0},
        {"de_6ghz_ch93_last_one", "DE", 2, 6415, {indoor, plus}, 2300, 0},
        {"de_6ghz_ch97_disabled", "DE", 2, 6435, off, 0, 0},
        // US: 2400-2472 @40 30 dBm; 5470-5730 @160 DFS 24 dBm; 5730-5850 @80 AUTO-BW 30 dBm;
        // 5850-5895 @40 NO-OUTDOOR NO-IR AUTO-BW 27 dBm; 5925-7125 @320 NO-OUTDOOR NO-IR 12 dBm.
        {"us_ch8_ch12_disabled_above", "US", 0, 2447, {plus, no80, no160, no320}, 3000, 0},
        {"us_ch12_disabled", "US", 0, 2467, off, 0, 0},
        {"us_ch120_fcc_cac", "US", 1, 5600, {radar, no320}, 2400, 60000},
        {"us_ch149_auto_bw_run_of_425_mhz", "US", 1, 5745, {minus}, 3000, 0},
        {"us_ch169_on_two_adjacent_rules", "US", 1, 5845, {no_ir, indoor}, 2700, 0},
        {"us_ch177_no_ir", "US", 1, 5885, {no_ir, indoor, plus}, 2700, 0},
        {"us_6ghz_ch2_at_5935", "US", 2, 5935, {no_ir, indoor, minus}, 1200, 0},
        {"us_6ghz_ch1", "US", 2, 5955, {no_ir, indoor}, 1200, 0},
        {"us_6ghz_ch233", "US", 2, 7115, {no_ir, indoor, plus}, 1200, 0},
        // GB: 5925-6425 @320 NO-OUTDOOR 23.97 dBm.
        {"gb_6ghz_ch2_usable", "GB", 2, 5935, {indoor, minus}, 2300, 0},
        {"gb_6ghz_ch93", "GB", 2, 6415, {indoor, plus}, 2300, 0},
        {"gb_6ghz_ch97_disabled", "GB", 2, 6435, off, 0, 0},
        // The lifetest country has the world rules.
        {"xc_ch36_as_world", "XC", 1, 5180, {no_ir, minus, no320}, 2000, 0},
        {"xc_ch1_as_world", "XC", 0, 2412, {minus, no80, no160, no320}, 2000, 0},
    };
    for (auto const& r : rows) {
        ASSERT_TRUE(model().set_country(r.country)) << r.name;
        auto const dumped = decode_dump(wiphy_dump_parts(model(), r.wiphy, true));
        auto const it = dumped.find(r.mhz);
        ASSERT_NE(it, dumped.end()) << r.name;
        EXPECT_EQ(it->second.flags, r.flags) << r.name;
        if (r.flags.count(disabled) == 0) {
            EXPECT_EQ(it->second.power_mbm, r.power_mbm) << r.name;
        }
        // A row's 0 demands that the CAC attribute be absent, not that it be zero.
        EXPECT_EQ(it->second.cac_ms, r.cac_ms == 0 ? std::nullopt : std::optional<std::uint32_t>(r.cac_ms))
            << r.name;
    }
}

// The database gives no CAC times today; a domain of the test's own shows
// how one is taken, alone and where two rules share a channel.
TEST_F(sim_kernel_regulatory, cac_time_and_power_of_rules_that_give_them) {
    constexpr std::uint8_t radar_rule = regdb_flag::dfs;
    // Entered straight into the model's table before set_country asks for it. The fields are
    // start, end and bandwidth in kHz, power in mBm, flags and the CAC time, here in milliseconds.
    // The third rule's 0 means none given, and the 5500 row expects 60000 for it.
    model().sets["ZZ"] = reg_domain{"ZZ",
                                    NL80211_DFS_FCC,
                                    {
                                        {5250000, 5320000, 40000, 2400, radar_rule, 90000},
                                        {5320000, 5350000, 20000, 1799, radar_rule, 120000},
                                        {5490000, 5730000, 160000, 3000, radar_rule, 0},
                                    }};
    ASSERT_TRUE(model().set_country("ZZ"));
    struct row {
        unsigned mhz;
        std::uint32_t power_mbm;
        std::uint32_t cac_ms;
        std::uint32_t width_flags;
    };
    using namespace reg_flag;
    // 5320 covers 5310-5330 and so lies on the first two rules: the narrower 20 MHz and the lower
    // 1799 mBm win, the power cut to 1700, while of the CAC times 90000 and 120000 the longer one
    // counts. Since 5320 cannot take part in 40 MHz, 5300 loses its upper partner.
    row const rows[] = {
        {5260, 2400, 90000, no_ht40_minus | no_80mhz | no_160mhz | no_320mhz},
        {5300, 2400, 90000, no_ht40_plus | no_80mhz | no_160mhz | no_320mhz},  // 5320 has no 40 MHz
        {5320, 1700, 120000, no_ht40 | no_80mhz | no_160mhz | no_320mhz},      // both rules: the longer CAC
        {5500, 3000, 60000, no_ht40_minus | no_320mhz},  // a radar rule without a time of its own
    };
    auto const channels = model().channels(1);
    for (auto const& r : rows) {
        auto const c =
            std::find_if(channels.begin(), channels.end(), [&](auto const& x) { return x.mhz == r.mhz; });
        ASSERT_NE(c, channels.end()) << r.mhz;
        // dfs here is reg_flag's channel flag; the rules above were built with regdb_flag's bit of
        // the same name, which belongs to the database format.
        EXPECT_EQ(c->flags, dfs | r.width_flags) << r.mhz;
        EXPECT_EQ(c->max_power_mbm, r.power_mbm) << r.mhz;
        EXPECT_EQ(c->cac_ms, r.cac_ms) << r.mhz;
    }
}

TEST_F(sim_kernel_regulatory, every_driver_channel_is_dumped_once_and_old_tools_see_no_split_attributes) {
    ASSERT_TRUE(model().set_country("US"));
    struct row {
        std::uint32_t wiphy;
        std::size_t channels;
    };
    // 2.4 GHz 1-14; 5 GHz 36-64, 100-144, 149-177; 6 GHz 2 and 1-233.
    for (auto const& r : {row{0, 14}, row{1, 28}, row{2, 60}}) {
        // The expected sizes follow from 20 MHz steps: 8 + 12 + 8 channels in 5 GHz, and 59 from 1
        // to 233 plus channel 2 in 6 GHz.
        auto const split = decode_dump(wiphy_dump_parts(model(), r.wiphy, true));
        EXPECT_EQ(split.size(), r.channels) << r.wiphy;
    }
    auto const split = decode_dump(wiphy_dump_parts(model(), 2, true));
    auto const whole = decode_dump(wiphy_dump_parts(model(), 2, false));
    EXPECT_EQ(whole.size(), split.size());
    // The split dump marks 5935 as no-IR, indoor-only and without HT40 below. Requiring the set to
    // hold NO_IR alone shows that the other two are withheld from a client that did not ask for a
    // split dump.
    EXPECT_EQ(whole.at(5935).flags, (std::set<int>{NL80211_FREQUENCY_ATTR_NO_IR}));
    EXPECT_EQ(split.at(5935).flags.count(NL80211_FREQUENCY_ATTR_INDOOR_ONLY), 1u);
}

TEST_F(sim_kernel_regulatory, country_requests_as_the_kernel_takes_them) {
    struct row {
        char const* name;
        std::vector<std::uint8_t> alpha2;
        int refusal;           // errno, 0 when acknowledged
        char const* reported;  // GET_REG's code afterwards
    };
    // The rows run in order on one kernel, and reported is what the rows up to then have left in
    // force. An unknown code is acknowledged with 0 yet leaves US standing; a wrong length gives
    // ERANGE, wrong characters EINVAL, and neither changes the country.
    row const rows[] = {
        {"known_country", {'D', 'E', 0}, 0, "DE"},
        {"without_zero_byte", {'U', 'S'}, 0, "US"},
        {"unknown_code_changes_nothing", {'X', 'X', 0}, 0, "US"},
        {"lowercase_is_another_code", {'d', 'e', 0}, 0, "US"},
        {"lifetest_country_of_the_driver", {'X', 'C', 0}, 0, "XC"},
        {"world", {'0', '0', 0}, 0, "00"},
        {"not_letters", {'1', 'X', 0}, EINVAL, "00"},
        {"one_byte", {'D'}, ERANGE, "00"},
        {"four_bytes", {'D', 'E', 'U', 0}, ERANGE, "00"},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(request_country(r.alpha2), r.refusal) << r.name;
        EXPECT_EQ(get_reg().string(NL80211_ATTR_REG_ALPHA2), r.reported) << r.name;
    }
}

TEST_F(sim_kernel_regulatory, get_reg_reports_the_rules_in_force) {
    ASSERT_EQ(request_country("DE"), 0);
    attributes const de = get_reg();
    EXPECT_EQ(de.u8(NL80211_ATTR_DFS_REGION), NL80211_DFS_ETSI);
    // In nl80211 this attribute would mark a domain of the wiphy's own. The request names wiphy 1,
    // which follows the global domain, so it has to be absent.
    EXPECT_FALSE(de.has(NL80211_ATTR_WIPHY));
    attributes const rules = de.nested(NL80211_ATTR_REG_RULES);
    ASSERT_EQ(rules.all().size(), 7u);
    // Rules are numbered from 0, so 3 is DE's fourth, 5470-5725 MHz.
    auto const& bytes = rules.all().at(3);
    attributes const rule = attributes::parse(bytes.data(), bytes.size());
    EXPECT_EQ(rule.u32(NL80211_ATTR_FREQ_RANGE_START), 5470000u);
    EXPECT_EQ(rule.u32(NL80211_ATTR_FREQ_RANGE_END), 5725000u);
    EXPECT_EQ(rule.u32(NL80211_ATTR_FREQ_RANGE_MAX_BW), 160000u);
    // The rule keeps its exact 26.98 dBm; only the channel's power in the wiphy dump is cut to
    // 2600.
    EXPECT_EQ(rule.u32(NL80211_ATTR_POWER_RULE_MAX_EIRP), 2698u);
    EXPECT_EQ(rule.u32(NL80211_ATTR_REG_RULE_FLAGS), std::uint32_t{NL80211_RRF_DFS});

    ASSERT_EQ(request_country("00"), 0);
    EXPECT_FALSE(get_reg().has(NL80211_ATTR_DFS_REGION));
}

TEST_F(sim_kernel_regulatory, a_new_country_restarts_radar_channels_and_the_same_one_keeps_them) {
    ASSERT_TRUE(model().set_country("DE"));
    model().set_dfs_state(1, 5500, NL80211_DFS_UNAVAILABLE);
    ASSERT_EQ(request_country("DE"), 0);
    EXPECT_EQ(model().dfs_states.size(), 1u);
    // XX is acknowledged but unknown, so the country stays DE and the recorded state has to
    // survive; only the real change to GB clears it.
    ASSERT_EQ(request_country("XX"), 0);
    EXPECT_EQ(model().dfs_states.size(), 1u);
    ASSERT_EQ(request_country("GB"), 0);
    EXPECT_TRUE(model().dfs_states.empty());
}

}  // namespace
}  // namespace qor::sim
