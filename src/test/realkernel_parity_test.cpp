// The library's standard nl80211 requests and the events it reads, answered
// by Debian's kernel (cfg80211, mac80211_hwsim) inside the real-kernel
// guest. Every answer is written as a capture file (OSTRA_CAPTURE_DIR, else
// the lane's exchange folder); the same comparison with the simulated kernel
// that kernel_parity_test runs on the stored captures then runs on these.
#include "kernel_parity.hpp"
#include "nl_capture.hpp"
#include "ostra_hal_kernel.hpp"
#include "parity_requests.hpp"
#include "real_kernel.hpp"

#include <linux/nl80211.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ostra_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path output_dir() {
    for (char const* name : {"OSTRA_CAPTURE_DIR", "REALKERNEL_EXCHANGE"})
        if (char const* dir = std::getenv(name); dir != nullptr && *dir != '\0')
            return fs::path(dir) / "realkernel-captures";
    return fs::temp_directory_path() / "realkernel-captures";
}

int shell(std::string const& command) {
    int const rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class realkernel_parity : public ::testing::Test {
protected:
    void SetUp() override {
        OSTRA_REQUIRE_REAL_KERNEL();
        qor::ostra_hal::set_kernel(nullptr);
        dir = output_dir();
        fs::create_directories(dir);
    }
    void save(std::string const& name, std::string const& comment, nl_answer const& answer) {
        write_capture(dir / (name + ".nl"), comment, answer);
    }
    void save_events(std::string const& name, std::string const& comment, std::vector<bytes> const& events) {
        save(name, comment, nl_answer{0, events});
    }
    static unsigned index_of(char const* name) {
        unsigned const index = if_nametoindex(name);
        EXPECT_NE(index, 0u) << name;
        return index;
    }

    fs::path dir;
};

// One test: the answers depend on the state the earlier steps leave.
TEST_F(realkernel_parity, captures_the_answers_and_matches_the_simulated_kernel) {
    ASSERT_GE(if_nametoindex("wlan2"), 1u) << "three hwsim radios needed";
    std::ofstream(dir / "interfaces.txt") << "wlan0 " << index_of("wlan0") << "\nwlan1 " << index_of("wlan1")
                                          << "\nwlan2 " << index_of("wlan2") << "\n";

    // ---- regulatory: the library's hint, the change event, GET_REG, GET_WIPHY ----
    // From the world domain, whatever a test before left in force.
    listen(
        {"regulatory"}, [] { parity::req_set_reg("00"); }, 1500ms);
    for (std::string const country : {"DE", "US", "GB", "00"}) {
        nl_answer set;
        auto const events = listen(
            {"regulatory"}, [&] { set = parity::req_set_reg(country); }, 1500ms);
        save("req_set_reg_" + country, "REQ_SET_REG " + country, set);
        save_events("reg_change_" + country, "events on \"regulatory\" after REQ_SET_REG " + country, events);
        save("get_reg_" + country, "GET_REG without a wiphy, country " + country, parity::get_reg());
        save("get_reg_wiphy_" + country, "GET_REG of wiphy 0, country " + country, parity::get_reg(0));
        save("get_wiphy_" + country, "GET_WIPHY split dump of wiphy 0, country " + country,
             parity::get_wiphy_split(0));
    }
    nl_answer again;
    auto const again_events = listen(
        {"regulatory"}, [&] { again = parity::req_set_reg("00"); }, 1500ms);
    save("req_set_reg_again_00", "REQ_SET_REG 00 while 00 is in force", again);
    save_events("reg_change_again_00", "events on \"regulatory\" after REQ_SET_REG 00 while 00 is in force",
                again_events);
    save("req_set_reg_short", "REQ_SET_REG \"D\\0\"", parity::req_set_reg_bytes(std::string("D\0", 2)));
    save("req_set_reg_long", "REQ_SET_REG \"DEU\\0\"", parity::req_set_reg_bytes(std::string("DEU\0", 4)));
    save("req_set_reg_digits", "REQ_SET_REG \"12\\0\"", parity::req_set_reg_bytes(std::string("12\0", 3)));
    save("req_set_reg_unknown", "REQ_SET_REG \"QQ\" (no such country)", parity::req_set_reg("QQ"));
    save("get_reg_wiphy_unknown", "GET_REG of wiphy 99 (none)", parity::get_reg(99));
    save("get_wiphy_unknown", "GET_WIPHY split dump of wiphy 99 (none)", parity::get_wiphy_split(99));

    // ---- interfaces ----
    unsigned const wlan0 = index_of("wlan0");
    save("get_interface_station", "GET_INTERFACE of wlan0 (station, down)", parity::get_interface(wlan0));
    save("get_interface_unknown", "GET_INTERFACE of ifindex 999 (none)", parity::get_interface(999));
    nl_answer created;
    auto const created_events = listen({"config"}, [&] { created = parity::new_interface(1, "kp0"); });
    save("new_interface", "NEW_INTERFACE kp0 (AP) on wiphy 1", created);
    save_events("new_interface_events", "events on \"config\" after NEW_INTERFACE kp0", created_events);
    save("new_interface_exists", "NEW_INTERFACE kp0 again", parity::new_interface(1, "kp0"));
    save("new_interface_no_wiphy", "NEW_INTERFACE on wiphy 99 (none)", parity::new_interface(99, "kp1"));
    save("new_interface_long_name", "NEW_INTERFACE with a 16-byte name",
         parity::new_interface(1, "kp0123456789abcd"));
    unsigned const kp0 = if_nametoindex("kp0");
    ASSERT_NE(kp0, 0u);
    std::ofstream(dir / "interfaces.txt", std::ios::app) << "kp0 " << kp0 << "\n";
    nl_answer deleted;
    auto const deleted_events = listen({"config"}, [&] { deleted = parity::del_interface(kp0); });
    save("del_interface", "DEL_INTERFACE kp0", deleted);
    save_events("del_interface_events", "events on \"config\" after DEL_INTERFACE kp0", deleted_events);
    save("del_interface_unknown", "DEL_INTERFACE of ifindex 999 (none)", parity::del_interface(999));

    // ---- access points on wlan1 (open, 1-byte SSID; hidden) and wlan2 (WPA2, 32-byte SSID) ----
    ASSERT_EQ(shell(realkernel_start_access_points()), 0);
    unsigned const wlan1 = index_of("wlan1");
    std::ofstream(dir / "interfaces.txt", std::ios::app) << "wlan1_1 " << index_of("wlan1_1") << "\n";
    save("get_interface_ap", "GET_INTERFACE of wlan1 (AP on channel 1)", parity::get_interface(wlan1));
    save("get_survey_ap", "GET_SURVEY dump of wlan1 (AP on channel 1)", parity::get_survey(wlan1));
    // The library's radios scan on their beaconing interfaces.
    nl_answer ap_scan;
    auto const ap_scan_events = listen(
        {"scan"}, [&] { ap_scan = parity::trigger_scan(wlan1); }, 1000ms, 60000ms,
        NL80211_CMD_NEW_SCAN_RESULTS);
    save("trigger_scan_ap", "TRIGGER_SCAN on wlan1 (AP on channel 1): flush, AP, wildcard SSID", ap_scan);
    save_events("scan_ap_events", "events on \"scan\" during a scan of wlan1 (AP)", ap_scan_events);

    // ---- scans on wlan0 ----
    ASSERT_EQ(shell("ip link set wlan0 up"), 0);
    nl_answer triggered;
    nl_answer busy;
    auto const scan_events = listen(
        {"scan"},
        [&] {
            triggered = parity::trigger_scan(wlan0);
            busy = parity::trigger_scan(wlan0);
        },
        1000ms, 60000ms, NL80211_CMD_NEW_SCAN_RESULTS);
    save("trigger_scan", "TRIGGER_SCAN on wlan0 (station, up): flush, AP, wildcard SSID", triggered);
    save("trigger_scan_busy", "TRIGGER_SCAN on wlan0 while its scan runs", busy);
    save_events("scan_events", "events on \"scan\" during a scan of wlan0", scan_events);
    save("get_scan", "GET_SCAN dump of wlan0 after its scan", parity::get_scan(wlan0));
    save("get_scan_unknown", "GET_SCAN dump of ifindex 999 (none)", parity::get_scan(999));
    save("get_survey_station", "GET_SURVEY dump of wlan0 after its scan", parity::get_survey(wlan0));
    save("get_survey_unknown", "GET_SURVEY dump of ifindex 999 (none)", parity::get_survey(999));
    auto const abort_events = listen({"scan"}, [&] {
        parity::trigger_scan(wlan0);
        exchange(NL80211_CMD_ABORT_SCAN, false, [&](auto& m) { m.put_u32(NL80211_ATTR_IFINDEX, wlan0); });
    });
    save_events("scan_abort_events", "events on \"scan\": TRIGGER_SCAN then ABORT_SCAN on wlan0",
                abort_events);

    // ---- a channel switch of the AP on wlan1 ----
    auto const switch_events = listen(
        {"mlme"}, [&] { shell("hostapd_cli -p /run/hostapd -i wlan1 chan_switch 5 2437 >/dev/null"); },
        1500ms, 10000ms);
    save_events("ch_switch_events", "events on \"mlme\" after hostapd's chan_switch 5 2437 on wlan1",
                switch_events);
    save("get_interface_ap_switched", "GET_INTERFACE of wlan1 after the switch",
         parity::get_interface(wlan1));
    shell(realkernel_stop_access_points());

    // The comparison, on what was just captured.
    for (auto const& row : parity_rows()) {
        SCOPED_TRACE(row.name);
        auto const diff = compare_with_sim(row, dir);
        EXPECT_TRUE(diff.empty()) << row.name << ":\n" << join(diff);
    }
}

}  // namespace
}  // namespace ostra_test
