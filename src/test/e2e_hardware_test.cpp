// Hardware start and stop through the exported functions, against the
// simulated kernel and the simulated hostapd as the library's child.
#include "hal_fixture.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"

#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace rt = qor::runtime;
namespace fs = std::filesystem;
namespace hapd = qor::sim::hostapd;
using qor::sim::board_description;

namespace {

// The value does not fit a signed 32-bit integer, so the cast wraps it: 2147483649 - 4294967296 =
// -2147483647, the number that the readiness poll's log line shows in brackets.
constexpr int32_t failure = static_cast<int32_t>(0x80000001);

// Decoded form of one 272-byte status message: a 4-byte status at the front, then text that ends
// at its NUL.
struct status_event {
    int32_t status;
    std::string text;
};

class hardware : public ostra_test::hal_test {
protected:
    // The board directory, the kernel and a default hostapd script are all in place before a test
    // body runs, because a hardware start reaches for each of them. A test that wants another
    // hostapd behaviour installs its script before it calls hardware_init.
    void SetUp() override {
        hapd::private_network_namespace();
        ostra_test::hal_test::SetUp();
        root_ = std::make_unique<qor::sim::board_root>(SIM_HOSTAPD_PROGRAM);
        hal().function<void(char const*)>("ostra_hal_sim_set_root")(root_->path().c_str());
        hal().function<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(&kernel_);
        install(hapd::script());
    }

    // Walks down one state at a time: 2 is hardware started, 1 is module initialised. The state is
    // read again after hardware_deinit, so a test that ended in state 2 gets both calls and one
    // that ended in 0 gets neither. The library lets go of the kernel and the root before the
    // objects behind them are destroyed.
    void TearDown() override {
        if (hal().state() >= 2) hardware_deinit();
        if (hal().state() >= 1) hal().deinit();
        hal().function<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(nullptr);
        hal().function<void(char const*)>("ostra_hal_sim_set_root")(nullptr);
        ostra_test::hal_test::TearDown();
        root_.reset();
    }

    // The script tells the next hostapd child how to behave, and the child's report, with the
    // signals it received, is read back from hostapd.report. Installing again in the middle of a
    // test is meant for the start that follows.
    void install(hapd::script const& script) {
        script.install(root() / "hostapd.script", root() / "hostapd.report");
    }
    fs::path const& root() const { return root_->path(); }

    void hardware_init(kestrix_hw_infos const* infos) {
        hal().function<void(kestrix_hw_infos const*)>("lib_hal_hardware_init")(infos);
    }
    // The description built here lives only until this call returns, so the pointer passed on is
    // good for the duration of the start call and no longer.
    void hardware_init(board_description const& board = qor::sim::default_board()) {
        qor::sim::hw_infos infos(board);
        hardware_init(infos.get());
    }
    void hardware_deinit() { hal().function<void()>("lib_hal_hardware_deinit")(); }

    // hostapd is a real child: let it bind before virtual time moves on.
    bool hostapd_bound() const {
        return hapd::wait_for([&] { return hapd::bound(root() / "var/run/hostapd/global"); });
    }
    // One readiness tick: a second of loop time.
    void tick() { rt::advance(1000); }

    // What the library's log capture has taken from hostapd so far.
    static std::string hostapd_log() {
        std::string text(65536, '\0');
        // The buffer starts at full size so that the call can write into it, and is then cut to
        // the returned length, which removes the unused NULs.
        text.resize(shringbuf_tail("hostapd", text.data(), text.size()));
        return text;
    }

    static std::vector<status_event> status_events(char const* channel) {
        std::vector<status_event> found;
        for (auto const& e : rt::events()) {
            // An event of another size is skipped rather than decoded, so a change to the message
            // layout shows up in the tests as a missing event.
            if (e.channel != channel || e.data.size() != 272) continue;
            status_event s{};
            // Copying the bytes avoids reading an int32_t through a byte pointer that may not be
            // aligned for it.
            std::memcpy(&s.status, e.data.data(), 4);
            s.text = reinterpret_cast<char const*>(e.data.data() + 4);
            found.push_back(s);
        }
        return found;
    }

public:
    // These two are public because the arrange functions in the failure table reach them through a
    // plain hardware reference. A test body belongs to a derived class, and C++ refuses protected
    // access through a base reference there.
    qor::sim::sim_kernel kernel_;
    std::unique_ptr<qor::sim::board_root> root_;
};

// A refused stop still answers with exactly one hw_deinit event, so a caller waiting for the
// outcome is not left hanging, and the state stays 0.
TEST_F(hardware, teardown_before_the_module_starts_is_refused) {
    hardware_deinit();
    auto const stops = status_events("hw_deinit");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].status, failure);
    EXPECT_EQ(stops[0].text, "");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "HAL module not initialised"));
    EXPECT_EQ(hal().state(), 0u);
}

// Row order matters: the first row needs the module in state 0, and the second starts it and
// leaves it started. Both must be turned away before the preparation script or a module load
// happens. The status -22 is -EINVAL.
TEST_F(hardware, refusals_before_anything_runs) {
    struct row {
        char const* name;
        bool init_module;
        bool null_description;
        int32_t status;
        char const* logged;
    } const rows[] = {
        {"module not initialised", false, false, failure, "HAL module not initialised"},
        {"null description", true, true, -22, "hw_infos is null"},
    };
    for (auto const& r : rows) {
        rt::clear_events();
        if (r.init_module && hal().state() == 0) {
            ASSERT_EQ(hal().init(), 0);
        }
        if (r.null_description)
            hardware_init(nullptr);
        else
            hardware_init();
        auto const events = status_events("hw_init");
        ASSERT_EQ(events.size(), 1u) << r.name;
        EXPECT_EQ(events[0].status, r.status) << r.name;
        EXPECT_EQ(events[0].text, "") << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.logged)) << r.name;
        EXPECT_TRUE(root_->prepare_runs().empty()) << r.name << ": no script runs";
        EXPECT_TRUE(kernel_.module_loads().empty()) << r.name;
    }
}

// The rows share one module and build on each other. The log capture failure leaves a hardware
// context whose receiver still watches one descriptor, and the next row expects that same one to
// survive a refused driver. Reordering the rows changes the expected watch counts.
TEST_F(hardware, failing_steps_send_one_event_with_their_reason) {
    board_description no_5ghz = qor::sim::default_board();
    no_5ghz.radios.pop_back();
    // Marks a row whose remaining descriptor count is not compared; -1 can never be a real count.
    constexpr int unchecked = -1;
    // The readiness poll's timer is the first one set up after hostapd's
    // constructor announces its watchdog.
    auto fail_readiness_timer = [](hardware&) {
        // The failing watchdog result makes the announcement log its error, and the echo uses that
        // line as the moment to arm the timer failure. Arming it earlier could hit a different
        // timer. The -7 is not what gets logged: the expected message carries the general failure
        // code instead.
        rt::set_watchdog_result(5);
        rt::set_log_echo([](rt::log_record const& record) {
            if (record.text.rfind("Failed to announce hostapd watchdog", 0) == 0)
                rt::fail_next_timer_setup(-7);
        });
    };
    struct row {
        char const* name;
        board_description board;
        std::function<void(hardware&)> arrange;
        int32_t status;
        char const* text;
        // The numbers in the messages come from different sources. Exit code 1 appears as the wait
        // status 1 * 256 = 256, a module refused with ENOEXEC as -8, and the rejected country
        // request as a positive EINVAL, 22.
        char const* logged;
        // Script runs add up over the whole test, so false can hold only for a row placed before
        // the first one that runs the script.
        bool script_ran;
        int watches;  // what remains: the receiver of a kept hardware context, ...
    } const rows[] = {
        {"no antenna configuration", no_5ghz, [](hardware&) {}, -22, "hw_init: no antenna config",
         "Exception while parsing chip infos: ", false, 0},
        {"preparation script fails", qor::sim::default_board(),
         [](hardware& t) { t.root_->set_prepare_exit_code(1); }, failure,
         "hw_init: driver precondition failed", "wlan_driver_prepare.sh script finished with error 256", true,
         0},
        {"a driver module is refused", qor::sim::default_board(),
         [](hardware& t) { t.kernel_.script_module("mt_wifi", ENOEXEC); }, failure,
         "hw_init: driver load failed", "Failed to setup hardware context, including loading drivers (-8)",
         true, 0},
        {"the driver refuses the country", qor::sim::default_board(),
         [](hardware& t) {
             // Only the regulatory request fails, so this row gets past the module loads and
             // breaks at the country setting.
             t.kernel_.fail_next(qor::sim::command::standard(NL80211_CMD_REQ_SET_REG), EINVAL);
         },
         failure, "hw_init: driver load failed",
         "Failed to setup hardware context, including loading drivers (22)", true, 0},
        {"hostapd's log capture cannot start", qor::sim::default_board(),
         [](hardware&) { rt::fail_next_shringbuf_init(); }, failure, "hw_init: hostapd init failed",
         "Failed to start global hostapd instance (", true, 1},
        {"a refused driver keeps the earlier start's context", qor::sim::default_board(),
         [](hardware& t) { t.kernel_.script_module("mt_wifi", ENOEXEC); }, failure,
         "hw_init: driver load failed", "Failed to setup hardware context, including loading drivers (", true,
         1},
        {"the readiness poll cannot start", qor::sim::default_board(), fail_readiness_timer, failure,
         "hw_init: hostapd init failed", "Failed to start the hostapd readiness poll (-2147483647)", true,
         unchecked},
    };
    ASSERT_EQ(hal().init(), 0);
    for (auto const& r : rows) {
        rt::clear_events();
        rt::clear_logs();
        // The knobs that earlier rows turned go back to success before arrange runs; done after
        // it, this would undo the failure the row has just set up.
        root_->set_prepare_exit_code(0);
        kernel_.script_module("mt_wifi", 0);
        r.arrange(*this);
        hardware_init(r.board);
        // The echo and the watchdog result would otherwise stay in force for later rows. The loop
        // is then drained so that work already due is done before the events are counted.
        rt::set_log_echo(nullptr);
        rt::set_watchdog_result(0);
        rt::run_until_idle();
        auto const events = status_events("hw_init");
        ASSERT_EQ(events.size(), 1u) << r.name;
        EXPECT_EQ(events[0].status, r.status) << r.name;
        EXPECT_EQ(events[0].text, r.text) << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.logged)) << r.name;
        // A failed start leaves the module initialised, which is what allows the next row to try
        // again without another init.
        EXPECT_EQ(hal().state(), 1u) << r.name;
        EXPECT_EQ(!root_->prepare_runs().empty(), r.script_ran) << r.name;
        if (r.watches != unchecked) {
            EXPECT_EQ(rt::watched_descriptors(), size_t(r.watches)) << r.name;
        }
    }
    EXPECT_EQ(root_->prepare_runs().back(), "4") << "the 5 GHz radio's chip type 30 has four chains";
    // Twenty seconds is more than the eleven one-second ticks a running poll would take to give
    // up, so a poll left behind would show itself as a second event.
    rt::advance(20'000);
    EXPECT_EQ(status_events("hw_init").size(), 1u) << "a poll that never started sends nothing more";
}

// Follows one complete start and stop. The start call returns without an outcome, the first tick
// after hostapd has bound reports success and moves the state to 2, and the stop brings it back to
// 1.
TEST_F(hardware, hostapd_ready_at_the_first_tick_starts_the_hardware) {
    ASSERT_EQ(hal().init(), 0);
    hardware_init();
    EXPECT_TRUE(status_events("hw_init").empty()) << "the outcome waits for hostapd";
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Preparing driver calibration: 'sh -c \"" + root().string() +
                                                "/sbin/wlan_driver_prepare.sh 4\"'"));
    EXPECT_FALSE(kernel_.module_loads().empty());
    ASSERT_TRUE(hostapd_bound());
    tick();
    auto const events = status_events("hw_init");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, 0);
    EXPECT_EQ(hal().state(), 2u);
    rt::advance(20'000);
    EXPECT_EQ(status_events("hw_init").size(), 1u) << "no further tick";

    // Teardown order: hostapd, then the driver loader while the nl80211
    // receiver still watches its socket, then the receiver.
    size_t const watched_before = rt::watched_descriptors();
    size_t watched_at_unload = 0;
    bool hostapd_stopped_at_unload = false;
    rt::set_log_echo([&](rt::log_record const& record) {
        // Only the first unloading message is sampled. Once the count is non-zero, later messages
        // leave it alone, so the values describe the moment when the driver loader begins its
        // teardown.
        if (record.text.find("unloading") == std::string::npos || watched_at_unload != 0) return;
        watched_at_unload = rt::watched_descriptors();
        hostapd_stopped_at_unload = !hapd::report::read(root() / "hostapd.report").signals.empty();
    });
    // Real time is measured because the wait for the child's exit is real; the virtual clock would
    // not show it.
    auto const begin = std::chrono::steady_clock::now();
    hardware_deinit();
    auto const took = std::chrono::steady_clock::now() - begin;
    // The echo holds references to locals of this test, so it has to go before they do; the
    // fixture's teardown may log after the body has ended.
    rt::set_log_echo(nullptr);
    // hostapd leaves at once on SIGTERM: teardown must not sit out the 5 s wait.
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_GT(watched_before, 1u) << "hostapd's descriptors are watched beside the receiver's";
    EXPECT_EQ(watched_at_unload, 1u);
    EXPECT_TRUE(hostapd_stopped_at_unload);
    EXPECT_EQ(rt::watched_descriptors(), 0u);
    auto const stops = status_events("hw_deinit");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].status, 0);
    EXPECT_EQ(hal().state(), 1u);
    EXPECT_TRUE(kernel_.module_unloads().empty()) << "teardown unloads no module";
}

// With 2 ticks spent beforehand success comes on the third, and with 10 on the eleventh, the last
// one before the poll gives up. The earlier ticks must find no hostapd and yet log no connection
// error. Stopping the hardware after each row returns the state to 1 for the next.
TEST_F(hardware, hostapd_ready_at_a_later_tick_reports_once) {
    struct row {
        char const* name;
        int ticks_before;
    } const rows[] = {{"third tick", 2}, {"last tick", 10}};
    ASSERT_EQ(hal().init(), 0);
    for (auto const& r : rows) {
        // The child sleeps far longer in real time than the loop needs to
        // move through the ticks before it binds.
        install(hapd::script().start_delay(std::chrono::milliseconds(1500)));
        rt::clear_events();
        rt::clear_logs();
        hardware_init();
        for (int i = 0; i < r.ticks_before; ++i) tick();
        EXPECT_TRUE(status_events("hw_init").empty()) << r.name;
        ASSERT_TRUE(hostapd_bound()) << r.name;
        tick();
        rt::advance(20'000);
        auto const events = status_events("hw_init");
        ASSERT_EQ(events.size(), 1u) << r.name;
        EXPECT_EQ(events[0].status, 0) << r.name;
        EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "Failed to connect to global hostapd interface")) << r.name;
        EXPECT_EQ(hal().state(), 2u) << r.name;
        hardware_deinit();
    }
}

// The poll gives up at the eleventh tick: nothing has been sent after 10 seconds, and the failure
// arrives at 11. What the start had built stays in place until the module itself is shut down.
TEST_F(hardware, hostapd_never_ready_reports_hw_init_failure_and_keeps_the_leftovers) {
    install(hapd::script().never_bind().log("simulated hostapd up"));
    ASSERT_EQ(hal().init(), 0);
    hardware_init();
    // Its first log line comes after it set up its SIGTERM handling, so the
    // stop at the end meets a hostapd that reports it.
    ASSERT_TRUE(rt::wait_real([] { return hostapd_log().find("simulated hostapd up") != std::string::npos; },
                              10'000));
    rt::advance(10'000);
    EXPECT_TRUE(status_events("hw_init").empty()) << "ten ticks are not the end";
    rt::advance(1'000);
    auto const events = status_events("hw_init");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, failure);
    EXPECT_EQ(events[0].text, "hw_init: hostapd init failed");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to connect to global hostapd interface"));
    EXPECT_EQ(hal().state(), 1u);

    rt::clear_logs();
    // The state never reached 2, so this stop is refused and hostapd is left running. Only the
    // module's deinit below removes it, which is why the report is read after that call.
    hardware_deinit();
    auto const stops = status_events("hw_deinit");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].status, failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "HAL module not initialised"));

    // The symbol is itself a pointer variable, so its address is a pointer to a pointer. It is
    // looked up before deinit and read again afterwards, when it must be null.
    auto** published = static_cast<void**>(hal().symbol("_ZN3qor9ostra_hal17aicmd_initialiser7contextE"));
    hal().deinit();
    EXPECT_EQ(hal().state(), 0u);
    EXPECT_EQ(*published, nullptr);
    auto const report = hapd::report::read(root() / "hostapd.report");
    EXPECT_FALSE(report.signals.empty()) << "removing the leftovers stopped hostapd";
}

// While the poll runs the state is still 1, so a second start is accepted and begins again from
// the preparation script, giving two runs. Were the first poll still alive, its eleventh tick
// would fall within the 20 seconds and add a second event.
TEST_F(hardware, second_start_during_the_poll_replaces_the_first) {
    install(hapd::script().never_bind());
    ASSERT_EQ(hal().init(), 0);
    hardware_init();
    tick();
    tick();
    install(hapd::script());
    hardware_init();
    ASSERT_TRUE(hostapd_bound());
    tick();
    auto const events = status_events("hw_init");
    ASSERT_EQ(events.size(), 1u) << "the first start's poll is gone with it";
    EXPECT_EQ(events[0].status, 0);
    rt::advance(20'000);
    EXPECT_EQ(status_events("hw_init").size(), 1u);
    EXPECT_EQ(root_->prepare_runs().size(), 2u);
}

// In state 2 both a new start and a module deinit are refused and change nothing. The events are
// not cleared in between, so the first is the successful start and the second the refusal.
TEST_F(hardware, second_start_after_success_is_refused) {
    ASSERT_EQ(hal().init(), 0);
    hardware_init();
    ASSERT_TRUE(hostapd_bound());
    tick();
    ASSERT_EQ(hal().state(), 2u);
    hardware_init();
    auto const events = status_events("hw_init");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].status, failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "HAL HW already initialised"));
    EXPECT_EQ(hal().state(), 2u);

    rt::clear_logs();
    hal().deinit();
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "HAL HW still initialised"));
    EXPECT_EQ(hal().state(), 2u);
}

TEST_F(hardware, trivial_exports_answer_in_every_state) {
    auto enable = hal().function<int32_t()>("lib_hal_enable_config_tracing");
    auto disable = hal().function<int32_t()>("lib_hal_disable_config_tracing");
    auto abbrev = hal().function<char const*()>("lib_hal_get_sanity_module_abbrev");
    // Repeats the same three calls at each stage, with the stage name in any failure message. The
    // function pointers are fetched once before init, so the same addresses are used throughout.
    auto check = [&](char const* when) {
        EXPECT_EQ(enable(), 0) << when;
        EXPECT_EQ(disable(), 0) << when;
        EXPECT_STREQ(abbrev(), "mtk") << when;
    };
    check("before init");
    ASSERT_EQ(hal().init(), 0);
    check("module initialised");
    hardware_init();
    check("waiting for hostapd");
    ASSERT_TRUE(hostapd_bound());
    tick();
    ASSERT_EQ(hal().state(), 2u);
    check("hardware started");
    hardware_deinit();
    check("after hardware stop");
    hal().deinit();
    check("after deinit");
    EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, ""), 0u) << "none of them is refused or logs";
}

}  // namespace
