// Events to the daemon, checked byte by byte as the daemon receives them.
// The expected records are written from the documented offsets, not from
// the library's structs, so that a layout fault shows.
#include "ostra_hal_events.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qor::ostra_hal;
using bytes = std::vector<uint8_t>;

// A zeroed record of a given size with fields written at their offsets.
class record_bytes {
public:
    explicit record_bytes(std::size_t size) : data_(size, 0) {}
    // Lowest byte first, whatever the order of the machine: le(0, 0x0102, 2) stores 02 and then
    // 01. An offset beyond the record throws through at(), so a mistyped layout stops the test and
    // does not lengthen the record.
    record_bytes& le(std::size_t offset, uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) data_.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
        return *this;
    }
    record_bytes& u8(std::size_t offset, uint8_t value) { return le(offset, value, 1); }
    record_bytes& u16(std::size_t offset, uint16_t value) { return le(offset, value, 2); }
    record_bytes& u32(std::size_t offset, uint32_t value) { return le(offset, value, 4); }
    record_bytes& i32(std::size_t offset, int32_t value) {
        // The cast to unsigned first keeps the two's complement pattern: -16 becomes 0xFFFFFFF0
        // and is stored as f0 ff ff ff.
        return le(offset, static_cast<uint32_t>(value), 4);
    }
    record_bytes& i64(std::size_t offset, int64_t value) {
        return le(offset, static_cast<uint64_t>(value), 8);
    }
    record_bytes& raw(std::size_t offset, bytes const& value) {
        for (std::size_t i = 0; i < value.size(); ++i) data_.at(offset + i) = value[i];
        return *this;
    }
    // Writes no terminator. A text shorter than its field is ended by the zeros the record was
    // filled with.
    record_bytes& text(std::size_t offset, std::string const& value) {
        return raw(offset, bytes(value.begin(), value.end()));
    }
    // Twelve bytes in all: two 32-bit frequencies, then the 16-bit width and the 16-bit puncture
    // map.
    record_bytes& channel(std::size_t offset, kestrix_channel_info_t const& info) {
        return u32(offset, info.primary_frequency)
            .u32(offset + 4, info.center_frequency)
            .u16(offset + 8, info.channel_width)
            .u16(offset + 10, info.puncture_map);
    }
    bytes const& data() const { return data_; }
    // Lets a chain of writes stand directly where bytes are wanted, as in the case tables. The
    // comparison macros are templates and do not apply the conversion, so checks against a chain
    // call data() instead.
    operator bytes const&() const { return data_; }

private:
    bytes data_;
};

bytes const client_mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
bytes const bss_mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
kestrix_channel_info_t const channel_36_80 = {5180000, 5210000, KESTRIX_CHANNEL_WIDTH_80, 0};
// The width and the puncture map are both non-zero here, so a swap of the two fields would show.
kestrix_channel_info_t const channel_100_160 = {5500000, 5570000, KESTRIX_CHANNEL_WIDTH_160, 0x0006};

class events_test : public ::testing::Test {
protected:
    void SetUp() override { qor::runtime::reset(); }
    void TearDown() override { qor::runtime::reset(); }

    // Looks at the recorder's live list: indices start again at 0 after each clear.
    static std::vector<qor::runtime::event_record> const& events() { return qor::runtime::events(); }
};

// ---- event-manager events ----

struct event_mgr_case {
    char const* name;
    std::function<void()> send;
    uint32_t id;
    // A copy of its own, because the chains in the table work on temporaries that are gone once
    // the table has been built.
    bytes expected;
};

TEST_F(events_test, event_manager_records_match_their_layout) {
    event_mgr_ev_channel_change change{};
    change.radio_id = 1;
    change.channel_prev = channel_36_80;
    change.channel_new = channel_100_160;
    change.reason = KESTRIX_CHANNEL_CHANGE_REASON_RADAR;
    // Each byte has a different value, so a wrong order, width or offset cannot go unnoticed.
    change.time_s = 0x0102030405060708;

    event_mgr_ev_radar_blocked radar{};
    radar.radio_id = 2;
    radar.end_time_s = 1800 + 42;
    radar.lowest_frequency_khz = 5260000;
    radar.highest_frequency_khz = 5320000;
    radar.radar_code = 10;
    radar.radar_mask = 0x7FFF;

    // The offsets leave bytes 4 to 7 free so that the 64-bit end time is aligned, and 30 to 39 are
    // unused by these fields. As the whole record is compared, the gaps must be sent as zeros.
    // Both radar events use this layout and differ only in their id.
    record_bytes const radar_bytes =
        record_bytes(40).i32(0, 2).i64(8, 1842).u32(16, 5260000).u32(20, 5320000).u32(24, 10).u16(28, 0x7FFF);
    // Not a meaningful response: the two senders that take a byte vector pass it on as it is,
    // without parsing it.
    bytes const btm = {1, 2, 3, 4, 5};
    // Cut to "wlan-guest-5ghz-", which fills offsets 6 to 21 of the idle record. Byte 22 stays
    // zero and byte 23 holds the state, 1 for idle and 2 for active.
    std::string const long_ifname = "wlan-guest-5ghz-01234";  // 21 characters

    // A few records are not plain copies of the arguments. The end of an interference still
    // carries the frequency. The three push-button results share one id and differ in the second
    // word: 0 with an address for success, -2 for timeout, -6 for overlap. The probe request ends
    // in three bytes of 0xFF. The noise of -92 is a signed 16-bit value, 0xFFA4, placed at offset
    // 28 so that byte 27 stays empty.
    std::vector<event_mgr_case> const cases = {
        {"power consumption", [] { ostra_event_power_consumption(73); }, 0x04000020,
         record_bytes(4).u32(0, 73)},
        {"greenap enabled", [] { ostra_event_greenap(1, true); }, 0x0A000001,
         record_bytes(8).i32(0, 1).u8(4, 1)},
        {"greenap disabled", [] { ostra_event_greenap(-1, false); }, 0x0A000001, record_bytes(8).i32(0, -1)},
        {"interference detected", [] { ostra_event_interference_detected(1, true, true, 5500000); },
         0x01000020, record_bytes(12).i32(0, 1).u8(4, 1).u8(5, 1).u32(8, 5500000)},
        {"interference over", [] { ostra_event_interference_detected(1, false, false, 5500000); }, 0x01000020,
         record_bytes(12).i32(0, 1).u32(8, 5500000)},
        {"sta idle", [] { ostra_event_sta_idle("wlan0", mac_addr(client_mac.data()), true); }, 0x03000010,
         record_bytes(24).raw(0, client_mac).text(6, "wlan0").u8(23, 1)},
        {"sta active again, long interface name cut to 16 without terminator",
         [&] { ostra_event_sta_idle(long_ifname, mac_addr(client_mac.data()), false); }, 0x03000010,
         record_bytes(24).raw(0, client_mac).text(6, long_ifname.substr(0, 16)).u8(23, 2)},
        {"wps start", [] { ostra_event_wps_pbc_start(3, -1); }, 0x09000001,
         record_bytes(8).i32(0, 3).i32(4, -1)},
        {"wps stop", [] { ostra_event_wps_pbc_stop(3, -16); }, 0x09000002,
         record_bytes(8).i32(0, 3).i32(4, -16)},
        {"wps success", [] { ostra_event_wps_pbc_success(4, mac_addr(client_mac.data())); }, 0x09000004,
         record_bytes(124).i32(0, 4).raw(8, client_mac)},
        {"wps timeout", [] { ostra_event_wps_pbc_timeout(4); }, 0x09000004,
         record_bytes(124).i32(0, 4).i32(4, -2)},
        {"wps overlap", [] { ostra_event_wps_pbc_overlap(4); }, 0x09000004,
         record_bytes(124).i32(0, 4).i32(4, -6)},
        {"channel change", [&] { ostra_event_channel_change(change); }, 0x01000040,
         record_bytes(40)
             .i32(0, 1)
             .channel(4, channel_36_80)
             .channel(16, channel_100_160)
             .u32(28, 2)
             .i64(32, 0x0102030405060708)},
        {"radar blocked", [&] { ostra_event_send_radar_blocked(radar); }, 0x0C000001, radar_bytes},
        {"nop finished", [&] { ostra_event_send_nop_finished(radar); }, 0x0C000002, radar_bytes},
        {"probe request",
         [] { ostra_event_client_probe_req_received(mac_addr(client_mac.data()), mac_addr(bss_mac.data())); },
         0x0C000008, record_bytes(15).raw(0, client_mac).raw(6, bss_mac).raw(12, {0xFF, 0xFF, 0xFF})},
        {"btm response", [&] { ostra_event_send_btm_resp(btm); }, 0x03000040, btm},
        {"beacon report response", [&] { ostra_event_send_beacon_report_resp(btm); }, 0x03000020, btm},
        {"antenna test finished", [] { ostra_event_send_antenna_test_finished(1, 0x80000001); }, 0x04000040,
         record_bytes(8).i32(0, 1).u32(4, 0x80000001)},
        {"airtime", [] { ostra_event_send_airtime_data(2, channel_100_160, 123456789012, 40, 25, 10, -92); },
         0x04000080,
         record_bytes(32)
             .i32(0, 2)
             .channel(4, channel_100_160)
             .i64(16, 123456789012)
             .u8(24, 40)
             .u8(25, 25)
             .u8(26, 10)
             .u16(28, static_cast<uint16_t>(-92))},
    };

    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        qor::runtime::clear_events();
        row.send();
        // An assertion, not an expectation, because the lines below index the first event.
        ASSERT_EQ(events().size(), 1u);
        EXPECT_EQ(events()[0].channel, "event_mgr");
        EXPECT_EQ(events()[0].id, row.id);
        // Equality of the vectors covers the length too, so a record with extra bytes at its end
        // fails.
        EXPECT_EQ(events()[0].data, row.expected);
    }
}

// The data pointer of an empty vector may be null, so the sender has to manage with a length of
// zero; the event must still go out, as its id alone tells the daemon something.
TEST_F(events_test, an_empty_byte_vector_is_sent_as_an_empty_record) {
    ostra_event_send_btm_resp({});
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].id, 0x03000040u);
    EXPECT_TRUE(events()[0].data.empty());
}

// ---- status events ----

struct status_case {
    // Every row is expected in the same record of 272 bytes; only the channel, the status and the
    // text change.
    char const* name;
    std::function<void()> send;
    char const* channel;
    int32_t status;
    std::string text;
};

TEST_F(events_test, status_records_carry_status_and_text) {
    // The sender names are types: building the temporary is what sends the event. With a status
    // alone the text stays empty; with a reason as well the text is the event's name, a colon and
    // the reason's wording.
    std::vector<status_case> const cases = {
        {"hw init ok", [] { ostra_event_send_hw_init{0}; }, "hw_init", 0, ""},
        {"hw init no antenna config",
         [] { ostra_event_send_hw_init(-22, hw_init_error_reason::no_antenna_config); }, "hw_init", -22,
         "hw_init: no antenna config"},
        {"hw init precondition",
         [] { ostra_event_send_hw_init(status_failure, hw_init_error_reason::driver_precondition_failed); },
         "hw_init", status_failure, "hw_init: driver precondition failed"},
        {"hw init driver load",
         [] { ostra_event_send_hw_init(status_failure, hw_init_error_reason::driver_load_failed); },
         "hw_init", status_failure, "hw_init: driver load failed"},
        {"hw init hostapd",
         [] { ostra_event_send_hw_init(status_failure, hw_init_error_reason::hostapd_init_failed); },
         "hw_init", status_failure, "hw_init: hostapd init failed"},
        {"hw deinit", [] { ostra_event_send_hw_deinit{status_failure}; }, "hw_deinit", status_failure, ""},
        {"set config ok", [] { ostra_event_send_set_config{0}; }, "set_config", 0, ""},
        {"set config timer",
         [] { ostra_event_send_set_config(status_failure, set_config_error_reason::config_timer_expired); },
         "set_config", status_failure, "set_config: config timer expired"},
        {"check config", [] { ostra_event_send_check_config{-16}; }, "check_config", -16, ""},
    };

    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        qor::runtime::clear_events();
        row.send();
        ASSERT_EQ(events().size(), 1u);
        EXPECT_EQ(events()[0].channel, row.channel);
        // The status takes bytes 0 to 3 and the text starts at 4. Comparing all 272 bytes also
        // shows that nothing is left behind after the text.
        EXPECT_EQ(events()[0].data, record_bytes(272).i32(0, row.status).text(4, row.text).data());
    }
}

TEST_F(events_test, status_text_is_cut_at_256_characters_and_terminated) {
    using hw_init_sender = ostra_event_send<ostra_hal_event_hw_init_t, &lib_hal_event_send_hw_init>;
    // The lengths lie around the limit: 255 and 256 pass whole, 257 loses one character and 400
    // loses 144.
    for (std::size_t length : {255u, 256u, 257u, 400u}) {
        SCOPED_TRACE(length);
        qor::runtime::clear_events();
        std::string const text(length, 'x');
        hw_init_sender(7, text);
        ASSERT_EQ(events().size(), 1u);
        // A full text covers offsets 4 to 259, so the zero at 260 is its terminator. For the
        // length of 255 substr() simply returns the whole string.
        EXPECT_EQ(events()[0].data, record_bytes(272).i32(0, 7).text(4, text.substr(0, 256)).data());
    }
}

// ---- scan events ----

TEST_F(events_test, scan_failure_keeps_only_busy_and_invalid_argument) {
    // The status handed to the sender and the one the daemon must receive.
    struct row {
        int32_t given;
        int32_t sent;
    };
    // Only -16 and -22 go through unchanged. All others are replaced by the general failure
    // status, and this includes 0: an event that announces a failure must not carry the code for
    // success.
    for (auto const& [given, sent] :
         {row{-5, status_failure}, row{-16, -16}, row{-22, -22}, row{0, status_failure},
          row{-12, status_failure}, row{status_failure, status_failure}}) {
        SCOPED_TRACE(given);
        qor::runtime::clear_events();
        ostra_event_send_scan_failed(3, given, nullptr);
        ASSERT_EQ(events().size(), 1u);
        EXPECT_EQ(events()[0].channel, "scan_fail");
        // Without parameters the pointer at offset 8 is null, so the last eight bytes are expected
        // as zeros.
        EXPECT_EQ(events()[0].data, record_bytes(16).i32(0, 3).i32(4, sent).data());
    }
}

TEST_F(events_test, scan_failure_hands_its_parameters_to_the_daemon) {
    kestrix_scan_parameter_t* params = kestrix_types_scan_parameter_create();
    ASSERT_NE(params, nullptr);
    // The record holds the address itself and no copy, so the parameters have to outlive the call
    // and belong to the receiver from here on.
    ostra_event_send_scan_failed(1, -16, params);
    ASSERT_EQ(events().size(), 1u);
    // The address is written as eight bytes, so this layout is that of a 64-bit build.
    EXPECT_EQ(events()[0].data,
              record_bytes(16).i32(0, 1).i32(4, -16).le(8, reinterpret_cast<uintptr_t>(params), 8).data());
    // The daemon's to free; here the test stands in for it.
    kestrix_types_scan_parameter_free(params);
}

TEST_F(events_test, scan_results_go_to_the_daemon_and_stay_with_their_owner) {
    kestrix_event_scan_results_t* results = kestrix_types_event_scan_results_create();
    ASSERT_NE(results, nullptr);
    results->radio_index = 1;
    results->results = kestrix_types_scan_results_create();
    ASSERT_NE(results->results, nullptr);
    // A copy of the outer struct only: its pointers lead to the same parameters and results. It
    // fixes the state before the call, so that a change made by the sender shows in either
    // comparison below.
    kestrix_event_scan_results_t const before = *results;

    ostra_event_send_scan_results(results);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].channel, "scan_results");
    ASSERT_EQ(events()[0].data.size(), sizeof *results);
    // Compared with the earlier copy and not with the struct itself, which the sender could have
    // altered in the same way as the event.
    EXPECT_EQ(0, std::memcmp(events()[0].data.data(), &before, sizeof before));
    // Still the caller's to free, and untouched.
    EXPECT_EQ(0, std::memcmp(results, &before, sizeof before));
    kestrix_types_event_scan_results_free(results);
}

// ---- sanity events ----

TEST_F(events_test, sanity_records_carry_the_reasons_options_and_a_heap_copy_of_the_attachment) {
    // The two numeric codes and the description are looked up by the sender from the reason; only
    // the reason and the attachment are passed in.
    struct row {
        sanity_report_reason reason;
        uint8_t first, second;
        std::string description;
        sanity_attachment attachment;
    };
    std::vector<row> const rows = {
        {sanity_report_reason::active_on_radar_blocked_channel, 2, 1, "Active on RADAR blocked channel", {}},
        {sanity_report_reason::active_on_non_available_channel, 2, 1, "Active on non-available channel", {}},
        {sanity_report_reason::fw_assert, 3, 5, "FW assert was triggered", fw_reset_info{1766420000}},
        {sanity_report_reason::zwdfs_on_wrong_channel, 2, 1, "ZWDFS started on wrong channel", {}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.description);
        qor::runtime::clear_events();
        ostra_event_send_sanity(r.reason, r.attachment);
        ASSERT_EQ(events().size(), 1u);
        auto const& data = events()[0].data;
        EXPECT_EQ(events()[0].channel, "sanity");
        ASSERT_EQ(data.size(), 280u);

        sanity_attachment* copy = nullptr;
        std::memcpy(&copy, data.data() + 264, sizeof copy);
        // Even a row with a default attachment gets a heap copy, so the receiver can rely on a
        // non-null pointer.
        ASSERT_NE(copy, nullptr);
        // The address must differ from the caller's object, which may be gone by the time the
        // daemon uses the event.
        EXPECT_NE(copy, &r.attachment);
        // The index tells which alternative the variant holds; for a firmware reset the time
        // inside is compared as well.
        EXPECT_EQ(copy->index(), r.attachment.index());
        if (auto const* info = std::get_if<fw_reset_info>(copy)) {
            EXPECT_EQ(info->time, 1766420000);
        }
        // The address of the copy cannot be known beforehand, so it is taken from the record and
        // put into the expected bytes. All other bytes are fixed: two codes, the text from offset
        // 2 and the flag at 272.
        EXPECT_EQ(data, record_bytes(280)
                            .u8(0, r.first)
                            .u8(1, r.second)
                            .text(2, r.description)
                            .le(264, reinterpret_cast<uintptr_t>(copy), 8)
                            .u8(272, 1)
                            .data());
        // The daemon hands it back to the sanity report, which frees it.
        delete copy;
    }
}

TEST_F(events_test, sanity_reason_missing_from_the_table_is_refused) {
    // The value 4 names none of the four reasons tested above. The lookup throws before anything
    // is handed to the daemon, so no event with empty codes can escape.
    EXPECT_THROW(ostra_event_send_sanity(static_cast<sanity_report_reason>(4)), std::out_of_range);
    EXPECT_TRUE(events().empty());
}

// ---- client events ----

std::string const role_ifname = "wlan0";

// Builds the record as a role would hand it over: addresses, interface and link details filled in,
// the rest left for the sender to complete.
event_mgr_ev_client_connect_info client_record(std::string const& ifname = role_ifname) {
    event_mgr_ev_client_connect_info info;
    // Clears the padding between the members too, which an initialiser need not do; the test below
    // compares the whole struct with memcmp.
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.mac, client_mac.data(), 6);
    // Copies at most 16 characters and no terminator. The field has 17 bytes, so the zero from
    // memset always ends the name.
    std::memcpy(info.ifname, ifname.data(), std::min<std::size_t>(ifname.size(), 16));
    // What the role filled from the client's details must pass unchanged.
    std::memcpy(info.mld_mac, bss_mac.data(), 6);
    info.mlo_mode = 0x12;
    info.mlo_link_id = 2;
    // Left over from an earlier use of the record: must not survive.
    std::memset(info.initiator, 'Z', sizeof info.initiator);
    return info;
}

// The expected connect info, written from offsets: the name at 12 and the initiator at 29 have 17
// bytes each, followed by the state at 46 and the code at 47. The last line holds the link details
// set in client_record(), which the sender must leave alone.
record_bytes connect_info_bytes(std::string const& ifname, std::string const& initiator, uint8_t state,
                                uint8_t code) {
    record_bytes r(72);
    r.raw(0, client_mac).text(12, ifname).text(29, initiator).u8(46, state).u8(47, code);
    return r.raw(48, bss_mac).u32(56, 0x12).i32(60, 2);
}

// Shares its first 47 bytes of layout with the connect info but has no code and no link details,
// so the record ends at 48 with a zero in the last byte.
record_bytes client_state_bytes(std::string const& ifname, std::string const& initiator, uint8_t state) {
    return record_bytes(48).raw(0, client_mac).text(12, ifname).text(29, initiator).u8(46, state);
}

struct client_case {
    char const* name;
    // Takes the record by plain reference, as the senders write the initiator, the state and the
    // code into it.
    std::function<void(event_mgr_ev_client_connect_info&)> send;
    std::string log;  // empty: no log line
    std::string initiator;
    uint8_t state, code;
    // Initiator and state of the second event; nothing here means that no client state may be sent
    // at all.
    std::optional<std::pair<std::string, uint8_t>> client_state;
};

TEST_F(events_test, client_events_send_connect_info_then_client_state) {
    auto const disconnected = [](connect_initiator initiator, uint8_t state, uint32_t reason) {
        // Captures by value, because the arguments of the outer lambda are gone by the time the
        // table's rows run.
        return [=](event_mgr_ev_client_connect_info& info) {
            ostra_event_client_disconnected(info, initiator, state, reason);
        };
    };
    auto const disconnected_ieee = [](uint16_t code) {
        return [=](event_mgr_ev_client_connect_info& info) {
            // The cast selects the overload for 802.11 codes, which translates the code before it
            // is logged and stored; the lambda above passes a reason that needs no translation.
            ostra_event_client_disconnected(info, connect_initiator::client, 5,
                                            static_cast<ieee80211_connect_reason>(code));
        };
    };
    std::string const mac = "00:1a:2b:3c:4d:5e";
    // While a client joins, the client state is one above the state in the connect info: 1 and 2,
    // 2 and 3, 3 and 4. Disconnections and the PSK mismatch report client state 1 whatever the
    // connect info says. The code has a single byte, so reason 0x1FF is stored as 0xFF, while the
    // log line keeps the full 511. An initiator outside the known ones becomes "UNKNOWN", and the
    // SAE mismatch is the one row without a second event.
    std::vector<client_case> const cases = {
        {"authenticated", ostra_event_client_authenticated, "", "DRIVER", 1, 1, {{"DRIVER", 2}}},
        {"associated",
         ostra_event_client_associated,
         "wlan0: Client associated: " + mac,
         "DRIVER",
         2,
         1,
         {{"DRIVER", 3}}},
        {"connected",
         ostra_event_client_connected,
         "wlan0: Client connected: " + mac,
         "DRIVER",
         3,
         1,
         {{"DRIVER", 4}}},
        {"disconnected by the client",
         disconnected(connect_initiator::client, 5, 19),
         "wlan0: Client disconnected: " + mac + " (kestrix reason 19)",
         "CLIENT",
         5,
         19,
         {{"CLIENT", 1}}},
        {"disconnected, reason beyond a byte",
         disconnected(connect_initiator::driver, 1, 0x1FF),
         "wlan0: Client disconnected: " + mac + " (kestrix reason 511)",
         "DRIVER",
         1,
         0xFF,
         {{"DRIVER", 1}}},
        {"disconnected, unknown initiator",
         disconnected(static_cast<connect_initiator>(7), 5, 100),
         "wlan0: Client disconnected: " + mac + " (kestrix reason 100)",
         "UNKNOWN",
         5,
         100,
         {{"UNKNOWN", 1}}},
        {"disconnected, 802.11 code 1 has no mapping",
         disconnected_ieee(1),
         "wlan0: Client disconnected: " + mac + " (kestrix reason 78)",
         "CLIENT",
         5,
         78,
         {{"CLIENT", 1}}},
        {"disconnected, 802.11 code 15",
         disconnected_ieee(15),
         "wlan0: Client disconnected: " + mac + " (kestrix reason 56)",
         "CLIENT",
         5,
         56,
         {{"CLIENT", 1}}},
        {"psk mismatch",
         ostra_event_client_psk_mismatch,
         "wlan0: Client PSK mismatch: " + mac,
         "DRIVER",
         4,
         55,
         {{"DRIVER", 1}}},
        {"sae mismatch", ostra_event_client_sae_mismatch, "wlan0: Client SAE mismatch: " + mac, "DRIVER", 1,
         85, std::nullopt},
    };

    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // A full reset and not just clear_events(), because the log lines are compared row by row
        // too.
        qor::runtime::reset();
        // Made anew for each row, since the sender before has written into the last one.
        auto info = client_record();
        row.send(info);

        // The count is asserted before either event is indexed, and it also catches a client state
        // sent where none belongs.
        ASSERT_EQ(events().size(), row.client_state ? 2u : 1u);
        auto const expected = connect_info_bytes(role_ifname, row.initiator, row.state, row.code);
        EXPECT_EQ(events()[0].id, 0x03000002u);
        EXPECT_EQ(events()[0].data, expected.data());
        // The caller's record is completed in place.
        EXPECT_EQ(0, std::memcmp(&info, expected.data().data(), sizeof info));
        if (row.client_state) {
            EXPECT_EQ(events()[1].id, 0x03000004u);
            EXPECT_EQ(
                events()[1].data,
                client_state_bytes(role_ifname, row.client_state->first, row.client_state->second).data());
        }

        // Collected as a list, so an additional line at this level fails the test just as a
        // missing one does. Other levels are ignored.
        std::vector<std::string> info_lines;
        for (auto const& log : qor::runtime::logs())
            if (log.level == CLOG_LEVEL_INFO) info_lines.push_back(log.text);
        EXPECT_EQ(info_lines,
                  row.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.log});
    }
}

TEST_F(events_test, client_state_takes_a_16_character_interface_name_without_terminator) {
    std::string const ifname = "wlan-guest-5ghz0";  // 16 characters, the most the record holds
    auto info = client_record(ifname);
    ostra_event_client_connected(info);
    ASSERT_EQ(events().size(), 2u);
    // The name fills offsets 12 to 27 and byte 28 remains zero, so nothing runs into the initiator
    // at 29.
    EXPECT_EQ(events()[1].data, client_state_bytes(ifname, "DRIVER", 4).data());
    // Only the beginning of the line is given here; the client's address follows it in the log.
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_INFO, ifname + ": Client connected: "));
}

TEST_F(events_test, an_unterminated_interface_name_is_read_within_its_field) {
    auto info = client_record();
    // Overwrites all 17 bytes, including the last one that client_record() leaves at zero.
    std::memset(info.ifname, 'w', sizeof info.ifname);  // no terminator anywhere in the field
    ostra_event_client_associated(info);
    ASSERT_EQ(events().size(), 2u);
    // The client state takes at most 16 characters, so the seventeenth is dropped and byte 28
    // stays zero.
    EXPECT_EQ(events()[1].data, client_state_bytes(std::string(16, 'w'), "DRIVER", 3).data());
    // The log line uses the whole field. The initiator follows it directly in memory, so reading
    // on past the field would put other characters between the last 'w' and the colon.
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_INFO, std::string(17, 'w') + ": Client associated: "));
}

TEST(connect_reason, ieee80211_codes_map_to_the_types_library_reasons) {
    struct row {
        uint16_t code;
        uint8_t reason;
    };
    // Every listed code, and codes around and outside the table that fall back to 78.
    row const rows[] = {
        {2, 3},   {3, 19},  {4, 4},   {5, 22},   {6, 34},   {7, 35},     {8, 19},  {9, 28},  {10, 8},
        {11, 8},  {12, 9},  {13, 8},  {14, 55},  {15, 56},  {16, 56},    {17, 39}, {18, 15}, {19, 15},
        {20, 15}, {21, 39}, {22, 39}, {23, 16},  {24, 54},  {33, 9},     {34, 20}, {36, 19}, {39, 4},
        {45, 55}, {46, 22}, {49, 81}, {100, 10}, {101, 9},  {0, 78},     {1, 78},  {25, 78}, {32, 78},
        {35, 78}, {50, 78}, {99, 78}, {102, 78}, {255, 78}, {65535, 78},
    };
    for (auto const& [code, reason] : rows) {
        // Codes such as 65535 are no named member of the enumeration, hence the cast; the function
        // has to give an answer for any 16-bit value that a client may send.
        EXPECT_EQ(ieee80211_to_kestrix_connect_reason(static_cast<ieee80211_connect_reason>(code)), reason)
            << "802.11 code " << code;
    }
}

}  // namespace
