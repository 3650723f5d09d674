// hostapd failing under a running configuration, through the exported
// functions, against the simulated kernel and the simulated hostapd as the
// library's child: its death or stall is noticed from the loop, the daemon
// hears which clients went, nothing reads as configured, and a hardware
// restart is the way back.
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
#include <signal.h>
#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rt = qor::runtime;
namespace hapd = qor::sim::hostapd;

namespace {

constexpr int32_t failure = static_cast<int32_t>(0x80000001);
constexpr uint32_t hardware_initialized = 2;
constexpr uint32_t configured = 4;

qor::sim::mac_bytes const kept{0x02, 0xaa, 0, 0, 0, 1};
qor::sim::mac_bytes const dropped{0x02, 0xaa, 0, 0, 0, 2};

int collect(void* context, char const* format, ...) {
    va_list args;
    va_start(args, format);
    char piece[4096];
    int const size = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    static_cast<std::string*>(context)->append(piece, static_cast<std::size_t>(std::max(size, 0)));
    return size;
}

class hostapd_failure : public ostra_test::board_test {
protected:
    // Access point 2 on rai0 running with the two clients hostapd reports.
    void configure() {
        auto& driver = qor::sim::stations(kernel_);
        driver.connect(rai0_index, qor::sim::sta_info_block(kept));
        driver.connect(rai0_index, qor::sim::sta_info_block(dropped));
        hapd::script script;
        for (char const* mac : {"02:aa:00:00:00:01", "02:aa:00:00:00:02"})
            script.station("rai0", mac)
                .event("rai0", "ENABLE", "rai0", std::string("AP-STA-CONNECTED ") + mac);
        start_hardware(script);
        if (HasFatalFailure()) return;
        apply_configuration();
        ASSERT_EQ(hal().state(), configured);
    }

    void apply_configuration() {
        lists_.clear();
        builder_ = std::make_unique<ostra_test::configuration_builder>();
        ostra_test::ap_settings settings;
        settings.mac_last = 2;
        lists_.push_back(
            std::make_unique<ostra_test::param_list_builder>(ostra_test::ap_param_list(settings)));
        builder_->role(2, 1, KESTRIX_ROLE_OPMODE_AP, "rai0", lists_.back().get());
        std::size_t const enables = sent("rai0", "ENABLE");
        set_configuration();
        ASSERT_TRUE(rt::wait_real([&] { return sent("rai0", "ENABLE") > enables; }, 5000));
        rt::run_until_idle();
        bss_state("rai0", true);
        rt::run_until_idle();
    }
    void set_configuration() {
        hal()
            .function<void(kestrix_hal_configuration const*, kestrix_hal_radio_info_t*,
                           kestrix_hal_role_info_t*)>("lib_hal_set_configuration")(&builder_->get(),
                                                                                   &radio_info_, &role_info_);
    }
    void bss_state(char const* ifname, bool started) {
        std::vector<uint8_t> record(15, 0);
        record[2] = 25;
        uint32_t const index = kernel_.if_nametoindex(ifname);
        std::memcpy(record.data() + 3, &index, 4);
        record[11] = started ? 1 : 0;
        kernel_.queue_event(
            "vendor",
            qor::sim::message::vendor(2).begin_nest(NL80211_ATTR_VENDOR_DATA).put_data(1, record).end_nest());
    }

    hapd::report report() const { return hapd::report::read(root() / "hostapd.report"); }
    std::size_t sent(std::string const& socket, std::string const& text) const {
        std::size_t n = 0;
        for (auto const& c : report().commands)
            if (c.socket == socket && c.text.rfind(text, 0) == 0) ++n;
        return n;
    }
    // Signals hostapd and waits until the kernel shows it so.
    void signal_hostapd(int signal) {
        pid_t const pid = report().pid;
        ASSERT_EQ(::kill(pid, signal), 0);
        siginfo_t info{};
        int const what = signal == SIGSTOP ? WSTOPPED : WEXITED;
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, what | WNOWAIT), 0);
    }
    static std::vector<int32_t> statuses(char const* channel) {
        std::vector<int32_t> found;
        for (auto const& e : rt::events()) {
            if (e.channel != channel || e.data.size() < 4) continue;
            int32_t status = 0;
            std::memcpy(&status, e.data.data(), 4);
            found.push_back(status);
        }
        return found;
    }
    // The MACs of the disconnected-client events.
    static std::vector<std::string> disconnected() {
        std::vector<std::string> macs;
        for (auto const& record : rt::events()) {
            auto const decoded = qor::sim::decode_event(record);
            if (decoded.name == "client_connect_info" && decoded.field("state") == "5")
                macs.push_back(decoded.field("mac"));
        }
        return macs;
    }
    std::string hostapd_section() {
        std::string text;
        hal().function<void(int (*)(void*, char const*, ...), void*, long, void*)>(
            "lib_hal_write_sanity_report")(collect, &text, 1 << 20, nullptr);
        std::size_t const from = text.find("--BEGIN_HOSTAPD--\n");
        std::size_t const to = text.find("--END_HOSTAPD--");
        if (from == std::string::npos || to == std::string::npos) return "<missing>";
        return text.substr(from, to - from);
    }

    // The daemon's way back: a hardware restart, then the configuration again.
    void restart_and_configure() {
        hal().function<void()>("lib_hal_hardware_deinit")();
        EXPECT_EQ(statuses("hw_deinit"), (std::vector<int32_t>{0}));
        hal().deinit();
        rt::clear_events();
        start_hardware();
        if (HasFatalFailure()) return;
        EXPECT_EQ(statuses("hw_init"), (std::vector<int32_t>{0}));
        rt::clear_events();
        apply_configuration();
        EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{0}));
        EXPECT_EQ(hal().state(), configured);
    }

    std::vector<std::unique_ptr<ostra_test::param_list_builder>> lists_;
    std::unique_ptr<ostra_test::configuration_builder> builder_;
    kestrix_hal_radio_info_entry_t radio_entries_[2] = {{0, 7}, {1, 7}};
    kestrix_hal_radio_info_t radio_info_{2, radio_entries_};
    kestrix_hal_role_info_entry_t role_entries_[1] = {{2, 0, {}}};
    kestrix_hal_role_info_t role_info_{1, role_entries_};
};

TEST_F(hostapd_failure, killed_after_a_configuration_reports_its_clients_gone_and_a_restart_works) {
    configure();
    if (HasFatalFailure()) return;
    rt::clear_events();
    // The driver drops what its authenticator served; one client it still holds.
    qor::sim::stations(kernel_).disconnect(rai0_index, dropped);
    uint64_t const killed_at = rt::now_ms();
    signal_hostapd(SIGKILL);
    rt::run_until_idle();

    EXPECT_LE(rt::now_ms() - killed_at, 1000u);
    EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "hostapd killed by signal 9 (Killed)"), 1u);
    EXPECT_EQ(disconnected(), (std::vector<std::string>{"02:aa:00:00:00:02"}));
    EXPECT_EQ(hal().state(), hardware_initialized);

    hal().function<void()>("lib_hal_check_configuration")();
    EXPECT_EQ(statuses("check_config"), (std::vector<int32_t>{failure}));
    std::size_t const commands = report().commands.size();
    set_configuration();
    EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{failure})) << "at once, in the call";
    EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "Configuration not applied, hostapd killed by signal 9"), 1u);
    EXPECT_EQ(report().commands.size(), commands);
    EXPECT_NE(hostapd_section().find("hostapd is not running: killed by signal 9 (Killed)\n"),
              std::string::npos);

    restart_and_configure();
}

TEST_F(hostapd_failure, stalled_after_a_configuration_keeps_the_clients_the_driver_still_serves) {
    configure();
    if (HasFatalFailure()) return;
    rt::clear_events();
    signal_hostapd(SIGSTOP);
    rt::advance(29'000);
    EXPECT_EQ(hal().state(), configured) << "three missed answers are a busy hostapd";
    rt::advance(11'000);
    EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "hostapd stalled: no answer for "), 1u);
    EXPECT_EQ(hal().state(), hardware_initialized);
    EXPECT_TRUE(disconnected().empty()) << "its BSS keeps beaconing";
    hal().function<void()>("lib_hal_check_configuration")();
    EXPECT_EQ(statuses("check_config"), (std::vector<int32_t>{failure}));
    set_configuration();
    EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{failure}));
    EXPECT_NE(hostapd_section().find("hostapd is not answering: stalled: no answer for "), std::string::npos);

    restart_and_configure();
}

TEST_F(hostapd_failure, killed_at_a_command_of_a_configuration_fails_it_at_once) {
    start_hardware(hapd::script().answer("rai0", "SET ssid", hapd::reply::crash()));
    if (HasFatalFailure()) return;
    rt::clear_events();
    lists_.clear();
    builder_ = std::make_unique<ostra_test::configuration_builder>();
    lists_.push_back(std::make_unique<ostra_test::param_list_builder>(ostra_test::ap_param_list({})));
    builder_->role(2, 1, KESTRIX_ROLE_OPMODE_AP, "rai0", lists_.back().get());
    auto const begin = std::chrono::steady_clock::now();
    set_configuration();
    // Far from the 30 s reply deadline, and not the -16 of a busy hostapd.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{failure}));
    rt::run_until_idle();
    EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "hostapd exited with status 134: no hostapd command"), 1u);
    EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{failure})) << "one outcome";
    EXPECT_EQ(hal().state(), hardware_initialized);

    restart_and_configure();
}

}  // namespace
