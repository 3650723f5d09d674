// Client records and the client details an access point reads from the
// driver: the GET_STA block decoded into the daemon's entry, the multi-link
// reply, and what a malformed or unexpected answer leaves unchanged.
#include "ap_params.hpp"
#include "event_decoder.hpp"
#include "include/ostra_hal.h"
#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "registry_roles.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"
#include "status_of.hpp"

#include <linux/nl80211.h>
#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
using ostra_test::configuration_builder;
using ostra_test::hw_description;
using ostra_test::param_list_builder;
using ostra_test::status_of;

namespace {

using station_table_ptr =
    std::unique_ptr<kestrix_station_table_t, decltype(&kestrix_types_station_table_free)>;

mac_addr const client(std::string("02:aa:00:00:00:01"));
mac_addr const other_client(std::string("02:aa:00:00:00:02"));

TEST(station_record, a_new_record_prints_its_initial_values) {
    std::ostringstream text;
    text << station(client);
    std::string const printed = text.str();
    // The leading newline ties a match to the start of a line, so a name that ends another name
    // cannot match by accident. MAC has none because it opens the text, and wlan_mode and caps are
    // looked up without a value.
    for (char const* line : {"MAC: 02:aa:00:00:00:01\n", "\nwlan_mode: ", "\nsignal_quality: 0\n",
                             "\nrx_signal_strength: 0\n", "\ntx_max: 0\n", "\nrx_streams: 0\n", "\ncaps ",
                             "\nmld_mac: 00:00:00:00:00:00\n", "\nmlo_link_t2lm_dl: 0\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << line;
    // The state and the link id are printed as words, so the expected lines are built with the
    // library's own string functions. A new record counts as authenticated and has no link id.
    std::ostringstream state, link;
    state << "\nconnection_state: " << kestrix_str_sta_state(KESTRIX_STA_STATE_AUTHENTICATED) << "\n";
    link << "\nmlo_link_id: " << kestrix_str_id(KESTRIX_ID_NONE) << "\n";
    EXPECT_NE(printed.find(state.str()), std::string::npos) << printed;
    EXPECT_NE(printed.find(link.str()), std::string::npos) << printed;
}

TEST(station_record, the_entry_carries_every_field_at_its_place) {
    station record(client);
    record.set_connection_state(KESTRIX_STA_STATE_CONNECTED);
    record.set_wlan_mode(0x30);
    record.set_wlan_security(6);
    record.set_signal_rssi(-61);
    record.set_signal_quality(50);
    kestrix_channel_info_t channel{};
    channel.primary_frequency = 5180000;
    channel.channel_width = KESTRIX_CHANNEL_WIDTH_40;
    record.set_channel_info(channel);
    // The four rates are 1 to 4 so that any two of them swapped in the entry would be noticed.
    record.set_rate_tx_max(1);
    record.set_rate_rx_max(2);
    record.set_rate_tx_current(3);
    record.set_rate_rx_current(4);
    record.set_streams_tx(2);
    record.set_streams_rx(3);
    record.set_station_capabilities(0x80040004);
    record.set_mld_mac(other_client);
    record.set_mlo_mode(KESTRIX_MLO_MODE_STR);
    record.set_mlo_link_id(2);
    record.set_mlo_link_t2lm_ul(0x0f);
    record.set_mlo_link_t2lm_dl(0xf0);

    kestrix_station_entry_t entry;
    // The entry starts filled with 0xee, so a checked field that the record fails to write keeps
    // that pattern and does not pass as a zero.
    std::memset(&entry, 0xee, sizeof entry);
    record.get_kestrix_station_entry(entry);
    auto const bytes = reinterpret_cast<unsigned char const*>(&entry);
    // Copying four bytes avoids reading through a cast pointer. The value comes out in the byte
    // order of the host, the same order in which the entry's own integers are stored.
    auto const le32 = [&](std::size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, bytes + at, 4);
        return value;
    };
    EXPECT_EQ(le32(0), 4u);
    EXPECT_EQ(le32(4), 0x30u);
    EXPECT_EQ(bytes[8], 6);
    EXPECT_EQ(mac_addr(bytes + 9), client);
    // The signal is a signed 16-bit value over two bytes: -61 is 0xffc3, stored as 0xc3 at 16 and
    // 0xff at 17. Without the cast the sum would be 65475.
    EXPECT_EQ(static_cast<int16_t>(bytes[16] | bytes[17] << 8), -61);
    EXPECT_EQ(bytes[18], 50);
    EXPECT_EQ(entry.channel_info.primary_frequency, 5180000u);
    EXPECT_EQ(le32(32), 1u);  // maximum transmit
    EXPECT_EQ(le32(36), 2u);  // maximum receive
    EXPECT_EQ(le32(40), 3u);  // current transmit
    EXPECT_EQ(le32(44), 4u);  // current receive
    EXPECT_EQ(bytes[48], 2);
    EXPECT_EQ(bytes[49], 3);
    EXPECT_EQ(le32(52), 0x80040004u);
    EXPECT_EQ(mac_addr(bytes + 56), other_client);
    EXPECT_EQ(le32(64), uint32_t{KESTRIX_MLO_MODE_STR});
    EXPECT_EQ(le32(68), 2u);
    EXPECT_EQ(bytes[72], 0x0f);
    EXPECT_EQ(bytes[73], 0xf0);
}

// The driver's client-information block with the fields the tests set.
struct sta_block {
    // 379 bytes is the least that still holds the flag at offset 378. A test below removes one
    // byte to get a block that the decoder turns down.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(379, 0);

    // The first six bytes name the client the block belongs to. The chains start at -60 because a
    // zero byte would be read as a signal of 0 dBm, stronger than any real one.
    explicit sta_block(mac_addr const& station = client) {
        std::memcpy(bytes.data(), station.bytes().data(), 6);
        set_rssi({-60, -60, -60, -60});
    }
    // The setters return the block so that calls can be chained, and at() throws when a test names
    // an offset outside it.
    sta_block& u8(std::size_t at, uint8_t value) {
        bytes.at(at) = value;
        return *this;
    }
    sta_block& le32(std::size_t at, uint32_t value) {
        // Writes the lowest byte first whatever the host's order is: 866 is 0x362 and becomes
        // 0x62, 0x03, 0, 0.
        for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
        return *this;
    }
    sta_block& set_rssi(std::array<int8_t, 4> const& chains) {
        // The cast keeps the bit pattern of the negative value, so -60 is stored as 0xc4 and the
        // decoder has to read it back as signed.
        for (std::size_t i = 0; i < 4; ++i) bytes[48 + i] = static_cast<uint8_t>(chains[i]);
        return *this;
    }
    sta_block& phy(uint32_t mode, uint32_t caps) { return le32(312, mode).le32(316, caps); }
};

// fill runs between opening and closing the nest, so whatever it puts becomes part of the vendor
// data. A reply with no vendor data at all has to be built without this helper.
qor::sim::message vendor_answer(unsigned subcmd, std::function<void(qor::sim::message&)> const& fill) {
    qor::sim::message answer = qor::sim::message::vendor(subcmd);
    answer.begin_nest(NL80211_ATTR_VENDOR_DATA);
    fill(answer);
    answer.end_nest();
    return answer;
}

qor::sim::outcome get_sta_answer(sta_block const& block) {
    // Puts the whole block into one attribute, under the same attribute number that the request
    // uses for the client's MAC.
    return qor::sim::outcome::reply(vendor_answer(MTK_NL80211_VENDOR_SUBCMD_GET_STA, [&](auto& m) {
        m.put_data(mtk_vendor_attr_sta_mac, block.bytes);
    }));
}

// Access point 1 on the 2.4 GHz radio (wlan0, 20 MHz on channel 6) and 2 on
// the 5 GHz one (wlan1, 80 MHz on channel 36), each with the client.
class sta_info_test : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset();
        // The kernel and its two interfaces are set up before the registry and its roles, which
        // are attached to interfaces by name.
        set_kernel(&kernel);
        kernel.add_interface("wlan0", 4);
        kernel.add_interface("wlan1", 5);
        board_.radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0").radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry_ = std::make_unique<global_config>(board_.get());
        for (int i = 0; i < 2; ++i) {
            ostra_test::ap_settings settings;
            // Sets the last byte of the access point's own address to 1 or 2, which is how a later
            // test recognises the BSS entry of access point 2.
            settings.mac_last = static_cast<uint8_t>(i + 1);
            params_.push_back(ostra_test::ap_param_list(settings));
        }
        configuration_builder configuration;
        // The configuration takes pointers into params_, so they are taken only after the loop. A
        // push_back could move the elements and leave an earlier pointer dangling.
        configuration.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "wlan0", &params_[0])
            .role(2, 1, KESTRIX_ROLE_OPMODE_AP, "wlan1", &params_[1]);
        ostra_test::add_roles(*registry_, configuration.get());
        kestrix_channel_info_t narrow{};
        // Frequencies are in kHz here: 2437000 is channel 6. At 20 MHz the primary and the centre
        // frequency are the same.
        narrow.primary_frequency = 2437000;
        narrow.center_frequency = 2437000;
        narrow.channel_width = KESTRIX_CHANNEL_WIDTH_20;
        registry_->get_radio(0).get_channels().set_current_info(narrow);
        kestrix_channel_info_t wide{};
        // The primary channel is the lowest 20 MHz of the block. Centred on 5210 MHz with 80 MHz
        // of width, the block runs from 5170 to 5250 MHz.
        wide.primary_frequency = 5180000;
        wide.center_frequency = 5210000;
        wide.channel_width = KESTRIX_CHANNEL_WIDTH_80;
        registry_->get_radio(1).get_channels().set_current_info(wide);
        // The record is placed in the list directly, without a connection event, so it keeps its
        // initial state of authenticated.
        for (int id : {1, 2}) ap(id).get_clients().emplace(client, station(client));
    }
    void TearDown() override {
        // The registry and its roles are destroyed while the simulated kernel is still installed,
        // and only then is the kernel withdrawn.
        registry_.reset();
        set_kernel(nullptr);
    }

    role_ap& ap(int id) { return registry_->get_role_ap(id); }
    station const& record(int id) { return ap(id).get_clients().at(client); }

    // The entry the role fills after the driver answered with `block`.
    kestrix_station_entry_t refresh(int id, sta_block const& block) {
        kernel.script_next(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_STA),
                           get_sta_answer(block));
        kestrix_station_entry_t entry{};
        rt::clear_logs();
        ap(id).update_station(client, entry);
        return entry;
    }

    qor::sim::sim_kernel kernel;
    hw_description board_{295};
    std::vector<param_list_builder> params_;
    std::unique_ptr<global_config> registry_;
};

TEST_F(sta_info_test, the_request_names_the_client_on_its_interface) {
    // Drops whatever the set-up sent, so the count of one covers this refresh alone. The client is
    // only authenticated, so no multi-link question follows.
    kernel.clear_requests();
    refresh(2, sta_block());
    ASSERT_EQ(kernel.requests().size(), 1u);
    auto const& sent = kernel.requests()[0];
    EXPECT_EQ(sent.vendor_subcmd, std::optional<uint32_t>(MTK_NL80211_VENDOR_SUBCMD_GET_STA));
    // 5 is the index that SetUp gave wlan1, the interface of access point 2.
    EXPECT_EQ(sent.ifindex, std::optional<uint32_t>(5));
    auto const named = sent.vendor_data.bytes(mtk_vendor_attr_sta_mac);
    ASSERT_TRUE(named);
    EXPECT_EQ(mac_addr(named->data()), client);
}

TEST_F(sta_info_test, wireless_mode_from_phy_mode_and_capabilities) {
    struct mode_case {
        char const* name;
        int role_id;  // 1: 2.4 GHz, 2: 5 GHz
        uint32_t phy_mode;
        uint32_t caps;
        uint32_t mode;
    };
    // The band takes part in the choice: phy mode 1 gives G on 2.4 GHz and A on 5 GHz. In the rows
    // with phy mode 9 the capability bits decide, and with no bits set the result falls back to B
    // or A by band.
    mode_case const cases[] = {
        {"vht_he_on_5g", 2, 4, 0x8, KESTRIX_MODE_AC | KESTRIX_MODE_AX},
        {"legacy_on_2g4_is_g", 1, 1, 0, KESTRIX_MODE_G},
        {"legacy_on_5g_is_a", 2, 1, 0, KESTRIX_MODE_A},
        {"cck_is_b", 1, 0, 0, KESTRIX_MODE_B},
        {"ht_on_2g4", 1, 2, 0, KESTRIX_MODE_N},
        {"vht_bit_on_2g4_is_n", 1, 9, 0x4, KESTRIX_MODE_N},
        {"eht_and_he_bits", 2, 9, 0x40 | 0x20, KESTRIX_MODE_BE | KESTRIX_MODE_AX},
        {"eht_bit_8", 2, 9, 0x100, KESTRIX_MODE_BE},
        {"nothing_known_on_5g_is_a", 2, 9, 0, KESTRIX_MODE_A},
        {"nothing_known_on_2g4_is_b", 1, 9, 0, KESTRIX_MODE_B},
    };
    for (mode_case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows for the same role share one record, so a mode must replace the previous one and not
        // add to it: after the row with BE and AX, the next one has to give BE alone.
        EXPECT_EQ(refresh(c.role_id, sta_block().phy(c.phy_mode, c.caps)).wlan_mode, c.mode);
    }
}

TEST_F(sta_info_test, signal_of_the_strongest_chain) {
    struct signal_case {
        char const* name;
        std::array<int8_t, 4> chains;
        int16_t rssi;
        int16_t quality;
    };
    // The quality moves in steps and not along a slope: -80 and -65 both give 50, while -60 gives
    // 70. A limit belongs to the step above it, so -100 gives 30 and -101 only 10. A chain at
    // -128, the lowest signed byte, cannot beat a real reading.
    signal_case const cases[] = {
        {"strongest_of_four", {-70, -65, -90, -128}, -65, 50},
        {"at_minus_50", {-50, -128, -128, -128}, -50, 100},
        {"below_minus_100", {-101, -101, -128, -120}, -101, 10},
        {"at_minus_100", {-100, -128, -128, -128}, -100, 30},
        {"at_minus_80", {-128, -80, -128, -128}, -80, 50},
        {"at_minus_60", {-128, -128, -60, -128}, -60, 70},
        {"positive", {10, -128, -128, -128}, 10, 100},
    };
    for (signal_case const& c : cases) {
        SCOPED_TRACE(c.name);
        kestrix_station_entry_t const entry = refresh(2, sta_block().set_rssi(c.chains));
        EXPECT_EQ(entry.rssi, c.rssi);
        EXPECT_EQ(entry.signal_quality, c.quality);
    }
}

TEST_F(sta_info_test, rates_streams_and_the_clients_part_of_the_channel) {
    // The driver's rates are multiplied by 1000, so 866 becomes 866000 kbit/s. It gives one
    // maximum rate and one stream count, and each of them fills both directions. The width codes
    // at 8 and 9 are 1 and 0, and code 1 stands for 40 MHz.
    kestrix_station_entry_t const entry =
        refresh(2, sta_block().le32(56, 866).le32(64, 433).le32(328, 1201).u8(320, 2).u8(8, 1).u8(9, 0));
    EXPECT_EQ(entry.rate_tx_current, 866000u);
    EXPECT_EQ(entry.rate_rx_current, 433000u);
    EXPECT_EQ(entry.rate_tx_max, 1201000u);
    EXPECT_EQ(entry.rate_rx_max, 1201000u);
    EXPECT_EQ(entry.streams_tx, 2);
    EXPECT_EQ(entry.streams_rx, 2);
    // 40 MHz of the radio's 80 MHz block at 5170-5250 MHz, holding channel 36.
    EXPECT_EQ(entry.channel_info.channel_width, KESTRIX_CHANNEL_WIDTH_40);
    // The 80 MHz block splits into 5170-5210 and 5210-5250 MHz. Channel 36 at 5180 lies in the
    // lower half, whose centre is 5190.
    EXPECT_EQ(entry.channel_info.center_frequency, 5190000u);
    EXPECT_EQ(entry.channel_info.primary_frequency, 5180000u);
    // Refreshing from the driver leaves the connection state as the record had it.
    EXPECT_EQ(entry.connection_state, unsigned{KESTRIX_STA_STATE_AUTHENTICATED});
    EXPECT_EQ(mac_addr(entry.mac), client);

    // The larger of the two codes chooses; a figure beyond any rate saturates.
    kestrix_station_entry_t const wide = refresh(2, sta_block().u8(8, 0).u8(9, 2).le32(328, 0xffffffff));
    EXPECT_EQ(wide.channel_info.channel_width, KESTRIX_CHANNEL_WIDTH_80);
    EXPECT_EQ(wide.channel_info.center_frequency, 5210000u);
    // 0xffffffff times 1000 does not fit into 32 bits and would wrap to 4294966296. The result is
    // held at the largest value instead.
    EXPECT_EQ(wide.rate_tx_max, UINT32_MAX);
}

TEST_F(sta_info_test, security_and_capability_bits) {
    struct caps_case {
        char const* name;
        int role_id;
        std::function<void(sta_block&)> fill;
        uint8_t security;
        uint32_t caps;
    };
    // The band's bit appears in the result of each row, whatever the block says, because it
    // follows from the radio the client is on.
    constexpr uint32_t band_5g = 0x40000;
    constexpr uint32_t band_2g4 = 0x20000;
    caps_case const cases[] = {
        {"wpa2_on_5g", 2, [](sta_block& b) { b.le32(304, 0); }, KESTRIX_SECURITY_WPA2_PSK, band_5g},
        {"sae", 2, [](sta_block& b) { b.le32(304, 1); }, KESTRIX_SECURITY_WPA3_SAE, band_5g | 0x4},
        {"owe", 1, [](sta_block& b) { b.le32(304, 2); }, KESTRIX_SECURITY_OWE, band_2g4 | 0x800000},
        {"sae_ext_key", 2, [](sta_block& b) { b.le32(304, 3); }, KESTRIX_SECURITY_WPA3_SAE_EXT_KEY,
         band_5g | 0x1000000},
        // The security stays what it was: the record is fresh, so 0.
        {"unknown_security", 2, [](sta_block& b) { b.le32(304, 7); }, 0, band_5g},
        {"every_flag_byte", 2,
         [](sta_block& b) {
             // 7 is a security code without a mapping. It adds no bit of its own, so the
             // capabilities show just the band and the flag bytes.
             b.le32(304, 7);
             // Nineteen bytes are set and the expected mask has nineteen bits, so each of these
             // flags brings exactly one. The offsets are not contiguous, and the gaps between them
             // are checked in the next row.
             for (std::size_t at : {349, 350, 351, 352, 353, 354, 355, 356, 308, 357, 358, 359, 360, 378, 365,
                                    366, 348, 310, 309})
                 b.u8(at, 1);
         },
         0, 0xC239FFF0 | band_5g},
        {"flag_bytes_beside_them_set_nothing", 2,
         [](sta_block& b) {
             b.le32(304, 7);
             // These bytes lie among and around the flags. Filled with 0xff they would show at
             // once if the decoder read a flag from a neighbouring offset.
             for (std::size_t at : {311, 361, 362, 363, 364, 368, 369, 373, 377}) b.u8(at, 0xff);
         },
         0, band_5g},
        // Turbo QAM counts on 2.4 GHz only.
        {"turbo_on_5g_ignored", 2, [](sta_block& b) { b.le32(304, 7).u8(367, 1); }, 0, band_5g},
    };
    for (caps_case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A security code without a mapping leaves the old value in the record, so each row needs
        // a fresh record. Otherwise the security of the row before would show through.
        ap(c.role_id).get_clients().at(client) = station(client);
        sta_block block;
        c.fill(block);
        kestrix_station_entry_t const entry = refresh(c.role_id, block);
        EXPECT_EQ(entry.security, c.security);
        EXPECT_EQ(entry.capabilities, c.caps);
    }
}

TEST_F(sta_info_test, turbo_qam_on_2g4_gives_the_turbo_maximum) {
    // 2 streams on the radio's 20 MHz: 2 x 96296 kbit/s.
    kestrix_station_entry_t const ht = refresh(1, sta_block().phy(2, 0).u8(320, 2).le32(328, 144).u8(367, 1));
    EXPECT_EQ(ht.capabilities & 0x400000u, 0x400000u);
    // The computed 2 x 96296 = 192592 replaces the driver's figure of 144, which would have given
    // 144000. It applies to both directions.
    EXPECT_EQ(ht.rate_tx_max, 192592u);
    EXPECT_EQ(ht.rate_rx_max, 192592u);
    // A legacy client keeps the driver's maximum.
    kestrix_station_entry_t const legacy = refresh(1, sta_block().phy(1, 0).le32(328, 54).u8(367, 1));
    // The flag is reported for the legacy client too. Only the rate calculation depends on the
    // mode, so its maximum stays at 54 x 1000.
    EXPECT_EQ(legacy.capabilities & 0x400000u, 0x400000u);
    EXPECT_EQ(legacy.rate_tx_max, 54000u);
}

TEST_F(sta_info_test, multi_link_fields_only_with_an_mld_address) {
    sta_block block;
    // The multi-link address occupies bytes 74 to 79 of the block. Its presence is what makes the
    // decoder take over the link number and the two maps behind it.
    std::memcpy(block.bytes.data() + 74, other_client.bytes().data(), 6);
    block.u8(370, 1).u8(371, 0x0f).u8(372, 0xf0);
    kestrix_station_entry_t const linked = refresh(2, block);
    EXPECT_EQ(linked.capabilities & 0x10000000u, 0x10000000u);
    EXPECT_EQ(mac_addr(linked.mld_mac), other_client);
    EXPECT_EQ(linked.mlo_link_id, 1);
    EXPECT_EQ(linked.mlo_link_t2lm_ul, 0x0f);
    EXPECT_EQ(linked.mlo_link_t2lm_dl, 0xf0);

    ap(1).get_clients().at(client) = station(client);
    // The link number and a map are filled in but the address is left at zero. They must then be
    // ignored, and the record keeps no link id and an empty map.
    kestrix_station_entry_t const single = refresh(1, sta_block().u8(370, 1).u8(371, 0x0f));
    EXPECT_EQ(single.capabilities & 0x10000000u, 0u);
    EXPECT_EQ(mac_addr(single.mld_mac), mac_addr());
    EXPECT_EQ(single.mlo_link_id, KESTRIX_ID_NONE);
    EXPECT_EQ(single.mlo_link_t2lm_ul, 0);
}

TEST_F(sta_info_test, answers_that_update_nothing) {
    // A refreshed record to compare against.
    refresh(2, sta_block().phy(4, 0x8).le32(56, 100).le32(304, 1).u8(8, 1));
    kestrix_station_entry_t before{};
    record(2).get_kestrix_station_entry(before);
    // Compares what the record holds now with the copy taken before, over the whole entry, so a
    // change in a field that no test names is caught as well.
    auto const unchanged = [&] {
        kestrix_station_entry_t now{};
        record(2).get_kestrix_station_entry(now);
        return std::memcmp(&now, &before, sizeof now) == 0;
    };

    struct skip_case {
        char const* name;
        qor::sim::outcome answer;
        char const* warning;  // null: nothing is logged
    };
    // The rejected blocks carry phy mode 1 without capabilities, which would turn the stored AC
    // and AX into A. A block applied by mistake therefore cannot go unnoticed.
    std::vector<uint8_t> short_block = sta_block().phy(1, 0).bytes;
    // One byte less cuts off the flag at 378, the last field. The block is then turned down as a
    // whole, including the fields that are still complete.
    short_block.pop_back();
    skip_case const cases[] = {
        {"unknown_client", get_sta_answer(sta_block(other_client).phy(1, 0)),
         "unknown station - continue (02:aa:00:00:00:02)"},
        {"block_shorter_than_its_last_field",
         qor::sim::outcome::reply(
             vendor_answer(MTK_NL80211_VENDOR_SUBCMD_GET_STA,
                           [&](auto& m) { m.put_data(mtk_vendor_attr_sta_mac, short_block); })),
         "client information from driver too short: 378 bytes - continue"},
        {"no_block",
         qor::sim::outcome::reply(
             vendor_answer(MTK_NL80211_VENDOR_SUBCMD_GET_STA, [](auto& m) { m.put_u32(1, 7); })),
         nullptr},
        {"no_vendor_data",
         qor::sim::outcome::reply(qor::sim::message::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_STA)), nullptr},
    };
    for (skip_case const& c : cases) {
        SCOPED_TRACE(c.name);
        kernel.script_next(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_STA), c.answer);
        rt::clear_logs();
        kestrix_station_entry_t entry{};
        EXPECT_EQ(status_of([&] { ap(2).update_station(client, entry); }), 0);
        EXPECT_TRUE(unchanged());
        // The caller is not left with an empty entry: when the answer is skipped, it gets the
        // values the record held before.
        EXPECT_EQ(std::memcmp(&entry, &before, sizeof entry), 0);
        if (c.warning) {
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, c.warning));
        }
        EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, ""));
    }

    // A width without a mapping keeps the wireless mode read before it.
    refresh(2, sta_block().phy(1, 0).u8(8, 4).le32(56, 999));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "undefined band width retrieved from driver: 4 - continue"));
    // The block is applied step by step, so a stop in the middle leaves it half applied. The mode
    // has already become A, while the rate of 999 behind the width is never read and the 100 and
    // the 40 MHz of the first refresh remain.
    EXPECT_EQ(record(2).get_wlan_mode(), unsigned{KESTRIX_MODE_A});
    EXPECT_EQ(record(2).get_rate_tx_current(), 100000u);
    EXPECT_EQ(record(2).get_channel_info().channel_width, KESTRIX_CHANNEL_WIDTH_40);
}

TEST_F(sta_info_test, driver_refusal_reaches_the_caller) {
    // A refused request is treated differently from a reply with odd content: the refusal is
    // passed on as a failure, while the skipped answers above still count as success.
    kernel.fail_next(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_STA), ENODEV);
    kestrix_station_entry_t entry{};
    EXPECT_NE(status_of([&] { ap(2).update_station(client, entry); }), 0);
}

TEST_F(sta_info_test, a_mac_that_is_no_client_gives_the_bss_entry) {
    kernel.clear_requests();
    kestrix_station_entry_t entry{};
    // other_client is not in the list of access point 2, so the role describes its own BSS: its
    // address ends in 02, and there is no connection state.
    ap(2).update_station(other_client, entry);
    EXPECT_EQ(entry.connection_state, unsigned{KESTRIX_STA_STATE_NONE});
    EXPECT_EQ(mac_addr(entry.mac), mac_addr(std::string("02:11:22:33:44:02")));
    // 32767 is the largest signed 16-bit value and cannot be taken for a measured level.
    EXPECT_EQ(entry.rssi, 32767);
    EXPECT_TRUE(kernel.requests().empty()) << "the driver is not asked about a stranger";
}

// The multi-link reply: entries of attribute 8, each naming a client by
// attribute 9; the flags 3 to 6 beside the list give the mode.
struct mld_entry {
    std::vector<uint8_t> mac;
    bool nested = true;  // false: a payload that does not parse as attributes
};

qor::sim::outcome mld_answer(std::vector<mld_entry> const& entries, std::vector<int> const& flags) {
    return qor::sim::outcome::reply(
        vendor_answer(MTK_NL80211_VENDOR_SUBCMD_GET_CONNECTED_STA_MLD, [&](auto& m) {
            // The mode flags go beside the list, not into an entry, so they describe the reply as
            // a whole and not a single client.
            for (int flag : flags) m.put_flag(flag);
            m.begin_nest(8);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (!entries[i].nested) {
                    // An attribute header with length 32 and type 9, but with only these four
                    // bytes behind it. The length runs past the payload, so the entry cannot be
                    // parsed.
                    uint8_t const broken[] = {0x20, 0, 9, 0};  // claims 32 bytes
                    m.put_data(static_cast<int>(i + 1), broken, sizeof broken);
                    continue;
                }
                // Entries are numbered from 1 by their position, and a broken entry uses up its
                // number too.
                m.begin_nest(static_cast<int>(i + 1));
                m.put_data(9, entries[i].mac);
                m.end_nest();
            }
            m.end_nest();
        }));
}

std::vector<uint8_t> bytes_of(mac_addr const& address) {
    return {address.bytes().begin(), address.bytes().end()};
}

TEST_F(sta_info_test, the_multi_link_reply_updates_the_client_asked_about) {
    role_ap& access_point = ap(2);
    for (mac_addr const& address : {client, other_client}) {
        station connected(address);
        // The multi-link question is asked only for a connected client. The tests above leave the
        // client authenticated and see a single request.
        connected.set_connection_state(KESTRIX_STA_STATE_CONNECTED);
        // SetUp has already stored an authenticated record for client. emplace would keep that
        // one, so the record is overwritten.
        access_point.get_clients().insert_or_assign(address, connected);
    }
    // Queues an answer for each of the two requests that a refresh may send and clears the request
    // list, so the counts afterwards belong to this one refresh.
    auto const ask = [&](qor::sim::outcome answer) {
        kernel.script_next(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_STA),
                           get_sta_answer(sta_block()));
        kernel.script_next(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_CONNECTED_STA_MLD),
                           std::move(answer));
        kernel.clear_requests();
        kestrix_station_entry_t entry{};
        access_point.update_station(client, entry);
        return entry;
    };

    // Entries that name no one, a malformed one, a short MAC and the other
    // client (whose mode is unset too) come first; only the asked one is set.
    std::vector<uint8_t> short_mac = bytes_of(client);
    short_mac.pop_back();
    // The matching entry comes last, so the search has to get past three that do not fit. An early
    // stop at the broken entry would leave the mode unset. Flag 5 stands for the STR mode.
    kestrix_station_entry_t const entry =
        ask(mld_answer({{bytes_of(other_client)}, {{}, false}, {short_mac}, {bytes_of(client)}}, {5}));
    // The client's block is requested first and the multi-link list second, both on the same
    // interface.
    ASSERT_EQ(kernel.requests().size(), 2u);
    EXPECT_EQ(kernel.requests()[1].vendor_subcmd,
              std::optional<uint32_t>(MTK_NL80211_VENDOR_SUBCMD_GET_CONNECTED_STA_MLD));
    EXPECT_EQ(kernel.requests()[1].ifindex, std::optional<uint32_t>(5));
    EXPECT_EQ(entry.mlo_mode, uint32_t{KESTRIX_MLO_MODE_STR});
    // The reply names this client too and it is connected, yet its record stays untouched, because
    // only the client asked about is updated.
    EXPECT_EQ(access_point.get_clients().at(other_client).get_mlo_mode(), uint32_t{KESTRIX_MLO_MODE_NONE});

    // Once known, the mode is not asked for again.
    kernel.script_next(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_STA),
                       get_sta_answer(sta_block()));
    kernel.clear_requests();
    kestrix_station_entry_t again{};
    access_point.update_station(client, again);
    // Only GET_STA went out, because the record already holds a mode.
    EXPECT_EQ(kernel.requests().size(), 1u);

    // Without the list nothing changes; without flags the link is a plain one.
    access_point.get_clients().at(client).set_mlo_mode(KESTRIX_MLO_MODE_NONE);
    // The mode was set back to none just before. With a known mode the second request would not be
    // sent and the scripted reply would not be read.
    EXPECT_EQ(ask(qor::sim::outcome::reply(vendor_answer(MTK_NL80211_VENDOR_SUBCMD_GET_CONNECTED_STA_MLD,
                                                         [](auto& m) { m.put_flag(5); })))
                  .mlo_mode,
              uint32_t{KESTRIX_MLO_MODE_NONE});
    // The call before left the mode at none, so it is asked for again here without another reset.
    EXPECT_EQ(ask(mld_answer({{bytes_of(client)}}, {})).mlo_mode, uint32_t{KESTRIX_MLO_MODE_AP});
}

// The client entry points on a configured library in this process: the
// registry holds access points 1 (ra0) and 2 (rai0) running in the simulated
// hostapd with WPS on, access point 3 (rai0-1) not up and the uplink 4.
class client_entry_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The network namespace and the file system root are in place before the library or
        // hostapd starts, so their sockets and files stay apart from those of the host.
        qor::sim::hostapd::private_network_namespace();
        rt::reset(rt::clock_mode::virtual_time);
        root_ = std::make_unique<qor::sim::board_root>(SIM_HOSTAPD_PROGRAM);
        set_filesystem_root(root_->path());
        set_kernel(&kernel);
        kernel.add_interface("ra0", 4);
        kernel.add_interface("rai0", 5);
        kernel.add_interface("rai0-1", 6);
        kernel.add_interface("apcli0", 7);
    }
    // Kept out of SetUp so that a test can pass a script with its own hostapd answers. Each test
    // calls it once, before it adds clients.
    void start(qor::sim::hostapd::script script = qor::sim::hostapd::script()) {
        script.station("ra0", "02:aa:00:00:00:01").station("rai0", "02:aa:00:00:00:02");
        // The script file has to exist before hostapd is created further down. The report file
        // beside it collects the commands that the tests read back.
        script.install(root_->path() / "hostapd.script", root_->path() / "hostapd.report");
        ASSERT_EQ(lib_hal_init(), 0);
        qor::sim::hw_infos infos(qor::sim::default_board());
        hal_context->hardware() = std::make_unique<hardware_context>(*infos.get(), hal_global_state);
        hardware_context& hardware = *hal_context->hardware();
        // The hostapd object belongs to the hardware context, so it can be created only once that
        // context exists.
        hardware.hostapd() = std::make_unique<hal_hostapd>();
        ASSERT_TRUE(qor::sim::hostapd::wait_for(
            [&] { return std::filesystem::exists(root_->path() / "var/run/hostapd/global"); }));
        // The runtime uses a virtual clock, which does not follow the real time spent waiting for
        // the socket file. It is moved forward by hand before global control is expected to be
        // ready.
        rt::advance(1000);
        ASSERT_TRUE(hardware.hostapd()->global_control().is_ready());

        for (int i = 0; i < 4; ++i) {
            ostra_test::ap_settings settings;
            settings.mac_last = static_cast<uint8_t>(i + 1);
            params_.push_back(ostra_test::ap_param_list(settings));
        }
        configuration_builder configuration;
        configuration.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "ra0", &params_[0])
            .role(2, 1, KESTRIX_ROLE_OPMODE_AP, "rai0", &params_[1])
            .role(3, 1, KESTRIX_ROLE_OPMODE_AP, "rai0-1", &params_[2])
            .role(4, 0, KESTRIX_ROLE_OPMODE_STA, "apcli0", &params_[3]);
        ostra_test::add_roles(hardware.config(), configuration.get());
        uint8_t const wps_id[16] = {1};
        for (int id : {1, 2}) {
            role_ap& ap = hardware.config().get_role_ap(id);
            // The interface is added through the global control before the role's own control is
            // opened for it. WPS is then set up before the access point is enabled.
            hardware.hostapd()->global_control().add_interface(ap.get_name());
            hal_hapd_role_control& control = ap.open_hapd_control();
            control.set_wps_enabled(true, "router", uuid(wps_id), {KESTRIX_RADIO_BAND_2G4});
            control.enable();
            // Entry points turn away a role that is not up. Roles 1 and 2 are marked here, while
            // role 3 stays down for the "not active yet" cases.
            ap.set_up(true);
        }
        // Role 4 is the uplink and no access point, so it is fetched with get_role. Fetched as an
        // access point it would fail with a bad cast, which the push button test relies on.
        hardware.config().get_role(4).set_up(true);
        hal_global_state.transition(global_state::configured);
        // Events, logs and requests from the start are dropped, so a test sees only what its own
        // calls cause.
        rt::clear_events();
        rt::clear_logs();
        kernel.clear_requests();
    }
    void TearDown() override {
        // hal_context may be null when a test never got through start. The hardware goes first,
        // while the kernel, the root directory and the library it works with are still there.
        if (hal_context) hal_context->hardware().reset();
        hal_global_state.transition(global_state::module_initialized);
        lib_hal_deinit();
        set_kernel(nullptr);
        set_filesystem_root("/");
        root_.reset();
    }

    role_ap& ap(int id) { return hal_context->hardware()->config().get_role_ap(id); }
    // Without a third argument the address stays at zero, which marks a client without multi-link.
    void add_client(int id, mac_addr const& address, mac_addr const& mld = mac_addr()) {
        station added(address);
        added.set_mld_mac(mld);
        ap(id).get_clients().emplace(address, added);
    }
    // The driver answers every GET_STA for the client it names.
    void answer_every_get_sta() {
        // This handler stays for any number of requests, unlike script_next, which covers one. It
        // builds the block from the MAC in the request, so each client of a list gets an answer
        // under its own address.
        kernel.on(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_STA),
                  [](qor::sim::request const& req, qor::sim::sim_kernel&) {
                      auto const named = req.vendor_data.bytes(mtk_vendor_attr_sta_mac);
                      if (!named || named->size() != 6) return qor::sim::outcome::error(EINVAL);
                      return get_sta_answer(sta_block(mac_addr(named->data())).phy(4, 0x8).le32(56, 866));
                  });
    }
    std::vector<std::string> hostapd_commands_since(std::size_t from) const {
        auto const all = qor::sim::hostapd::report::read(root_->path() / "hostapd.report").commands;
        std::vector<std::string> texts;
        // from counts all commands including STATUS, and so does hostapd_command_count, so a mark
        // taken there fits. STATUS is left out only afterwards, which keeps status queries out of
        // the expected texts.
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].text != "STATUS") texts.push_back(all[i].socket + ": " + all[i].text);
        return texts;
    }
    std::size_t hostapd_command_count() const {
        return qor::sim::hostapd::report::read(root_->path() / "hostapd.report").commands.size();
    }
    // "name role_id result" of each event to the daemon.
    static std::vector<std::string> wps_events() {
        std::vector<std::string> texts;
        for (auto const& record : rt::events()) {
            auto const decoded = qor::sim::decode_event(record);
            // The result is the decoded text and may carry a name behind the number, as in "-6
            // (overlap)".
            texts.push_back(decoded.name + " " + decoded.field("role_id") + " " + decoded.field("result"));
        }
        return texts;
    }

    qor::sim::sim_kernel kernel;
    std::unique_ptr<qor::sim::board_root> root_;
    std::vector<param_list_builder> params_;
};

TEST_F(client_entry_test, station_info_refusals_and_results) {
    start();
    add_client(1, client);
    answer_every_get_sta();
    kestrix_station_entry_t entry{};
    unsigned char const* const mac = client.bytes().data();

    struct refusal_case {
        char const* name;
        int role_id;
        unsigned char const* mac;
        kestrix_station_entry_t* entry;
        int32_t status;
        char const* error;
    };
    refusal_case const cases[] = {
        // Refused before the lookup: role 3 would be "not active".
        {"null_entry", 3, mac, nullptr, -22, "3: Invalid sta_info"},
        {"null_mac", 3, nullptr, &entry, -22, "3: Invalid mac"},
        {"unknown_role", 9, mac, &entry, -22, "9: Error while updating client info: -22"},
        {"role_not_up", 3, mac, &entry, -16, "Role rai0-1 not active yet!"},
    };
    for (refusal_case const& c : cases) {
        SCOPED_TRACE(c.name);
        rt::clear_logs();
        kernel.clear_requests();
        EXPECT_EQ(lib_hal_get_station_info_by_mac(c.role_id, c.mac, c.entry), c.status);
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.error));
        // Each refusal has to happen before the driver is asked, so no request may have gone out.
        EXPECT_TRUE(kernel.requests().empty());
    }

    ASSERT_EQ(lib_hal_get_station_info_by_mac(1, mac, &entry), 0);
    EXPECT_EQ(mac_addr(entry.mac), client);
    // Phy mode 4 with capability 0x8 gives N and AX here because role 1 is on 2.4 GHz. The same
    // input gives AC and AX on 5 GHz.
    EXPECT_EQ(entry.wlan_mode, unsigned{KESTRIX_MODE_N | KESTRIX_MODE_AX});
    EXPECT_EQ(entry.rate_tx_current, 866000u);

    // A MAC the role has no client for: the BSS's own entry.
    ASSERT_EQ(lib_hal_get_station_info_by_mac(1, other_client.bytes().data(), &entry), 0);
    EXPECT_EQ(entry.connection_state, unsigned{KESTRIX_STA_STATE_NONE});
    EXPECT_EQ(mac_addr(entry.mac), mac_addr(std::string("02:11:22:33:44:01")));

    // The single failure comes before the standing handler, so this call fails although the
    // handler would have answered.
    kernel.fail_next(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_STA), ENODEV);
    EXPECT_NE(lib_hal_get_station_info_by_mac(1, mac, &entry), 0);
}

TEST_F(client_entry_test, client_lists_of_no_two_and_many_clients) {
    start();
    answer_every_get_sta();
    auto const list_of = [](int role_id, int32_t& status) {
        // The pointer starts out non-null on purpose. A null result then proves that the call
        // itself cleared it on failure.
        kestrix_station_table_t* table = reinterpret_cast<kestrix_station_table_t*>(&status);
        status = lib_hal_get_client_list_by_id(role_id, &table);
        // Hands the table to its matching free function at the end of the scope. A null table is
        // fine, since unique_ptr does not call the deleter for it.
        return station_table_ptr(table, &kestrix_types_station_table_free);
    };
    auto const macs_of = [](kestrix_station_table_t const& table) {
        // Collected in a set because the order of the entries in the table is not promised.
        std::set<mac_addr> macs;
        for (uint32_t i = 0; i < table.count; ++i) macs.insert(mac_addr(table.entries[i].mac));
        return macs;
    };

    int32_t status = 1;
    auto empty = list_of(1, status);
    EXPECT_EQ(status, 0);
    // An access point without clients gives a table with a count of 0, not a null pointer. Null is
    // kept for failures.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0u);

    add_client(1, client);
    add_client(1, other_client);
    auto two = list_of(1, status);
    EXPECT_EQ(status, 0);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(macs_of(*two), (std::set<mac_addr>{client, other_client}));
    EXPECT_EQ(two->entries[0].rate_tx_current, 866000u);

    std::set<mac_addr> many;
    for (unsigned i = 0; i < 128; ++i) {
        // The last two bytes carry the counter, high byte first, so the 128 addresses are all
        // different.
        uint8_t bytes[6] = {0x02, 0xbb, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        many.insert(mac_addr(bytes));
        add_client(2, mac_addr(bytes));
    }
    auto full = list_of(2, status);
    EXPECT_EQ(status, 0);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(macs_of(*full), many);

    // A failure part way leaves no table with the daemon.
    int calls = 0;
    kernel.on(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_STA),
              [&calls](qor::sim::request const& req, qor::sim::sim_kernel&) {
                  // Access point 1 has two clients. The first answer succeeds and the second
                  // fails, so the call stops with part of the table filled and must not hand it
                  // out.
                  if (++calls == 2) return qor::sim::outcome::error(ENODEV);
                  return get_sta_answer(sta_block(mac_addr(req.vendor_data.bytes(2)->data())));
              });
    auto failed = list_of(1, status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(failed, nullptr);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "1: Error while updating client info: "));

    struct refusal_case {
        char const* name;
        int role_id;
        int32_t status;
        char const* error;
    };
    refusal_case const cases[] = {
        {"unknown_role", 9, -22, "9: Error while updating client info: -22"},
        {"role_not_up", 3, -16, "Role rai0-1 not active yet!"},
    };
    for (refusal_case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = list_of(c.role_id, status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(refused, nullptr);
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.error));
    }
    EXPECT_EQ(lib_hal_get_client_list_by_id(1, nullptr), -22);
}

TEST_F(client_entry_test, requests_reach_the_access_point_that_serves_the_client) {
    start();
    add_client(1, client);
    // The multi-link client's link on access point 2.
    add_client(2, other_client, mac_addr(std::string("06:00:00:00:00:01")));
    kestrix_radio_measurement_req beacon{};
    beacon.measurement_type = 5;
    client.copy_to_kestrix_mac(beacon.sta_mac);
    kestrix_wnm_req transition{};
    client.copy_to_kestrix_mac(transition.sta_mac);

    // The mark remembers how many commands hostapd has seen so far, and only those after it are
    // compared.
    std::size_t mark = hostapd_command_count();
    EXPECT_EQ(lib_hal_request_radio_measurement(1, &beacon), 0);
    EXPECT_EQ(lib_hal_request_bss_transition_wnm(1, &transition), 0);
    auto sent = hostapd_commands_since(mark);
    ASSERT_EQ(sent.size(), 2u);
    // rfind with position 0 can match only at the start, so this checks the socket, the command
    // and the address and leaves the encoded request behind them open.
    EXPECT_EQ(sent[0].rfind("ra0: REQ_BEACON 02:aa:00:00:00:01 ", 0), 0u) << sent[0];
    EXPECT_EQ(sent[1].rfind("ra0: BSS_TM_REQ 02:aa:00:00:00:01 ", 0), 0u) << sent[1];

    // Asked by its device address, the client is reached on its link.
    mac_addr(std::string("06:00:00:00:00:01")).copy_to_kestrix_mac(beacon.sta_mac);
    mark = hostapd_command_count();
    EXPECT_EQ(lib_hal_request_radio_measurement(1, &beacon), 0);
    sent = hostapd_commands_since(mark);
    ASSERT_EQ(sent.size(), 1u);
    // The caller named role 1, but the command goes to rai0 and carries the link address of the
    // client there, not the device address that was passed in.
    EXPECT_EQ(sent[0].rfind("rai0: REQ_BEACON 02:aa:00:00:00:02 ", 0), 0u) << sent[0];

    // Copied from the accepted request, so the type is the only thing that can cause the refusal.
    kestrix_radio_measurement_req other_type = beacon;
    other_type.measurement_type = 3;
    struct refusal_case {
        char const* name;
        std::function<int32_t()> call;
        int32_t status;
        char const* error;
    };
    // The two calls report an unknown role differently: the measurement returns -22 itself, while
    // the transition returns the general failure and shows -22 only in the log.
    refusal_case const cases[] = {
        {"measurement_type_3", [&] { return lib_hal_request_radio_measurement(1, &other_type); },
         status_failure, "1: Unknown Radio measurement request of type: 3 not supported!"},
        {"measurement_unknown_role", [&] { return lib_hal_request_radio_measurement(9, &beacon); }, -22,
         "9: Error while sending radio_measurement request: -22"},
        {"measurement_null", [] { return lib_hal_request_radio_measurement(1, nullptr); }, -22, "1: Invalid"},
        {"transition_unknown_role", [&] { return lib_hal_request_bss_transition_wnm(9, &transition); },
         status_failure, "9: Error while sending bss_transition: -22"},
        {"transition_null", [] { return lib_hal_request_bss_transition_wnm(1, nullptr); }, -22, "1: Invalid"},
        {"transition_role_not_up", [&] { return lib_hal_request_bss_transition_wnm(3, &transition); },
         status_failure, "3: Error while sending bss_transition: "},
    };
    for (refusal_case const& c : cases) {
        SCOPED_TRACE(c.name);
        rt::clear_logs();
        mark = hostapd_command_count();
        EXPECT_EQ(c.call(), c.status);
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.error));
        // A refused request must not reach hostapd, so nothing may follow the mark taken for this
        // row.
        EXPECT_TRUE(hostapd_commands_since(mark).empty());
    }
}

TEST_F(client_entry_test, push_button_start_and_stop) {
    // hostapd refuses the push button on rai0 only, so role 1 shows the accepted path and role 2
    // the refused one.
    start(qor::sim::hostapd::script().answer("rai0", "WPS_PBC", qor::sim::hostapd::reply::fail()));
    struct pbc_case {
        char const* name;
        std::function<void()> arrange;
        int role_id;
        bool start;
        std::vector<std::string> events;
        char const* log;  // at error level unless it is the overlap line
    };
    // The order of the rows matters, since what arrange changes is not undone. Role 2 must be
    // refused once before an overlap is recorded, and role 3 must be tried while down before the
    // last row marks it as up.
    pbc_case const cases[] = {
        {"start", [] {}, 1, true, {"wps_pbc_start 1 0"}, nullptr},
        {"stop", [] {}, 1, false, {"wps_pbc_stop 1 0"}, nullptr},
        {"refused_without_overlap",
         [] {},
         2,
         true,
         {"wps_pbc_start 2 -1"},
         "2: Unknown error while updating hardware info: "},
        // hostapd refuses within two minutes of an overlap: the overlap
        // event, and the start reported as failed.
        {"refused_after_overlap",
         [this] { ap(2).set_last_wps_overlap(std::chrono::steady_clock::now() - std::chrono::seconds(30)); },
         2,
         true,
         {"wps_pbc_result 2 -6 (overlap)", "wps_pbc_start 2 -1"},
         "WPS start failed due to OVERLAP"},
        {"station_role",
         [] {},
         4,
         true,
         {"wps_pbc_start 4 -1"},
         "4: Unknown error while updating hardware info: std::bad_cast"},
        {"unknown_role",
         [] {},
         9,
         false,
         {"wps_pbc_stop 9 -1"},
         "9: Unknown error while updating hardware info: "},
        {"role_not_up", [] {}, 3, true, {}, "3: Role rai0-1 not active yet!"},
        {"no_hostapd_control",
         [this] { ap(3).set_up(true); },
         3,
         true,
         {},
         "rai0-1: invalid hostapd context"},
    };
    for (pbc_case const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Cleared after arrange, so the comparison covers the call alone.
        rt::clear_events();
        rt::clear_logs();
        if (c.start)
            lib_hal_pbc_start(c.role_id);
        else
            lib_hal_pbc_stop(c.role_id);
        // The list is compared as a whole, so the order counts: the overlap result has to come
        // before the failed start. A role that is down or has no control sends no event, unlike an
        // unknown one.
        EXPECT_EQ(wps_events(), c.events);
        if (c.log) {
            // Only the overlap row has two events, and its line is logged at info level. All other
            // messages are errors.
            EXPECT_TRUE(rt::logged(c.events.size() == 2 ? CLOG_LEVEL_INFO : CLOG_LEVEL_ERROR, c.log));
        }
    }
    EXPECT_FALSE(ap(1).is_wps_active());
    auto const sent = hostapd_commands_since(0);
    // Role 1 has one row that starts and one that stops, so each command must have reached hostapd
    // exactly once.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "ra0: WPS_PBC"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "ra0: WPS_CANCEL"), 1);
}

TEST_F(client_entry_test, station_state_and_access_control_only_check_the_state) {
    start();
    // No role 9 exists, and the call still succeeds, so the id is not looked up.
    EXPECT_EQ(lib_hal_set_station_state(9), 0);
    EXPECT_EQ(lib_hal_set_access_control(9, nullptr), 0);
    // Leaving the configured state is enough to make both calls fail, now even for role 1, which
    // exists and is up.
    hal_global_state.transition(global_state::configuring);
    EXPECT_EQ(lib_hal_set_station_state(1), status_failure);
    EXPECT_EQ(lib_hal_set_access_control(1), status_failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "1: HAL HW not configured"));
}

}  // namespace
