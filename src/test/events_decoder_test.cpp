// The decoder that tests and the simulated router print events with: what
// the library sends comes out as named fields, and the printers produce one
// line of text or one valid JSON object whatever the record holds.
#include "event_decoder.hpp"
#include "ostra_hal_events.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace qor::ostra_hal;
using qor::runtime::event_record;
using qor::sim::decode_event;

// The recorder is shared by the whole process, so it is reset on both sides of each test and no
// event crosses from one to the next.
class events_decoder_test : public ::testing::Test {
protected:
    void SetUp() override { qor::runtime::reset(); }
    void TearDown() override { qor::runtime::reset(); }

    // The only event the action sent.
    static event_record const& sent(std::function<void()> const& action) {
        qor::runtime::clear_events();
        action();
        EXPECT_EQ(qor::runtime::events().size(), 1u);
        // Gives the function something to return by reference when nothing was sent; the
        // expectation above has already failed the test by then, and the caller can go on without
        // touching an empty vector.
        static event_record const none{};
        // The reference points into the recorder's own list. It is good until the list is cleared
        // or grows, so finish with one result before calling sent() again.
        return qor::runtime::events().empty() ? none : qor::runtime::events().back();
    }
};

// Builds records that the senders would not produce, for the malformed cases. Members other than
// these three stay zero.
event_record make_record(std::string channel, uint32_t id, std::vector<uint8_t> data) {
    event_record record{};
    record.channel = std::move(channel);
    record.id = id;
    record.data = std::move(data);
    return record;
}

mac_addr const client(std::string("00:1a:2b:3c:4d:5e"));
mac_addr const bss(std::string("02:11:22:33:44:55"));

// One event to send and what the decoder must make of it.
struct decode_case {
    char const* row;
    std::function<void()> send;
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;  // a subset, checked by name
};

TEST_F(events_decoder_test, sent_events_decode_into_named_fields) {
    event_mgr_ev_channel_change change{};
    change.radio_id = 1;
    // Primary and centre frequency in kHz, then width and puncture map. The decoder prints single
    // frequencies in MHz, so 5260000 below comes out as "5260 MHz".
    change.channel_prev = {5180000, 5210000, KESTRIX_CHANNEL_WIDTH_80, 0};
    change.channel_new = {5500000, 5570000, KESTRIX_CHANNEL_WIDTH_160, 6};
    change.reason = KESTRIX_CHANNEL_CHANGE_REASON_RADAR;
    change.time_s = 42;
    event_mgr_ev_radar_blocked radar{};
    radar.radio_id = 1;
    radar.end_time_s = 1842;
    radar.lowest_frequency_khz = 5260000;
    radar.highest_frequency_khz = 5320000;
    radar.radar_code = 10;
    // Printed in decimal, so the table expects 32767.
    radar.radar_mask = 0x7FFF;
    // A response is a header of 20 bytes followed by 24 bytes for each candidate. The station's
    // address fills bytes 0 to 5, the token is byte 6 and the candidate count byte 16; the first
    // candidate's channel is at 20 + 13 = 33.
    std::vector<uint8_t> btm(20 + 24, 0);
    for (int i = 0; i < 6; ++i) btm[i] = client.bytes()[i];
    btm[6] = 9;   // dialog token
    btm[16] = 1;  // one candidate
    btm[20 + 13] = 36;
    // Sixteen header bytes with the number of entries at offset 8, then 32 bytes for the single
    // entry. Its channel therefore lies at 19 and its RCPI at 35.
    std::vector<uint8_t> beacon(48, 0);
    beacon[8] = 1;
    beacon[16 + 3] = 100;   // channel
    beacon[16 + 19] = 180;  // RCPI

    // Some expected values differ from what the row passes in, since the sender alters them first:
    // scan error -5 leaves as 0x80000001, and the 21-character interface name is cut to 16. Small
    // negative codes such as -16 print in decimal, while the general failure status prints in
    // hexadecimal. Rows that use the locals above capture them by reference, which holds because
    // they are sent within this function.
    std::vector<decode_case> const cases = {
        {"hw init",
         [] { ostra_event_send_hw_init(status_failure, hw_init_error_reason::driver_load_failed); },
         "hw_init",
         {{"status", "0x80000001"}, {"text", "hw_init: driver load failed"}}},
        {"check config",
         [] { ostra_event_send_check_config{-16}; },
         "check_config",
         {{"status", "-16"}, {"text", ""}}},
        {"scan failed",
         [] { ostra_event_send_scan_failed(2, -5, nullptr); },
         "scan_fail",
         {{"radio_id", "2"}, {"status", "0x80000001"}, {"params", "none"}}},
        {"interference",
         [] { ostra_event_interference_detected(1, true, true, 5500000); },
         "interference",
         {{"radio_id", "1"}, {"detected", "1"}, {"frequency", "5500 MHz"}}},
        {"channel change",
         [&] { ostra_event_channel_change(change); },
         "channel_change",
         {{"radio_id", "1"},
          {"channel_prev", kestrix_str_channel_info(&change.channel_prev)},
          {"reason", "2 (radar)"},
          {"time_s", "42"}}},
        {"radar blocked",
         [&] { ostra_event_send_radar_blocked(radar); },
         "radar_blocked",
         {{"end_time_s", "1842"},
          {"lowest_frequency", "5260 MHz"},
          {"highest_frequency", "5320 MHz"},
          {"radar_code", "10"},
          {"radar_mask", "32767"}}},
        {"nop finished", [&] { ostra_event_send_nop_finished(radar); }, "nop_finished", {{"radio_id", "1"}}},
        {"sta idle",
         [] { ostra_event_sta_idle("wlan-guest-5ghz-01234", client, true); },
         "sta_idle",
         {{"mac", "00:1a:2b:3c:4d:5e"}, {"ifname", "wlan-guest-5ghz-"}, {"idle", "idle"}}},
        {"wps overlap",
         [] { ostra_event_wps_pbc_overlap(5); },
         "wps_pbc_result",
         {{"role_id", "5"}, {"result", "-6 (overlap)"}}},
        {"probe request",
         [] { ostra_event_client_probe_req_received(client, bss); },
         "client_probe_req_received",
         {{"mac", "00:1a:2b:3c:4d:5e"}, {"bss", "02:11:22:33:44:55"}}},
        {"airtime",
         [] {
             ostra_event_send_airtime_data(0, {2412000, 2412000, 1, 0}, 5000, 40, 25, 10, -92);
         },
         "airtime_data",
         {{"busy_percent", "40"}, {"rx_percent", "25"}, {"tx_percent", "10"}, {"noise_dbm", "-92"}}},
        {"btm response",
         [&] { ostra_event_send_btm_resp(btm); },
         "btm_resp",
         {{"sta_mac", "00:1a:2b:3c:4d:5e"},
          {"dialog_token", "9"},
          {"candidates", "1"},
          {"candidate0.channel", "36"}}},
        {"beacon report",
         [&] { ostra_event_send_beacon_report_resp(beacon); },
         "beacon_report_resp",
         {{"entries", "1"}, {"channel", "100"}, {"rcpi", "180"}}},
        {"antenna test",
         [] { ostra_event_send_antenna_test_finished(1, 0); },
         "antenna_test_finished",
         {{"radio_id", "1"}, {"status", "0"}}},
        {"client disconnected",
         [] {
             // Only the address and the interface are filled in. The initiator, the state 1 and
             // the code 85 expected below are set by the sender, which completes the record it is
             // given.
             event_mgr_ev_client_connect_info info{};
             client.copy_to_kestrix_mac(info.mac);
             std::snprintf(info.ifname, sizeof info.ifname, "wlan1");
             ostra_event_client_sae_mismatch(info);
         },
         "client_connect_info",
         {{"mac", "00:1a:2b:3c:4d:5e"},
          {"ifname", "wlan1"},
          {"initiator", "DRIVER"},
          {"state", "1"},
          {"code", "85"}}},
    };

    for (auto const& row : cases) {
        SCOPED_TRACE(row.row);
        // Decoded at once, because the next round of the loop clears the recorder and with it the
        // record that sent() refers to.
        auto const decoded = decode_event(sent(row.send));
        EXPECT_EQ(decoded.name, row.name);
        // Fields that the decoder adds beyond the listed ones are not looked at.
        for (auto const& [name, value] : row.fields) EXPECT_EQ(decoded.field(name), value) << name;
    }
}

TEST_F(events_decoder_test, sanity_event_names_its_attachment) {
    auto const& record =
        sent([] { ostra_event_send_sanity(sanity_report_reason::fw_assert, fw_reset_info{1}); });
    auto const decoded = decode_event(record);
    EXPECT_EQ(decoded.name, "sanity");
    EXPECT_EQ(decoded.field("first_code"), "3");
    EXPECT_EQ(decoded.field("second_code"), "5");
    EXPECT_EQ(decoded.field("description"), "FW assert was triggered");
    // The decoder reports only that an attachment is there and not its address, which would change
    // from run to run.
    EXPECT_EQ(decoded.field("attachment"), "given");
    sanity_attachment* copy = nullptr;
    // The record carries a plain pointer to a heap copy at offset 264. No daemon takes it over
    // here, so the test picks it out and deletes it; memcpy is used because the bytes have no
    // alignment or type of their own.
    std::memcpy(&copy, record.data.data() + 264, sizeof copy);
    delete copy;
}

TEST_F(events_decoder_test, scan_results_list_the_entries_of_the_recorded_copy) {
    kestrix_event_scan_results_t* results = kestrix_types_event_scan_results_create();
    ASSERT_NE(results, nullptr);
    results->radio_index = 2;
    // The new record needs its parameters and its result list attached before it can be filled;
    // both are asserted because the calls below write through them.
    results->params = kestrix_types_scan_parameter_create();
    results->results = kestrix_types_scan_results_create();
    ASSERT_NE(results->params, nullptr);
    ASSERT_NE(results->results, nullptr);
    // Two frequencies in kHz come out as one comma-separated field in MHz, "5180,5200".
    ASSERT_EQ(0, kestrix_types_frequency_table_add_entry(&results->params->frequencies, 5180000));
    ASSERT_EQ(0, kestrix_types_frequency_table_add_entry(&results->params->frequencies, 5200000));
    kestrix_scan_entry_t entry{};
    bss.copy_to_kestrix_mac(entry.bssid);
    entry.frequency = 5180000;
    entry.signal = -61;
    entry.channel = 36;
    // The quotes are there on purpose: the decoded field must keep them as they are, and only the
    // JSON printer may escape them.
    entry.ssid = string_to_kestrix_ssid("home \"net\"");
    ASSERT_EQ(0, kestrix_types_scan_table_add_entry(&results->results->table, &entry));

    auto const& record = sent([&] { ostra_event_send_scan_results(results); });
    // The recorder keeps its own copy: the decoder must not need the original.
    kestrix_types_event_scan_results_free(results);

    auto const decoded = decode_event(record);
    EXPECT_EQ(decoded.name, "scan_results");
    EXPECT_EQ(decoded.field("radio_index"), "2");
    EXPECT_EQ(decoded.field("scan_frequencies_mhz"), "5180,5200");
    EXPECT_EQ(decoded.field("entries"), "1");
    EXPECT_EQ(decoded.field("entry0.bssid"), "02:11:22:33:44:55");
    EXPECT_EQ(decoded.field("entry0.ssid"), "home \"net\"");
    EXPECT_EQ(decoded.field("entry0.frequency"), "5180 MHz");
    EXPECT_EQ(decoded.field("entry0.signal_dbm"), "-61");
    // Without the C++ escaping, the text looked for is "entry0.ssid":"home \"net\"", so each inner
    // quote has gained one backslash.
    EXPECT_NE(qor::sim::event_to_json(record).find("\"entry0.ssid\":\"home \\\"net\\\"\""),
              std::string::npos);
}

TEST_F(events_decoder_test, unknown_and_malformed_records_show_their_bytes) {
    // The raw bytes must be shown in every row as two lower-case hex digits each; the flag says
    // whether the decoder must also report an error.
    struct row {
        char const* name;
        event_record record;
        std::string event;
        std::string bytes;
        bool error;
    };
    std::vector<uint8_t> btm_two_candidates_no_bytes(20, 0);
    // Two candidates would need 20 + 2 * 24 = 68 bytes, but the record ends after its 20-byte
    // header. The decoder has to compare the count with the size before it reads a candidate.
    btm_two_candidates_no_bytes[16] = 2;
    // An unknown id or channel is no error, as there is no layout to hold it against. A known
    // event of the wrong size is one and still keeps its name: greenap has 3 bytes where 8 belong,
    // and the status record has 273, one more than its 272, hence 546 hex digits.
    std::vector<row> const rows = {
        {"unknown id", make_record("event_mgr", 0x7F000001, {0xde, 0xad, 0x01}), "unknown", "dead01", false},
        {"unknown channel", make_record("mystery", 0, {0x00, 0xff}), "unknown", "00ff", false},
        {"short greenap record", make_record("event_mgr", event_id::greenap, {1, 0, 0}), "greenap", "010000",
         true},
        {"long status record", make_record("hw_init", 0, std::vector<uint8_t>(273, 0)), "hw_init",
         std::string(546, '0'), true},
        {"btm with more candidates than bytes",
         make_record("event_mgr", event_id::btm_resp, btm_two_candidates_no_bytes), "btm_resp",
         "00000000000000000000000000000000"
         "02000000",
         true},
        {"empty beacon report", make_record("event_mgr", event_id::beacon_report_resp, {}),
         "beacon_report_resp", "", true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto const decoded = decode_event(r.record);
        EXPECT_EQ(decoded.name, r.event);
        EXPECT_EQ(decoded.field("bytes"), r.bytes);
        // A record without a problem has an empty error field, so emptiness is compared with the
        // flag and the wording stays free.
        EXPECT_EQ(!decoded.field("error").empty(), r.error);
    }
    EXPECT_EQ(decode_event(rows[0].record).field("id"), "0x7f000001");
}

// Needs no fixture, since the function works on its argument alone and leaves the recorder
// untouched.
TEST(json_escape, strings_stay_valid_json) {
    struct row {
        char const* name;
        std::string in;
        std::string out;
    };
    std::vector<row> const rows = {
        {"plain", "wlan0", "wlan0"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"other control bytes", std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\\u007f"},
        {"embedded zero", std::string("a\0b", 3), "a\\u0000b"},
        {"valid utf-8 passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb6",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb6"},
        {"stray continuation byte", "a\x80z", "a\\u0080z"},
        {"truncated sequence", "a\xe2\x82", "a\\u00e2\\u0082"},
        {"overlong form", "\xc0\xaf", "\\u00c0\\u00af"},
        {"surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
    };
    for (auto const& r : rows) EXPECT_EQ(qor::sim::json_escape(r.in), r.out) << r.name;
}

TEST_F(events_decoder_test, printers_write_one_line_and_one_json_object) {
    auto const& record = sent(
        [] { ostra_event_send_set_config(status_failure, set_config_error_reason::config_timer_expired); });
    // Plain values stand bare after the equals sign, while text is quoted because it can hold
    // spaces.
    EXPECT_EQ(qor::sim::event_to_text(record),
              "set_config status=0x80000001 text=\"set_config: config timer expired\"");
    EXPECT_EQ(qor::sim::event_to_json(record),
              "{\"time_ms\":0,\"channel\":\"set_config\",\"id\":\"0x00000000\",\"event\":\"set_config\","
              "\"fields\":{\"status\":\"0x80000001\",\"text\":\"set_config: config timer expired\"}}");

    event_mgr_ev_client_connect_info info{};
    // Both the quote and the equals sign would confuse a reader of name=value pairs if they were
    // printed bare.
    std::snprintf(info.ifname, sizeof info.ifname, "a\"b=c");
    // This ends the life of the event that `record` refers to, which is why both of its printouts
    // are checked above.
    qor::runtime::clear_events();
    ostra_event_client_authenticated(info);
    ASSERT_FALSE(qor::runtime::events().empty());
    // An authenticated client sends two events, the connect info and then the client state, so
    // sent() with its demand for a single event does not fit; the first of the two is taken.
    auto const& connect_info = qor::runtime::events().front();
    std::string const line = qor::sim::event_to_text(connect_info);
    // The blanks on both sides show that the quoted name is one whole field with others around it.
    EXPECT_NE(line.find(" ifname=\"a\\\"b=c\" "), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(qor::sim::event_to_json(connect_info).find("\"ifname\":\"a\\\"b=c\""), std::string::npos);
}

}  // namespace
