// The driver profile a radio writes: whole files against checked-in golden
// copies, the conversions as tables, and what a failed write leaves behind.
#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_radio_profile.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "sim_kernel.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
namespace rt = qor::runtime;
using ostra_test::hw_description;
using ostra_test::param_list_builder;
using ostra_test::status_of;
using qor::ostra_hal::global_config;
using qor::ostra_hal::radio;
using qor::ostra_hal::role_ap;
using qor::sim::command;
using qor::sim::sim_kernel;

constexpr int32_t failure = KESTRIX_STATUS_FAILURE;
constexpr uint16_t germany = 276;
constexpr uint16_t united_states = 840;

// Binary mode keeps the bytes as they are, which the byte-for-byte comparison needs. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The value of `key` in a profile's text; empty when the key is absent.
std::optional<std::string> value_of(std::string const& profile, std::string const& key) {
    // The first matching line wins. The "=" is part of the match, so SSID1 does not find a line
    // SSID10=..., and a key with nothing after its "=" gives an empty string, not nullopt.
    std::istringstream lines(profile);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return std::nullopt;
}

// The record is a length byte, the text and one zero byte: "ab" becomes 02 61 62 00. A `claimed`
// length replaces the first byte alone, so "ab" with 20 claims 20 bytes while 3 follow the length
// byte, which is the mismatch one refusal row expects.
std::vector<uint8_t> ssid_record(std::string const& text, std::optional<uint8_t> claimed = std::nullopt) {
    std::vector<uint8_t> bytes(text.size() + 2, 0);
    bytes[0] = claimed.value_or(static_cast<uint8_t>(text.size()));
    std::copy(text.begin(), text.end(), bytes.begin() + 1);
    return bytes;
}

// Low byte first on any host: 0x0102 gives {0x02, 0x01}.
std::vector<uint8_t> le16(uint16_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

// An access point's parameters as a daemon sends them for one BSS.
struct bss {
    std::string ssid = "Office";
    uint8_t enabled = 1;
    // 121 is written as driver mode 23, as the conversion table below shows.
    uint32_t mode = 121;
    uint16_t width = KESTRIX_CHANNEL_WIDTH_160;
    // A DFS channel by default: the driver profile falls back to 36 for it, so tests that keep
    // this value expect Channel=36.
    uint32_t channel = 100;
    // Levels 1 to 5 stand for 100, 50, 25, 12 and 6 percent in TxPower; anything else is refused.
    uint8_t power_level = 2;
    uint32_t flags = 0;
    // 1 is off, 2 capable and 3 required; 0 and 4 are refused.
    uint8_t pmf = 2;
    // 0 puts "12;13" into AutoChannelSkipList and 1 leaves the list empty, see band_parts.
    uint8_t skip_12_13 = 0;
    // Without a value parameter 109 is not sent at all, and the profile shows an address of zeros.
    std::optional<std::vector<uint8_t>> mld_address;
    std::optional<std::vector<uint8_t>> raw_ssid;  // instead of `ssid`
    std::vector<uint32_t> missing;                 // ids left out of the list

    // Builds the list afresh on each call. `missing` works on the ids guarded by wanted(); the own
    // MAC address is always sent, and 109 depends on `mld_address` alone.
    param_list_builder params(uint8_t mac_last) const {
        param_list_builder p;
        auto wanted = [this](uint32_t id) {
            for (uint32_t gone : missing)
                if (gone == id) return false;
            return true;
        };
        p.add(qor::ostra_hal::param_own_mac, {0x02, 0x11, 0x22, 0x33, 0x44, mac_last});
        if (wanted(5)) p.add_u8(5, enabled);
        if (wanted(8)) p.add_u32(8, mode);
        if (wanted(9)) p.add(9, le16(width));
        if (wanted(10)) p.add_u32(10, channel);
        if (wanted(13)) p.add_u8(13, skip_12_13);
        if (wanted(16)) p.add_u8(16, power_level);
        // A raw record goes out untouched, which lets a row send a length that does not fit its
        // text.
        if (wanted(19)) p.add(19, raw_ssid ? *raw_ssid : ssid_record(ssid));
        if (wanted(47)) p.add_u32(47, flags);
        if (wanted(68)) p.add_u8(68, pmf);
        if (mld_address) p.add(109, *mld_address);
        return p;
    }
};

// Each test gets its own simulated kernel, temporary root directory and registry. A test calls
// board() to build a registry with one radio, add_role() to give that radio its BSSs, and then
// either dynamic_block() for the text of the role-dependent part or write_driver_profile() for the
// file on disk.
class profile_test : public ::testing::Test {
public:
    void SetUp() override {
        rt::reset();
        qor::ostra_hal::set_kernel(&kernel);
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/profile.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        // Profile paths are resolved below this root, so the tests write into the temporary
        // directory and not into the machine's own /var/tmp.
        qor::ostra_hal::set_filesystem_root(root);
    }
    void TearDown() override {
        // The order matters: the registry goes first, then the loop finishes what is still queued
        // while the kernel is installed, and after that the kernel pointer is taken back, before
        // the member it points to is destroyed.
        registry.reset();
        rt::run_until_idle();
        qor::ostra_hal::set_kernel(nullptr);
        qor::ostra_hal::set_filesystem_root("/");
        fs::remove_all(root);
    }

    // Builds a registry with a single radio, index 0 and wlan0 for 2.4 GHz, otherwise index 1 and
    // wlan1. Each call replaces the registry, so a radio reference from an earlier call must not
    // be used afterwards.
    radio& board(uint32_t revision, uint16_t country, uint8_t band, uint8_t chip_type,
                 bool lifetest = false) {
        hw_description description(revision, country);
        char const* name = band == KESTRIX_RADIO_BAND_2G4 ? "wlan0" : "wlan1";
        description.radio(band == KESTRIX_RADIO_BAND_2G4 ? 0 : 1, band, chip_type, name).lifetest(lifetest);
        // The driver knows the antenna test's own country.
        if (lifetest)
            kernel.script_next(command::standard(NL80211_CMD_REQ_SET_REG), qor::sim::outcome::ack());
        // The answer scripted above has to be in place by now, since the kernel is asked while the
        // registry is being constructed.
        registry = std::make_unique<global_config>(description.get());
        // The description holds one radio, so the first entry is the one just described.
        return *registry->get_radios().begin()->second;
    }
    // Adds a BSS under `id`, which also becomes the last byte of its MAC address. An id already
    // present keeps its old role, because try_emplace then constructs nothing; a test that wants
    // new parameters for the same id clears the roles first.
    role_ap& add_role(radio& r, int id, std::string const& ifname, bss const& b, uint8_t mld_group) {
        param_list_builder params = b.params(static_cast<uint8_t>(id));
        kestrix_cfg_station entry{};
        entry.role_id = id;
        entry.radio_id = static_cast<int32_t>(r.get_index());
        entry.opmode = KESTRIX_ROLE_OPMODE_AP;
        // The entry starts zeroed and the copy stops one byte short, so the name stays terminated
        // however long it is.
        std::strncpy(entry.ifname, ifname.c_str(), sizeof entry.ifname - 1);
        // This points into the local builder and is valid only until add_role returns.
        entry.params = &params.list();
        role_ap& role = r.get_roles().try_emplace(id, r, entry).first->second;
        role.set_mld_group(mld_group);
        return role;
    }
    fs::path profile_of(radio const& r) const { return *r.get_profile_path(); }
    // Builds the text in memory without touching the disk. A refused parameter leaves as an
    // exception. Its callers load the channel list beforehand, a step that write_driver_profile()
    // does for a 5 GHz radio by itself.
    std::string dynamic_block(radio const& r) const {
        std::ostringstream os;
        r.write_driver_profile_dynamic(os);
        return os.str();
    }

    // Declared before the registry and so destroyed after it.
    sim_kernel kernel;
    fs::path root;
    std::unique_ptr<global_config> registry;
};

// --- Whole files.

struct golden_case {
    char const* name;
    char const* golden;
    // Run inside the test body, not when the table is built: board() and add_role() need a fixture
    // that has been set up.
    std::function<radio&(profile_test&)> arrange;
};

class profile_golden : public profile_test, public ::testing::WithParamInterface<golden_case> {};

golden_case const golden_cases[] = {
    {"mt7992_5ghz_two_roles", "mt7992.b1.dat",
     [](profile_test& self) -> radio& {
         // Chip type 36 adds the DfsDedicatedRxDynamicSwitch line, which type 30 does not have.
         radio& r = self.board(295, germany, KESTRIX_RADIO_BAND_5G, 36);
         bss main;
         main.flags = 0x001;  // hidden
         main.mld_address = std::vector<uint8_t>{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
         bss guest;
         guest.ssid = "Guest net";
         guest.flags = 0x004;  // no forwarding between its clients
         // Leaves no trace in the golden file: the PMF lines follow the role with the lowest id,
         // here role 3 with mode 2.
         guest.pmf = 3;
         self.add_role(r, 3, "wlan1", main, 1);
         self.add_role(r, 7, "wlan1-1", guest, 2);
         return r;
     }},
    {"mt7993_2ghz_one_role", "mt7993.b0.dat",
     [](profile_test& self) -> radio& {
         radio& r = self.board(302, united_states, KESTRIX_RADIO_BAND_2G4, 30);
         bss home;
         home.ssid = "Home";
         // Written as driver mode 17.
         home.mode = 57;
         home.width = KESTRIX_CHANNEL_WIDTH_40;
         home.channel = 0;  // the current channel
         home.power_level = 5;
         home.flags = 0x400;  // 20/40 MHz coexistence
         home.pmf = 1;
         self.add_role(r, 1, "wlan0", home, 1);
         // 2437 MHz, given in kHz, is channel 6. It gives the wish for channel 0 something to
         // resolve to; the automatic_channel row below sets no current channel and ends at 36.
         kestrix_channel_info_t current{2437000, 2437000, KESTRIX_CHANNEL_WIDTH_20, 0};
         r.get_channels().set_current_info(current);
         return r;
     }},
    {"antenna_test_three_roles", "antenna_test.mt7992.b1.dat",
     [](profile_test& self) -> radio& {
         radio& r = self.board(295, germany, KESTRIX_RADIO_BAND_5G, 30, true);
         bss lab;
         lab.ssid = "Lab";
         lab.mode = 108;
         // Copied after the mode is set, so all three roles share mode 108 and differ in their
         // SSIDs.
         bss b = lab, c = lab;
         b.ssid = "B";
         c.ssid = "C";
         self.add_role(r, 1, "wlan1", lab, 1);
         self.add_role(r, 2, "wlan1-1", b, 2);
         self.add_role(r, 3, "wlan1-2", c, 3);
         return r;
     }},
};

// The channel list is not loaded by hand here: the file path through write_driver_profile() is
// tested as a whole, including that load. A change to any line of the profile needs the golden
// copies changed with it.
TEST_P(profile_golden, matches_byte_for_byte) {
    radio& r = GetParam().arrange(*this);
    r.write_driver_profile();
    EXPECT_EQ(read_file(profile_of(r)), read_file(fs::path(OSTRA_TEST_GOLDEN_DIR) / GetParam().golden));
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(profiles, profile_golden, ::testing::ValuesIn(golden_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// --- Conversions.

TEST(profile_conversion, wireless_modes_with_their_error_rows) {
    struct row {
        unsigned mode;
        int32_t status;
        unsigned driver;
    };
    // Different inputs may share a driver mode: 32 and 57 both give 17, 96 and 121 both give 23.
    // Not each combination of bits is accepted: 6 is, but 3 is refused, and so is 120 although 121
    // is known.
    for (row const& c : std::vector<row>{{1, 0, 2},
                                         {2, 0, 1},
                                         {4, 0, 4},
                                         {6, 0, 0},
                                         {9, 0, 8},
                                         {12, 0, 7},
                                         {14, 0, 9},
                                         {25, 0, 15},
                                         {32, 0, 17},
                                         {44, 0, 16},
                                         {57, 0, 17},
                                         {96, 0, 23},
                                         {108, 0, 22},
                                         {121, 0, 23},
                                         {0, -22, 0},
                                         {3, -22, 0},
                                         {120, -22, 0},
                                         {200, -22, 0}}) {
        rt::reset();
        unsigned got = 0;
        EXPECT_EQ(status_of([&] { got = qor::ostra_hal::kestrix_to_driver_mode(c.mode); }), c.status)
            << c.mode;
        // After a refusal `got` still holds its initial 0, so the message is checked in its place.
        if (c.status == 0) {
            EXPECT_EQ(got, c.driver) << c.mode;
        } else {
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Invalid kestrix_mode given: " + std::to_string(c.mode)))
                << c.mode;
        }
    }
}

TEST_F(profile_test, sku_index_by_country) {
    radio& r = board(295, germany, KESTRIX_RADIO_BAND_5G, 30);
    struct row {
        char const* country;
        unsigned index;
        bool warned;
    };
    // Index 0 has two meanings that the warning tells apart. DE, ZA and AD are known countries
    // mapped to 0, while US, the empty code and the lower-case "th" are not found and fall back to
    // 0. The lookup therefore depends on case: "TH" gives 8.
    for (row const& c : std::vector<row>{{"AR", 1, false},
                                         {"AU", 2, false},
                                         {"BW", 3, false},
                                         {"GB", 4, false},
                                         {"NZ", 5, false},
                                         {"NG", 6, false},
                                         {"TZ", 7, false},
                                         {"TH", 8, false},
                                         {"DE", 0, false},
                                         {"ZA", 0, false},
                                         {"AD", 0, false},
                                         {"US", 0, true},
                                         {"", 0, true},
                                         {"th", 0, true}}) {
        rt::clear_logs();
        EXPECT_EQ(r.get_sku_idx_from_country(c.country), c.index) << c.country;
        EXPECT_EQ(rt::logged(CLOG_LEVEL_WARNING,
                             std::string("wlan1: Did not find SKU table mapping for ") + c.country + " -> 0"),
                  c.warned)
            << c.country;
    }
}

TEST_F(profile_test, sku_line_is_logged_before_it_is_written) {
    radio& r = board(295, united_states, KESTRIX_RADIO_BAND_5G, 30);
    // The list is empty after board(), and this test builds the block directly, so it is filled by
    // hand.
    r.get_channels().update_channel_list_from_get_wiphy();
    add_role(r, 1, "wlan1", bss{}, 1);
    std::string const block = dynamic_block(r);
    // US has no mapping, so the fallback 0 is written, and the log holds both the warning about it
    // and the usual info line.
    EXPECT_EQ(value_of(block, "SkuTableIdx"), "0");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "wlan1: Did not find SKU table mapping for US -> 0"));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "wlan1: SKU table mapping US -> 0"));
}

TEST_F(profile_test, streams_by_hardware_revision) {
    struct row {
        uint32_t revision;
        std::string file;
        unsigned streams;
    };
    // Revisions 302 and 309 share one file name and two streams. The "b1" in the names goes with
    // the 5 GHz radio; the 2.4 GHz golden case uses "b0".
    for (row const& c :
         std::vector<row>{{295, "mt7992.b1.dat", 4}, {302, "mt7993.b1.dat", 2}, {309, "mt7993.b1.dat", 2}}) {
        // Replaces the registry of the row before, so `r` is good for this round only.
        radio& r = board(c.revision, germany, KESTRIX_RADIO_BAND_5G, 30);
        EXPECT_EQ(r.get_hw_nss(), c.streams) << c.revision;
        EXPECT_EQ(profile_of(r), root / "var/tmp/wireless/mediatek" / c.file) << c.revision;
        r.get_channels().update_channel_list_from_get_wiphy();
        add_role(r, 1, "wlan1", bss{}, 1);
        std::string const block = dynamic_block(r);
        for (char const* key : {"HT_RxStream", "HT_TxStream", "CCKTxStream"})
            EXPECT_EQ(value_of(block, key), std::to_string(c.streams)) << c.revision << " " << key;
    }
    rt::clear_logs();
    // 300 lies between known revisions and is still refused: the constructor throws, so there is
    // no radio to look at and board() cannot be used.
    hw_description unknown(300, germany);
    unknown.radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
    EXPECT_THROW(global_config{unknown.get()}, std::runtime_error);
}

// Each row changes one parameter of the first role and names the lines it
// expects, or the status the block fails with.
struct dynamic_case {
    char const* name;
    std::function<void(bss&)> change;
    // Keys with their exact values. A refused row leaves this empty, since no block is produced.
    std::vector<std::pair<std::string, std::string>> lines;
    int32_t status = 0;
    // Part of the error message to look for; null skips the log check.
    char const* error = nullptr;
};

class profile_dynamic : public profile_test, public ::testing::WithParamInterface<dynamic_case> {};

// Only the first role is changed, yet most expected values hold two equal entries. Width, PMF,
// hidden and enabled come from the first role and are repeated for each BSS: width_20 expects
// "0;0" although the second role still asks for 160. The SSID rows guard the line format, where a
// line feed in "x\nRadioOn=0" would start a line of its own. Explicit lengths such as 5 for
// "ab\0cd" keep the string from ending at its zero byte.
dynamic_case const dynamic_cases[] = {
    {"width_20", [](bss& b) { b.width = 1; }, {{"HT_BW", "0;0"}, {"VHT_BW", "0;0"}, {"EHT_ApBw", "0;0"}}},
    {"width_40", [](bss& b) { b.width = 2; }, {{"HT_BW", "1;1"}, {"VHT_BW", "0;0"}, {"EHT_ApBw", "1;1"}}},
    {"width_80", [](bss& b) { b.width = 4; }, {{"HT_BW", "1;1"}, {"VHT_BW", "1;1"}, {"EHT_ApBw", "2;2"}}},
    {"width_160_as_80",
     [](bss& b) { b.width = 16; },
     {{"HT_BW", "1;1"}, {"VHT_BW", "1;1"}, {"EHT_ApBw", "2;2"}}},
    {"width_320_refused", [](bss& b) { b.width = 32; }, {}, -22, "Unsupported channel width 32"},
    {"width_3_refused", [](bss& b) { b.width = 3; }, {}, -22, "Unsupported channel width 3"},
    {"pmf_off", [](bss& b) { b.pmf = 1; }, {{"PMFMFPC", "0;0"}, {"PMFMFPR", "0;0"}}},
    {"pmf_capable", [](bss& b) { b.pmf = 2; }, {{"PMFMFPC", "1;1"}, {"PMFMFPR", "0;0"}}},
    {"pmf_required", [](bss& b) { b.pmf = 3; }, {{"PMFMFPC", "1;1"}, {"PMFMFPR", "1;1"}}},
    {"pmf_0_refused", [](bss& b) { b.pmf = 0; }, {}, -22, "Invalid PMF mode: 0"},
    {"pmf_4_refused", [](bss& b) { b.pmf = 4; }, {}, -22, "Invalid PMF mode: 4"},
    {"power_100", [](bss& b) { b.power_level = 1; }, {{"TxPower", "100"}}},
    {"power_50", [](bss& b) { b.power_level = 2; }, {{"TxPower", "50"}}},
    {"power_25", [](bss& b) { b.power_level = 3; }, {{"TxPower", "25"}}},
    {"power_12", [](bss& b) { b.power_level = 4; }, {{"TxPower", "12"}}},
    {"power_6", [](bss& b) { b.power_level = 5; }, {{"TxPower", "6"}}},
    {"power_0_refused", [](bss& b) { b.power_level = 0; }, {}, -22, "Invalid power level enum given: 0"},
    {"power_6_refused", [](bss& b) { b.power_level = 6; }, {}, -22, "Invalid power level enum given: 6"},
    {"mode_refused", [](bss& b) { b.mode = 7; }, {}, -22, "Invalid kestrix_mode given: 7"},
    {"hidden", [](bss& b) { b.flags = 1; }, {{"HideSSID", "1;1"}, {"NoForwarding", "0;0"}}},
    {"disabled", [](bss& b) { b.enabled = 0; }, {{"RadioOn", "0"}, {"APEnable", "0;0"}}},
    {"dfs_channel_falls_back", [](bss& b) { b.channel = 100; }, {{"Channel", "36"}}},
    {"non_dfs_channel_kept", [](bss& b) { b.channel = 44; }, {{"Channel", "44"}}},
    {"automatic_channel", [](bss& b) { b.channel = 0; }, {{"Channel", "36"}}},
    {"ssid_at_32_bytes", [](bss& b) { b.ssid = std::string(32, 'x'); }, {{"SSID1", std::string(32, 'x')}}},
    {"ssid_over_32_refused",
     [](bss& b) { b.raw_ssid = ssid_record(std::string(33, 'x')); },
     {},
     -22,
     "wlan1: SSID of role 1 is longer than 32 bytes: 33"},
    {"ssid_claiming_more_than_sent_refused",
     [](bss& b) { b.raw_ssid = ssid_record("ab", 20); },
     {},
     -22,
     "wlan1: SSID of role 1 claims 20 bytes, its record holds 3"},
    {"ssid_with_line_feed_refused",
     [](bss& b) { b.ssid = std::string("x\nRadioOn=0", 11); },
     {},
     -22,
     "wlan1: SSID of role 1 holds a line break or a zero byte"},
    {"ssid_with_carriage_return_refused",
     [](bss& b) { b.ssid = "x\rDfsEnable=0"; },
     {},
     -22,
     "holds a line break or a zero byte"},
    {"ssid_with_zero_byte_refused",
     [](bss& b) { b.ssid = std::string("ab\0cd", 5); },
     {},
     -22,
     "holds a line break or a zero byte"},
};

TEST_P(profile_dynamic, lines_or_refusal) {
    dynamic_case const& c = GetParam();
    radio& r = board(295, germany, KESTRIX_RADIO_BAND_5G, 30);
    r.get_channels().update_channel_list_from_get_wiphy();
    // Both start from the defaults, and the row's change reaches `first` alone. It gets the lower
    // id, which makes it the role the shared lines are taken from.
    bss first, second;
    c.change(first);
    second.ssid = "Second";
    add_role(r, 1, "wlan1", first, 1);
    add_role(r, 2, "wlan1-1", second, 2);
    std::string block;
    // On a refusal the assignment never happens and `block` stays empty.
    EXPECT_EQ(status_of([&] { block = dynamic_block(r); }), c.status);
    for (auto const& [key, value] : c.lines) EXPECT_EQ(value_of(block, key), value) << key;
    if (c.error != nullptr) {
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(rows, profile_dynamic, ::testing::ValuesIn(dynamic_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// --- Per-role lines and band parts.

TEST_F(profile_test, per_role_lines_follow_each_role_in_id_order) {
    radio& r = board(295, germany, KESTRIX_RADIO_BAND_5G, 30);
    r.get_channels().update_channel_list_from_get_wiphy();
    bss a, b, c;
    a.ssid = "A";
    b.ssid = "B";
    b.flags = 0x004;
    b.mld_address = std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    c.ssid = "C";
    c.flags = 0x005;  // its own hidden bit is not read
    c.pmf = 0;        // nor its own PMF mode
    // Added in falling id order, so the numbering below can only come from sorting by id: role 2
    // is SSID1, role 4 is SSID2 and role 9 is SSID3.
    add_role(r, 9, "wlan1-2", c, 2);
    add_role(r, 4, "wlan1-1", b, 2);
    add_role(r, 2, "wlan1", a, 1);
    std::string const block = dynamic_block(r);
    EXPECT_EQ(value_of(block, "SSID1"), "A");
    EXPECT_EQ(value_of(block, "SSID2"), "B");
    EXPECT_EQ(value_of(block, "SSID3"), "C");
    // Read per role: flag 0x004 is set for roles 4 and 9 but not for role 2.
    EXPECT_EQ(value_of(block, "NoForwarding"), "0;1;1");
    // Taken from role 2 and repeated, so the hidden bit in role 9's 0x005 does not show.
    EXPECT_EQ(value_of(block, "HideSSID"), "0;0;0");
    // This list ends with a semicolon, unlike the other per-role lists.
    EXPECT_EQ(value_of(block, "MldGroup"), "1;2;2;");
    EXPECT_EQ(value_of(block, "MldAddr1"), "00:00:00:00:00:00");
    EXPECT_EQ(value_of(block, "MldAddr2"), "0a:0b:0c:0d:0e:0f");
    EXPECT_EQ(value_of(block, "MldAddr3"), "00:00:00:00:00:00");
    // The WPAPSK lines are numbered like the SSIDs, one for each role, so three roles give no
    // fourth line.
    EXPECT_EQ(value_of(block, "WPAPSK3"), "********");
    EXPECT_EQ(value_of(block, "WPAPSK4"), std::nullopt);
}

TEST_F(profile_test, band_parts) {
    struct row {
        char const* name;
        uint8_t band;
        uint8_t chip_type;
        uint8_t skip_12_13;
        uint32_t flags;
        // An empty optional, written {}, expects the key to be absent. That differs from "", which
        // expects the line to be there with no value, as AutoChannelSkipList is when channels 12
        // and 13 may be used.
        std::vector<std::pair<std::string, std::optional<std::string>>> lines;
    };
    for (row const& c : std::vector<row>{
             {"2.4 GHz skips 12 and 13",
              KESTRIX_RADIO_BAND_2G4,
              30,
              0,
              0,
              {{"AutoChannelSkipList", "12;13"},
               {"HT_BSSCoexistence", "0"},
               {"DfsEnable", "0"},
               {"VHT_LDPC", {}}}},
             {"2.4 GHz with 12 and 13",
              KESTRIX_RADIO_BAND_2G4,
              30,
              1,
              0x400,
              {{"AutoChannelSkipList", ""}, {"HT_BSSCoexistence", "1"}}},
             {"5 GHz chip 30",
              KESTRIX_RADIO_BAND_5G,
              30,
              0,
              0,
              {{"DfsEnable", "1"}, {"DfsDedicatedRxDynamicSwitch", {}}, {"AutoChannelSkipList", {}}}},
             {"5 GHz chip 36", KESTRIX_RADIO_BAND_5G, 36, 0, 0, {{"DfsDedicatedRxDynamicSwitch", "1"}}},
         }) {
        radio& r = board(295, germany, c.band, c.chip_type);
        bss b;
        b.channel = 36;
        b.skip_12_13 = c.skip_12_13;
        b.flags = c.flags;
        // Channel 36 does not exist in the 2.4 GHz band, so those rows get channel 6.
        if (c.band == KESTRIX_RADIO_BAND_2G4) b.channel = 6;
        r.get_channels().update_channel_list_from_get_wiphy();
        add_role(r, 1, r.get_name(), b, 1);
        std::string const block = dynamic_block(r);
        for (auto const& [key, value] : c.lines)
            EXPECT_EQ(value_of(block, key), value) << c.name << ": " << key;
    }
}

TEST_F(profile_test, missing_parameter_passes_the_lookup_error) {
    radio& r = board(295, germany, KESTRIX_RADIO_BAND_5G, 30);
    r.get_channels().update_channel_list_from_get_wiphy();
    // Id 13 is not in this list: it concerns the 2.4 GHz skip list, and this radio is on 5 GHz.
    for (uint32_t id : {5u, 8u, 9u, 10u, 16u, 19u, 47u, 68u}) {
        // Without this, add_role() would keep the role of the round before, with the wrong
        // parameter missing.
        r.get_roles().clear();
        bss b;
        b.missing = {id};
        add_role(r, 1, "wlan1", b, 1);
        // The lookup's own std::out_of_range arrives here, unlike refused values, which carry a
        // status.
        EXPECT_THROW(dynamic_block(r), std::out_of_range) << id;
    }
}

// --- Writing the file.

TEST_F(profile_test, first_write_of_5ghz_radio_loads_the_channel_list_and_creates_the_directory) {
    radio& r = board(295, germany, KESTRIX_RADIO_BAND_5G, 30);
    add_role(r, 1, "wlan1", bss{}, 1);
    // Both conditions must hold before the write, or the test would not show that the write itself
    // loads the list and makes the directory.
    ASSERT_TRUE(r.get_channels().get_channel_list().empty());
    ASSERT_FALSE(fs::exists(root / "var/tmp/wireless/mediatek"));
    // Requests sent while the registry was built must not count.
    kernel.clear_requests();
    r.write_driver_profile();
    EXPECT_EQ(kernel.requests_of(command::standard(NL80211_CMD_GET_WIPHY)).size(), 1u);
    // The default wish is DFS channel 100, so 36 is the fallback.
    EXPECT_EQ(value_of(read_file(profile_of(r)), "Channel"), "36");
    // Only the profile is left in the directory: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(profile_of(r).parent_path()), fs::directory_iterator()),
              1);

    kernel.clear_requests();
    r.write_driver_profile();
    EXPECT_TRUE(kernel.requests_of(command::standard(NL80211_CMD_GET_WIPHY)).empty()) << "the list is loaded";
}

TEST_F(profile_test, refused_profile_leaves_the_old_file_whole) {
    radio& r = board(295, germany, KESTRIX_RADIO_BAND_5G, 30);
    add_role(r, 1, "wlan1", bss{}, 1);
    r.write_driver_profile();
    std::string const before = read_file(profile_of(r));

    // The role must go before id 1 can be given other parameters.
    r.get_roles().clear();
    bss bad;
    bad.pmf = 0;
    add_role(r, 1, "wlan1", bad, 1);
    EXPECT_EQ(status_of([&] { r.write_driver_profile(); }), -22);
    // The refusal comes before the old file is replaced, so the driver still finds a complete
    // profile.
    EXPECT_EQ(read_file(profile_of(r)), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(profile_of(r).parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(profile_test, failed_writes_throw_and_leave_no_partial_profile) {
    radio& r = board(295, germany, KESTRIX_RADIO_BAND_5G, 30);
    add_role(r, 1, "wlan1", bss{}, 1);
    fs::path const directory = profile_of(r).parent_path();

    // The directory cannot be made: a file stands where it belongs.
    fs::create_directories(directory.parent_path());
    // The stream is a temporary and closes at the end of the statement, leaving a plain file under
    // the directory's name.
    std::ofstream(directory.string()) << "not a directory";
    EXPECT_EQ(status_of([&] { r.write_driver_profile(); }), failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to create the directory of driver profile"));
    // Clears the way, so that the next case fails at the rename and not here again.
    fs::remove(directory);

    // The rename cannot replace a directory.
    fs::create_directories(profile_of(r) / "busy");
    rt::clear_logs();
    EXPECT_EQ(status_of([&] { r.write_driver_profile(); }), failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to rename driver profile"));
    // The one entry is the directory that stands under the profile's name.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1)
        << "temporary removed";
    fs::remove_all(profile_of(r));

    // The write itself fails: the file size limit stops it part way.
    r.write_driver_profile();
    std::string const before = read_file(profile_of(r));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the size limit raises SIGXFSZ, which would end the test process. Ignored, it lets
    // the write return an error instead.
    auto const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards. A profile is
    // longer than 100 bytes, so the write stops part way.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    rt::clear_logs();
    // The status is kept and checked after the limit is restored, because a report from a failed
    // expectation may itself be written to a file.
    int32_t const status = status_of([&] { r.write_driver_profile(); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to write driver profile"));
    EXPECT_EQ(read_file(profile_of(r)), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1)
        << "temporary removed";

    // No descriptor is left for the temporary file.
    rlimit saved_files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_files), 0);
    rlimit no_files = saved_files;
    // Descriptors already open keep working, but no new one can be had.
    no_files.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &no_files), 0);
    rt::clear_logs();
    // Again no checks until the limit is back: read_file() needs a descriptor of its own.
    int32_t const open_status = status_of([&] { r.write_driver_profile(); });
    ::setrlimit(RLIMIT_NOFILE, &saved_files);
    EXPECT_EQ(open_status, failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to open a temporary file for driver profile"));
    EXPECT_EQ(read_file(profile_of(r)), before);
}

}  // namespace
