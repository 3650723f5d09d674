// The event recorder keeps copies of what the senders pass, and the watchdog
// reports the result it was given.
#include <kestrix/kestrix_types.h>
#include <runtime/runtime.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace rt = qor::runtime;

namespace {

// The recorded events, the clock and the echo belong to the runtime and not to a test, so each
// test starts from a reset.
class runtime_events : public ::testing::Test {
protected:
    void SetUp() override { rt::reset(); }
    // An echo set by a test refers to that test's local variables, so it must not stay installed
    // after them.
    void TearDown() override { rt::set_event_echo(nullptr); }
};

// These senders take only a pointer, so each one has to know the size of its record itself.
// Comparing the whole vector checks the length as well as the bytes.
TEST_F(runtime_events, dedicated_senders_record_a_copy_of_their_record) {
    struct row {
        char const* channel;
        void (*send)(void const*);
        size_t size;
    };
    std::vector<row> const rows = {
        {"hw_init", &lib_hal_event_send_hw_init, 272},
        {"hw_deinit", &lib_hal_event_send_hw_deinit, 272},
        {"set_config", &lib_hal_event_send_set_config, 272},
        {"check_config", &lib_hal_event_send_check_config, 272},

        {"sanity", &lib_hal_event_send_sanity, 280},
    };
    // Larger than the longest record of 280 bytes, so each sender reads inside the array.
    std::array<uint8_t, 300> source{};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.channel);
        rt::clear_events();
        // The bytes count 1, 2, ... 255, 0, 1, ... so neighbours always differ, and a copy that
        // starts one byte off or is cut short is noticed.
        std::iota(source.begin(), source.end(), uint8_t{1});
        std::vector<uint8_t> const original(source.begin(), source.begin() + r.size);
        r.send(source.data());
        source.fill(0xEE);  // the record lives only for the call

        ASSERT_EQ(rt::events().size(), 1u);
        auto const& event = rt::events()[0];
        EXPECT_EQ(event.channel, r.channel);
        // A dedicated sender is told apart by its channel; the id stays 0.
        EXPECT_EQ(event.id, 0u);
        EXPECT_EQ(event.data, original);
    }
}

TEST_F(runtime_events, event_manager_records_id_and_bytes_at_loop_time) {
    rt::advance(2500);
    std::array<uint8_t, 12> record = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<std::string> echoed;
    rt::set_event_echo([&](rt::event_record const& event) { echoed.push_back(event.channel); });

    EXPECT_EQ(event_mgr_trigger_event(0x01000020, record.data(), record.size()), 0);
    // Overwrites the sender's bytes before the check, so a recorder that kept only the pointer
    // would show zeros.
    record.fill(0);
    // No data is valid when the length says so too. A null pointer with length 4 is refused, and
    // the count of two events below shows that the refused call left no record.
    EXPECT_EQ(event_mgr_trigger_event(0x04000020, nullptr, 0), 0);
    EXPECT_NE(event_mgr_trigger_event(0x04000020, nullptr, 4), 0);

    auto const& events = rt::events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].channel, "event_mgr");
    EXPECT_EQ(events[0].id, 0x01000020u);
    EXPECT_EQ(events[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // The time stamp comes from the virtual clock, which was moved to 2500 before the first event.
    EXPECT_EQ(events[0].time_ms, 2500u);
    EXPECT_TRUE(events[1].data.empty());
    EXPECT_EQ(echoed, (std::vector<std::string>{"event_mgr", "event_mgr"}));

    rt::reset();
    EXPECT_TRUE(rt::events().empty());
}

// The results hang on a pointer inside the event, so copying the outer struct alone is not enough.
// The test builds two levels, sends them, frees them and then reads the recorder's copy.
TEST_F(runtime_events, scan_results_keep_a_deep_copy_after_the_owner_frees_them) {
    kestrix_event_scan_results_t* source = kestrix_types_event_scan_results_create();
    ASSERT_NE(source, nullptr);
    source->radio_index = 3;
    source->results = kestrix_types_scan_results_create();
    ASSERT_NE(source->results, nullptr);
    for (uint8_t i = 1; i <= 2; ++i) {
        kestrix_scan_entry_t entry{};
        entry.bssid[5] = i;
        // The frequencies are 5200000 for the first entry and 5220000 for the second, so that
        // entries[1] can be told from entries[0].
        entry.frequency = 5180000u + i * 20000u;
        ASSERT_EQ(kestrix_types_scan_table_add_entry(&source->results->table, &entry), 0);
    }
    lib_hal_event_send_scan_results(source);
    // The source goes before anything is checked; a copy that still shared its table would now
    // point to freed memory.
    kestrix_types_event_scan_results_free(source);

    ASSERT_EQ(rt::events().size(), 1u);
    auto const& event = rt::events()[0];
    EXPECT_EQ(event.channel, "scan_results");
    // The data holds only the bytes of the outer struct. Its pointers refer to what was just
    // freed, so the nested results may be read only through event.object.
    EXPECT_EQ(event.data.size(), sizeof(kestrix_event_scan_results_t));
    auto const* copy = static_cast<kestrix_event_scan_results_t const*>(event.object.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->radio_index, 3u);
    // The test never filled in the parameters, and the copy keeps the null pointer.
    EXPECT_EQ(copy->params, nullptr);
    ASSERT_NE(copy->results, nullptr);
    ASSERT_EQ(copy->results->table.count, 2u);
    EXPECT_EQ(copy->results->table.entries[1].bssid[5], 2);
    EXPECT_EQ(copy->results->table.entries[1].frequency, 5220000u);
}

TEST_F(runtime_events, scan_failure_keeps_a_copy_of_its_parameters) {
    kestrix_scan_parameter_t* params = kestrix_types_scan_parameter_create();
    ASSERT_NE(params, nullptr);
    ASSERT_EQ(kestrix_types_frequency_table_add_entry(&params->frequencies, 5500000), 0);
    // Spells out the record that the sender takes as an untyped pointer: two 32-bit numbers, then
    // the parameters.
    struct {
        int32_t radio_id;
        int32_t status;
        kestrix_scan_parameter_t* params;
    } record{2, -16, params};
    // Holds where pointers have eight bytes: 4 + 4 + 8 = 16, with no padding.
    static_assert(sizeof record == 16);
    // Taken before sending, since the record is cleared afterwards. The bytes include the pointer
    // value itself, which is compared but not followed.
    std::vector<uint8_t> const original(reinterpret_cast<uint8_t const*>(&record),
                                        reinterpret_cast<uint8_t const*>(&record) + sizeof record);
    lib_hal_event_send_scan_fail(&record);
    kestrix_types_scan_parameter_free(params);
    record = {};

    ASSERT_EQ(rt::events().size(), 1u);
    auto const& event = rt::events()[0];
    EXPECT_EQ(event.channel, "scan_fail");
    EXPECT_EQ(event.data, original);
    // Here the object is the copied parameter table itself, not the whole record.
    auto const* copy = static_cast<kestrix_scan_parameter_t const*>(event.object.get());
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->frequencies.count, 1u);
    EXPECT_EQ(copy->frequencies.entries[0], 5500000u);

    // Without parameters the event is still recorded; there is just no object to go with it.
    struct {
        int32_t radio_id;
        int32_t status;
        void* params;
    } full_scan{1, -22, nullptr};
    lib_hal_event_send_scan_fail(&full_scan);
    ASSERT_EQ(rt::events().size(), 2u);
    EXPECT_EQ(rt::events()[1].object, nullptr);
}

TEST_F(runtime_events, watchdog_records_announcements_and_returns_the_set_result) {
    EXPECT_EQ(watchdog_announce("hostapd", 40), 0);
    // The set result changes only what the caller gets back: the refused announcement is recorded
    // like the first.
    rt::set_watchdog_result(-1);
    EXPECT_EQ(watchdog_announce("other", 5), -1);
    EXPECT_EQ(rt::watchdogs(), (std::vector<std::pair<std::string, int>>{{"hostapd", 40}, {"other", 5}}));

    rt::reset();
    EXPECT_TRUE(rt::watchdogs().empty());
    EXPECT_EQ(watchdog_announce("hostapd", 40), 0) << "reset restores success";
}

}  // namespace
