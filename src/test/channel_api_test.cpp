// The channel and radio entry points on a configured system: the library's
// own context with a registry whose roles are built as a configuration
// builds them and marked up, against the simulated kernel.
#include "include/ostra_hal.h"
#include "logs.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "registry_roles.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_survey.hpp"

#include <kestrix/kestrix_types.h>
#include <linux/nl80211.h>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
using ostra_test::configuration_builder;
using ostra_test::param_list_builder;
using qor::sim::command;

namespace {

// As an int32_t this is -2147483647: negative like the errno statuses, yet far from any of them,
// so a case can tell the two kinds of refusal apart.
constexpr int32_t failure = static_cast<int32_t>(0x80000001);
constexpr unsigned ra0_index = 20;   // radio 0, 2.4 GHz, wiphy 0, role 1 (automatic channel, down)
constexpr unsigned rai0_index = 21;  // radio 1, 5 GHz, wiphy 1, role 2 (channel 36, up)

class channel_api_test : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset();
        root_ = std::make_unique<qor::sim::board_root>("/bin/true");
        set_filesystem_root(root_->path());
        set_kernel(&kernel_);
        set_loop_clock(&rt::now_ms);
        kernel_.add_interface("ra0", ra0_index);
        kernel_.add_interface("rai0", rai0_index);
        qor::sim::survey(kernel_).set_clock([] { return rt::now_ms(); });

        hal_context = std::make_unique<global_context>(hal_global_state);
        hal_global_state.transition(global_state::module_initialized);
        hal_context->hardware() = std::make_unique<hardware_context>(*infos_.get(), hal_global_state);
        params_.resize(2);
        uint32_t const preferred[] = {0, 36};
        for (int i = 0; i < 2; ++i) {
            params_[i].add(param_own_mac, {0x02, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(i + 1)});
            params_[i].add_u8(param_enabled, 1).add_u32(radio_param_channel, preferred[i]);
        }
        configuration_builder configuration;
        configuration.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "ra0", &params_[0])
            .role(2, 1, KESTRIX_ROLE_OPMODE_AP, "rai0", &params_[1]);
        ostra_test::add_roles(registry(), configuration.get());
        registry().get_role(2).set_up(true);

        qor::sim::operate_interface(kernel_, "ra0", ra0_index, 0, 2412, NL80211_CHAN_WIDTH_20);
        qor::sim::operate_interface(kernel_, "rai0", rai0_index, 1, 5180, NL80211_CHAN_WIDTH_80);
        for (int id : {0, 1}) {
            channel_info& channels = registry().get_radio(id).get_channels();
            channels.update_channel_list_from_get_wiphy();
            channels.update_current_info();
        }
        hal_global_state.transition(global_state::configured);
        mark();
    }
    void TearDown() override {
        if (HasFailure()) ostra_test::print_logs();
        hal_context.reset();
        hal_global_state.transition(global_state::uninitialized);
        rt::run_until_idle();
        set_loop_clock(nullptr);
        set_kernel(nullptr);
        set_filesystem_root("/");
    }

    global_config& registry() { return hal_context->hardware()->config(); }
    // Empties the records that the tests inspect. Table tests call it at the start of each case,
    // so a log line or request left by one case cannot satisfy or spoil the next.
    void mark() {
        kernel_.clear_requests();
        kernel_.state<qor::sim::channel_model>() = {};
        rt::clear_logs();
        rt::clear_events();
    }
    // Radio 1 with its running load sampling, `seconds` of it done.
    void sample_load(unsigned seconds) {
        // Of the three load values, the first comes back as busy and the third as tx in the load
        // table. They are set before sampling starts, so the first sample already sees them.
        qor::sim::survey(kernel_).set_channel(rai0_index, 5180, {}, {40, 10, 20});
        registry().get_radio(1).create_context();
        // One sample is taken per simulated second, so `seconds` is also the number of samples.
        // The ull suffix makes the product 64 bits wide.
        rt::advance(1000ull * seconds);
        mark();
    }

    qor::sim::sim_kernel kernel_;
    std::unique_ptr<qor::sim::board_root> root_;
    qor::sim::hw_infos infos_{qor::sim::default_board()};
    std::vector<param_list_builder> params_;
};

// The reference carries the address of the caller's id, so that variable must live as long as the
// reference is used. A null pointer gives a reference without a role id.
ostra_hal_role_ref reference(int const* role_id) {
    return ostra_hal_role_ref{{nullptr, nullptr}, role_id};
}

// Runs the refusals as one table: each row makes a single call and names the status and the error
// log it must produce, and the loop then checks that the outputs kept their old values.
TEST_F(channel_api_test, refusals_name_their_cause_and_write_nothing) {
    // Gives radio 1 a context with load history, so its rows fail for the argument they name.
    // Radio 0 gets none, which is what the row without a role up needs.
    sample_load(3);
    kestrix_channel_info_t info{};
    kestrix_priv_acs_settings settings{};
    int const up_role = 2, down_role = 1, unknown_role = 99;
    ostra_hal_role_ref const up_ref = reference(&up_role), down_ref = reference(&down_role),
                             unknown_ref = reference(&unknown_role), no_id = reference(nullptr);
    kestrix_radio_load_table_t* table = nullptr;
    struct refusal {
        char const* name;
        std::function<int32_t()> call;
        int32_t status;
        std::string log;
    };
    // The lambdas capture by reference, so each call sees `info` as the loop has just set it. On
    // Linux -22 is -EINVAL and -16 is -EBUSY. The two interference rows differ in their reason:
    // radio 1 occupies 5180 to 5240 MHz, so 5500 is outside its block, while 5200 is inside but is
    // not the primary channel.
    std::vector<refusal> const cases{
        {"channel without record", [&] { return lib_hal_get_channel(2, nullptr); }, -22,
         "2: Invalid channel info pointer given"},
        {"channel of an unknown role", [&] { return lib_hal_get_channel(99, &info); }, -22,
         "99: Error while updating hardware info: -22"},
        {"channel of a role not up", [&] { return lib_hal_get_channel(1, &info); }, -16,
         "Role ra0 not active yet!"},
        {"set channel without record", [&] { return lib_hal_set_channel(2, nullptr); }, -22,
         "2: Invalid channel info"},
        {"set channel of an unknown role", [&] { return lib_hal_set_channel(99, &info); }, -22,
         "99: Error while setting channel: -22"},
        {"ACS without settings", [&] { return lib_hal_acs_find_bestchannel(nullptr, &up_ref, 0, 0, &info); },
         -22, "Invalid input parameters given"},
        {"ACS without record",
         [&] { return lib_hal_acs_find_bestchannel(&settings, &up_ref, 0, 0, nullptr); }, -22,
         "Invalid input parameters given"},
        {"ACS without role reference",
         [&] { return lib_hal_acs_find_bestchannel(&settings, nullptr, 0, 0, &info); }, -22,
         "Invalid input parameters given"},
        {"ACS with a reference without role id",
         [&] { return lib_hal_acs_find_bestchannel(&settings, &no_id, 0, 0, &info); }, -22,
         "Invalid input parameters given"},
        {"ACS of an unknown role",
         [&] { return lib_hal_acs_find_bestchannel(&settings, &unknown_ref, 0, 0, &info); }, -22,
         "Error while updating hardware info: -22"},
        {"ACS of a role not up",
         [&] { return lib_hal_acs_find_bestchannel(&settings, &down_ref, 0, 0, &info); }, -16,
         "Role ra0 not active yet!"},
        {"channel list without output", [&] { return lib_hal_env_get_channel_list(1, nullptr); }, -22,
         "1: Invalid channel list pointer given"},
        {"load without output", [&] { return lib_hal_env_get_radio_load(1, 0, 1, 2, nullptr); }, -22,
         "1: Invalid radio load table pointer given"},
        {"load of a negative count", [&] { return lib_hal_env_get_radio_load(1, 0, 1, -1, &table); }, -22,
         "1: Invalid radio load entry count given"},
        {"load of a radio without role up", [&] { return lib_hal_env_get_radio_load(0, 0, 1, 2, &table); },
         failure, "ra0: no context although it should have one!"},
        {"load of an unknown interval", [&] { return lib_hal_env_get_radio_load(1, 0, 7, 2, &table); },
         failure, "1: Failed getting survey with error: "},
        {"load of an unknown radio", [&] { return lib_hal_env_get_radio_load(9, 0, 1, 2, &table); }, failure,
         "9: Failed getting survey with error: "},
        {"CAC flag without output", [&] { return lib_hal_is_cac_active(1, nullptr); }, -22,
         "1: Invalid CAC active pointer given"},
        {"radar on a channel not in use", [&] { return lib_hal_interfere_radio(1, 1, 5500000); }, -22,
         "1: Failed to interfere: -22"},
        {"interference off the primary channel", [&] { return lib_hal_interfere_radio(1, 2, 5200000); }, -22,
         "1: Failed to interfere: -22"},
        {"interference on an unknown radio", [&] { return lib_hal_interfere_radio(9, 2, 5180000); }, failure,
         "9: Failed to interfere: "},
        {"radar handling refused by the driver",
         [&] {
             // Armed inside the call, so that it meets the request of this row and not one made by
             // an earlier row. The driver's error returns as a negative status, while the log
             // shows the positive 22.
             kernel_.fail_next(command::vendor(MTK_NL80211_VENDOR_SUBCMD_SET_PARAMETER), EINVAL);
             return lib_hal_channel_change_on_radar_enable(1, true);
         },
         -EINVAL, "1: Failed to enable channel change on radar: 22"},
        {"radar handling of an unknown radio",
         [&] { return lib_hal_channel_change_on_radar_enable(9, false); }, failure,
         "9: Failed to disable channel change on radar: "},
    };
    for (auto const& c : cases) {
        mark();
        // Nonzero values in all fields make a record that was cleared as distinguishable as one
        // that was filled in.
        info = kestrix_channel_info_t{1, 2, 3, 4};
        EXPECT_EQ(c.call(), c.status) << c.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.log)) << c.name;
        // The pointer is not reset between rows, so a row that set it would make this check fail
        // for the later rows as well.
        EXPECT_EQ(table, nullptr) << c.name;
        EXPECT_EQ(info.primary_frequency, 1u) << c.name << ": the record is untouched";
        // Even the ACS rows must be turned down before a command reaches the driver.
        EXPECT_TRUE(qor::sim::channel_commands(kernel_).acs.empty()) << c.name;
    }
}

TEST_F(channel_api_test, channel_is_read_and_reapplied_only_when_a_channel_is_configured) {
    kestrix_channel_info_t info{};
    // Frequencies are in kHz. The block spans channels 36 to 48, that is 5180 to 5240 MHz, so its
    // center is (5180 + 5240) / 2 = 5210 MHz.
    ASSERT_EQ(lib_hal_get_channel(2, &info), 0);
    EXPECT_EQ(info.primary_frequency, 5180000u);
    EXPECT_EQ(info.center_frequency, 5210000u);
    EXPECT_EQ(info.channel_width, KESTRIX_CHANNEL_WIDTH_80);

    // Role 1 must be up here; otherwise the missing request could be explained by the role being
    // down instead of by its automatic channel. mark() then discards whatever marking it up has
    // caused.
    registry().get_role(1).set_up(true);
    mark();
    EXPECT_EQ(lib_hal_set_channel(1, &info), 0) << "automatic channel";
    EXPECT_TRUE(kernel_.requests().empty());
}

TEST_F(channel_api_test,
       channel_list_states_follow_the_roles_and_hide_the_operating_channel_during_a_move_check) {
    // Fetches the list anew on each call and returns the states keyed by MHz, so 5180000 kHz is
    // found under 5180. The entries are copied before the list is freed. The lambda returns a
    // value, so it can use only EXPECT; a null list yields an empty map.
    auto states = [&](int radio_id) {
        kestrix_channel_list* list = nullptr;
        EXPECT_EQ(lib_hal_env_get_channel_list(radio_id, &list), 0);
        std::map<uint32_t, uint32_t> by_mhz;
        if (list == nullptr) return by_mhz;
        for (uint32_t i = 0; i < list->count; ++i)
            by_mhz[list->entries[i].frequency / 1000] = list->entries[i].state;
        kestrix_types_channel_list_free(list);
        return by_mhz;
    };
    uint32_t const operating = KESTRIX_CHANNEL_STATE_ACTIVE | KESTRIX_CHANNEL_STATE_PRIMARY;
    auto const with_role_up = states(1);
    ASSERT_FALSE(with_role_up.empty());
    // The primary channel must carry both bits, the other channels of the block at least the
    // active one, and a channel outside the block neither.
    EXPECT_EQ(with_role_up.at(5180) & operating, operating);
    EXPECT_NE(with_role_up.at(5200) & KESTRIX_CHANNEL_STATE_ACTIVE, 0u) << "inside the 80 MHz block";
    EXPECT_EQ(with_role_up.at(5500) & operating, 0u);

    std::map<uint32_t, uint32_t> all_zero;
    // Builds the expected map from the frequencies the radio reports, with zero for each state.
    // Comparing whole maps checks every state bit, not just the two for operation.
    for (auto const& [mhz, state] : states(0)) all_zero[mhz] = 0;
    EXPECT_EQ(states(0), all_zero) << "no role of the 2.4 GHz radio is up";

    channel_info& channels = registry().get_radio(1).get_channels();
    // Role 2 stays up during the radar context, so the bits seen above vanish because of the
    // context alone. The check covers all entries, channel 36 included.
    channels.start_radar_context(channels.get_kestrix_channel_info(), [] {});
    for (auto const& [mhz, state] : states(1)) EXPECT_EQ(state & operating, 0u) << mhz;
    // Closed again before the fixture destroys the registry that owns the channel data.
    channels.end_radar_context();
}

TEST_F(channel_api_test, acs_reports_the_current_channel_and_refuses_a_second_run) {
    // The ACS run is made with three seconds of load samples already taken for radio 1.
    sample_load(3);
    kestrix_priv_acs_settings settings{};
    int const role_id = 2;
    ostra_hal_role_ref const role = reference(&role_id);
    kestrix_channel_info_t info{};
    // The call returns without waiting for a result from the driver: it reports the channel in use
    // at the moment, 5180 MHz, and leaves the run open.
    ASSERT_EQ(lib_hal_acs_find_bestchannel(&settings, &role, 0, 0, &info), 0);
    EXPECT_EQ(info.primary_frequency, 5180000u);
    ASSERT_EQ(qor::sim::channel_commands(kernel_).acs.size(), 1u);
    EXPECT_EQ(qor::sim::channel_commands(kernel_).acs[0].trigger, 7u);

    // Cleared so that the zero checked below proves the second call wrote nothing. That call gets
    // -16 because the first run is still open, and the command count staying at one shows that the
    // driver was not asked again.
    info = {};
    EXPECT_EQ(lib_hal_acs_find_bestchannel(&settings, &role, 0, 0, &info), -16);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Error while updating hardware info: -16"));
    EXPECT_EQ(info.primary_frequency, 0u);
    EXPECT_EQ(qor::sim::channel_commands(kernel_).acs.size(), 1u);
}

TEST_F(channel_api_test, radio_load_table_holds_the_sampled_shares_newest_first) {
    sample_load(5);
    // Asks for eight entries where only four can be filled. The count is the number requested, not
    // the number filled, so a caller cannot tell from it how much has been sampled. The table
    // belongs to the caller, who frees it.
    kestrix_radio_load_table_t* table = nullptr;
    ASSERT_EQ(lib_hal_env_get_radio_load(1, 0, 1, 8, &table), 0);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->count, 8u);
    // Five samples give four intervals; the rest stays as created.
    for (uint32_t i = 0; i < table->count; ++i) {
        // The simulated load is constant, so entries 0 to 3 all hold busy 40 and tx 20, the first
        // and third values from sample_load. Entries 4 to 7 remain zero.
        bool const filled = i < 4;
        EXPECT_EQ(table->entries[i].busy, filled ? 40 : 0) << i;
        EXPECT_EQ(table->entries[i].tx, filled ? 20 : 0) << i;
    }
    kestrix_types_radio_load_table_free(table);
}

TEST_F(channel_api_test, cac_is_active_only_while_the_operating_channel_is_checked) {
    channel_info& channels = registry().get_radio(1).get_channels();
    auto const cac_on = [&](unsigned mhz) {
        channels.clear_cac_running();
        kestrix_channel_info_t block{};
        ASSERT_EQ(kestrix_create_channel_info_auto(mhz * 1000, KESTRIX_CHANNEL_WIDTH_80, &block), 0);
        channels.set_dfs_flags_from_info(block, MTK_NL80211_DFS_CAC_STARTED);
    };
    struct row {
        char const* name;
        unsigned operating_mhz;
        std::optional<unsigned> cac_mhz;
        uint32_t active;
    } const rows[] = {
        {"no CAC", 5180, std::nullopt, 0},
        {"the zero-wait antenna clears 52-64", 5180, 5260, 0},
        {"the driver checks 52-64 before it serves there", 5260, 5260, 1},
        {"the driver checks 100-112 while the radio serves 52", 5260, 5500, 0},
    };
    for (auto const& r : rows) {
        qor::sim::operate_interface(kernel_, "rai0", rai0_index, 1, r.operating_mhz, NL80211_CHAN_WIDTH_80);
        channels.update_current_info();
        channels.clear_cac_running();
        if (r.cac_mhz) cac_on(*r.cac_mhz);
        uint32_t active = 7;
        EXPECT_EQ(lib_hal_is_cac_active(1, &active), 0) << r.name;
        EXPECT_EQ(active, r.active) << r.name;
    }
    uint32_t active = 7;
    EXPECT_EQ(lib_hal_is_cac_active(9, &active), static_cast<int32_t>(0x80000001)) << "an unknown radio";
}

TEST_F(channel_api_test, flags_and_simulations_reach_the_driver_as_asked) {
    // Starts as neither 0 nor 1, so reading 0 afterwards shows that the call wrote the flag.
    uint32_t active = 7;
    EXPECT_EQ(lib_hal_is_cac_active(1, &active), 0);
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(lib_hal_get_radio_kpi(1), 0);
    EXPECT_EQ(lib_hal_cac_enable(1), 0);
    EXPECT_EQ(lib_hal_interfere_radio(1, 3, 5180000), 0);
    // Covers all the calls above: the CAC flag, the KPI call and enabling CAC also succeed without
    // a kernel request.
    EXPECT_TRUE(kernel_.requests().empty()) << "kind 3 does nothing";

    EXPECT_EQ(lib_hal_interfere_radio(1, 2, 5180000), 0);
    // Copied from the kernel's list, which was still empty a moment ago, so the single entry must
    // come from this call. The frequency is the primary one in use, as kind 2 requires.
    auto const wapp = kernel_.requests();
    ASSERT_EQ(wapp.size(), 1u);
    EXPECT_EQ(wapp[0].wapp_req_id, uint8_t(WAPP_REQ_SIMULATE_INTERFERENCE));

    EXPECT_EQ(lib_hal_channel_change_on_radar_enable(1, true), 0);
    EXPECT_EQ(lib_hal_channel_change_on_radar_enable(1, false), 0);
    auto const& set = qor::sim::channel_commands(kernel_).parameters;
    ASSERT_EQ(set.size(), 2u);
    // The driver's parameter is inverted: asking for a channel change on radar sends 0, and
    // turning it off sends 1.
    EXPECT_EQ(set[0].key + "=" + set[0].value, "RadarDetectMode=0");
    EXPECT_EQ(set[1].key + "=" + set[1].value, "RadarDetectMode=1");
}

// The scan call returns nothing, so its outcome shows only in logs, requests and events. A scan
// that starts leaves one trigger request and no event; a refused one must produce exactly one
// scan_fail event.
TEST_F(channel_api_test, scan_start_asks_the_driver_and_a_refusal_returns_the_daemons_parameters) {
    lib_hal_scan_start(1, nullptr);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "start scan on 1"));
    EXPECT_EQ(kernel_.requests_of(command::standard(NL80211_CMD_TRIGGER_SCAN)).size(), 1u);
    EXPECT_TRUE(rt::events().empty()) << "results come with the driver's announcement";

    // `refuse` prepares the failure just before the call. The unknown radio needs no preparation,
    // since its id alone causes the refusal.
    struct refused_case {
        char const* name;
        std::function<void()> refuse;
        int radio_id;
        bool with_params;
        std::string log;
        int32_t status;  // in the scan-failed event
    };
    std::vector<refused_case> const cases{
        {"driver busy", [&] { kernel_.fail_next(command::standard(NL80211_CMD_TRIGGER_SCAN), EBUSY); }, 1,
         true, "1: Exception while starting scan with status 16", -EBUSY},
        {"driver busy, no parameters",
         [&] { kernel_.fail_next(command::standard(NL80211_CMD_TRIGGER_SCAN), EBUSY); }, 1, false,
         "1: Exception while starting scan with status 16", -EBUSY},
        {"unknown radio", [] {}, 9, true, "9: Error while starting scan: ", failure},
    };
    for (auto const& c : cases) {
        mark();
        // Follows mark() and directly precedes the scan, so the armed error is spent on this
        // case's trigger.
        c.refuse();
        kestrix_scan_parameter_t* params = nullptr;
        if (c.with_params) {
            params = kestrix_types_scan_parameter_create();
            ASSERT_NE(params, nullptr);
            // One SSID gives the record a nested table, so the later comparison looks at more than
            // plain fields.
            kestrix_ssid_t const ssid = string_to_kestrix_ssid("home");
            ASSERT_EQ(0, kestrix_types_ssid_table_add_entry(&params->ssids, &ssid));
        }
        lib_hal_scan_start(c.radio_id, params);
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.log)) << c.name;
        ASSERT_EQ(rt::events().size(), 1u) << c.name;
        auto const& e = rt::events()[0];
        EXPECT_EQ(e.channel, "scan_fail") << c.name;
        int32_t radio_id = 0, status = 0;
        void* sent = nullptr;
        // The event is a flat byte buffer: radio id at offset 0, status at 4, parameter pointer at
        // 8. memcpy reads it without assuming that the buffer is aligned for these types. For the
        // unknown radio it yields 9 and the `failure` status.
        std::memcpy(&radio_id, e.data.data(), 4);
        std::memcpy(&status, e.data.data() + 4, 4);
        std::memcpy(&sent, e.data.data() + 8, sizeof sent);
        EXPECT_EQ(radio_id, c.radio_id) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        // The pointer in the bytes shows which record was sent; the event's object gives access to
        // its content. Without parameters the object must be null.
        auto const* copy = static_cast<kestrix_scan_parameter_t const*>(e.object.get());
        EXPECT_EQ(copy != nullptr, c.with_params) << c.name;
        if (c.with_params) {
            EXPECT_NE(sent, static_cast<void*>(params)) << c.name << ": a copy, not the daemon's record";
            EXPECT_EQ(kestrix_types_scan_parameter_compare(copy, params), 0) << c.name;
        }
        // The record stays with the caller after a refusal: it is still compared above and is
        // released here.
        kestrix_types_scan_parameter_free(params);
    }
}

}  // namespace
