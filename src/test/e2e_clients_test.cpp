// The client entry points through the built library, against the simulated
// kernel's clients and the simulated hostapd as the library's child: until
// a configuration is in force every one of them is refused by state, before
// it reads its arguments; once configured, the details and lists of the
// clients hostapd reported, the client requests and the push-button runs.
#include "ap_params.hpp"
#include "board_fixture.hpp"
#include "event_decoder.hpp"
#include "param_list_builder.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_station.hpp"

#include <kestrix/kestrix_types.h>
#include <linux/nl80211.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace rt = qor::runtime;
namespace hapd = qor::sim::hostapd;

namespace {

constexpr int32_t failure = static_cast<int32_t>(0x80000001);

class clients : public ostra_test::board_test {
protected:
    // Each status entry point called for role 7 with null pointers.
    std::vector<std::pair<char const*, std::function<int32_t()>>> status_calls() {
        // h refers to the object hal() returns, so the closures that capture it stay usable after
        // this function has returned.
        auto& h = hal();
        return {
            {"lib_hal_get_station_info_by_mac",
             [&h] {
                 return h.function<int32_t(int, unsigned char const*, kestrix_station_entry_t*)>(
                     "lib_hal_get_station_info_by_mac")(7, nullptr, nullptr);
             }},
            {"lib_hal_get_client_list_by_id",
             [&h] {
                 return h.function<int32_t(int, kestrix_station_table_t**)>("lib_hal_get_client_list_by_id")(
                     7, nullptr);
             }},
            {"lib_hal_set_station_state",
             [&h] { return h.function<int32_t(int, ...)>("lib_hal_set_station_state")(7); }},
            {"lib_hal_set_access_control",
             [&h] { return h.function<int32_t(int, ...)>("lib_hal_set_access_control")(7); }},
            {"lib_hal_request_radio_measurement",
             [&h] {
                 return h.function<int32_t(int, kestrix_radio_measurement_req const*)>(
                     "lib_hal_request_radio_measurement")(7, nullptr);
             }},
            {"lib_hal_request_bss_transition_wnm",
             [&h] {
                 return h.function<int32_t(int, kestrix_wnm_req const*)>(
                     "lib_hal_request_bss_transition_wnm")(7, nullptr);
             }},
        };
    }

    // The status calls must return the failure value and log one line. The two push-button calls
    // return nothing, so for them the log line and the absence of any event are the evidence. Logs
    // are cleared before each call because the message is the same for all of them.
    void expect_every_client_call_refused(char const* state) {
        for (auto const& [name, call] : status_calls()) {
            SCOPED_TRACE(std::string(state) + " " + name);
            rt::clear_logs();
            EXPECT_EQ(call(), failure);
            EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "7: HAL HW not configured"), 1u);
        }
        for (char const* name : {"lib_hal_pbc_start", "lib_hal_pbc_stop"}) {
            SCOPED_TRACE(std::string(state) + " " + name);
            rt::clear_logs();
            rt::clear_events();
            hal().function<void(int)>(name)(7);
            EXPECT_TRUE(rt::events().empty());
            EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "7: HAL HW not configured"), 1u);
        }
    }
};

// Walks through the states below configured in order: nothing initialised, module only, module and
// hardware. The module is taken down in between because start_hardware() starts it itself.
TEST_F(clients, every_client_entry_point_is_refused_until_configured) {
    expect_every_client_call_refused("uninitialized");
    ASSERT_EQ(hal().init(), 0);
    expect_every_client_call_refused("module_initialized");
    hal().deinit();
    start_hardware();
    expect_every_client_call_refused("hardware_initialized");
}

using station_table_ptr = std::unique_ptr<kestrix_station_table_t, void (*)(kestrix_station_table_t*)>;

// Access point 2 (rai0) configured and running, its WPS on; hostapd reports
// the clients of `connecting` when the BSS is enabled.
class configured : public clients {
protected:
    // With `both`, access point 1 (ra0) of the 2.4 GHz radio runs as well.
    void configure(hapd::script script, std::vector<std::string> const& connecting = {}, bool both = false) {
        // The script must be complete before start_hardware() takes it. Each client is made known
        // to hostapd and its AP-STA-CONNECTED is tied to ENABLE on rai0, so the library learns of
        // the clients while the access point comes up.
        for (std::string const& mac : connecting)
            script.station("rai0", mac).event("rai0", "ENABLE", "rai0", "AP-STA-CONNECTED " + mac);
        start_hardware(script);
        if (HasFatalFailure()) return;
        std::vector<std::pair<int, char const*>> const aps =
            both ? std::vector<std::pair<int, char const*>>{{1, "ra0"}, {2, "rai0"}}
                 : std::vector<std::pair<int, char const*>>{{2, "rai0"}};
        // lists_ holds pointers, so the addresses handed to the builder stay the same while the
        // vector grows. builder_ is not reset here; a test that configures twice has to replace
        // it.
        lists_.clear();
        for (auto const& [id, ifname] : aps) {
            ostra_test::ap_settings settings;
            settings.mac_last = static_cast<uint8_t>(id);
            settings.wps = 1;
            settings.channel = id == 1 ? 6 : 36;
            lists_.push_back(
                std::make_unique<ostra_test::param_list_builder>(ostra_test::ap_param_list(settings)));
            // Access point 1 goes on radio 0 and access point 2 on radio 1, hence id - 1. The
            // channels follow: 6 for 2.4 GHz and 36 for 5 GHz.
            builder_.role(id, id - 1, KESTRIX_ROLE_OPMODE_AP, ifname, lists_.back().get());
        }
        // The role records the daemon has for exactly these access points.
        role_info_.count = static_cast<uint32_t>(aps.size());
        // role_entries_ is ordered by role, 1 then 2. With one access point the table starts at
        // the second entry, so its count of 1 covers role 2 alone.
        role_info_.entries = both ? role_entries_ : role_entries_ + 1;
        hal()
            .function<void(kestrix_hal_configuration const*, kestrix_hal_radio_info_t*,
                           kestrix_hal_role_info_t*)>("lib_hal_set_configuration")(&builder_.get(),
                                                                                   &radio_info_, &role_info_);
        // Every ENABLE is awaited before any BSS is reported, and the loop runs in between, so
        // hostapd's answers are handled ahead of the driver's events.
        for (auto const& [id, ifname] : aps) {
            std::string const name = ifname;
            ASSERT_TRUE(rt::wait_real([&] { return sent(name, "ENABLE") != 0; }, 5000)) << name;
        }
        rt::run_until_idle();
        // The driver reports the BSSs started.
        for (auto const& [id, ifname] : aps) {
            // One record per interface, since the index in bytes 3 to 6 is what tells the BSSs
            // apart. That offset is not aligned for a uint32_t, hence the memcpy.
            std::vector<uint8_t> record(15, 0);
            record[2] = 25;
            uint32_t const index = kernel_.if_nametoindex(ifname);
            std::memcpy(record.data() + 3, &index, 4);
            record[11] = 1;
            kernel_.queue_event("vendor", qor::sim::message::vendor(2)
                                              .begin_nest(NL80211_ATTR_VENDOR_DATA)
                                              .put_data(1, record)
                                              .end_nest());
        }
        rt::run_until_idle();
        ASSERT_EQ(hal().state(), 4u);
        rt::clear_events();
        rt::clear_logs();
    }

    hapd::report report() const { return hapd::report::read(root_->path() / "hostapd.report"); }
    // Counts by prefix: rfind with position 0 matches only at the start. "REQ_BEACON" counts
    // requests to any client, while "REQ_BEACON 02:aa:00:00:00:02 " with its closing space counts
    // those to that one.
    std::size_t sent(std::string const& socket, std::string const& text) const {
        std::size_t n = 0;
        for (auto const& c : report().commands)
            if (c.socket == socket && c.text.rfind(text, 0) == 0) ++n;
        return n;
    }
    station_table_ptr client_list(int role_id, int32_t& status) {
        kestrix_station_table_t* table = nullptr;
        // If the call leaves table null, the pointer returned is empty and the free function is
        // not run. Otherwise the table is released with the library's own function when the result
        // goes out of scope.
        status = hal().function<int32_t(int, kestrix_station_table_t**)>("lib_hal_get_client_list_by_id")(
            role_id, &table);
        return station_table_ptr(
            table, hal().function<void(kestrix_station_table_t*)>("kestrix_types_station_table_free"));
    }
    // "name role_id result" of each event; the client for a push-button result.
    static std::vector<std::string> wps_events() {
        std::vector<std::string> texts;
        for (auto const& record : rt::events()) {
            auto const decoded = qor::sim::decode_event(record);
            // Events of other kinds are left out, which lets a test compare the whole vector in
            // order. The result field holds number and text, so a finished run reads
            // "wps_pbc_result 2 0 (success) 02:aa:00:00:00:03", and a start reads "wps_pbc_start 2
            // 0".
            if (decoded.name.rfind("wps_", 0) != 0) continue;
            std::string text = decoded.name + " " + decoded.field("role_id") + " " + decoded.field("result");
            if (decoded.name == "wps_pbc_result") text += " " + decoded.field("mac");
            texts.push_back(text);
        }
        return texts;
    }

    std::vector<std::unique_ptr<ostra_test::param_list_builder>> lists_;
    ostra_test::configuration_builder builder_;
    kestrix_hal_radio_info_entry_t radio_entries_[2] = {{0, 7}, {1, 7}};
    kestrix_hal_radio_info_t radio_info_{2, radio_entries_};
    kestrix_hal_role_info_entry_t role_entries_[2] = {{1, 0, {}}, {2, 0, {}}};
    kestrix_hal_role_info_t role_info_{2, role_entries_};
};

qor::sim::mac_bytes const first{0x02, 0xaa, 0, 0, 0, 1};
qor::sim::mac_bytes const second{0x02, 0xaa, 0, 0, 0, 2};

// Having no clients is a success with an empty table, not a null one.
TEST_F(configured, an_access_point_without_clients_lists_none) {
    configure(hapd::script());
    int32_t status = 1;
    auto const table = client_list(2, status);
    EXPECT_EQ(status, 0);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 0u);

    // A request for a client nobody serves goes nowhere.
    kestrix_radio_measurement_req beacon{};
    beacon.measurement_type = 5;
    std::memcpy(beacon.sta_mac, first.data(), 6);
    EXPECT_EQ(hal().function<int32_t(int, kestrix_radio_measurement_req const*)>(
                  "lib_hal_request_radio_measurement")(2, &beacon),
              -22);
    EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "2: Client 02:aa:00:00:00:01 not in station list!"), 1u);
    EXPECT_EQ(sent("rai0", "REQ_BEACON"), 0u);
}

TEST_F(configured, clients_hostapd_reported_are_listed_with_the_drivers_details) {
    auto& driver = qor::sim::stations(kernel_);
    // The driver knows both clients before configure(), because hostapd already reports them
    // during ENABLE and their details have to be there by then.
    driver.connect(5, qor::sim::sta_info_block(first)
                          .rssi({-70, -65, -90, -128})
                          .phy_mode(4)
                          .capabilities(0x8)
                          .rates(866, 433, 1201)
                          .bandwidth(2, 0)
                          .streams(2)
                          .security(1));
    driver.connect(5, qor::sim::sta_info_block(second).rssi({-40, -128, -128, -128}).phy_mode(1));
    configure(hapd::script(), {"02:aa:00:00:00:01", "02:aa:00:00:00:02"});

    int32_t status = 1;
    auto const table = client_list(2, status);
    EXPECT_EQ(status, 0);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->count, 2u);
    // A set makes the check independent of the table's order. Each text is the last address byte,
    // the rssi and the mode. Of the readings -70, -65, -90 and -128 the strongest, -65, is
    // expected; 48 is 16 + 32, one bit each for ac and ax.
    std::set<std::string> listed;
    for (uint32_t i = 0; i < table->count; ++i) {
        kestrix_station_entry_t const& e = table->entries[i];
        EXPECT_EQ(e.connection_state, unsigned{KESTRIX_STA_STATE_CONNECTED});
        listed.insert(std::to_string(e.mac[5]) + " " + std::to_string(e.rssi) + " " +
                      std::to_string(e.wlan_mode));
    }
    // 5 GHz: the HE client is ac and ax, the legacy one a.
    EXPECT_EQ(listed, (std::set<std::string>{"1 -65 48", "2 -40 1"}));

    kestrix_station_entry_t entry{};
    ASSERT_EQ(hal().function<int32_t(int, unsigned char const*, kestrix_station_entry_t*)>(
                  "lib_hal_get_station_info_by_mac")(2, first.data(), &entry),
              0);
    EXPECT_EQ(entry.signal_quality, 50);
    // The driver's rates are a thousand times smaller: 866 becomes 866000 and 1201 becomes
    // 1201000.
    EXPECT_EQ(entry.rate_tx_current, 866000u);
    EXPECT_EQ(entry.rate_rx_max, 1201000u);
    EXPECT_EQ(entry.streams_tx, 2);
    EXPECT_EQ(entry.security, KESTRIX_SECURITY_WPA3_SAE);

    // The requests reach the client through its access point.
    kestrix_radio_measurement_req beacon{};
    beacon.measurement_type = 5;
    // The two requests go to different clients, so one sent to the wrong address would change the
    // counts below.
    std::memcpy(beacon.sta_mac, second.data(), 6);
    kestrix_wnm_req transition{};
    std::memcpy(transition.sta_mac, first.data(), 6);
    EXPECT_EQ(hal().function<int32_t(int, kestrix_radio_measurement_req const*)>(
                  "lib_hal_request_radio_measurement")(2, &beacon),
              0);
    EXPECT_EQ(hal().function<int32_t(int, kestrix_wnm_req const*)>("lib_hal_request_bss_transition_wnm")(
                  2, &transition),
              0);
    EXPECT_EQ(sent("rai0", "REQ_BEACON 02:aa:00:00:00:02 "), 1u);
    EXPECT_EQ(sent("rai0", "BSS_TM_REQ 02:aa:00:00:00:01 "), 1u);

    // A client the driver lost since: the refresh fails and no table is left.
    driver.disconnect(5, second);
    auto const failed = client_list(2, status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(failed, nullptr);
}

TEST_F(configured, push_button_runs_and_their_outcomes) {
    struct pbc_case {
        char const* name;
        hapd::script script;
        int presses;
        // In the order sent. A run that ends without a client shows an all-zero address, and in
        // the overlap case the second press gives its result before its failed start.
        std::vector<std::string> events;
    };
    pbc_case const cases[] = {
        {"success",
         hapd::script().event("rai0", "WPS_PBC", "rai0",
                              "WPS-REG-SUCCESS 02:aa:00:00:00:03 12345678-9abc-def0-1234-56789abcdef0"),
         1,
         {"wps_pbc_start 2 0", "wps_pbc_result 2 0 (success) 02:aa:00:00:00:03"}},
        {"timeout",
         hapd::script().event("rai0", "WPS_PBC", "rai0", "WPS-TIMEOUT "),
         1,
         {"wps_pbc_start 2 0", "wps_pbc_result 2 -2 (timeout) 00:00:00:00:00:00"}},
        // hostapd refuses a second press while the overlap is recent: the
        // overlap event again, and the start reported as failed.
        {"overlap",
         hapd::script()
             .answer("rai0", "WPS_PBC", hapd::reply::standard(), {}, 1)
             .answer("rai0", "WPS_PBC", hapd::reply::fail())
             .event("rai0", "WPS_PBC", "rai0", "WPS-OVERLAP-DETECTED "),
         2,
         {"wps_pbc_start 2 0", "wps_pbc_result 2 -6 (overlap) 00:00:00:00:00:00",
          "wps_pbc_result 2 -6 (overlap) 00:00:00:00:00:00", "wps_pbc_start 2 -1"}},
    };
    for (pbc_case const& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.script);
        if (HasFatalFailure()) return;
        for (int i = 0; i < c.presses; ++i) {
            hal().function<void(int)>("lib_hal_pbc_start")(2);
            // The loop runs after every press, so the outcome of one is handled before the next;
            // the expected order depends on it.
            rt::run_until_idle();
        }
        EXPECT_EQ(wps_events(), c.events);
        rt::clear_events();
        hal().function<void(int)>("lib_hal_pbc_stop")(2);
        // The loop is not run before this check: the stop event has to be sent during the call.
        EXPECT_EQ(wps_events(), std::vector<std::string>{"wps_pbc_stop 2 0"});
        EXPECT_EQ(sent("rai0", "WPS_CANCEL"), 1u);
        hal().function<void()>("lib_hal_hardware_deinit")();
        hal().deinit();
        // configure() adds role 2 to builder_ without emptying it first, so the next case needs a
        // fresh one.
        builder_ = ostra_test::configuration_builder();
    }
}

TEST_F(configured, a_multi_link_client_is_reached_on_its_link) {
    // The client's link on rai0 belongs to the device 06:00:00:00:00:01,
    // which the access point reports in STR mode.
    qor::sim::mac_bytes const device{0x06, 0, 0, 0, 0, 1};
    auto& driver = qor::sim::stations(kernel_);
    // The client has two addresses: second on its link and device for the client as a whole. The
    // link id 1 and the map 0x0f given here are what the entry must show as mlo_link_id and
    // mlo_link_t2lm_ul.
    driver.connect_mld(5, qor::sim::sta_info_block(second).phy_mode(4).mld(device, 1, 0x0f, 0xf0));
    driver.set_mld_modes(5, {5});
    configure(hapd::script(), {"02:aa:00:00:00:02"}, true);

    kestrix_station_entry_t entry{};
    ASSERT_EQ(hal().function<int32_t(int, unsigned char const*, kestrix_station_entry_t*)>(
                  "lib_hal_get_station_info_by_mac")(2, second.data(), &entry),
              0);
    EXPECT_EQ(std::memcmp(entry.mld_mac, device.data(), 6), 0);
    EXPECT_EQ(entry.mlo_mode, uint32_t{KESTRIX_MLO_MODE_STR});
    EXPECT_EQ(entry.mlo_link_id, 1);
    EXPECT_EQ(entry.mlo_link_t2lm_ul, 0x0f);
    EXPECT_EQ(entry.capabilities & 0x10000000u, 0x10000000u);

    // Asked on the 2.4 GHz access point by its device address, the client
    // is reached through its 5 GHz link.
    kestrix_radio_measurement_req beacon{};
    beacon.measurement_type = 5;
    std::memcpy(beacon.sta_mac, device.data(), 6);
    kestrix_wnm_req transition{};
    std::memcpy(transition.sta_mac, device.data(), 6);
    // The request names role 1, on ra0, and the device address. It has to be turned into the link
    // address and sent on the socket of the link's own interface, rai0, as the counts below show;
    // the zero on ra0 rules out that the beacon request went to both.
    EXPECT_EQ(hal().function<int32_t(int, kestrix_radio_measurement_req const*)>(
                  "lib_hal_request_radio_measurement")(1, &beacon),
              0);
    EXPECT_EQ(hal().function<int32_t(int, kestrix_wnm_req const*)>("lib_hal_request_bss_transition_wnm")(
                  1, &transition),
              0);
    EXPECT_EQ(sent("rai0", "REQ_BEACON 02:aa:00:00:00:02 "), 1u);
    EXPECT_EQ(sent("rai0", "BSS_TM_REQ 02:aa:00:00:00:02 "), 1u);
    EXPECT_EQ(sent("ra0", "REQ_BEACON"), 0u);
}

}  // namespace
