// The channel and radio entry points through the built library: what each
// refuses before the system is configured, the channel list that a started
// system already answers, and a configured access point's scan.
#include "ap_params.hpp"
#include "board_fixture.hpp"
#include "param_list_builder.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_scan.hpp"

#include <kestrix/kestrix_types.h>

#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace rt = qor::runtime;
namespace fs = std::filesystem;
namespace hapd = qor::sim::hostapd;

namespace {

// The hexadecimal value is too large for int32_t, so the cast yields -2147483647. That keeps it
// apart from refusals that carry a negated errno, such as the -22 and -16 expected further down.
constexpr int32_t failure = static_cast<int32_t>(0x80000001);

// Shapes the role argument of lib_hal_acs_find_bestchannel: two unused pointers, then a pointer to
// the role id. The function is looked up by name and called through a type written out in the
// test, so the compiler does not compare this layout with the library's.
struct role_ref {
    const void* reserved[2];
    const int* role_id;
};

// Each test picks how far the system is started: init() alone, start_hardware(), or configure(),
// which builds on start_hardware(). The last two clear the logs and events they caused, so a test
// can expect exact counts for its own calls.
class channel_api : public ostra_test::board_test {
protected:
    void SetUp() override {
        ostra_test::board_test::SetUp();
        qor::sim::operate_interface(kernel_, "rai0", rai0_index, 1, 5180, NL80211_CHAN_WIDTH_80);
        qor::sim::scans(kernel_).set_clock([] { return rt::now_ms(); });
    }

    // Module and hardware started: hostapd is ready, nothing is configured.
    void start_hardware() {
        ostra_test::board_test::start_hardware();
        // A fatal assertion ends only the function it stands in. Without this check a failure
        // inside the base helper would go unnoticed here and the next steps would run on a system
        // that did not start; callers repeat it for the same reason.
        ASSERT_FALSE(HasFatalFailure());
        rt::clear_logs();
        rt::clear_events();
    }

    // The 5 GHz radio's access point (role 2 on rai0) configured and up:
    // hostapd enabled it and the driver reported its BSS.
    void configure() {
        start_hardware();
        ASSERT_FALSE(HasFatalFailure());
        ostra_test::ap_settings settings;
        settings.mac_last = 2;
        list_ = std::make_unique<ostra_test::param_list_builder>(ostra_test::ap_param_list(settings));
        builder_ = std::make_unique<ostra_test::configuration_builder>();
        builder_->role(2, 1, KESTRIX_ROLE_OPMODE_AP, "rai0", list_.get());
        hal()
            .function<void(kestrix_hal_configuration const*, kestrix_hal_radio_info_t*,
                           kestrix_hal_role_info_t*)>("lib_hal_set_configuration")(&builder_->get(),
                                                                                   &radio_info_, &role_info_);
        ASSERT_TRUE(rt::wait_real(
            [&] {
                // hostapd works in real time, so the wait polls. Each poll reads the report file
                // again; otherwise a command logged after the first look would not be seen.
                for (auto const& c : hapd::report::read(root_->path() / "hostapd.report").commands)
                    if (c.socket == "rai0" && c.text == "ENABLE") return true;
                return false;
            },
            5000));
        rt::run_until_idle();
        // The state goes into byte 2, the interface index into bytes 3 to 6 and a 1 into byte 11.
        // The index is copied with memcpy because offset 3 is not aligned for a uint32_t.
        std::vector<uint8_t> record(15, 0);
        record[2] = 25;  // WAPP BSS state
        uint32_t const index = kernel_.if_nametoindex("rai0");
        std::memcpy(record.data() + 3, &index, 4);
        record[11] = 1;
        kernel_.queue_event(
            "vendor",
            qor::sim::message::vendor(2).begin_nest(NL80211_ATTR_VENDOR_DATA).put_data(1, record).end_nest());
        rt::run_until_idle();
        // A queued event changes nothing until the loop runs, so the state is read after
        // run_until_idle(). 4 is the value of a completed configuration.
        ASSERT_EQ(hal().state(), 4u);
        rt::clear_logs();
        rt::clear_events();
    }

    int32_t channel_list(int radio_id, kestrix_channel_list** list) {
        return hal().function<int32_t(int, kestrix_channel_list**)>("lib_hal_env_get_channel_list")(radio_id,
                                                                                                    list);
    }

    std::unique_ptr<ostra_test::param_list_builder> list_;
    std::unique_ptr<ostra_test::configuration_builder> builder_;
    kestrix_hal_radio_info_entry_t radio_entries_[2] = {{0, 7}, {1, 7}};
    kestrix_hal_radio_info_t radio_info_{2, radio_entries_};
    kestrix_hal_role_info_entry_t role_entries_[1] = {{2, 0, {}}};
    kestrix_hal_role_info_t role_info_{1, role_entries_};
};

TEST_F(channel_api, every_entry_point_but_the_channel_list_waits_for_the_configuration) {
    kestrix_channel_info_t info{};
    kestrix_priv_acs_settings settings{};
    int const role_id = 4;
    role_ref const role{{nullptr, nullptr}, &role_id};
    kestrix_radio_load_table_t* table = nullptr;
    // 7 is neither 0 nor 1, so a refused call that wrote a flag here would show. The null table
    // pointer does the same for the load table.
    uint32_t active = 7;
    struct refusal {
        char const* name;
        std::function<int32_t()> call;
        char const* log;
    };
    auto const& h = hal();
    // The closures capture by reference, so the variables they could fill are the ones check_all
    // looks at. The expected text starts with the id passed, 4 or 1, except for acs, which gets
    // its role through role_ref.
    std::vector<refusal> const calls{
        {"get_channel",
         [&] { return h.function<int32_t(int, kestrix_channel_info_t*)>("lib_hal_get_channel")(4, &info); },
         "4: HAL HW not configured"},
        {"set_channel",
         [&] {
             return h.function<int32_t(int, kestrix_channel_info_t const*)>("lib_hal_set_channel")(4, &info);
         },
         "4: HAL HW not configured"},
        {"acs",
         [&] {
             return h.function<int32_t(kestrix_priv_acs_settings const*, role_ref const*, int, int,
                                       kestrix_channel_info_t*)>("lib_hal_acs_find_bestchannel")(
                 &settings, &role, 0, 0, &info);
         },
         "HAL HW not configured"},
        {"radio_load",
         [&] {
             return h.function<int32_t(int, int, int, int, kestrix_radio_load_table_t**)>(
                 "lib_hal_env_get_radio_load")(1, 0, 1, 10, &table);
         },
         "1: HAL HW not configured"},
        {"is_cac_active",
         [&] { return h.function<int32_t(int, uint32_t*)>("lib_hal_is_cac_active")(1, &active); },
         "1: HAL HW not configured"},
        {"radio_kpi", [&] { return h.function<int32_t(int)>("lib_hal_get_radio_kpi")(1); },
         "1: HAL HW not configured"},
        {"interfere",
         [&] {
             return h.function<int32_t(int, uint8_t, uint32_t)>("lib_hal_interfere_radio")(1, 1, 5500000);
         },
         "1: HAL HW not configured"},
        {"cac_enable", [&] { return h.function<int32_t(int)>("lib_hal_cac_enable")(1); },
         "1: HAL HW not configured"},
        {"channel_change_on_radar",
         [&] { return h.function<int32_t(int, bool)>("lib_hal_channel_change_on_radar_enable")(1, true); },
         "1: HAL HW not configured"},
    };
    auto check_all = [&](char const* state) {
        for (auto const& c : calls) {
            // Most entries expect the same message, so one left over from the call before would
            // satisfy the check for a call that logged nothing.
            rt::clear_logs();
            EXPECT_EQ(c.call(), failure) << state << ": " << c.name;
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.log)) << state << ": " << c.name;
        }
        EXPECT_EQ(table, nullptr) << state;
        EXPECT_EQ(active, 7u) << state;
    };
    ASSERT_EQ(hal().init(), 0);
    check_all("module initialised");
    // start_hardware() brings the module up itself, so the one initialised above has to go first.
    hal().deinit();
    start_hardware();
    ASSERT_FALSE(HasFatalFailure());
    check_all("hardware initialised");
    EXPECT_TRUE(rt::events().empty());
}

// lib_hal_scan_start returns nothing, so the refusal shows only in the log and in a scan_fail
// event. Its 16 bytes are the radio id at 0, the status at 4 and the parameter pointer at 8.
TEST_F(channel_api, scan_before_configuration_reports_the_failure_without_parameters) {
    start_hardware();
    ASSERT_FALSE(HasFatalFailure());
    kestrix_scan_parameter_t* params = kestrix_types_scan_parameter_create();
    ASSERT_NE(params, nullptr);
    ASSERT_EQ(0, kestrix_types_frequency_table_add_entry(&params->frequencies, 5180000));
    hal().function<void(int, kestrix_scan_parameter_t const*)>("lib_hal_scan_start")(1, params);
    kestrix_types_scan_parameter_free(params);

    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "1: HAL HW not configured"));
    ASSERT_EQ(rt::events().size(), 1u);
    auto const& e = rt::events()[0];
    EXPECT_EQ(e.channel, "scan_fail");
    ASSERT_EQ(e.data.size(), 16u);
    // Each variable starts with a value other than the expected one, the pointer as 1, so a match
    // proves that it was read from the event.
    int32_t radio_id = -1, status = 0;
    void* pointer = reinterpret_cast<void*>(1);
    std::memcpy(&radio_id, e.data.data(), 4);
    std::memcpy(&status, e.data.data() + 4, 4);
    std::memcpy(&pointer, e.data.data() + 8, sizeof pointer);
    EXPECT_EQ(radio_id, 1);
    EXPECT_EQ(status, failure);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_TRUE(kernel_.requests_of(qor::sim::command::standard(33)).empty()) << "no scan was asked for";
}

// The channel list needs the hardware but no configuration: it is refused after init() alone and
// answered after start_hardware(), with capabilities filled in and the states still 0.
TEST_F(channel_api, channel_list_of_a_started_system_is_the_regulatory_list_without_states) {
    kestrix_channel_list* list = nullptr;
    ASSERT_EQ(hal().init(), 0);
    EXPECT_EQ(channel_list(1, &list), failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "1: HAL HW not configured"));
    EXPECT_EQ(list, nullptr);
    hal().deinit();

    start_hardware();
    ASSERT_FALSE(HasFatalFailure());
    // A null result pointer is answered with -22, the negated EINVAL, whereas a radio that does
    // not exist yields the general failure value and leaves the caller's pointer null.
    EXPECT_EQ(channel_list(1, nullptr), -22);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "1: Invalid channel list pointer given"));
    EXPECT_EQ(channel_list(9, &list), failure) << "a radio the board lacks";
    EXPECT_EQ(list, nullptr);

    ASSERT_EQ(channel_list(1, &list), 0);
    ASSERT_NE(list, nullptr);
    // Germany's 5 GHz plan as the driver registers it: 36-64, 100-144, 149-177.
    std::vector<uint32_t> mhz;
    bool any_state = false, any_dfs = false;
    for (uint32_t i = 0; i < list->count; ++i) {
        // Entries are in kHz: 5180000 / 1000 gives 5180, which is channel 36, as 5000 + 5 * 36 =
        // 5180. Channel 100 is looked for as 5500 in the same way.
        mhz.push_back(list->entries[i].frequency / 1000);
        any_state |= list->entries[i].state != 0;
        any_dfs |= (list->entries[i].capabilities & KESTRIX_CHANNEL_CAP_DFS) != 0;
    }
    // All that is needed has been gathered by now. Freeing ahead of the assertions means that one
    // which returns early leaks nothing.
    kestrix_types_channel_list_free(list);
    ASSERT_FALSE(mhz.empty());
    EXPECT_EQ(mhz.front(), 5180u);
    EXPECT_NE(std::find(mhz.begin(), mhz.end(), 5500u), mhz.end());
    EXPECT_TRUE(any_dfs) << "capabilities are reported";
    EXPECT_FALSE(any_state) << "states wait for a configured radio with a role up";
}

// The call only starts the scan; the results arrive once the simulated driver finishes it and the
// loop handles its event. A null parameter pointer is accepted and comes back as null params.
TEST_F(channel_api, configured_access_point_scans_what_the_driver_hears) {
    configure();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(hal().function<int32_t(int)>("lib_hal_get_radio_kpi")(1), 0);

    kestrix_channel_info_t info{};
    EXPECT_EQ(hal().function<int32_t(int, kestrix_channel_info_t*)>("lib_hal_get_channel")(2, &info), 0);
    EXPECT_EQ(hal().function<int32_t(int, kestrix_channel_info_t*)>("lib_hal_get_channel")(3, &info), -22)
        << "a role the configuration lacks";

    auto& air = qor::sim::scans(kernel_);
    // The units differ on the way in and out: 5500 MHz comes back as 5500000 kHz, and a signal of
    // -6300, in hundredths of a dBm, as -63.
    air.add_bss(1, qor::sim::sim_bss({0x02, 0xaa, 0, 0, 0, 1}, 5500).with_ssid("neighbour").signal(-6300));
    hal().function<void(int, kestrix_scan_parameter_t const*)>("lib_hal_scan_start")(1, nullptr);
    EXPECT_TRUE(rt::events().empty());
    ASSERT_TRUE(qor::sim::finish_scan(kernel_, 1)) << "the driver runs the scan it accepted";
    rt::run_until_idle();

    ASSERT_EQ(rt::events().size(), 1u);
    EXPECT_EQ(rt::events()[0].channel, "scan_results");
    auto const* results = static_cast<kestrix_event_scan_results_t const*>(rt::events()[0].object.get());
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->radio_index, 1u);
    EXPECT_EQ(results->params, nullptr);
    ASSERT_EQ(results->results->table.count, 1u);
    kestrix_scan_entry_t const& entry = results->results->table.entries[0];
    EXPECT_EQ(entry.frequency, 5500000u);
    EXPECT_EQ(entry.signal, -63);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(entry.ssid.ssid), entry.ssid.length), "neighbour");
}

}  // namespace

namespace {

TEST_F(channel_api, a_driver_refusal_reaches_the_daemon_as_a_negative_errno) {
    configure();
    ASSERT_FALSE(HasFatalFailure());
    using radar_mode_fn = int32_t(int, bool);
    // The failure is armed for one command only: the first call meets EBUSY, which is 16, and
    // returns -16; the same call repeated returns 0.
    kernel_.fail_next(qor::sim::command::vendor(204), EBUSY);
    EXPECT_EQ(hal().function<radar_mode_fn>("lib_hal_channel_change_on_radar_enable")(1, true), -16);
    EXPECT_EQ(hal().function<radar_mode_fn>("lib_hal_channel_change_on_radar_enable")(1, true), 0);
}

// The entry point returns nothing. Each refused row must instead send exactly one finished event
// with the radio id and the status, log its reason and leave no file behind.
TEST_F(channel_api, antenna_test_refusals_arrive_in_its_finished_event) {
    configure();
    ASSERT_FALSE(HasFatalFailure());
    using antenna_test_fn = void(int, char const*, unsigned int, long, char const*);
    std::string const file = (root_->path() / "rssi.txt").string();
    // An SSID holds at most 32 bytes, so 33 is the shortest length that is too long.
    std::string const long_ssid(33, 's');
    struct row {
        char const* name;
        int radio_id;
        char const* file;
        char const* ssid;
        int32_t status;
        char const* logged;
    } const rows[] = {
        {"no file", 1, nullptr, "factory", -22, "1: file is null"},
        {"no network name", 1, file.c_str(), nullptr, -22, "1: ssid is null"},
        {"unknown radio", 7, file.c_str(), "factory", failure, "7: Failed antenna test with error "},
        {"network name too long", 1, file.c_str(), long_ssid.c_str(), -22, "Invalid length of ssid"},
    };
    for (auto const& r : rows) {
        rt::clear_logs();
        rt::clear_events();
        hal().function<antenna_test_fn>("lib_hal_perform_antenna_test")(r.radio_id, r.file, 4, 500, r.ssid);
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.logged)) << r.name;
        std::vector<std::pair<int32_t, int32_t>> finished;
        for (auto const& e : rt::events()) {
            if (e.id != 0x04000040 || e.data.size() != 8) continue;
            int32_t fields[2];
            std::memcpy(fields, e.data.data(), sizeof fields);
            finished.emplace_back(fields[0], fields[1]);
        }
        ASSERT_EQ(finished.size(), 1u) << r.name;
        EXPECT_EQ(finished[0].first, r.radio_id) << r.name;
        EXPECT_EQ(finished[0].second, r.status) << r.name;
        EXPECT_FALSE(fs::exists(file)) << r.name << ": a refused test creates no file";
    }
    // Logs are cleared at the start of each row, so this looks at the last row alone.
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "HAL not in lifetest"));
}

}  // namespace
