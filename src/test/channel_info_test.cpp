// The channel entries, the regulatory channel list built from GET_WIPHY
// replies, its state recomputation and the choice of a channel block.
#include "fake_channel_owner.hpp"
#include "ostra_hal_channel_block.hpp"
#include "ostra_hal_channel_info.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qor::ostra_hal {
namespace {

namespace cs = channel_state;
namespace cap = channel_capability;

// The widths a 5 GHz channel gets when the reply carries no NO_* width flag. The cases subtract
// from it, so a channel with NO_80MHZ is expected to hold ht_all & ~cap::ht80. It leaves out
// ht320, which the 6 GHz case adds by itself as ht_all | cap::ht320.
constexpr uint32_t ht_all = cap::ht20 | cap::ht40 | cap::ht80 | cap::ht160;
constexpr uint32_t dfs_usable = NL80211_DFS_USABLE;
constexpr uint32_t dfs_unavailable = NL80211_DFS_UNAVAILABLE;
constexpr uint32_t dfs_available = NL80211_DFS_AVAILABLE;

frequency mhz(unsigned value) {
    return frequency::in_MHz(value);
}
// Channel number to MHz on the 5 GHz plan: 36 gives 5180 and 144 gives 5720. The 2.4 and 6 GHz
// lists have other bases and compute their frequencies on the spot.
unsigned ch5(unsigned channel) {
    return 5000 + 5 * channel;
}

using fake_radio = ostra_test::fake_channel_owner;

// One frequency of a GET_WIPHY reply, as a driver reports it.
struct wiphy_freq {
    // A constructor, not member defaults: GCC 12 at -O3 takes the defaulted
    // vector of an aggregate in a table of rows for uninitialised.
    wiphy_freq(unsigned frequency, std::optional<uint32_t> dfs = std::nullopt,
               std::optional<uint32_t> cac = std::nullopt, std::vector<int> flag_attributes = {},
               std::optional<uint32_t> power = 2000)
        : mhz(frequency), dfs_state(dfs), cac_ms(cac), flags(std::move(flag_attributes)), power_mbm(power) {}

    unsigned mhz;
    // Kept as a raw number, not as the enumeration, so that a row can report a state the kernel
    // does not define, such as 7. Empty leaves the attribute out of the message, which makes the
    // channel a non-DFS one.
    std::optional<uint32_t> dfs_state;
    // Milliseconds, set apart from dfs_state so that a DFS channel without a CAC time can be built
    // too.
    std::optional<uint32_t> cac_ms;
    std::vector<int> flags;  // flag attributes such as NL80211_FREQUENCY_ATTR_DISABLED
    // Hundredths of a dBm, as nl80211 reports it: the default 2000 is 20 dBm. Empty leaves the
    // attribute out, which the list is expected to read as 0 dBm.
    std::optional<uint32_t> power_mbm;
};

using msg_ptr = std::unique_ptr<nl_msg, decltype(&nlmsg_free)>;

// Builds the reply in memory, so the parser runs without a socket. The frequencies go into the
// NL80211_BAND_5GHZ nest even when they are 2.4 or 6 GHz ones. The tests still expect those in the
// list once radio.band is set to match, and expect 2412 to be left out on the default radio, so
// the choice rests on the frequency and the owner's band, not on the nest.
msg_ptr wiphy_message(std::vector<wiphy_freq> const& freqs) {
    msg_ptr msg(nlmsg_alloc(), &nlmsg_free);
    genlmsg_put(msg.get(), 0, 0, 0x1c, 0, NLM_F_MULTI, NL80211_CMD_NEW_WIPHY, 1);
    nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, 1);
    nlattr* bands = nla_nest_start(msg.get(), NL80211_ATTR_WIPHY_BANDS);
    nlattr* band = nla_nest_start(msg.get(), NL80211_BAND_5GHZ);
    nlattr* list = nla_nest_start(msg.get(), NL80211_BAND_ATTR_FREQS);
    int index = 0;
    for (auto const& f : freqs) {
        // The entries of a netlink list are nests whose attribute type is just a running index, 0,
        // 1, 2 and so on, with the real attributes one level down.
        nlattr* entry = nla_nest_start(msg.get(), index++);
        nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_FREQ, f.mhz);
        // Flag attributes have no payload. Being present is their whole meaning, so a flag that is
        // off is simply not written.
        for (int flag : f.flags) nla_put_flag(msg.get(), flag);
        if (f.dfs_state) nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_DFS_STATE, *f.dfs_state);
        if (f.cac_ms) nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_DFS_CAC_TIME, *f.cac_ms);
        if (f.power_mbm) nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_MAX_TX_POWER, *f.power_mbm);
        nla_nest_end(msg.get(), entry);
    }
    // The nests are closed from the inside out. nla_nest_end computes a nest's length from the
    // current end of the message, so a parent closed before its child had been finished would
    // record too short a length.
    nla_nest_end(msg.get(), list);
    nla_nest_end(msg.get(), band);
    nla_nest_end(msg.get(), bands);
    return msg;
}

// Channels first..last of the 5 GHz plan in one state.
std::vector<wiphy_freq> range5(unsigned first, unsigned last,
                               std::optional<uint32_t> dfs_state = std::nullopt, uint32_t cac_ms = 60000) {
    // The step of 4 fits the 20 MHz channels within one part of the plan, so 36 to 48 gives 36,
    // 40, 44, 48. A range must not run across 144, since the plan goes on at 149 and the step
    // would give 148. The CAC time is reported together with a DFS state and left out without one.
    std::vector<wiphy_freq> freqs;
    for (unsigned c = first; c <= last; c += 4)
        freqs.push_back({ch5(c), dfs_state, dfs_state ? std::optional<uint32_t>(cac_ms) : std::nullopt});
    return freqs;
}

// Channels first..last of the 6 GHz plan.
std::vector<wiphy_freq> range6(unsigned first, unsigned last) {
    std::vector<wiphy_freq> freqs;
    for (unsigned c = first; c <= last; c += 4) freqs.push_back({5950 + 5 * c});
    return freqs;
}

// Keeps the order of the parts and does not look for duplicates, so the caller must pass ranges
// that do not overlap.
std::vector<wiphy_freq> join(std::initializer_list<std::vector<wiphy_freq>> parts) {
    std::vector<wiphy_freq> all;
    for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The same frequencies with the driver's NO_IR.
std::vector<wiphy_freq> no_ir(std::vector<wiphy_freq> freqs) {
    // Added to the flags already there. The vector was taken by value, so the caller's list stays
    // as it was.
    for (auto& f : freqs) f.flags.push_back(NL80211_FREQUENCY_ATTR_NO_IR);
    return freqs;
}

// A complete dump of one reply message.
void load_message(channel_info& info, nl_msg* msg) {
    // Parsing a message notes its frequencies in the reported set, and drop_unreported then
    // removes list entries that are not in that set. The order matters: with the set still empty,
    // the second step would find no entry reported.
    channel_info::reported_frequencies reported;
    info.process_wiphy_message(msg, reported);
    info.drop_unreported(reported);
}

// The first load after invalidate_channel_list fills the list as reported. Another load on top of
// a filled list is a refresh, which tightens known entries, adds new ones and drops the
// unreported. That is why table tests invalidate the list between rows.
void load(channel_info& info, std::vector<wiphy_freq> const& freqs) {
    // The temporary owns the message until the end of this full expression, so the raw pointer
    // stays valid for the whole call.
    load_message(info, wiphy_message(freqs).get());
}

// Builds a channel record from its primary and width and lets the library work out the centre
// frequency. The check is an EXPECT because ASSERT returns without a value and cannot be used in a
// function that returns one. The puncture map is written last, as the create call fills the
// record.
kestrix_channel_info_t current(unsigned primary_mhz, uint16_t width, uint16_t puncture = 0) {
    kestrix_channel_info_t info{};
    EXPECT_EQ(kestrix_create_channel_info_auto(mhz(primary_mhz).as_kHz(), width, &info), 0);
    info.puncture_map = puncture;
    return info;
}

// State word per channel number, for the channels a case names.
using states = std::map<unsigned, uint32_t>;

using ostra_test::status_of;

class channel_info_test : public ::testing::Test {
protected:
    // Logs, events and simulated time live in the runtime namespace and not in the fixture, so
    // they would otherwise carry over from one test to the next. Within a test they do add up,
    // hence the clear_logs calls in the loops.
    void SetUp() override { runtime::reset(); }
    bool logged(clog_level level, std::string const& text) { return runtime::logged(level, text); }

    // Declared before info, which is built on it: members are constructed in this order and
    // destroyed in reverse. Tests change radio.band or radio.preferred later and expect info to
    // follow.
    fake_radio radio;
    channel_info info{radio};
};

// ---- channel entries ----

TEST(channel_entry_test, marks_keep_one_dfs_state_and_report_changes) {
    struct row {
        char const* name;
        uint32_t before;
        // A pointer to member lets one loop drive the four mark functions. They return whether the
        // state word changed.
        bool (channel_entry::*mark)();
        uint32_t after;
        bool changed;
    };
    // The rows fix which flags a mark removes. mark_unavailable takes away available, active and
    // primary but leaves usable. mark_usable removes the CAC states yet keeps radar. mark_clearing
    // removes usable, active and radar but keeps cac_10min. mark_available removes clearing and
    // radar and keeps active and primary, so a channel in use stays marked as such when its CAC
    // ends.
    row const rows[] = {
        {"unavailable_again_changes_nothing", cs::radar, &channel_entry::mark_unavailable, cs::radar, false},
        {"unavailable_from_clear_keeps_todo_and_sticky_flags",
         cs::available | cs::active | cs::primary | cs::usable | cs::interference | cs::prone | cs::punctured,
         &channel_entry::mark_unavailable,
         cs::radar | cs::usable | cs::interference | cs::prone | cs::punctured, true},
        {"usable_from_radar_keeps_radar", cs::radar, &channel_entry::mark_usable, cs::radar | cs::usable,
         true},
        {"usable_drops_reserved_cac_states", cs::cac_1min | cs::cac_10min | cs::clearing,
         &channel_entry::mark_usable, cs::usable, true},
        {"clearing_from_todo_keeps_reserved", cs::usable | cs::cac_10min | cs::active,
         &channel_entry::mark_clearing, cs::clearing | cs::cac_10min, true},
        {"clearing_clears_radar", cs::radar | cs::usable, &channel_entry::mark_clearing, cs::clearing, true},
        {"available_keeps_active", cs::clearing | cs::active | cs::primary | cs::radar,
         &channel_entry::mark_available, cs::available | cs::active | cs::primary, true},
    };
    for (auto const& r : rows) {
        channel_entry entry(mhz(5260), cap::dfs, power(20), r.before);
        // The mark runs here, inside the check of its return value. The state comparison has to
        // follow it.
        EXPECT_EQ((entry.*r.mark)(), r.changed) << r.name;
        EXPECT_EQ(entry.get_state(), r.after) << r.name;
    }
}

TEST(channel_entry_test, availability_rule) {
    struct row {
        char const* name;
        uint32_t capabilities;
        uint32_t state;
        bool available;
    };
    // A channel without a DFS capability is available unless it has interference or NO_IR, and a
    // radar flag on it is ignored. A DFS channel needs the available state and no interference;
    // once it has that, NO_IR no longer blocks it. A DFS channel with state 0 counts as not
    // available, so a lost or unknown state errs towards not transmitting.
    row const rows[] = {
        {"non_dfs_idle", cap::ht20, 0, true},
        {"non_dfs_with_interference", cap::ht20, cs::interference, false},
        {"non_dfs_ignores_dfs_states", cap::ht20, cs::radar, true},
        {"dfs_todo", cap::dfs, cs::usable, false},
        {"dfs_in_cac", cap::dfs, cs::clearing, false},
        {"dfs_clear", cap::dfs, cs::available, true},
        {"weather_clear", cap::dfs_weather, cs::available, true},
        {"dfs_clear_with_interference", cap::dfs, cs::available | cs::interference, false},
        {"dfs_without_state", cap::dfs, 0, false},
        {"non_dfs_no_ir", cap::ht20 | cap::no_ir, 0, false},
        {"dfs_no_ir_after_its_cac", cap::dfs | cap::no_ir, cs::available, true},
    };
    for (auto const& r : rows)
        EXPECT_EQ(channel_entry(mhz(5260), r.capabilities, power(20), r.state).is_available(), r.available)
            << r.name;
}

TEST(channel_entry_test, text_form_and_daemon_record) {
    auto text = [](channel_entry const& e) {
        std::ostringstream os;
        os << e;
        return os.str();
    };
    // The channel number is padded to three places, and the State part is left out completely when
    // the state word is 0.
    EXPECT_EQ(text(channel_entry(mhz(5180), ht_all, power(23), 0)),
              "Freq: 5180 MHz | Channel:  36 | Power: 23 dBm | Capabilities: [HT20][HT40][HT80][HT160]");
    // any_dfs covers both DFS classes, yet just the stricter DFS-WEATHER is printed. A text with a
    // State part ends in a space, which the comparison includes.
    EXPECT_EQ(
        text(channel_entry(mhz(5600), cap::ht20 | cap::any_dfs, power(27), cs::active | cs::primary)),
        "Freq: 5600 MHz | Channel: 120 | Power: 27 dBm | Capabilities: [HT20][DFS-WEATHER] | State: ACTIVE "
        "PRIMARY ");
    // 0x7FC sets bits 2 to 10, nine flags, and nine names are expected. The two lowest bits are
    // active and primary, which the case above prints.
    EXPECT_EQ(
        text(channel_entry(mhz(2412), cap::dfs, power(20), 0x7FC)),
        "Freq: 2412 MHz | Channel:   1 | Power: 20 dBm | Capabilities: [DFS] | State: TODO CAC CLEAR RADAR "
        "INTERFERENCE PRONE 1MIN 10MIN PUNCTURED ");
    EXPECT_EQ(text(channel_entry(mhz(5745), cap::ht20 | cap::dfs | cap::no_ir, power(30), 0)),
              "Freq: 5745 MHz | Channel: 149 | Power: 30 dBm | Capabilities: [HT20][DFS][NO-IR]");

    channel_entry const entry(mhz(5260), cap::dfs | cap::ht20, power(-3),
                              cs::available | cs::active | cs::primary);
    // The first argument decides whether the state is handed out at all, the second whether active
    // and primary are masked from it. With both set, available alone remains of the three flags.
    kestrix_channel_entry const hidden = entry.get_kestrix_channel_entry(true, true);
    // The record carries kHz, so 5260 MHz becomes 5260000. The power beside it is signed and keeps
    // its -3.
    EXPECT_EQ(hidden.frequency, 5260000u);
    EXPECT_EQ(hidden.power, -3);
    EXPECT_EQ(hidden.capabilities, cap::dfs | cap::ht20);
    EXPECT_EQ(hidden.state, cs::available);
    // 0x13 is binary 10011: active and primary in the two low bits plus available in bit 4. With
    // the first argument false, the next check expects 0 instead.
    EXPECT_EQ(entry.get_kestrix_channel_entry(true, false).state, 0x13u);
    EXPECT_EQ(entry.get_kestrix_channel_entry(false, false).state, 0u);
}

// ---- the list from GET_WIPHY ----

TEST_F(channel_info_test, classifies_each_reported_frequency) {
    struct row {
        char const* name;
        wiphy_freq reported;
        std::optional<uint32_t> capabilities;  // empty: not in the list
        uint32_t state;
        short power_dbm;
        char const* warning;
    };
    row const rows[] = {
        {"plain", {5180}, ht_all, 0, 20, nullptr},
        {"dfs_usable", {5260, dfs_usable, 60000}, ht_all | cap::dfs, cs::usable, 20, nullptr},
        {"dfs_without_cac_time", {5280, dfs_usable}, ht_all | cap::dfs, cs::usable, 20, nullptr},
        {"weather", {5600, dfs_usable, 600000}, ht_all | cap::dfs_weather, cs::usable, 20, nullptr},
        {"dfs_unavailable", {5300, dfs_unavailable, 60000}, ht_all | cap::dfs, cs::radar, 20, nullptr},
        {"dfs_available", {5320, dfs_available, 60000}, ht_all | cap::dfs, cs::available, 20, nullptr},
        {"unknown_dfs_state_stays_radar_channel",
         {5500, 7u, 60000},
         ht_all | cap::dfs,
         0,
         20,
         "Received unknown DFS state from driver"},
        // A CAC time the system does not know still needs a CAC.
        {"long_odd_cac_is_weather",
         {5520, dfs_usable, 120000},
         ht_all | cap::dfs_weather,
         cs::usable,
         20,
         "Invalid CAC time: 120000 ms"},
        {"short_odd_cac_is_dfs",
         {5540, dfs_usable, 30000},
         ht_all | cap::dfs,
         cs::usable,
         20,
         "Invalid CAC time: 30000 ms"},
        {"disabled",
         {5720, std::nullopt, std::nullopt, {NL80211_FREQUENCY_ATTR_DISABLED}},
         std::nullopt,
         0,
         0,
         nullptr},
        {"other_band", {2412}, std::nullopt, 0, 0, nullptr},
        {"no_ht40_minus_only",
         {5745, std::nullopt, std::nullopt, {NL80211_FREQUENCY_ATTR_NO_HT40_MINUS}},
         ht_all,
         0,
         20,
         nullptr},
        {"no_ht40_both",
         {5765,
          std::nullopt,
          std::nullopt,
          {NL80211_FREQUENCY_ATTR_NO_HT40_MINUS, NL80211_FREQUENCY_ATTR_NO_HT40_PLUS}},
         ht_all & ~cap::ht40,
         0,
         20,
         nullptr},
        {"no_80_no_160",
         {5785,
          std::nullopt,
          std::nullopt,
          {NL80211_FREQUENCY_ATTR_NO_80MHZ, NL80211_FREQUENCY_ATTR_NO_160MHZ}},
         cap::ht20 | cap::ht40,
         0,
         20,
         nullptr},
        {"no_20",
         {5805, std::nullopt, std::nullopt, {NL80211_FREQUENCY_ATTR_NO_20MHZ}},
         ht_all & ~cap::ht20,
         0,
         20,
         nullptr},
        {"no_ir_kept_and_marked",
         {5865, std::nullopt, std::nullopt, {NL80211_FREQUENCY_ATTR_NO_IR}},
         ht_all | cap::no_ir,
         0,
         20,
         nullptr},
        {"power_in_mbm", {5825, std::nullopt, std::nullopt, {}, 2399}, ht_all, 0, 23, nullptr},
        {"power_absent", {5845, std::nullopt, std::nullopt, {}, std::nullopt}, ht_all, 0, 0, nullptr},
        // A real kernel's simulated radios list 5.9 GHz frequencies 5 MHz apart.
        {"off_the_20_mhz_raster",
         {5850},
         std::nullopt,
         0,
         0,
         "5850 MHz is not a 20 MHz channel of the band plan; ignored"},
        {"centre_of_a_wider_channel",
         {5210},
         std::nullopt,
         0,
         0,
         "5210 MHz is not a 20 MHz channel of the band plan; ignored"},
    };
    for (auto const& r : rows) {
        runtime::clear_logs();
        info.invalidate_channel_list();
        load(info, {r.reported});
        auto const& list = info.get_channel_list();
        auto const it = list.find(mhz(r.reported.mhz));
        if (!r.capabilities) {
            EXPECT_TRUE(list.empty()) << r.name;
            if (r.warning) {
                EXPECT_TRUE(logged(CLOG_LEVEL_WARNING, r.warning)) << r.name;
                runtime::clear_logs();
                load(info, {r.reported});
                EXPECT_FALSE(logged(CLOG_LEVEL_WARNING, r.warning)) << r.name << ": warned once";
            }
            continue;
        }
        ASSERT_NE(it, list.end()) << r.name;
        EXPECT_EQ(it->second.get_capabilities(), *r.capabilities) << r.name;
        EXPECT_EQ(it->second.get_state(), r.state) << r.name;
        EXPECT_EQ(it->second.get_power().as_dBm(), r.power_dbm) << r.name;
        if (r.warning) {
            EXPECT_TRUE(logged(CLOG_LEVEL_WARNING, r.warning)) << r.name;
        } else {
            // The two known CAC times, or none, are not worth a warning.
            for (auto const& record : runtime::logs())
                EXPECT_NE(record.level, CLOG_LEVEL_WARNING) << r.name << ": " << record.text;
        }
    }
}

TEST_F(channel_info_test, refresh_only_tightens) {
    struct row {
        char const* name;
        wiphy_freq loaded;
        uint32_t loaded_state;                 // ORed in after the load
        std::optional<wiphy_freq> refreshed;   // empty: not in the refreshed dump
        std::optional<uint32_t> capabilities;  // empty: dropped from the list
        uint32_t state;
        short power_dbm;
        char const* warning;  // null: no warning at all
    };
    // A refresh may take rights away but not give them back. In the last row the channel was
    // loaded with NO_80MHZ and 14 dBm; the refresh reports it without the flag and with 30 dBm,
    // yet the entry keeps ht_all without ht80, 14 dBm and its interference flag, and no warning is
    // logged. In the other direction, a frequency loaded as plain and refreshed as DFS takes over
    // the DFS class together with the reported state.
    row const rows[] = {
        {"adds_dfs_with_its_state",
         {5260},
         0,
         wiphy_freq{5260, dfs_unavailable, 60000},
         ht_all | cap::dfs,
         cs::radar,
         20,
         "wl1: refresh of 5260 MHz (CH: 52): now a DFS channel"},
        {"adds_weather_for_a_long_cac",
         {5600},
         0,
         wiphy_freq{5600, dfs_usable, 600000},
         ht_all | cap::dfs_weather,
         cs::usable,
         20,
         "now a weather-radar DFS channel"},
        {"dfs_becomes_weather",
         {5620, dfs_usable, 60000},
         0,
         wiphy_freq{5620, dfs_usable, 600000},
         ht_all | cap::dfs_weather,
         cs::usable,
         20,
         "now a weather-radar DFS channel"},
        {"never_drops_a_dfs_class_and_keeps_cac",
         {5280, dfs_usable, 60000},
         cs::clearing,
         wiphy_freq{5280},
         ht_all | cap::dfs,
         cs::usable | cs::clearing,
         20,
         nullptr},
        {"keeps_radar_against_an_available_report",
         {5300, dfs_unavailable, 60000},
         0,
         wiphy_freq{5300, dfs_available, 60000},
         ht_all | cap::dfs,
         cs::radar,
         20,
         "Available DFS state ignored on RADAR-blocked channel: "},
        {"clears_a_forbidden_width",
         {5180},
         0,
         wiphy_freq{5180, std::nullopt, std::nullopt, {NL80211_FREQUENCY_ATTR_NO_80MHZ}},
         ht_all & ~cap::ht80,
         0,
         20,
         "no longer allows [HT80]"},
        {"disabled_is_dropped",
         {5200},
         0,
         wiphy_freq{5200, std::nullopt, std::nullopt, {NL80211_FREQUENCY_ATTR_DISABLED}},
         std::nullopt,
         0,
         0,
         "wl1: 5200 MHz (CH: 40) is disabled now, dropped from the channel list"},
        {"unreported_is_dropped",
         {5220},
         0,
         std::nullopt,
         std::nullopt,
         0,
         0,
         "wl1: 5220 MHz (CH: 44) is no longer reported, dropped from the channel list"},
        {"adds_no_ir",
         {5825},
         0,
         wiphy_freq{5825, std::nullopt, std::nullopt, {NL80211_FREQUENCY_ATTR_NO_IR}},
         ht_all | cap::no_ir,
         0,
         20,
         "no initiating radiation allowed now"},
        {"takes_the_lower_power",
         {5240},
         0,
         wiphy_freq{5240, std::nullopt, std::nullopt, {}, 1400},
         ht_all,
         0,
         14,
         "maximum power lowered from"},
        {"loosening_is_kept_as_loaded_with_its_interference",
         {5745, std::nullopt, std::nullopt, {NL80211_FREQUENCY_ATTR_NO_80MHZ}, 1400},
         cs::interference,
         wiphy_freq{5745, std::nullopt, std::nullopt, {}, 3000},
         ht_all & ~cap::ht80,
         cs::interference,
         14,
         nullptr},
    };
    for (auto const& r : rows) {
        info.invalidate_channel_list();
        // 5805 is in both dumps. The check below that it is still listed shows that a refresh
        // drops the entry concerned and not its neighbours.
        load(info, {r.loaded, {5805}});
        // The state is held in the entry, so the flags can be set only after the load has created
        // it.
        if (r.loaded_state != 0) info.set_channel_state_flag(mhz(r.loaded.mhz), r.loaded_state);
        // Cleared between the two loads, so that the checks below see what the refresh logged and
        // nothing from the first load.
        runtime::clear_logs();
        // A row without a refreshed record leaves this dump with 5805 alone, which is how a
        // frequency the driver stopped reporting looks.
        std::vector<wiphy_freq> refresh{{5805}};
        if (r.refreshed) refresh.push_back(*r.refreshed);
        load(info, refresh);
        auto const& list = info.get_channel_list();
        EXPECT_EQ(list.count(mhz(5805)), 1u) << r.name;
        auto const it = list.find(mhz(r.loaded.mhz));
        if (!r.capabilities) {
            EXPECT_EQ(it, list.end()) << r.name;
        } else {
            ASSERT_NE(it, list.end()) << r.name;
            EXPECT_EQ(it->second.get_capabilities(), *r.capabilities) << r.name;
            EXPECT_EQ(it->second.get_state(), r.state) << r.name;
            EXPECT_EQ(it->second.get_power().as_dBm(), r.power_dbm) << r.name;
        }
        if (r.warning)
            EXPECT_TRUE(logged(CLOG_LEVEL_WARNING, r.warning)) << r.name;
        else
            for (auto const& record : runtime::logs())
                EXPECT_NE(record.level, CLOG_LEVEL_WARNING) << r.name << ": " << record.text;
    }
}

TEST_F(channel_info_test, loading_without_country_is_refused) {
    radio.country_set = false;
    // This test takes the entry point that asks the driver itself. The other tests hand their
    // messages straight to process_wiphy_message. Without a country the call must end with -16 and
    // log the reason.
    EXPECT_EQ(status_of([&] { info.update_channel_list_from_get_wiphy(); }), -16);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "Country has not been set yet"));
}

TEST_F(channel_info_test, malformed_frequency_records_are_skipped) {
    // Built by hand because wiphy_message writes well-formed 32-bit frequencies only.
    msg_ptr msg(nlmsg_alloc(), &nlmsg_free);
    genlmsg_put(msg.get(), 0, 0, 0x1c, 0, 0, NL80211_CMD_NEW_WIPHY, 1);
    nlattr* bands = nla_nest_start(msg.get(), NL80211_ATTR_WIPHY_BANDS);
    nlattr* band = nla_nest_start(msg.get(), NL80211_BAND_5GHZ);
    nlattr* list = nla_nest_start(msg.get(), NL80211_BAND_ATTR_FREQS);
    nlattr* short_freq = nla_nest_start(msg.get(), 0);
    uint16_t const two_bytes = 5180;
    // The attribute type is right but the payload is two bytes long instead of four. Reading it as
    // a 32-bit value would take in bytes beyond the payload, so the record has to be skipped even
    // though the number in it is a valid channel.
    nla_put(msg.get(), NL80211_FREQUENCY_ATTR_FREQ, sizeof two_bytes, &two_bytes);
    nla_nest_end(msg.get(), short_freq);
    // A MHz value whose kHz form would wrap onto a 5 GHz channel.
    nlattr* wrapping = nla_nest_start(msg.get(), 1);
    // Times 1000 in 32 bits, the added 2^29 vanishes: 2^29 * 1000 is 125 * 2^32. What remains is
    // 5180000 kHz, which is channel 36. The range check therefore has to come before the
    // conversion.
    nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_FREQ, 5180u + (1u << 29));
    nla_nest_end(msg.get(), wrapping);
    // The valid record comes last, which shows that a bad one is passed over and does not end the
    // walk through the list.
    nlattr* good = nla_nest_start(msg.get(), 2);
    nla_put_u32(msg.get(), NL80211_FREQUENCY_ATTR_FREQ, 5200);
    nla_nest_end(msg.get(), good);
    nla_nest_end(msg.get(), list);
    nla_nest_end(msg.get(), band);
    nla_nest_end(msg.get(), bands);
    load_message(info, msg.get());
    ASSERT_EQ(info.get_channel_list().size(), 1u);
    EXPECT_EQ(info.get_channel_list().begin()->first, mhz(5200));
}

// ---- current channel ----

TEST_F(channel_info_test, current_channel_parse_converts_before_writing) {
    // The interface reply and the DFS event's vendor record carry the same
    // fields under their own attribute numbers and messages.
    struct parser {
        char const* name;
        int primary_type, center_type, width_type;
        // Indexed by row.missing - 1, so the order must stay primary, centre, width. The two
        // parsers word the centre message differently.
        char const* missing[3];  // primary, centre, width
        bool via_reply_handler;
    };
    parser const parsers[] = {
        {"interface",
         NL80211_ATTR_WIPHY_FREQ,
         NL80211_ATTR_CENTER_FREQ1,
         NL80211_ATTR_CHANNEL_WIDTH,
         {"Failed to get channel info: primary frequency missing",
          "Failed to get channel info: center frequency missing",
          "Failed to get channel info: channel width missing"},
         true},
        {"radar",
         3,
         4,
         6,
         {"Failed to get channel info: primary frequency missing",
          "Failed to get channel info: center frequency1 missing",
          "Failed to get channel info: channel width missing"},
         false},
    };
    struct row {
        char const* name;
        std::optional<uint32_t> freq, center, width;
        kestrix_channel_info_t expected;
        // The parsers check in this order, so the row with no field at all expects 1, the primary.
        int missing;        // 1 primary, 2 centre, 3 width; 0 none
        char const* error;  // other than a missing field
    };
    // The starting content of the output record. Its frequencies and width differ from those of
    // the successful rows, so a partial write would show. The puncture map 6 stays in the
    // successful results as well, since the messages carry no puncturing.
    kestrix_channel_info_t const before{5180000, 5190000, KESTRIX_CHANNEL_WIDTH_40, 6};
    // Rows that fail expect the record unchanged, even when the frequencies were fine and just the
    // width was refused. The width 0x88000000 is outside the enumeration and must be logged as the
    // unsigned number 2281701376, not as a negative one.
    row const rows[] = {
        {"complete",
         5500,
         5530,
         NL80211_CHAN_WIDTH_80,
         {5500000, 5530000, KESTRIX_CHANNEL_WIDTH_80, 6},
         0,
         nullptr},
        {"no_ht_20",
         5500,
         5500,
         NL80211_CHAN_WIDTH_20_NOHT,
         {5500000, 5500000, KESTRIX_CHANNEL_WIDTH_20, 6},
         0,
         nullptr},
        {"80p80_is_refused", 5500, 5530, NL80211_CHAN_WIDTH_80P80, before, 0, "Unsupported channel width 4"},
        {"320_is_refused", 5500, 5530, NL80211_CHAN_WIDTH_320, before, 0, "Unsupported channel width 13"},
        {"width_number_outside_the_kernel_enumeration", 5500, 5530, 0x88000000u, before, 0,
         "Unsupported channel width 2281701376"},
        {"no_primary", std::nullopt, 5530, NL80211_CHAN_WIDTH_80, before, 1, nullptr},
        {"no_center", 5500, std::nullopt, NL80211_CHAN_WIDTH_80, before, 2, nullptr},
        {"no_width", 5500, 5530, std::nullopt, before, 3, nullptr},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, before, 1, nullptr},
    };
    for (auto const& p : parsers) {
        for (auto const& r : rows) {
            runtime::clear_logs();
            msg_ptr msg(nlmsg_alloc(), &nlmsg_free);
            genlmsg_put(msg.get(), 0, 0, 0x1c, 0, 0, NL80211_CMD_NEW_INTERFACE, 1);
            // Fields are written under the attribute numbers of the parser being tested, so one
            // table of rows serves both message layouts. An empty field is not written at all.
            if (r.freq) nla_put_u32(msg.get(), p.primary_type, *r.freq);
            if (r.center) nla_put_u32(msg.get(), p.center_type, *r.center);
            if (r.width) nla_put_u32(msg.get(), p.width_type, *r.width);
            // A fresh copy for each run, as a successful parse overwrites it. The reply handler is
            // expected to return NL_SKIP in failing rows too, so the record and the log are what
            // tell success from failure.
            kestrix_channel_info_t parsed = before;
            if (p.via_reply_handler)
                EXPECT_EQ(channel_info::process_get_interface_response(msg.get(), &parsed), NL_SKIP)
                    << p.name << " " << r.name;
            else
                channel_info::parse_radar_channel_info_from_nlattr(parsed,
                                                                   nl_msg_wrapper::parse_msg(msg.get()));
            EXPECT_EQ(kestrix_types_channel_info_compare(&parsed, &r.expected), 0) << p.name << " " << r.name;
            if (r.missing != 0) {
                // missing counts from 1 and the array from 0. The loop that follows starts at
                // r.missing, which is already the next field: with the primary missing it looks
                // for the centre and width messages, at index 1 and 2, and expects neither.
                EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, p.missing[r.missing - 1])) << p.name << " " << r.name;
                // Only the first missing field is named.
                for (int other = r.missing; other < 3; ++other)
                    EXPECT_FALSE(logged(CLOG_LEVEL_ERROR, p.missing[other])) << p.name << " " << r.name;
            }
            if (r.error) {
                EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, r.error)) << p.name << " " << r.name;
            }
        }
    }
}

TEST_F(channel_info_test, current_channel_flags_follow_channel_and_puncturing) {
    struct row {
        char const* name;
        kestrix_channel_info_t current;
        states preset;
        bool clear_cac;
        states expected;
    };
    // Puncture bits count from the lowest channel of the block: 0b0100 in the 80 MHz block from 36
    // is the third channel, 44, which gets punctured in place of active. An update also removes
    // active and primary from channels outside the new block. A channel in CAC gets neither flag,
    // unless the reset is requested, which returns it to usable first and then marks it active. An
    // empty current record leaves the flags as they are and logs a warning.
    row const rows[] = {
        {"80_mhz_punctured_44",
         current(5180, KESTRIX_CHANNEL_WIDTH_80, 0b0100),
         {},
         false,
         {{36, cs::active | cs::primary},
          {40, cs::active},
          {44, cs::punctured},
          {48, cs::active},
          {52, cs::usable}}},
        {"primary_elsewhere_in_block",
         current(5220, KESTRIX_CHANNEL_WIDTH_40),
         {{36, cs::active | cs::primary}},
         false,
         {{36, 0}, {40, 0}, {44, cs::active | cs::primary}, {48, cs::active}, {52, cs::usable}}},
        {"cac_entry_gets_neither",
         current(5260, KESTRIX_CHANNEL_WIDTH_80),
         {{56, cs::clearing}},
         false,
         {{52, cs::usable | cs::active | cs::primary},
          {56, cs::usable | cs::clearing},
          {60, cs::usable | cs::active}}},
        {"reset_clears_cac_first",
         current(5260, KESTRIX_CHANNEL_WIDTH_80),
         {{56, cs::clearing}},
         true,
         {{52, cs::usable | cs::active | cs::primary}, {56, cs::usable | cs::active}}},
        {"invalid_current_info_changes_nothing",
         kestrix_channel_info_t{},
         {{40, cs::active}},
         false,
         {{40, cs::active}}},
    };
    for (auto const& r : rows) {
        info.invalidate_channel_list();
        load(info, join({range5(36, 48), range5(52, 64, dfs_usable)}));
        // The preset flags are added to what the load gave, so channel 56 starts as usable and
        // clearing, not as clearing alone.
        for (auto const& [c, flags] : r.preset) info.set_channel_state_flag(mhz(ch5(c)), flags);
        // The update reads the stored current channel, so it has to be set first.
        info.set_current_info(r.current);
        info.update_channel_states_from_info(r.clear_cac);
        for (auto const& [c, expected] : r.expected)
            EXPECT_EQ(info.get_channel_state(mhz(ch5(c))), expected) << r.name << " channel " << c;
    }
    // The logs are not cleared in the loop, so the warning from the last row can still be found
    // here.
    EXPECT_TRUE(logged(CLOG_LEVEL_WARNING, "wl1: Could not get channel range for current channel info:"));
}

TEST_F(channel_info_test, current_channel_flags_walk_by_frequency) {
    struct row {
        char const* name;
        unsigned char band;
        std::vector<unsigned> list_mhz;
        unsigned primary_mhz;
        uint16_t width;
        // Members of a block are 20 MHz apart in frequency, whatever their numbers say. On 2.4 GHz
        // a 40 MHz channel on 1 reaches 5, at 2432, and skips the listed 2417 to 2427. On 6 GHz
        // channel 2 lies at 5935, below channel 1 at 5955, so a walk from 1 to 5 by channel number
        // would wrongly take it in.
        std::vector<unsigned> active_mhz;
    } const rows[] = {
        {"2g4_40_on_1_and_5",
         KESTRIX_RADIO_BAND_2G4,
         {2412, 2417, 2422, 2427, 2432, 2437},
         2412,
         KESTRIX_CHANNEL_WIDTH_40,
         {2412, 2432}},
        {"6g_40_on_1_and_5_passes_channel_2",
         KESTRIX_RADIO_BAND_6G,
         {5935, 5955, 5975, 5995},
         5955,
         KESTRIX_CHANNEL_WIDTH_40,
         {5955, 5975}},
        {"6g_channel_2_alone", KESTRIX_RADIO_BAND_6G, {5935, 5955}, 5935, KESTRIX_CHANNEL_WIDTH_20, {5935}},
    };
    for (auto const& r : rows) {
        // Set before the load, which keeps just the frequencies of the owner's band.
        radio.band = r.band;
        info.invalidate_channel_list();
        std::vector<wiphy_freq> freqs;
        for (unsigned f : r.list_mhz) freqs.push_back({f});
        load(info, freqs);
        info.set_current_info(current(r.primary_mhz, r.width));
        info.update_channel_states_from_info(false);
        // Collected in list order, which runs by ascending frequency, so the vectors can be
        // compared directly.
        std::vector<unsigned> active;
        for (auto const& [f, entry] : info.get_channel_list())
            if ((entry.get_state() & cs::active) != 0) active.push_back(f.as_MHz());
        EXPECT_EQ(active, r.active_mhz) << r.name;
    }
}

TEST_F(channel_info_test, puncture_bits_count_channels_missing_from_the_list) {
    // Channel 40 is absent from the list. Bit 1 of the puncture map means the second 20 MHz of the
    // block, 5200 MHz, and not the second entry found. Counting entries would put the puncture on
    // 44, which is expected to be plainly active.
    load(info, {{ch5(36)}, {ch5(44)}, {ch5(48)}});
    info.set_current_info(current(5180, KESTRIX_CHANNEL_WIDTH_80, 0b0010));
    info.update_channel_states_from_info(false);
    EXPECT_EQ(info.get_channel_state(mhz(5180)), cs::active | cs::primary);
    EXPECT_EQ(info.get_channel_state(mhz(5220)), cs::active);
    EXPECT_EQ(info.get_channel_state(mhz(5240)), cs::active);
}

TEST_F(channel_info_test, primary_outside_the_list_is_an_error) {
    load(info, range5(36, 48));
    // This record is valid in itself, but its primary has no entry. Unlike an empty record, which
    // just warns, that ends the update with -22.
    info.set_current_info(current(5500, KESTRIX_CHANNEL_WIDTH_20));
    EXPECT_EQ(status_of([&] { info.update_channel_states_from_info(false); }), -22);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "No channel entry for frequency 5500 MHz found"));
    // A state lookup does not invent an entry for an unknown frequency. It throws instead.
    EXPECT_THROW(info.get_channel_state(mhz(5500)), std::out_of_range);
}

// ---- DFS events ----

TEST_F(channel_info_test, dfs_events_mark_only_radar_channels_of_the_record) {
    using event = std::pair<kestrix_channel_info_t, mtk_nl80211_dfs_event_type>;
    struct row {
        char const* name;
        states driver;  // DFS state the driver reports for 52-64 (usable when not named)
        std::vector<event> before;
        states extra;  // flags set on top, as other parts of the system do
        event applied;
        states expected;
        std::vector<unsigned> changed;
        // Null means that the log is not checked, not that it must be empty.
        char const* warning;
    };
    auto const ch52 = current(5260, KESTRIX_CHANNEL_WIDTH_20);
    auto const ch52_80 = current(5260, KESTRIX_CHANNEL_WIDTH_80);
    auto const radar = MTK_NL80211_DFS_RADAR_DETECTED;
    auto const started = MTK_NL80211_DFS_CAC_STARTED;
    auto const finished = MTK_NL80211_DFS_CAC_FINISHED;
    auto const aborted = MTK_NL80211_DFS_CAC_ABORTED;
    // 5240 at 160 MHz spans 36 to 64, so the radar row also covers channels that need no CAC: 48
    // stays 0 and is not among the changed ones. 52 and 56 were available and end as radar alone,
    // while 60 and 64 keep usable beside radar. An abort returns channels to usable, except those
    // that saw radar during the CAC, which stay blocked. A start on an available channel warns and
    // still puts it into CAC; on a blocked channel it warns and changes nothing.
    row const rows[] = {
        {"radar_blocks_every_radar_channel_of_the_record",
         {{52, dfs_available}, {56, dfs_available}},
         {},
         {},
         {current(5240, KESTRIX_CHANNEL_WIDTH_160), radar},
         {{48, 0},
          {52, cs::radar},
          {56, cs::radar},
          {60, cs::usable | cs::radar},
          {64, cs::usable | cs::radar}},
         {52, 56, 60, 64},
         nullptr},
        {"radar_on_blocked_channels_changes_nothing",
         {{52, dfs_unavailable}, {56, dfs_unavailable}, {60, dfs_unavailable}, {64, dfs_unavailable}},
         {},
         {},
         {ch52_80, radar},
         {{52, cs::radar}, {64, cs::radar}},
         {},
         nullptr},
        {"cac_finished_clears_only_channels_in_cac",
         {},
         {{ch52, started}},
         {},
         {ch52_80, finished},
         {{52, cs::available}, {56, cs::usable}},
         {52},
         "CAC finished on channel without active CAC: "},
        {"cac_aborted_after_radar_blocks",
         {},
         {{ch52_80, started}},
         {{52, cs::radar}},
         {ch52_80, aborted},
         {{52, cs::radar}, {56, cs::usable}, {64, cs::usable}},
         {52, 56, 60, 64},
         nullptr},
        {"cac_aborted_without_cac",
         {},
         {},
         {},
         {ch52, aborted},
         {{52, cs::usable}},
         {},
         "CAC aborted on channel without active CAC: "},
        {"cac_started_on_usable_and_clear_channels",
         {{52, dfs_available}, {56, dfs_unavailable}},
         {},
         {},
         {ch52_80, started},
         {{52, cs::clearing}, {56, cs::radar}, {60, cs::clearing}, {64, cs::clearing}},
         {52, 60, 64},
         "CAC started on already available channel: "},
        {"cac_started_on_radar_channel_warns",
         {{52, dfs_unavailable}},
         {},
         {},
         {ch52, started},
         {{52, cs::radar}},
         {},
         "CAC started on non-usable channel: "},
    };
    for (auto const& r : rows) {
        runtime::clear_logs();
        info.invalidate_channel_list();
        std::vector<wiphy_freq> freqs = range5(36, 48);
        for (unsigned c = 52; c <= 64; c += 4) {
            // Channels the row does not name are reported as usable, that is, still waiting for
            // their CAC.
            auto const named = r.driver.find(c);
            freqs.push_back({ch5(c), named == r.driver.end() ? dfs_usable : named->second, 60000});
        }
        load(info, freqs);
        // Earlier events go through the same function as the event under test, so a row starts
        // from states that a real sequence can reach. The extra flags come after them, as a mark
        // may remove flags set before it.
        for (auto const& [record, type] : r.before) info.set_dfs_flags_from_info(record, type);
        for (auto const& [c, flags] : r.extra) info.set_channel_state_flag(mhz(ch5(c)), flags);

        // The returned set holds the channels whose state really changed. A repeated radar event
        // on blocked channels therefore returns an empty set.
        channel_entry_set const changed = info.set_dfs_flags_from_info(r.applied.first, r.applied.second);
        std::vector<unsigned> changed_channels;
        for (auto const& e : changed) changed_channels.push_back(channel_of(e.get_frequency()));
        EXPECT_EQ(changed_channels, r.changed) << r.name;
        for (auto const& [c, expected] : r.expected)
            EXPECT_EQ(info.get_channel_state(mhz(ch5(c))), expected) << r.name << " channel " << c;
        if (r.warning) {
            EXPECT_TRUE(logged(CLOG_LEVEL_WARNING, r.warning)) << r.name;
        }
    }
}

TEST_F(channel_info_test, dfs_event_errors) {
    load(info, range5(52, 64, dfs_usable));
    // An event type the function does not handle is refused with -22, although the channel record
    // is valid. An empty record with a known type is milder: a warning and an empty set. The last
    // check shows that neither call touched the state.
    EXPECT_EQ(status_of([&] {
                  info.set_dfs_flags_from_info(current(5260, KESTRIX_CHANNEL_WIDTH_80),
                                               MTK_NL80211_DFS_NOP_FINISHED);
              }),
              -22);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "Invalid DFS type: 4"));
    EXPECT_TRUE(
        info.set_dfs_flags_from_info(kestrix_channel_info_t{}, MTK_NL80211_DFS_RADAR_DETECTED).empty());
    EXPECT_TRUE(logged(CLOG_LEVEL_WARNING, "wl1: Could not get channel range for DFS info:"));
    EXPECT_EQ(info.get_channel_state(mhz(5260)), cs::usable);
}

TEST_F(channel_info_test, cac_running_helpers) {
    load(info, range5(52, 64, dfs_usable));
    EXPECT_FALSE(info.is_cac_running());
    EXPECT_FALSE(info.get_cac_running_block().has_value());
    // The running block is derived from the entries in CAC. One started channel gives a single 56
    // at 20 MHz. Once the event below puts 52 to 64 into CAC, the same call returns an 80 MHz
    // block.
    info.set_dfs_flags_from_info(current(5280, KESTRIX_CHANNEL_WIDTH_20), MTK_NL80211_DFS_CAC_STARTED);
    EXPECT_TRUE(info.is_cac_running());
    auto const block = info.get_cac_running_block();
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->get_entries().size(), 1u);
    EXPECT_EQ(block->get_first_frequency(), mhz(5280));
    info.set_dfs_flags_from_info(current(5260, KESTRIX_CHANNEL_WIDTH_80), MTK_NL80211_DFS_CAC_STARTED);
    EXPECT_EQ(info.get_cac_running_block()->get_kestrix_channel_width(), KESTRIX_CHANNEL_WIDTH_80);
    // Returns the channels to usable and not to available, since a CAC that was cut short proves
    // nothing.
    info.clear_cac_running();
    EXPECT_FALSE(info.is_cac_running());
    EXPECT_EQ(info.get_channel_state(mhz(5280)), cs::usable);
}

// ---- reports and checks ----

TEST_F(channel_info_test, active_dfs_channel_without_cac_is_a_sanity_finding_unless_radar_move_runs) {
    // 52 is loaded as usable, so making it the current channel leaves it active without a finished
    // CAC, which is what the sanity check looks for.
    load(info, join({range5(36, 48), range5(52, 64, dfs_usable)}));
    info.set_current_info(current(5260, KESTRIX_CHANNEL_WIDTH_20));
    info.update_channel_states_from_info(false);

    EXPECT_EQ(status_of([&] { info.verify_channel_states(); }), status_failure);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "Active on non-available channel:"));
    // ASSERT, because the next lines index into the events. The size of the record is checked for
    // the same reason before it is copied.
    ASSERT_EQ(runtime::events().size(), 1u);
    EXPECT_EQ(runtime::events()[0].channel, "sanity");
    auto const& record = runtime::events()[0].data;
    ASSERT_EQ(record.size(), sizeof(ostra_hal_event_sanity_t));
    ostra_hal_event_sanity_t sanity{};
    // The event data is a plain run of bytes, so it is copied into a proper structure instead of
    // being read through a cast pointer. The attachment pointer in it still refers to the original
    // object, which whoever takes the event must delete.
    std::memcpy(&sanity, record.data(), sizeof sanity);
    EXPECT_EQ(std::string(sanity.description),
              sanity_report_map.at(sanity_report_reason::active_on_non_available_channel).description);
    delete sanity.attachment;  // as the daemon's sanity report does

    // The move check ends its own context, as after a radar.
    int replaced_checks = 0;
    int checks = 0;
    // Starting a second context replaces the first together with its pending check, so
    // replaced_checks must still be 0 at the end, long after its time would have come.
    info.start_radar_context(current(5260, KESTRIX_CHANNEL_WIDTH_20), [&] { ++replaced_checks; });
    info.start_radar_context(current(5280, KESTRIX_CHANNEL_WIDTH_20), [&] {
        ++checks;
        // Ends the context from inside its own check. After this the context is gone and the check
        // does not run again, which the later advance by 60000 ms confirms.
        info.end_radar_context();
    });
    ASSERT_NE(info.get_radar_context(), nullptr);
    EXPECT_EQ(info.get_radar_context()->get_channel_info().primary_frequency, 5280000u);
    // While a radar context exists, an active channel that is not available is expected, so the
    // same states that failed above now pass. The daemon's list leaves out active and primary
    // during that time.
    EXPECT_EQ(status_of([&] { info.verify_channel_states(); }), 0);
    kestrix_channel_list_ptr const hidden = info.get_kestrix_channel_list(true);
    ASSERT_EQ(hidden->count, 8u);
    for (uint32_t i = 0; i < hidden->count; ++i)
        EXPECT_EQ(hidden->entries[i].state & (cs::active | cs::primary), 0u) << i;

    // One millisecond short of 10 seconds nothing may have run. The next millisecond triggers the
    // check, which pins the delay to exactly 10000 ms.
    runtime::advance(9999);
    EXPECT_EQ(checks, 0);
    runtime::advance(1);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(info.get_radar_context(), nullptr);
    runtime::advance(60000);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(replaced_checks, 0);
    // With the context gone the same states are a finding again and a second event is sent, whose
    // attachment has to be deleted as well.
    EXPECT_EQ(status_of([&] { info.verify_channel_states(); }), status_failure);
    ASSERT_EQ(runtime::events().size(), 2u);
    std::memcpy(&sanity, runtime::events()[1].data.data(), sizeof sanity);
    delete sanity.attachment;

    kestrix_channel_list_ptr const shown = info.get_kestrix_channel_list(true);
    // Entry 4 is channel 52, after 36, 40, 44 and 48. Its active and primary flags were hidden
    // during the move and not lost.
    EXPECT_EQ(shown->entries[4].frequency, 5260000u);
    EXPECT_EQ(shown->entries[4].state, cs::usable | cs::active | cs::primary);
    EXPECT_EQ(info.get_kestrix_channel_list(false)->entries[4].state, 0u);

    // The start of a CAC takes active off the channel and the end of it brings available. The
    // update then marks 52 active again, and now the check has nothing to report.
    info.set_dfs_flags_from_info(current(5260, KESTRIX_CHANNEL_WIDTH_20), MTK_NL80211_DFS_CAC_STARTED);
    info.set_dfs_flags_from_info(current(5260, KESTRIX_CHANNEL_WIDTH_20), MTK_NL80211_DFS_CAC_FINISHED);
    info.update_channel_states_from_info(false);
    EXPECT_EQ(status_of([&] { info.verify_channel_states(); }), 0);
}

TEST_F(channel_info_test, steady_seconds_follow_the_loop_clock) {
    set_loop_clock(&runtime::now_ms);
    uint64_t const start = steady_seconds();
    // 1800999 ms must count as 1800 seconds: the rest is cut off, not rounded up. The sum works
    // out because the simulated clock stands on a whole second at the start.
    runtime::advance(1800 * 1000 + 999);
    EXPECT_EQ(steady_seconds(), start + 1800);
    // The clock is set for the whole process, so it is taken back to keep later tests from running
    // on the simulated one.
    set_loop_clock(nullptr);
}

TEST_F(channel_info_test, skip_lists_and_ht40_neighbours) {
    load(info, join({range5(36, 40), range5(52, 56, dfs_usable), range5(100, 100, dfs_available)}));
    info.set_channel_state_flag(mhz(5200), cs::interference);
    // Skipped are 40 for its interference and 52 and 56 because their CAC is still due. 36 needs
    // none and 100 is already cleared.
    EXPECT_EQ(info.get_skip_list(), (std::set<int>{40, 52, 56}));
    EXPECT_EQ(info.get_interference_skip_list(), (std::set<int>{40}));
    EXPECT_EQ(status_of([&] { info.verify_skip_list({36}); }), 0);
    // 36 and 100 are the two channels that could still be used, so skipping both leaves nothing,
    // although 40, 52 and 56 are not named in the list. With 36 alone, 100 remains and the check
    // passes.
    EXPECT_EQ(status_of([&] { info.verify_skip_list({36, 100}); }), -22);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "wl1: All channels marked to be skipped - abort"));

    struct row {
        unsigned primary;
        unsigned expected;
    };
    // The value is a bit mask: 1 for a listed neighbour 20 MHz above, 2 for one below. 36 has just
    // 40 above it, 56 just 52 below, and 100 has none. Being listed is enough here, as 40 counts
    // for 36 in spite of its interference.
    for (auto const& r : {row{5180, 1}, row{5200, 2}, row{5280, 2}, row{5260, 1}, row{5500, 0}}) {
        info.set_current_info(current(r.primary, KESTRIX_CHANNEL_WIDTH_20));
        EXPECT_EQ(info.get_current_ht40plusminus(), r.expected) << r.primary;
    }
    // Loaded over the existing list, which takes in 44 as a new entry. 40 now has neighbours on
    // both sides, so the mask is 1 + 2 = 3.
    load(info, join({range5(36, 44), range5(52, 56, dfs_usable), range5(100, 100, dfs_available)}));
    info.set_current_info(current(5200, KESTRIX_CHANNEL_WIDTH_20));
    EXPECT_EQ(info.get_current_ht40plusminus(), 3u);
}

TEST_F(channel_info_test, station_channel_narrows_towards_the_primary) {
    // The own channel is 36 at 80 MHz with channel 44 punctured. Narrowed to 20 MHz the centre is
    // the primary itself, at 40 MHz it is 5190, between 36 and 40, and at 80 MHz it stays 5210.
    // The puncture map is expected to be 0 in all three results.
    info.set_current_info(kestrix_channel_info_t{5180000, 5210000, KESTRIX_CHANNEL_WIDTH_80, 4});
    struct row {
        uint16_t width;
        uint32_t center;
    };
    for (auto const& r : {row{KESTRIX_CHANNEL_WIDTH_20, 5180000}, row{KESTRIX_CHANNEL_WIDTH_40, 5190000},
                          row{KESTRIX_CHANNEL_WIDTH_80, 5210000}}) {
        kestrix_channel_info_t const s = info.get_station_kestrix_channel_info(r.width);
        EXPECT_EQ(s.primary_frequency, 5180000u) << r.width;
        EXPECT_EQ(s.center_frequency, r.center) << r.width;
        EXPECT_EQ(s.channel_width, r.width);
        EXPECT_EQ(s.puncture_map, 0);
    }
    // Here the primary lies above the centre, so narrowing has to move the centre upwards. Moving
    // it in a fixed direction would pass the cases above and fail this one.
    info.set_current_info(kestrix_channel_info_t{5300000, 5270000, KESTRIX_CHANNEL_WIDTH_80, 0});
    EXPECT_EQ(info.get_station_kestrix_channel_info(KESTRIX_CHANNEL_WIDTH_20).center_frequency, 5300000u);
    // A station wider than the own channel is held to the own width and centre, with a warning. A
    // number that is no width code, such as 3, is an error instead.
    kestrix_channel_info_t const wider = info.get_station_kestrix_channel_info(KESTRIX_CHANNEL_WIDTH_160);
    EXPECT_EQ(wider.channel_width, KESTRIX_CHANNEL_WIDTH_80);
    EXPECT_EQ(wider.center_frequency, 5270000u);
    EXPECT_TRUE(
        logged(CLOG_LEVEL_WARNING, "Station bandwidth is larger than our own bandwidth: 160 MHz > 80 MHz"));
    EXPECT_EQ(status_of([&] { info.get_station_kestrix_channel_info(3); }), -22);
}

TEST_F(channel_info_test, text_form_lists_every_entry) {
    load(info, range5(36, 40));
    std::ostringstream os;
    os << info;
    EXPECT_EQ(os.str(),
              "ifname wl1: Channel list (2):\n"
              "Freq: 5180 MHz | Channel:  36 | Power: 20 dBm | Capabilities: [HT20][HT40][HT80][HT160]\n"
              "Freq: 5200 MHz | Channel:  40 | Power: 20 dBm | Capabilities: [HT20][HT40][HT80][HT160]\n");
}

// ---- blocks and the choice of a channel ----

using block_list = std::vector<std::vector<unsigned>>;

// Picks the blocks of one width and turns their entries into channel numbers. The order of the
// blocks is kept, so the comparisons also check how the split sorts them.
block_list channels_of(std::vector<channel_block> const& blocks, uint16_t width) {
    block_list result;
    for (auto const& b : blocks) {
        if (b.get_kestrix_channel_width() != width) continue;
        std::vector<unsigned> channels;
        for (auto const& e : b.get_entries()) channels.push_back(channel_of(e.get_frequency()));
        result.push_back(channels);
    }
    return result;
}

TEST_F(channel_info_test, split_follows_the_channel_plan) {
    // Without 68-96 and 144, as in the European set.
    load(info, join({range5(36, 64), range5(100, 140, dfs_available)}));
    std::vector<channel_block> const blocks = info.split_into_blocks();
    EXPECT_EQ(channels_of(blocks, KESTRIX_CHANNEL_WIDTH_160),
              (block_list{{36, 40, 44, 48, 52, 56, 60, 64}, {100, 104, 108, 112, 116, 120, 124, 128}}));
    EXPECT_EQ(channels_of(blocks, KESTRIX_CHANNEL_WIDTH_80),
              (block_list{{36, 40, 44, 48}, {52, 56, 60, 64}, {100, 104, 108, 112}, {116, 120, 124, 128}}));
    block_list const forty = channels_of(blocks, KESTRIX_CHANNEL_WIDTH_40);
    // Four pairs from 36 to 64 and five from 100 to 136. 140 is left over because its partner 144
    // is not listed, and for the same reason 132 to 140 form no 80 MHz block. At 20 MHz the 8 and
    // 11 channels give 19 blocks.
    EXPECT_EQ(forty.size(), 9u);
    EXPECT_EQ(forty.back(), (std::vector<unsigned>{132, 136}));
    EXPECT_EQ(channels_of(blocks, KESTRIX_CHANNEL_WIDTH_20).size(), 19u);
    // Widest first, each width in ascending order.
    EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end()));
    EXPECT_EQ(info.split_into_blocks({KESTRIX_CHANNEL_WIDTH_40}).size(), 9u);

    // Adding 144 completes the 80 MHz block from 132. The number of 160 MHz blocks stays at two,
    // as the four channels above 128 are half of what another one would need.
    load(info, join({range5(36, 64), range5(100, 144, dfs_available)}));
    block_list const eighty = channels_of(info.split_into_blocks(), KESTRIX_CHANNEL_WIDTH_80);
    EXPECT_EQ(eighty.back(), (std::vector<unsigned>{132, 136, 140, 144}));
    EXPECT_EQ(channels_of(info.split_into_blocks(), KESTRIX_CHANNEL_WIDTH_160).size(), 2u);
}

TEST_F(channel_info_test, widths_the_country_forbids_form_no_blocks) {
    // 100-128 may not carry 160 MHz; 132-140 may not carry 80 MHz; 149 not even 40 MHz.
    auto restricted = [](unsigned first, unsigned last, std::vector<int> flags) {
        // Reported as available, so that the width flags and not a pending CAC are what limits the
        // blocks.
        std::vector<wiphy_freq> freqs = range5(first, last, dfs_available);
        for (auto& f : freqs) f.flags = flags;
        return freqs;
    };
    load(info,
         join({restricted(100, 128, {NL80211_FREQUENCY_ATTR_NO_160MHZ}),
               restricted(132, 140, {NL80211_FREQUENCY_ATTR_NO_80MHZ}),
               restricted(149, 153,
                          {NL80211_FREQUENCY_ATTR_NO_HT40_MINUS, NL80211_FREQUENCY_ATTR_NO_HT40_PLUS})}));
    std::vector<channel_block> const blocks = info.split_into_blocks();
    EXPECT_TRUE(channels_of(blocks, KESTRIX_CHANNEL_WIDTH_160).empty());
    EXPECT_EQ(channels_of(blocks, KESTRIX_CHANNEL_WIDTH_80),
              (block_list{{100, 104, 108, 112}, {116, 120, 124, 128}}));
    EXPECT_EQ(channels_of(blocks, KESTRIX_CHANNEL_WIDTH_40).back(), (std::vector<unsigned>{132, 136}));
    // 8 channels from 100 to 128, 3 from 132 to 140, and 149 and 153 make 13. Width flags do not
    // cost a channel its 20 MHz block.
    EXPECT_EQ(channels_of(blocks, KESTRIX_CHANNEL_WIDTH_20).size(), 13u)
        << "every channel keeps its own block";

    struct row {
        char const* name;
        unsigned mhz;
        uint16_t expected;
    } const rows[] = {
        {"80_where_160_is_forbidden", 5500, KESTRIX_CHANNEL_WIDTH_80},
        {"40_where_80_is_forbidden", 5660, KESTRIX_CHANNEL_WIDTH_40},
        {"20_where_40_is_forbidden", 5745, KESTRIX_CHANNEL_WIDTH_20},
    };
    for (auto const& r : rows) EXPECT_EQ(info.get_available_bandwidth(mhz(r.mhz)), r.expected) << r.name;
}

TEST_F(channel_info_test, every_grouping_the_band_plan_allows) {
    auto const list_24 = [](std::map<unsigned, int> flags) {
        std::vector<wiphy_freq> freqs;
        for (unsigned c = 1; c <= 11; ++c) {
            freqs.push_back({2407 + 5 * c});
            if (flags.count(c) != 0) freqs.back().flags = {flags.at(c)};
        }
        return freqs;
    };
    struct row {
        char const* name;
        unsigned char band;
        std::vector<wiphy_freq> list;
        uint16_t width;
        std::vector<unsigned> first_channels;  // of the blocks of that width
        unsigned current_mhz;                  // 0: none
        uint16_t current_width;
        unsigned chosen_mhz;
    } const rows[] = {
        {"2g4_channel_1_at_40_stays_on_1",
         KESTRIX_RADIO_BAND_2G4,
         list_24({}),
         KESTRIX_CHANNEL_WIDTH_40,
         {1, 2, 3, 4, 5, 6, 7},
         2412,
         KESTRIX_CHANNEL_WIDTH_40,
         2412},
        {"2g4_channel_1_at_20_stays_on_1",
         KESTRIX_RADIO_BAND_2G4,
         list_24({}),
         KESTRIX_CHANNEL_WIDTH_40,
         {1, 2, 3, 4, 5, 6, 7},
         2412,
         KESTRIX_CHANNEL_WIDTH_20,
         2412},
        {"2g4_channel_5_stays_in_the_lowest_pair",
         KESTRIX_RADIO_BAND_2G4,
         list_24({}),
         KESTRIX_CHANNEL_WIDTH_40,
         {1, 2, 3, 4, 5, 6, 7},
         2432,
         KESTRIX_CHANNEL_WIDTH_20,
         2432},
        {"2g4_secondary_below_forbidden_on_5",
         KESTRIX_RADIO_BAND_2G4,
         list_24({{5, NL80211_FREQUENCY_ATTR_NO_HT40_MINUS}}),
         KESTRIX_CHANNEL_WIDTH_40,
         {2, 3, 4, 5, 6, 7},
         0,
         0,
         2417},
        {"2g4_secondary_above_forbidden_on_1",
         KESTRIX_RADIO_BAND_2G4,
         list_24({{1, NL80211_FREQUENCY_ATTR_NO_HT40_PLUS}}),
         KESTRIX_CHANNEL_WIDTH_40,
         {2, 3, 4, 5, 6, 7},
         0,
         0,
         2417},
        {"6g_both_320_sets",
         KESTRIX_RADIO_BAND_6G,
         range6(1, 93),
         KESTRIX_CHANNEL_WIDTH_320,
         {1, 33},
         0,
         0,
         5955},
        {"6g_33_to_93_reaches_320",
         KESTRIX_RADIO_BAND_6G,
         range6(33, 93),
         KESTRIX_CHANNEL_WIDTH_320,
         {33},
         0,
         0,
         6115},
        {"6g_second_set_keeps_current_primary",
         KESTRIX_RADIO_BAND_6G,
         range6(33, 93),
         KESTRIX_CHANNEL_WIDTH_320,
         {33},
         6415,
         KESTRIX_CHANNEL_WIDTH_20,
         6415},
    };
    for (auto const& r : rows) {
        radio.band = r.band;
        info.invalidate_channel_list();
        load(info, r.list);
        info.set_current_info(r.current_mhz ? current(r.current_mhz, r.current_width)
                                            : kestrix_channel_info_t{});
        std::vector<unsigned> firsts;
        for (auto const& block : channels_of(info.split_into_blocks(), r.width))
            firsts.push_back(block.front());
        EXPECT_EQ(firsts, r.first_channels) << r.name;
        EXPECT_EQ(info.get_biggest_available_frequency(), mhz(r.chosen_mhz)) << r.name;
        if (r.band == KESTRIX_RADIO_BAND_6G) {
            EXPECT_EQ(info.get_available_bandwidth(mhz(r.chosen_mhz)), KESTRIX_CHANNEL_WIDTH_320) << r.name;
        }
    }

    // A block of the second 320 MHz set reports its own centre (channel 63).
    radio.band = KESTRIX_RADIO_BAND_6G;
    info.invalidate_channel_list();
    load(info, range6(33, 93));
    std::vector<channel_block> const blocks = info.split_into_blocks({KESTRIX_CHANNEL_WIDTH_320});
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks.front().get_kestrix_channel_info().center_frequency, 6265000u);
}

TEST_F(channel_info_test, no_320mhz_is_recorded_and_forbids_320_mhz_blocks) {
    radio.band = KESTRIX_RADIO_BAND_6G;
    struct row {
        char const* name;
        int flag_on_29;  // 0: none
        uint32_t capabilities_29;
        std::size_t blocks_320;
        uint16_t width_at_1;
    } const rows[] = {
        {"allowed", 0, ht_all | cap::ht320, 1, KESTRIX_CHANNEL_WIDTH_320},
        {"one_channel_without_320", NL80211_FREQUENCY_ATTR_NO_320MHZ, ht_all, 0, KESTRIX_CHANNEL_WIDTH_160},
    };
    for (auto const& r : rows) {
        std::vector<wiphy_freq> freqs;
        // 16 channels, enough for the first 320 MHz set and too few for the second, hence one
        // block at most.
        for (unsigned c = 1; c <= 61; c += 4) freqs.push_back({5950 + 5 * c});
        // Index 7 is channel 1 + 7 * 4 = 29, at 6095 MHz. One member without 320 MHz is enough to
        // rule out the whole block, and channel 1 falls back to the 160 MHz block from 1 to 29.
        if (r.flag_on_29 != 0) freqs[7].flags = {r.flag_on_29};
        info.invalidate_channel_list();
        load(info, freqs);
        EXPECT_EQ(info.get_channel_list().at(mhz(6095)).get_capabilities(), r.capabilities_29) << r.name;
        EXPECT_EQ(channels_of(info.split_into_blocks(), KESTRIX_CHANNEL_WIDTH_320).size(), r.blocks_320)
            << r.name;
        EXPECT_EQ(info.get_available_bandwidth(mhz(5955)), r.width_at_1) << r.name;
    }
}

TEST_F(channel_info_test, best_channel_choice) {
    struct row {
        char const* name;
        std::vector<wiphy_freq> list;
        states extra;
        unsigned preferred;
        unsigned current_primary;
        unsigned expected_mhz;  // 0: nothing available
    };
    auto const eu = join({range5(36, 64), range5(100, 140, dfs_available)});
    auto const blocked_116 = join({range5(36, 64), range5(100, 112, dfs_available),
                                   range5(116, 116, dfs_unavailable), range5(120, 140, dfs_available)});
    // The widest available block wins and the lowest of equal ones. The current primary is kept if
    // it lies inside, otherwise the block's first channel is taken. A preferred channel goes
    // before width: radar on 116 breaks the 160 MHz block from 100, yet preferring 100 picks the
    // 80 MHz block there over the wider one at 36. Interference on 44 rules out both the 160 and
    // the 80 MHz block around it, so 52 to 64 win with 5260.
    row const rows[] = {
        {"lowest_widest_block", eu, {}, 0, 0, 5180},
        {"current_primary_kept_in_chosen_block", eu, {}, 0, 5220, 5220},
        {"current_primary_outside_chosen_block", eu, {}, 0, 5500, 5180},
        {"preferred_block_before_wider_one", blocked_116, {}, 100, 0, 5500},
        {"preferred_block_keeps_current_primary", blocked_116, {}, 100, 5520, 5520},
        {"preferred_not_allowed_falls_back", eu, {}, 144, 0, 5180},
        {"block_with_interference_skipped", range5(36, 64), {{44, cs::interference}}, 0, 0, 5260},
        {"nothing_available", range5(52, 64, dfs_usable), {}, 0, 0, 0},
        {"no_ir_never_chosen_even_preferred",
         join({no_ir(range5(36, 48)), range5(52, 64, dfs_usable)}),
         {},
         36,
         0,
         0},
        {"no_ir_dfs_chosen_after_its_cac",
         join({no_ir(range5(36, 48)), no_ir(range5(52, 64, dfs_available))}),
         {},
         0,
         5180,
         5260},
    };
    for (auto const& r : rows) {
        info.invalidate_channel_list();
        load(info, r.list);
        for (auto const& [c, flags] : r.extra) info.set_channel_state_flag(mhz(ch5(c)), flags);
        // The preference comes from the owner, and 0 stands for none. It is set in every row so
        // that the value of the row before does not linger.
        radio.preferred = r.preferred;
        info.set_current_info(r.current_primary ? current(r.current_primary, KESTRIX_CHANNEL_WIDTH_20)
                                                : kestrix_channel_info_t{});
        if (r.expected_mhz == 0) {
            EXPECT_EQ(status_of([&] { info.get_biggest_available_frequency(); }), status_failure) << r.name;
            EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "wl1: no available block found")) << r.name;
        } else {
            EXPECT_EQ(info.get_biggest_available_frequency(), mhz(r.expected_mhz)) << r.name;
        }
    }
}

TEST_F(channel_info_test, available_bandwidth_narrows_to_the_widest_available_block) {
    struct row {
        char const* name;
        unsigned mhz;
        int32_t expected;  // a width code, or the status thrown
    };
    load(info, join({range5(36, 64), range5(100, 112, dfs_available), range5(116, 116, dfs_unavailable),
                     range5(120, 140, dfs_available), range5(149, 149, dfs_usable)}));
    // Radar on 116 limits 100 to 80 MHz. 132 pairs with 136 but lacks 144 for 80 MHz, and 140 has
    // no partner at all. A channel that is blocked, still waits for its CAC or is not listed gives
    // -16 instead of a width.
    row const rows[] = {
        {"160", 5180, KESTRIX_CHANNEL_WIDTH_160},
        {"80_beside_radar", 5500, KESTRIX_CHANNEL_WIDTH_80},
        {"40_at_the_band_edge", 5660, KESTRIX_CHANNEL_WIDTH_40},
        {"20_without_partner", 5700, KESTRIX_CHANNEL_WIDTH_20},
        {"radar_channel", 5580, -16},
        {"not_cleared", 5745, -16},
        {"not_in_the_list", 5720, -16},
    };
    for (auto const& r : rows) {
        // Width codes are positive and the statuses negative, so the sign tells which kind of
        // result the row expects.
        if (r.expected < 0)
            EXPECT_EQ(status_of([&] { info.get_available_bandwidth(mhz(r.mhz)); }), r.expected) << r.name;
        else
            EXPECT_EQ(info.get_available_bandwidth(mhz(r.mhz)), r.expected) << r.name;
    }
}

TEST_F(channel_info_test, missing_or_no_ir_frequency_is_never_usable_on_any_band) {
    std::vector<wiphy_freq> us_24;  // channels 1-11, channel 1 without HT40
    for (unsigned c = 1; c <= 11; ++c) us_24.push_back({2407 + 5 * c});
    // Channel 1 carries both NO_HT40 flags and is still expected to give 40 MHz. On 2.4 GHz this
    // call reports 40 for a listed, usable channel, whereas on 5 GHz the same flags bring channel
    // 149 down to 20.
    us_24.front().flags = {NL80211_FREQUENCY_ATTR_NO_HT40_MINUS, NL80211_FREQUENCY_ATTR_NO_HT40_PLUS};
    // Channel 11, at 2462 MHz, is listed but may not start transmitting, which must give the same
    // -16 as a channel that is not listed.
    us_24.back().flags = {NL80211_FREQUENCY_ATTR_NO_IR};
    std::vector<wiphy_freq> low_6;  // channels 1-93
    // The list ends at 93, so 6435, which is channel 97, is the first frequency beyond it.
    for (unsigned c = 1; c <= 93; c += 4) low_6.push_back({5950 + 5 * c});
    struct row {
        char const* name;
        unsigned char band;
        std::vector<wiphy_freq> list;
        unsigned mhz;
        int32_t expected;  // a width code, or the status thrown
    } const rows[] = {
        {"2g4_channel_13_outside_a_us_list", KESTRIX_RADIO_BAND_2G4, us_24, 2472, -16},
        {"2g4_channel_14_outside_a_us_list", KESTRIX_RADIO_BAND_2G4, us_24, 2484, -16},
        {"2g4_listed_channel_without_ht40", KESTRIX_RADIO_BAND_2G4, us_24, 2412, KESTRIX_CHANNEL_WIDTH_40},
        {"2g4_no_ir_channel", KESTRIX_RADIO_BAND_2G4, us_24, 2462, -16},
        {"5g_channel_outside_the_list", KESTRIX_RADIO_BAND_5G, range5(36, 64), 5745, -16},
        {"5g_no_ir_channel", KESTRIX_RADIO_BAND_5G, no_ir(range5(149, 165)), 5745, -16},
        {"5g_no_ir_dfs_channel_after_its_cac", KESTRIX_RADIO_BAND_5G, no_ir(range5(52, 64, dfs_available)),
         5260, KESTRIX_CHANNEL_WIDTH_80},
        {"6g_channel_outside_the_list", KESTRIX_RADIO_BAND_6G, low_6, 6435, -16},
    };
    for (auto const& r : rows) {
        radio.band = r.band;
        info.invalidate_channel_list();
        load(info, r.list);
        if (r.expected < 0)
            EXPECT_EQ(status_of([&] { info.get_available_bandwidth(mhz(r.mhz)); }), r.expected) << r.name;
        else
            EXPECT_EQ(info.get_available_bandwidth(mhz(r.mhz)), r.expected) << r.name;
    }
}

TEST_F(channel_info_test, non_dfs_fallback) {
    load(info, join({range5(52, 64, dfs_available), range5(100, 104), range5(149, 149)}));
    EXPECT_EQ(info.get_non_dfs_channel(149), 149u);
    EXPECT_EQ(info.get_non_dfs_channel(52), 100u);
    EXPECT_EQ(info.get_non_dfs_channel(0), 100u);
    EXPECT_EQ(info.get_non_dfs_channel(36), 100u);
    // A US list: 169-177 allow no initiating radiation.
    info.invalidate_channel_list();
    load(info, join({range5(36, 40), range5(149, 165), no_ir(range5(169, 177))}));
    EXPECT_EQ(info.get_non_dfs_channel(173), 36u) << "a requested channel without initiating radiation";
    info.invalidate_channel_list();
    load(info, no_ir(range5(149, 177)));
    EXPECT_EQ(status_of([&] { info.get_non_dfs_channel(149); }), status_failure)
        << "no fallback without initiating radiation either";
    info.invalidate_channel_list();
    load(info, range5(36, 48));
    info.set_channel_state_flag(mhz(5180), cs::interference);
    EXPECT_EQ(info.get_non_dfs_channel(36), 40u) << "a requested channel blocked by interference";
    info.set_channel_state_flag(mhz(5200), cs::interference);
    EXPECT_EQ(info.get_non_dfs_channel(0), 44u) << "nor a fallback blocked by interference";
    info.invalidate_channel_list();
    load(info, range5(52, 64, dfs_available));
    EXPECT_EQ(status_of([&] { info.get_non_dfs_channel(0); }), status_failure);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "Failed to find non-DFS channel:"));
}

TEST_F(channel_info_test, a_move_carries_the_centre_of_the_available_block) {
    struct row {
        char const* name;
        unsigned char band;
        std::vector<wiphy_freq> list;
        unsigned primary_mhz;
        uint16_t width;
        unsigned center_mhz;
    } const rows[] = {
        // Channel 97 opens the second 320 MHz set; the first set's 65-125 holds it too.
        {"6g_second_320_set", KESTRIX_RADIO_BAND_6G, range6(97, 157), 6435, KESTRIX_CHANNEL_WIDTH_320, 6585},
        {"6g_first_320_set_when_available", KESTRIX_RADIO_BAND_6G, range6(65, 157), 6435,
         KESTRIX_CHANNEL_WIDTH_320, 6425},
        {"5g_160", KESTRIX_RADIO_BAND_5G, range5(100, 128), 5520, KESTRIX_CHANNEL_WIDTH_160, 5570},
    };
    for (auto const& r : rows) {
        radio.band = r.band;
        info.invalidate_channel_list();
        load(info, r.list);
        kestrix_channel_info_t const target = info.get_move_target(mhz(r.primary_mhz), r.width);
        EXPECT_EQ(target.primary_frequency, r.primary_mhz * 1000) << r.name;
        EXPECT_EQ(target.channel_width, r.width) << r.name;
        EXPECT_EQ(target.center_frequency, r.center_mhz * 1000) << r.name;
    }
}

TEST_F(channel_info_test, zero_wait_dfs_is_refused_during_lifetest) {
    load(info, join({range5(36, 48), range5(52, 64, dfs_usable)}));
    struct row {
        char const* name;
        bool lifetest;
        std::size_t starts;
    } const rows[] = {
        {"in normal operation the antenna clears 52-64", false, 1},
        {"during the lifetest nothing is started", true, 0},
    };
    for (auto const& r : rows) {
        runtime::clear_logs();
        radio.dfs_starts.clear();
        radio.lifetest = r.lifetest;
        info.trigger_zwdfs();
        EXPECT_EQ(radio.dfs_starts.size(), r.starts) << r.name;
        EXPECT_EQ(radio.zwdfs_resets, 0) << r.name << ": the antenna is not parked either";
        EXPECT_EQ(logged(CLOG_LEVEL_WARNING, "ZWDFS not possible during lifetest"), r.lifetest) << r.name;
    }
}

TEST_F(channel_info_test, supported_widths_by_band) {
    struct row {
        unsigned char band;
        std::vector<uint16_t> widths;
    };
    // The codes run from the widest to the narrowest. The 320 MHz code 32 is offered on 6 GHz
    // alone, and 2.4 GHz stops at 40 MHz, code 2.
    for (auto const& r : {row{KESTRIX_RADIO_BAND_2G4, {2, 1}}, row{KESTRIX_RADIO_BAND_5G, {16, 4, 2, 1}},
                          row{KESTRIX_RADIO_BAND_6G, {32, 16, 4, 2, 1}}}) {
        radio.band = r.band;
        auto const widths = info.get_supported_channel_widths();
        EXPECT_EQ(std::vector<uint16_t>(widths.begin(), widths.end()), r.widths);
    }
    // A band number outside the known three must give an error and not an empty set of widths.
    radio.band = 3;
    EXPECT_EQ(status_of([&] { info.get_supported_channel_widths(); }), -22);
    EXPECT_TRUE(logged(CLOG_LEVEL_ERROR, "wl1: invalid radio band: Invalid(3)"));
}

}  // namespace
}  // namespace qor::ostra_hal
