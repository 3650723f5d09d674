// hostapd and the driver failing under a configuration, through the exported
// functions, against the simulated kernel and the simulated hostapd as the
// library's child. hostapd's death or stall is noticed from the loop, the
// daemon hears which clients went, nothing reads as configured, and a
// hardware restart is the way back; a driver refusal fails the configuration
// that met it and is tried again by the next one; an ACS whose completion is
// lost does not keep the radio busy.
#include "ap_params.hpp"
#include "board_fixture.hpp"
#include "event_decoder.hpp"
#include "param_list_builder.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_station.hpp"

#include <kestrix/kestrix_types.h>
#include <linux/nl80211.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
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

// The daemon's reference to a role, as the exported header lays it out.
struct role_ref {
    const void* reserved[2];
    const int* role_id;
};

int collect(void* context, char const* format, ...) {
    va_list args;
    va_start(args, format);
    char piece[4096];
    int const size = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    static_cast<std::string*>(context)->append(piece, static_cast<std::size_t>(std::max(size, 0)));
    return size;
}

class peer_failure : public ostra_test::board_test {
protected:
    void SetUp() override {
        ostra_test::board_test::SetUp();
        qor::sim::operate_interface(kernel_, "rai0", rai0_index, 1, 5180, NL80211_CHAN_WIDTH_80);
    }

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

    struct bss {
        int id;
        char const* ifname;
    };
    // The access points on radio 1; the driver reports each started once
    // hostapd enabled it.
    void apply_configuration(std::vector<bss> const& bsss = {{2, "rai0"}}) {
        lists_.clear();
        builder_ = std::make_unique<ostra_test::configuration_builder>();
        for (bss const& b : bsss) {
            ostra_test::ap_settings settings;
            settings.mac_last = static_cast<uint8_t>(b.id);
            settings.channel = channel_;
            lists_.push_back(
                std::make_unique<ostra_test::param_list_builder>(ostra_test::ap_param_list(settings)));
            builder_->role(b.id, 1, KESTRIX_ROLE_OPMODE_AP, b.ifname, lists_.back().get());
        }
        role_info_.count = static_cast<uint32_t>(bsss.size());
        std::vector<std::size_t> enables;
        for (bss const& b : bsss) enables.push_back(sent(b.ifname, "ENABLE"));
        set_configuration();
        if (!statuses("set_config").empty()) return;
        for (std::size_t i = 0; i < bsss.size(); ++i) {
            std::string const name = bsss[i].ifname;
            ASSERT_TRUE(rt::wait_real([&] { return sent(name, "ENABLE") > enables[i]; }, 5000)) << name;
        }
        rt::run_until_idle();
        for (bss const& b : bsss) bss_state(b.ifname, true);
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
        // Nothing of the failed hostapd is left: no child, no watch, no timer.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(rt::watched_descriptors(), 0u);
        EXPECT_EQ(rt::pending_timers(), 0u);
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

    // 0 leaves the channel to the driver: no move tells the radio its channel.
    uint32_t channel_ = 36;
    std::vector<std::unique_ptr<ostra_test::param_list_builder>> lists_;
    std::unique_ptr<ostra_test::configuration_builder> builder_;
    kestrix_hal_radio_info_entry_t radio_entries_[2] = {{0, 7}, {1, 7}};
    kestrix_hal_radio_info_t radio_info_{2, radio_entries_};
    kestrix_hal_role_info_entry_t role_entries_[2] = {{2, 0, {}}, {3, 0, {}}};
    kestrix_hal_role_info_t role_info_{1, role_entries_};
};

TEST_F(peer_failure, killed_after_a_configuration_reports_its_clients_gone_and_a_restart_works) {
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

TEST_F(peer_failure, stalled_after_a_configuration_keeps_the_clients_the_driver_still_serves) {
    configure();
    if (HasFatalFailure()) return;
    rt::clear_events();
    // A driver too busy to tell: its clients are not reported gone on a guess.
    kernel_.on(qor::sim::command::vendor(qor::sim::get_sta_subcmd), qor::sim::outcome::error(EBUSY));
    signal_hostapd(SIGSTOP);
    rt::advance(29'000);
    EXPECT_EQ(hal().state(), configured) << "three missed answers are a busy hostapd";
    rt::advance(11'000);
    EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "hostapd stalled: no answer for "), 1u);
    EXPECT_EQ(hal().state(), hardware_initialized);
    EXPECT_TRUE(disconnected().empty()) << "its BSS keeps beaconing";
    EXPECT_EQ(count_logs(CLOG_LEVEL_WARNING, "kept, the driver did not tell"), 2u);
    hal().function<void()>("lib_hal_check_configuration")();
    EXPECT_EQ(statuses("check_config"), (std::vector<int32_t>{failure}));
    set_configuration();
    EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{failure}));
    EXPECT_NE(hostapd_section().find("hostapd is not answering: stalled: no answer for "), std::string::npos);

    restart_and_configure();
}

TEST_F(peer_failure, killed_or_stopped_at_a_command_of_a_configuration_fails_it_without_the_reply_deadline) {
    struct row {
        char const* name;
        hapd::reply reply;
        char const* reported;
    } const rows[] = {
        {"killed", hapd::reply::crash(), "hostapd exited with status 134: no hostapd command"},
        // Four silent seconds with the kernel showing it stopped.
        {"stopped", hapd::reply::stop(),
         "hostapd stalled: stopped by signal 19 (Stopped (signal)): no hostapd command"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        start_hardware(hapd::script().answer("rai0", "SET ssid", r.reply));
        if (HasFatalFailure()) return;
        rt::clear_events();
        lists_.clear();
        builder_ = std::make_unique<ostra_test::configuration_builder>();
        lists_.push_back(std::make_unique<ostra_test::param_list_builder>(ostra_test::ap_param_list({})));
        builder_->role(2, 1, KESTRIX_ROLE_OPMODE_AP, "rai0", lists_.back().get());
        auto const begin = std::chrono::steady_clock::now();
        set_configuration();
        // Far from the 30 s reply deadline, and not the -16 of a busy hostapd.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
        EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{failure}));
        rt::run_until_idle();
        EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, r.reported), 1u);
        EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{failure})) << "one outcome";
        EXPECT_EQ(hal().state(), hardware_initialized);
        restart_and_configure();
        hal().function<void()>("lib_hal_hardware_deinit")();
        hal().deinit();
        rt::clear_logs();
    }
}

TEST_F(peer_failure, a_refused_secondary_interface_fails_the_configuration_and_the_next_one_creates_it) {
    start_hardware();
    if (HasFatalFailure()) return;
    rt::clear_events();
    kernel_.fail_next(qor::sim::command::standard(NL80211_CMD_NEW_INTERFACE), EIO);
    apply_configuration({{2, "rai0"}, {3, "rai0.1"}});
    EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{-EIO})) << "at once, with the driver's errno";
    EXPECT_EQ(count_logs(CLOG_LEVEL_WARNING,
                         "Failed to create virtual interface rai0.1: status 5 (Input/output error)"),
              1u);
    EXPECT_EQ(hal().state(), hardware_initialized);
    EXPECT_EQ(sent("global", "ADD rai0.1"), 0u) << "hostapd gets no BSS without its interface";

    rt::clear_events();
    apply_configuration({{2, "rai0"}, {3, "rai0.1"}});
    EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{0}));
    EXPECT_EQ(kernel_.requests_of(qor::sim::command::standard(NL80211_CMD_NEW_INTERFACE)).size(), 2u);
    EXPECT_NE(kernel_.if_nametoindex("rai0.1"), 0u);
    EXPECT_EQ(hal().state(), configured);
}

TEST_F(peer_failure, a_refused_operating_channel_read_is_retried_until_the_radio_has_its_channel) {
    auto const active_channels = [&] {
        kestrix_channel_list* list = nullptr;
        EXPECT_EQ(
            hal().function<int32_t(int, kestrix_channel_list**)>("lib_hal_env_get_channel_list")(1, &list),
            0);
        std::size_t active = 0;
        for (uint32_t i = 0; list != nullptr && i < list->count; ++i)
            active += (list->entries[i].state & KESTRIX_CHANNEL_STATE_ACTIVE) != 0;
        hal().function<void(kestrix_channel_list*)>("kestrix_types_channel_list_free")(list);
        return active;
    };
    start_hardware();
    if (HasFatalFailure()) return;
    kernel_.fail_next(qor::sim::command::standard(NL80211_CMD_GET_INTERFACE), EIO);
    channel_ = 0;
    apply_configuration();
    EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{0}));
    EXPECT_EQ(count_logs(CLOG_LEVEL_WARNING, "rai0: failed to read the operating channel"), 1u);
    EXPECT_EQ(active_channels(), 0u);

    // The next configuration, a change that restarts nothing, reads it again.
    rt::clear_events();
    ostra_test::param_list_builder change;
    change.add(19, ostra_test::ssid_param("home2"));
    builder_ = std::make_unique<ostra_test::configuration_builder>();
    builder_->role(2, 1, KESTRIX_ROLE_OPMODE_AP, "rai0", &change);
    set_configuration();
    rt::run_until_idle();
    EXPECT_EQ(statuses("set_config"), (std::vector<int32_t>{0}));
    EXPECT_EQ(count_logs(CLOG_LEVEL_INFO, "rai0: operating channel read from the driver again"), 1u);
    EXPECT_GT(active_channels(), 0u);
}

TEST_F(peer_failure, an_acs_whose_completion_is_lost_stops_counting_as_running) {
    configure();
    if (HasFatalFailure()) return;
    int const role_id = 2;
    role_ref const role{{nullptr, nullptr}, &role_id};
    kestrix_channel_info_t info{};
    kestrix_priv_acs_settings settings{};
    auto const find_best = [&] {
        return hal()
            .function<int32_t(kestrix_priv_acs_settings const*, role_ref const*, int, int,
                              kestrix_channel_info_t*)>("lib_hal_acs_find_bestchannel")(&settings, &role, 0,
                                                                                        0, &info);
    };
    EXPECT_EQ(find_best(), 0);
    rt::advance(59'000);
    EXPECT_EQ(find_best(), -16) << "the driver's ACS may still run";
    rt::advance(2'000);
    EXPECT_EQ(count_logs(CLOG_LEVEL_WARNING, "rai0: no ACS completion within 60 s"), 1u);
    EXPECT_EQ(find_best(), 0);
    EXPECT_EQ(qor::sim::channel_commands(kernel_).acs.size(), 2u);
}

}  // namespace
