// Configuration application through the exported functions, against the
// simulated kernel and the simulated hostapd as the library's child: the
// set-config and check-config events, the lifecycle state and what the peers
// received.
#include "ap_params.hpp"
#include "board_fixture.hpp"
#include "param_list_builder.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"

#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace rt = qor::runtime;
namespace fs = std::filesystem;
namespace hapd = qor::sim::hostapd;
using ostra_test::ap_param_list;
using ostra_test::ap_settings;
using ostra_test::configuration_builder;
using ostra_test::param_list_builder;
using qor::sim::message;

namespace {

constexpr int32_t failure = static_cast<int32_t>(0x80000001);
// The value below these, 1, is the state with only the module initialised. TearDown() relies on
// the numeric order: 2 or more means that the hardware has to be shut down.
constexpr uint32_t hardware_initialized = 2;
constexpr uint32_t configuring = 3;
constexpr uint32_t configured = 4;
constexpr unsigned vendor_mac_filter = 0xD6;

struct status_event {
    int32_t status;
    std::string text;
    // Both fields count, so comparing vectors checks how many events came, in what order and with
    // what text.
    bool operator==(status_event const& o) const { return status == o.status && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, status_event const& e) {
    return os << "{" << e.status << ", '" << e.text << "'}";
}

std::vector<status_event> status_events(char const* channel) {
    std::vector<status_event> found;
    for (auto const& e : rt::events()) {
        // The payload is a 4-byte status followed by text; anything shorter than 5 bytes is passed
        // over. strnlen stops at the end of the data if there is no terminator. A zero status and
        // a lone terminator give {0, ""}, which equals done.
        if (e.channel != channel || e.data.size() < 5) continue;
        status_event s{};
        std::memcpy(&s.status, e.data.data(), 4);
        s.text.assign(reinterpret_cast<char const*>(e.data.data() + 4),
                      strnlen(reinterpret_cast<char const*>(e.data.data() + 4), e.data.size() - 4));
        found.push_back(s);
    }
    return found;
}

// An access point of the 5 GHz radio.
struct bss {
    int id;
    char const* ifname;
    uint8_t mac_last;
    uint8_t enabled = 1;
    // Instead of the full list: only these parameters, as a daemon sends a change.
    param_list_builder const* change = nullptr;
};

class configuration : public ostra_test::board_test {
protected:
    // The module and the hardware up, hostapd ready.
    void start(hapd::script const& script = hapd::script()) {
        start_hardware(script);
        ASSERT_EQ(hal().state(), hardware_initialized);
        rt::clear_events();
    }

    // Takes the raw pointers so that a test can pass null for each of them; the overload below
    // passes the fixture's own tables.
    void set_configuration(kestrix_hal_configuration const* config, kestrix_hal_radio_info_t* radio_info,
                           kestrix_hal_role_info_t* role_info) {
        hal()
            .function<void(kestrix_hal_configuration const*, kestrix_hal_radio_info_t*,
                           kestrix_hal_role_info_t*)>("lib_hal_set_configuration")(config, radio_info,
                                                                                   role_info);
    }
    // The access points, each with a full list, on radio 1.
    void set_configuration(std::vector<bss> const& bsss) {
        lists_.clear();
        builder_ = std::make_unique<configuration_builder>();
        for (bss const& b : bsss) {
            // When change is set, a copy of that list is used instead, and mac_last and enabled
            // have no effect.
            ap_settings settings;
            settings.mac_last = b.mac_last;
            settings.enabled = b.enabled;
            lists_.push_back(
                std::make_unique<param_list_builder>(b.change ? *b.change : ap_param_list(settings)));
            builder_->role(b.id, 1, KESTRIX_ROLE_OPMODE_AP, b.ifname, lists_.back().get());
        }
        set_configuration(&builder_->get(), &radio_info_, &role_info_);
    }
    void check_configuration() { hal().function<void()>("lib_hal_check_configuration")(); }

    // The driver reports the BSS of the interface started.
    void bss_started(char const* ifname) {
        // The interface index starts at byte 3, so it is copied as bytes. The event is only
        // queued: a test has to run the loop before the library can react.
        std::vector<uint8_t> record(15, 0);
        record[2] = 25;
        uint32_t const index = kernel_.if_nametoindex(ifname);
        std::memcpy(record.data() + 3, &index, 4);
        record[11] = 1;
        kernel_.queue_event(
            "vendor", message::vendor(2).begin_nest(NL80211_ATTR_VENDOR_DATA).put_data(1, record).end_nest());
    }
    hapd::report report() const { return hapd::report::read(root_->path() / "hostapd.report"); }
    std::size_t commands_on(std::string const& socket, std::string const& text) const {
        std::size_t n = 0;
        // The whole text must match, so "ENABLE" does not count longer commands that begin with
        // it. Counts cover everything in the report so far, so a second configuration adds to
        // those of the first.
        for (auto const& c : report().commands)
            if (c.socket == socket && c.text == text) ++n;
        return n;
    }
    // hostapd is a real child: serve the loop until it has enabled the BSS.
    bool hostapd_enabled(std::string const& ifname) {
        // On success the comma expression first runs the loop, so that hostapd's answer is
        // handled, and then yields true. A timeout returns false without that run.
        return rt::wait_real([&] { return commands_on(ifname, "ENABLE") != 0; }, 5000) &&
               (rt::run_until_idle(), true);
    }
    static std::vector<status_event> set_config() { return status_events("set_config"); }
    static std::vector<status_event> check_config() { return status_events("check_config"); }

    std::vector<std::unique_ptr<param_list_builder>> lists_;
    std::unique_ptr<configuration_builder> builder_;
    // The value 7 marks an entry the library has not written: refusals must leave it alone, and an
    // applied configuration turns it into 0 or 1.
    kestrix_hal_radio_info_entry_t radio_entries_[2] = {{0, 7}, {1, 7}};
    kestrix_hal_radio_info_t radio_info_{2, radio_entries_};
    kestrix_hal_role_info_entry_t role_entries_[1] = {{2, 0, {}}};
    kestrix_hal_role_info_t role_info_{1, role_entries_};
};

bss const main_bss{2, "rai0", 2};
bss const guest{3, "rai0.1", 3};
status_event const done{0, ""};
status_event const timer_expired{failure, "set_config: config timer expired"};

TEST_F(configuration, refusals_send_one_event_and_leave_no_trace) {
    start();
    std::size_t const commands_before = report().commands.size();
    // Has an entry without a parameter list. In the rows with a null argument that argument alone
    // is the reason for the refusal logged; the last row passes all three pointers, so the
    // registry gets to refuse the entry itself.
    configuration_builder no_list;
    no_list.role(2, 1, KESTRIX_ROLE_OPMODE_AP, "rai0", nullptr);
    struct row {
        char const* name;
        bool null_config, null_radio_info, null_role_info;
        configuration_builder* config;
        int32_t status;
        char const* logged;
    } const rows[] = {
        {"no configuration", true, false, false, nullptr, -22, "Expected valid pointers, got config=0"},
        {"no radio table", false, true, false, &no_list, -22, ", hal_radio_info=0, hal_role_info=0x"},
        {"no role table", false, false, true, &no_list, -22, ", hal_role_info=0"},
        {"registry refuses an entry without a list", false, false, false, &no_list, -22,
         "Failed to apply configuration: -22"},
    };
    for (auto const& r : rows) {
        rt::clear_events();
        rt::clear_logs();
        set_configuration(r.null_config ? nullptr : &r.config->get(),
                          r.null_radio_info ? nullptr : &radio_info_,
                          r.null_role_info ? nullptr : &role_info_);
        EXPECT_EQ(set_config(), (std::vector<status_event>{{r.status, ""}})) << r.name;
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.logged)) << r.name;
        EXPECT_EQ(hal().state(), hardware_initialized) << r.name;
    }
    EXPECT_EQ(report().commands.size(), commands_before) << "hostapd heard nothing";
    std::error_code ignored;
    // With an error_code, is_empty() returns false instead of throwing, so a missing directory
    // fails the check too: it must exist and be empty.
    EXPECT_TRUE(fs::is_empty(root_->path() / "var/tmp/wireless/mediatek", ignored)) << "no profile written";
    EXPECT_EQ(radio_entries_[1].value, 7u) << "the daemon's tables are untouched";
    rt::clear_events();
    // One second beyond the 30-second timer. With the events cleared, a timer left running would
    // show up as a set_config event.
    rt::advance(31000);
    EXPECT_EQ(set_config().size(), 0u) << "no timer was left";
}

TEST_F(configuration, refused_before_the_hardware_runs) {
    ASSERT_EQ(hal().init(), 0);
    set_configuration({main_bss});
    EXPECT_EQ(set_config(), (std::vector<status_event>{{failure, ""}}));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "HAL HW not initialised"));
    EXPECT_EQ(hal().state(), 1u);
}

TEST_F(configuration, disabled_access_point_completes_at_once) {
    start();
    // The last member is enabled. With 0 there is no BSS to wait for, so the completion is sent
    // before the call returns, without a run of the loop.
    set_configuration({{main_bss.id, main_bss.ifname, main_bss.mac_last, 0}});
    EXPECT_EQ(set_config(), (std::vector<status_event>{done})) << "during the call";
    EXPECT_EQ(hal().state(), configured);
    EXPECT_EQ(radio_entries_[0].value, 0u);
    EXPECT_EQ(radio_entries_[1].value, 1u) << "radio 1 is the 5 GHz one";
    EXPECT_EQ(role_entries_[0].value, 1u);
    EXPECT_EQ(commands_on("rai0", "ENABLE"), 0u);
    rt::advance(31000);
    // The events were not cleared, so the one from the call is still counted; a timer would make
    // it two.
    EXPECT_EQ(set_config().size(), 1u) << "no timer runs";
}

// Completion needs both hostapd's enabling and the driver's report for every BSS. The steps add
// them one by one and check that the state stays at configuring until the last has come.
TEST_F(configuration, completes_on_the_last_bss_state_after_hostapd_enabled_all) {
    // hostapd first: both BSSs run before the driver reports either.
    start();
    set_configuration({main_bss, guest});
    EXPECT_EQ(hal().state(), configuring);
    ASSERT_TRUE(hostapd_enabled("rai0.1"));
    EXPECT_EQ(hal().state(), configuring) << "hostapd alone completes nothing";
    bss_started("rai0");
    rt::run_until_idle();
    EXPECT_EQ(hal().state(), configuring) << "the guest is not up yet";
    EXPECT_TRUE(set_config().empty());
    bss_started("rai0.1");
    rt::run_until_idle();
    EXPECT_EQ(set_config(), (std::vector<status_event>{done}));
    EXPECT_EQ(hal().state(), configured);
    rt::advance(31000);
    EXPECT_EQ(set_config().size(), 1u) << "the timer stopped with the completion";
}

// Here the driver reports first. An answer given with a count of 1 serves one command: the first
// STATUS says ACS, which keeps the configuration open, and later ones say ENABLED. AP-ENABLED
// comes from the child in real time, hence wait_real() and not a single run of the loop.
TEST_F(configuration, completes_on_ap_enabled_after_the_driver_reported_the_bss) {
    // hostapd runs its channel selection after ENABLE and reports AP-ENABLED
    // only when it is done; here it is done when asked for its state.
    start(hapd::script()
              .answer("rai0", "ENABLE", hapd::reply::ok(), {}, 1)
              .answer("rai0", "STATUS", hapd::reply::raw("state=ACS\n"), {}, 1)
              .answer("rai0", "STATUS", hapd::reply::raw("state=ENABLED\n"))
              .event("rai0", "STATUS", "rai0", "AP-ENABLED"));
    set_configuration({main_bss});
    rt::run_until_idle();
    EXPECT_EQ(hal().state(), configuring);
    bss_started("rai0");
    ASSERT_TRUE(rt::wait_real([&] { return !set_config().empty(); }, 5000));
    EXPECT_EQ(set_config(), (std::vector<status_event>{done}));
    EXPECT_EQ(hal().state(), configured);
    rt::advance(31000);
    EXPECT_EQ(set_config().size(), 1u);
}

TEST_F(configuration, never_completing_reports_the_timer_and_a_late_completion) {
    start();
    set_configuration({main_bss});
    ASSERT_TRUE(hostapd_enabled("rai0"));
    // 29000 + 1000 reaches exactly 30 seconds: the first check shows that the timer does not fire
    // early, the second that it fires on time.
    rt::advance(29000);
    EXPECT_TRUE(set_config().empty());
    rt::advance(1000);
    EXPECT_EQ(set_config(), (std::vector<status_event>{timer_expired}));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to apply configuration after 30 seconds"));
    // The timer only reports. The state stays at configuring, so a new configuration is refused
    // with -16, the negated EBUSY, and the driver's report can still complete the old one.
    EXPECT_EQ(hal().state(), configuring);

    rt::clear_events();
    set_configuration({main_bss});
    EXPECT_EQ(set_config(), (std::vector<status_event>{{-16, ""}})) << "still configuring";
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "HAL HW is already being configured"));

    rt::clear_events();
    bss_started("rai0");
    rt::run_until_idle();
    EXPECT_EQ(set_config(), (std::vector<status_event>{done}));
    EXPECT_EQ(hal().state(), configured);
    rt::advance(60000);
    EXPECT_EQ(set_config().size(), 1u);
}

TEST_F(configuration, check_configuration_settles_each_state) {
    start();
    // Configuring with a role down: given up, and its timer with it.
    set_configuration({main_bss});
    ASSERT_TRUE(hostapd_enabled("rai0"));
    check_configuration();
    EXPECT_EQ(check_config(), (std::vector<status_event>{{failure, ""}}));
    EXPECT_EQ(hal().state(), hardware_initialized);
    rt::advance(31000);
    EXPECT_TRUE(set_config().empty()) << "a given-up configuration reports no timer";
    bss_started("rai0");
    rt::run_until_idle();
    EXPECT_TRUE(set_config().empty()) << "nor a late completion";
    EXPECT_EQ(hal().state(), hardware_initialized);

    rt::clear_events();
    rt::clear_logs();
    check_configuration();
    EXPECT_EQ(check_config(), (std::vector<status_event>{{failure, ""}}));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "State transition from ")) << "made again";
    EXPECT_EQ(hal().state(), hardware_initialized);

    // The BSS is up by now: a change that needs no restart completes at once.
    param_list_builder ssid;
    ssid.add(19, ostra_test::ssid_param("other"));
    rt::clear_events();
    set_configuration({{main_bss.id, main_bss.ifname, main_bss.mac_last, 1, &ssid}});
    EXPECT_EQ(set_config(), (std::vector<status_event>{done}));
    rt::clear_events();
    check_configuration();
    EXPECT_EQ(check_config(), (std::vector<status_event>{done}));
    EXPECT_EQ(hal().state(), configured);

    rt::clear_events();
    hal().function<void()>("lib_hal_hardware_deinit")();
    check_configuration();
    EXPECT_EQ(check_config(), (std::vector<status_event>{{failure, ""}}));
    EXPECT_EQ(hal().state(), 1u);
}

TEST_F(configuration, check_configuration_settles_a_configuration_hostapd_is_still_starting) {
    // hostapd still selects its channel when the driver reports the BSS; what
    // it says when the daemon checks decides.
    struct row {
        char const* name;
        hapd::reply second_status;
        status_event checked;
        uint32_t state;
        char const* logged;
    } const rows[] = {
        {"hostapd done meanwhile", hapd::reply::standard(), done, configured, nullptr},
        {"hostapd answers without a state",
         hapd::reply::raw("bogus\n"),
         {failure, ""},
         hardware_initialized,
         "Exception while checking configuration: "},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // The first STATUS, used up before the check, gets ACS and keeps the configuration open.
        // The next one gets the row's answer, and that decides the result of
        // check_configuration().
        start(hapd::script()
                  .answer("rai0", "STATUS", hapd::reply::raw("state=ACS\n"), {}, 1)
                  .answer("rai0", "STATUS", r.second_status));
        set_configuration({main_bss});
        ASSERT_TRUE(hostapd_enabled("rai0"));
        bss_started("rai0");
        rt::run_until_idle();
        ASSERT_EQ(hal().state(), configuring);
        check_configuration();
        EXPECT_EQ(check_config(), (std::vector<status_event>{r.checked}));
        EXPECT_EQ(hal().state(), r.state);
        // logged is null for the row that succeeds, which has no error text to look for.
        if (r.logged) {
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.logged));
        }
        rt::advance(31000);
        EXPECT_TRUE(set_config().empty()) << "the check ended the timer";
        // The script is installed by start(), so each row needs a new root, kernel and hostapd.
        // The SetUp() after the last row leaves a prepared fixture for the TearDown() that gtest
        // calls itself.
        TearDown();
        SetUp();
    }
}

TEST_F(configuration, failure_after_the_bsss_are_up_fails_the_configuration) {
    start();
    set_configuration({main_bss});
    ASSERT_TRUE(hostapd_enabled("rai0"));
    // Armed only after hostapd enabled the BSS, so the refusal hits the step the library takes
    // once the driver reports it up, and not the setup before.
    kernel_.fail_next(qor::sim::command::vendor(vendor_mac_filter), EPERM);
    bss_started("rai0");
    rt::run_until_idle();
    auto const failed = set_config();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].status, 0) << "the driver's refusal is no success";
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Failed to apply configuration: "));
    EXPECT_EQ(hal().state(), hardware_initialized);
    rt::advance(31000);
    EXPECT_EQ(set_config().size(), 1u) << "the timer stopped";
    check_configuration();
    EXPECT_EQ(check_config(), (std::vector<status_event>{{failure, ""}}));
}

TEST_F(configuration, reconfiguration_waits_only_for_what_it_starts) {
    start();
    set_configuration({main_bss});
    ASSERT_TRUE(hostapd_enabled("rai0"));
    bss_started("rai0");
    rt::run_until_idle();
    ASSERT_EQ(set_config(), (std::vector<status_event>{done}));

    // A new SSID on the running BSS: reloaded, complete during the call.
    param_list_builder ssid;
    ssid.add(19, ostra_test::ssid_param("other"));
    rt::clear_events();
    set_configuration({{main_bss.id, main_bss.ifname, main_bss.mac_last, 1, &ssid}});
    EXPECT_EQ(set_config(), (std::vector<status_event>{done}));
    EXPECT_EQ(commands_on("rai0", "RELOAD"), 1u);
    EXPECT_EQ(commands_on("rai0", "ENABLE"), 1u) << "the BSS is not started again";

    // A new guest restarts the radio: every BSS of it is awaited again.
    param_list_builder nothing;
    rt::clear_events();
    set_configuration({{main_bss.id, main_bss.ifname, main_bss.mac_last, 1, &nothing}, guest});
    EXPECT_EQ(hal().state(), configuring);
    ASSERT_TRUE(hostapd_enabled("rai0.1"));
    EXPECT_EQ(commands_on("rai0", "DISABLE"), 1u);
    bss_started("rai0.1");
    rt::run_until_idle();
    EXPECT_EQ(hal().state(), configuring) << "the main BSS is down since the restart";
    bss_started("rai0");
    rt::run_until_idle();
    EXPECT_EQ(set_config(), (std::vector<status_event>{done}));
    EXPECT_EQ(hal().state(), configured);
    rt::advance(31000);
    EXPECT_EQ(set_config().size(), 1u);
}

}  // namespace
