// Record functions of the types library and the owning cpp_wrapper. Run
// under AddressSanitizer these also prove deep copies own their arrays (no
// leak, no double free, no use after free).
#include <gtest/gtest.h>
#include <kestrix/kestrix_types.h>
#include <kestrix/cpp_wrapper.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

using qor::kestrix::owned;

// Records are built with the library's create and append functions, then cloned, compared, changed
// and freed, first through the C functions and later through the owning C++ wrapper. The usual
// pattern is that a clone compares equal while its arrays have other addresses, and that a change
// in the clone makes the two differ. Appending copies the entry, so callers can reuse or release
// theirs. What a test creates it also frees, since a leak would fail the run under
// AddressSanitizer.
kestrix_cfg_station make_station(int32_t role_id) {
    kestrix_cfg_station station{};
    station.role_id = role_id;
    station.radio_id = 1;
    station.opmode = KESTRIX_ROLE_OPMODE_AP;
    // One byte less than the field is copied, so the zero from the initialisation stays as
    // terminator.
    std::strncpy(station.ifname, "wlan0", sizeof station.ifname - 1);
    station.params = kestrix_types_param_list_create();
    uint8_t const enabled = 1;
    kestrix_types_param_list_add_entry(station.params, 5, 1, &enabled);
    uint8_t const value[2] = {0x01, 0x02};
    kestrix_types_tlv_table_add_entry(&station.tlvs, 7, sizeof value, value);
    return station;
}

// The station lives on the stack, so its parts are freed by hand. The TLV values go before the
// array that holds their addresses. Afterwards the station's pointers dangle and must not be used
// again.
void release_station(kestrix_cfg_station& station) {
    kestrix_types_param_list_free(station.params);
    for (uint32_t i = 0; i < station.tlvs.count; ++i) std::free(station.tlvs.entries[i].value);
    std::free(station.tlvs.entries);
}

TEST(kestrix_records, configuration_clone_is_deep) {
    kestrix_hal_configuration* config = kestrix_types_hal_configuration_create();
    ASSERT_NE(config, nullptr);
    kestrix_cfg_station station = make_station(10);
    ASSERT_EQ(kestrix_types_hal_configuration_add_entry(config, &station), 0);
    release_station(station);  // the configuration holds its own copy
    ASSERT_EQ(config->count, 1u);

    // Equal by comparison but with different addresses, two levels down: the parameter list, and
    // the value inside a TLV entry. A shallow copy would pass the comparison and fail the address
    // checks.
    kestrix_hal_configuration* copy = kestrix_types_hal_configuration_clone(config);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(kestrix_types_hal_configuration_compare(config, copy), 0);
    EXPECT_NE(copy->stations[0].params, config->stations[0].params);
    EXPECT_NE(copy->stations[0].tlvs.entries[0].value, config->stations[0].tlvs.entries[0].value);

    copy->stations[0].tlvs.entries[0].value[1] = 0x03;
    EXPECT_NE(kestrix_types_hal_configuration_compare(config, copy), 0);
    // The original still holds its second byte, so the write went to memory of the clone.
    EXPECT_EQ(config->stations[0].tlvs.entries[0].value[1], 0x02);

    // Clearing releases the contents and leaves an empty record, which itself still has to be
    // freed.
    kestrix_types_hal_configuration_clear(copy);
    EXPECT_EQ(copy->count, 0u);
    EXPECT_EQ(copy->stations, nullptr);
    kestrix_types_hal_configuration_free(copy);
    kestrix_types_hal_configuration_free(config);
}

// The event takes over the parameter and result records attached to it. They are not freed
// separately here, because freeing the event releases them too; doing both would be a double free.
TEST(kestrix_records, scan_event_owns_its_parameters_and_results) {
    kestrix_event_scan_results_t* event = kestrix_types_event_scan_results_create();
    ASSERT_NE(event, nullptr);
    event->radio_index = 2;
    event->params = kestrix_types_scan_parameter_create();
    event->results = kestrix_types_scan_results_create();
    ASSERT_EQ(kestrix_types_frequency_table_add_entry(&event->params->frequencies, 5180000), 0);
    kestrix_ssid_t ssid{};
    ssid.length = 4;
    std::memcpy(ssid.ssid, "home", 4);
    ASSERT_EQ(kestrix_types_ssid_table_add_entry(&event->params->ssids, &ssid), 0);
    uint8_t const mac[6] = {2, 0, 0, 0, 0, 1};
    ASSERT_EQ(kestrix_types_mac_table_add_entry(&event->params->bssids, mac), 0);
    kestrix_scan_entry_t entry{};
    entry.frequency = 5180000;
    for (int i = 0; i < 9; ++i) {  // beyond the first allocation
        // The signals run from -40 to -48. The last one is checked after the loop, and the reused
        // local entry shows that the table stores copies.
        entry.signal = static_cast<int16_t>(-40 - i);
        ASSERT_EQ(kestrix_types_scan_table_add_entry(&event->results->table, &entry), 0);
    }
    EXPECT_EQ(event->results->table.count, 9u);
    EXPECT_EQ(event->results->table.entries[8].signal, -48);

    kestrix_event_scan_results_t* copy = kestrix_types_event_scan_results_clone(event);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(kestrix_types_event_scan_results_compare(event, copy), 0);
    EXPECT_NE(copy->params, event->params);
    // The change sits in a table inside the results inside the event, so the comparison has to
    // follow both pointers to notice it.
    copy->results->table.entries[3].signal = 0;
    EXPECT_NE(kestrix_types_event_scan_results_compare(event, copy), 0);
    kestrix_types_event_scan_results_free(copy);
    kestrix_types_event_scan_results_free(event);
}

// A new event has neither part. The clone must keep the null pointers instead of creating empty
// records, and two null parts compare as equal.
TEST(kestrix_records, full_scan_event_without_parameters) {
    kestrix_event_scan_results_t* event = kestrix_types_event_scan_results_create();
    kestrix_event_scan_results_t* copy = kestrix_types_event_scan_results_clone(event);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->params, nullptr);
    EXPECT_EQ(copy->results, nullptr);
    EXPECT_EQ(kestrix_types_event_scan_results_compare(event, copy), 0);
    kestrix_types_event_scan_results_free(copy);
    kestrix_types_event_scan_results_free(event);
}

TEST(kestrix_records, tables_are_created_with_room_and_grow) {
    // The argument is room, not content: capacity 1 and count 0. Three entries then force the
    // table to grow, and the earlier ones must survive the move.
    kestrix_station_table_t* table = kestrix_types_station_table_create(1);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 0u);
    EXPECT_EQ(table->capacity, 1u);
    kestrix_station_entry_t entry{};
    for (uint32_t i = 0; i < 3; ++i) {
        entry.connection_state = i;
        ASSERT_EQ(kestrix_types_station_table_add_entry(table, &entry), 0);
    }
    EXPECT_EQ(table->count, 3u);
    EXPECT_EQ(table->entries[2].connection_state, 2u);
    EXPECT_NE(kestrix_types_station_table_add_entry(table, nullptr), 0);
    EXPECT_NE(kestrix_types_station_table_add_entry(nullptr, &entry), 0);
    kestrix_types_station_table_free(table);

    // A table created without room must still accept an entry, so growth cannot rely on
    // multiplying the old capacity.
    kestrix_station_table_t* empty = kestrix_types_station_table_create(0);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(kestrix_types_station_table_add_entry(empty, &entry), 0);
    kestrix_types_station_table_free(empty);

    // This table differs from the others: create sets the count to 24 at once with zeroed entries,
    // which are reached by index and not appended.
    kestrix_radio_load_table_t* load = kestrix_types_radio_load_table_create(24);
    ASSERT_NE(load, nullptr);
    ASSERT_EQ(load->count, 24u);
    EXPECT_EQ(load->entries[23].busy, 0);
    kestrix_types_radio_load_table_free(load);

    kestrix_channel_list* list = kestrix_types_channel_list_create(2);
    kestrix_channel_entry const channel{5180000, 23, 0, 0x17, 0x13, 0};
    ASSERT_EQ(kestrix_types_channel_list_add_entry(list, &channel), 0);
    EXPECT_EQ(list->count, 1u);
    EXPECT_EQ(list->entries[0].state, 0x13u);
    kestrix_types_channel_list_free(list);
}

// A length of 3 without data is refused, while a length of 0 needs no data and adds a valid empty
// entry. The SSID limit is 32 bytes.
TEST(kestrix_records, appenders_refuse_bad_entries) {
    kestrix_tlv_table_t* tlvs = kestrix_types_tlv_table_create(0);
    EXPECT_EQ(kestrix_types_tlv_table_add_entry(tlvs, 7, 3, nullptr), -22);
    EXPECT_EQ(kestrix_types_tlv_table_add_entry(tlvs, 7, 0, nullptr), 0);
    EXPECT_EQ(tlvs->count, 1u);
    kestrix_types_tlv_table_free(tlvs);

    // This table is not freed, so the refused append must not leave an allocation behind.
    kestrix_ssid_table_t ssids{};
    kestrix_ssid_t too_long{};
    too_long.length = 33;
    EXPECT_EQ(kestrix_types_ssid_table_add_entry(&ssids, &too_long), -22);
    EXPECT_EQ(kestrix_types_frequency_table_add_entry(nullptr, 1), -22);
    EXPECT_EQ(kestrix_types_mac_table_add_entry(nullptr, nullptr), -22);
}

// Both requests hold their lists by pointer inside an embedded params structure, so copying the
// structure alone would share the arrays. The local candidate is changed and appended again, which
// also needs the append to copy.
TEST(kestrix_records, requests_copy_their_lists) {
    kestrix_wnm_req* wnm = kestrix_types_wnm_req_create();
    kestrix_btm_candidate_t candidate{};
    candidate.preference = 255;
    ASSERT_EQ(kestrix_types_btm_candidate_add_entry(&wnm->params, &candidate), 0);
    candidate.preference = 1;
    ASSERT_EQ(kestrix_types_btm_candidate_add_entry(&wnm->params, &candidate), 0);
    kestrix_wnm_req* wnm_copy = kestrix_types_wnm_req_clone(wnm);
    ASSERT_NE(wnm_copy, nullptr);
    ASSERT_EQ(wnm_copy->params.candidate_count, 2u);
    EXPECT_NE(wnm_copy->params.candidates, wnm->params.candidates);
    EXPECT_EQ(kestrix_types_wnm_req_compare(wnm, wnm_copy), 0);
    kestrix_types_wnm_req_free(wnm_copy);
    kestrix_types_wnm_req_free(wnm);

    kestrix_radio_measurement_req* rm = kestrix_types_radio_measurement_req_create();
    rm->measurement_type = KESTRIX_MEASUREMENT_TYPE_BEACON;
    kestrix_ap_channel_report_entry_t report{3, 115, {36, 40}};
    ASSERT_EQ(kestrix_types_ap_channel_report_table_add_entry(&rm->params.ap_channel_reports, &report), 0);
    uint8_t const value[1] = {9};
    ASSERT_EQ(kestrix_types_tlv_table_add_entry(&rm->params.tlvs, 1, 1, value), 0);
    kestrix_radio_measurement_req* rm_copy = kestrix_types_radio_measurement_req_clone(rm);
    ASSERT_NE(rm_copy, nullptr);
    EXPECT_EQ(kestrix_types_radio_measurement_req_compare(rm, rm_copy), 0);
    // Changes the second listed channel from 40 to 44 in the clone. The comparison must look into
    // the report entries and not stop at the count.
    rm_copy->params.ap_channel_reports.entries[0].channels[1] = 44;
    EXPECT_NE(kestrix_types_radio_measurement_req_compare(rm, rm_copy), 0);
    kestrix_types_radio_measurement_req_free(rm_copy);
    kestrix_types_radio_measurement_req_free(rm);
}

// Two null records are equal and a null differs from a real one, so callers can compare optional
// parts directly.
TEST(kestrix_records, compare_and_null_handling) {
    kestrix_channel_info_t a{5180000, 5210000, 4, 0};
    kestrix_channel_info_t b = a;
    EXPECT_EQ(kestrix_types_channel_info_compare(&a, &b), 0);
    b.puncture_map = 1;
    EXPECT_NE(kestrix_types_channel_info_compare(&a, &b), 0);
    EXPECT_EQ(kestrix_types_channel_info_compare(nullptr, nullptr), 0);
    EXPECT_NE(kestrix_types_channel_info_compare(&a, nullptr), 0);

    // Bytes beyond an SSID's length are not part of it.
    kestrix_ssid_t x{};
    kestrix_ssid_t y{};
    x.length = y.length = 2;
    std::memcpy(x.ssid, "ab", 2);
    // The third byte lies beyond the length of 2 and must be ignored. A comparison of the whole
    // array would call the two names different.
    std::memcpy(y.ssid, "abZ", 3);
    EXPECT_EQ(kestrix_types_ssid_compare(&x, &y), 0);

    // Clone passes null on, and clear and free accept it without effect, so clean-up code needs no
    // checks of its own.
    EXPECT_EQ(kestrix_types_hw_infos_clone(nullptr), nullptr);
    kestrix_types_hw_infos_clear(nullptr);
    kestrix_types_hw_infos_free(nullptr);
}

// Entries keep the order in which they were added: id 1 stays ahead of id 0, with no sorting. The
// second entry differs in its id alone, hence the same interface name.
TEST(kestrix_records, hardware_description_clone) {
    kestrix_hw_infos* infos = kestrix_types_hw_infos_create();
    infos->country_code = 276;
    infos->revision = 295;
    kestrix_hw_info radio{};
    radio.radio_id = 1;
    radio.band = KESTRIX_RADIO_BAND_5G;
    radio.chip_type = 30;
    std::strncpy(radio.ifname, "wlan1", sizeof radio.ifname - 1);
    ASSERT_EQ(kestrix_types_hw_infos_add_entry(infos, &radio), 0);
    radio.radio_id = 0;
    ASSERT_EQ(kestrix_types_hw_infos_add_entry(infos, &radio), 0);
    kestrix_hw_infos* copy = kestrix_types_hw_infos_clone(infos);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->count, 2u);
    EXPECT_EQ(copy->infos[0].radio_id, 1);
    EXPECT_STREQ(copy->infos[1].ifname, "wlan1");
    EXPECT_EQ(kestrix_types_hw_infos_compare(infos, copy), 0);
    kestrix_types_hw_infos_free(copy);
    kestrix_types_hw_infos_free(infos);
}

// ---- cpp_wrapper ----

TEST(kestrix_cpp_wrapper, owns_copies_and_moves_one_record) {
    // Default construction creates the record, so the wrapper is full from the start. It becomes
    // empty by being moved from or by release.
    owned<kestrix_scan_parameter_t> params;
    ASSERT_TRUE(params);
    ASSERT_EQ(kestrix_types_frequency_table_add_entry(&params->frequencies, 2412000), 0);

    owned<kestrix_scan_parameter_t> copy(params);
    ASSERT_NE(copy.get(), params.get());
    EXPECT_NE(copy->frequencies.entries, params->frequencies.entries);
    EXPECT_TRUE(copy == params);
    copy->frequencies.entries[0] = 2437000;
    EXPECT_TRUE(copy != params);

    // A move hands over the pointer, so the changed frequency 2437000 arrives and the source is
    // left empty.
    owned<kestrix_scan_parameter_t> moved(std::move(copy));
    EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): a moved-from wrapper is empty
    EXPECT_EQ(moved->frequencies.entries[0], 2437000u);

    copy = moved;  // assignment into an empty wrapper
    EXPECT_TRUE(copy == moved);
    // The old record of the target has to be freed here or it would leak. It also empties params,
    // which the last step of this test relies on.
    moved = std::move(params);  // frees what `moved` held
    EXPECT_EQ(moved->frequencies.entries[0], 2412000u);
    auto const& same = moved;
    // Both sides are the same object. An assignment that freed its record before cloning the
    // source would read freed memory here.
    moved = same;  // self-assignment keeps the record
    EXPECT_EQ(moved->frequencies.count, 1u);

    owned<kestrix_scan_parameter_t> empty_copy(params);  // copy of a moved-from wrapper
    EXPECT_FALSE(empty_copy);
}

TEST(kestrix_cpp_wrapper, tables_release_and_adopt) {
    // The argument goes on to the table's create function and sets its capacity.
    owned<kestrix_station_table_t> table(4u);
    EXPECT_EQ(table->capacity, 4u);
    // After release the wrapper no longer frees the record, so whoever takes the pointer must.
    // Here adopt takes it back without a copy, as the equal address shows.
    kestrix_station_table_t* handed_out = table.release();  // to the daemon, which frees it
    EXPECT_FALSE(table);
    auto adopted = owned<kestrix_station_table_t>::adopt(handed_out);
    EXPECT_EQ(adopted.get(), handed_out);
    // Clearing drops the capacity too but keeps the record, so the wrapper can still be
    // dereferenced.
    adopted.clear();
    EXPECT_EQ(adopted->capacity, 0u);

    owned<kestrix_channel_info_t> info;
    // The library fills the record through the plain pointer while the wrapper keeps ownership. At
    // width 1 (20 MHz) the centre equals the primary frequency.
    EXPECT_EQ(kestrix_create_channel_info_auto(5180000, 1, info.get()), 0);
    EXPECT_EQ((*info).center_frequency, 5180000u);
}

// Every package reaches its own record's functions: a fresh record equals its copy.
template <typename Record>
class kestrix_packages : public ::testing::Test {};
using records =
    ::testing::Types<kestrix_channel_info_t, kestrix_ssid_t, kestrix_station_entry_t, kestrix_scan_entry_t,
                     kestrix_scan_parameter_t, kestrix_scan_results_t, kestrix_event_scan_results_t,
                     kestrix_hw_infos, kestrix_hal_configuration, kestrix_param_list,
                     kestrix_radio_measurement_req, kestrix_wnm_req, kestrix_priv_acs_settings,
                     kestrix_cfg_security_extended_t, kestrix_channel_list, kestrix_station_table_t,
                     kestrix_radio_load_table_t, kestrix_tlv_table_t>;
// A type belongs in this list when its wrapper can be created without arguments, as the test body
// does for both the C records and the tables.
TYPED_TEST_SUITE(kestrix_packages, records);

// Catches a wrapper package wired to the wrong record's functions: create, clone, compare and
// clear are each run on the same type.
TYPED_TEST(kestrix_packages, create_copy_compare_clear) {
    owned<TypeParam> record;
    owned<TypeParam> copy(record);
    EXPECT_NE(copy.get(), record.get());
    EXPECT_TRUE(copy == record);
    // The type is unknown here, so the first byte is changed through a byte pointer. A listed
    // record must begin with a plain, compared field; a pointer in that place would be left
    // invalid for clear.
    reinterpret_cast<unsigned char*>(copy.get())[0] = 1;
    EXPECT_TRUE(copy != record) << "the first byte of every record is a compared field";
    // Clear must bring the record back to its newly created state, not merely free its arrays, or
    // the comparison below fails.
    copy.clear();
    EXPECT_TRUE(copy == record);
}

}  // namespace
