// A radio's power features against the simulated kernel on the virtual
// clock: GreenAP following the clients of every BSS of the radio, the
// driver's own GreenAP reports, and the transmit power.
#include "ap_params.hpp"
#include "event_decoder.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "registry_roles.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
using ostra_test::ap_param_list;
using ostra_test::ap_settings;
using ostra_test::configuration_builder;
using ostra_test::hw_description;
using ostra_test::param_list_builder;

namespace {

// Passed to command::vendor in the refusal test, so that fail_next hits the command which carries
// the GreenAP parameter.
constexpr unsigned set_parameter = 204;

// One 5 GHz radio, index 1, with two AP roles: 1 on wlan1 (ifindex 5) and 2 on wlan1.1 (ifindex
// 6). GreenAP belongs to the radio, so the expected texts end in "@5", the main interface.
class greenap_test : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset(rt::clock_mode::virtual_time);
        // The simulated kernel is in place before the registry, the roles and the radio context
        // are built on it.
        set_kernel(&kernel_);
        kernel_.add_interface("wlan1", 5);
        kernel_.add_interface("wlan1.1", 6);
        board_.radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry_ = std::make_unique<global_config>(board_.get());
        // The role configuration takes the addresses of both lists, so they are members and are
        // filled before the roles are added.
        main_list_ = ap_param_list(main_settings());
        guest_list_ = ap_param_list(guest_settings());
        configuration_builder roles;
        roles.role(1, 1, KESTRIX_ROLE_OPMODE_AP, "wlan1", &main_list_)
            .role(2, 1, KESTRIX_ROLE_OPMODE_AP, "wlan1.1", &guest_list_);
        ostra_test::add_roles(*registry_, roles.get());
        // The three raw pointers lead into objects held by registry_; they must not be used once
        // TearDown has reset it.
        radio_ = &registry_->get_radio(1);
        main_ = &radio_->get_roles().at(1);
        guest_ = &radio_->get_roles().at(2);
        // Both BSSs up, as the driver reports them.
        main_->set_up(true);
        guest_->set_up(true);
        // With no client yet, creating the context starts the 180 s countdown, so the tests count
        // their seconds from here.
        radio_->create_context();
        // Events and logs of the setup are dropped because the tests compare whole event lists.
        rt::clear_events();
        rt::clear_logs();
    }
    void TearDown() override {
        // The registry goes first, while the kernel is still installed; pending work then drains,
        // and only after that is the pointer to kernel_ withdrawn.
        registry_.reset();
        rt::run_until_idle();
        set_kernel(nullptr);
        rt::reset(rt::clock_mode::virtual_time);
    }
    static ap_settings main_settings() { return {}; }
    static ap_settings guest_settings() {
        ap_settings s;
        s.mac_last = 2;
        return s;
    }

    // The GreenAP texts the driver accepted, in order.
    std::vector<std::string> greenap_sent() {
        // Value 1 on ifindex 5 becomes "GreenAP=1@5". The list keeps growing through a test, as
        // rt::clear_events does not touch it; only replacing the channel model empties it.
        std::vector<std::string> texts;
        for (auto const& p : qor::sim::channel_commands(kernel_).parameters)
            if (p.key == "GreenAP") texts.push_back(p.key + "=" + p.value + "@" + std::to_string(p.ifindex));
        return texts;
    }
    // The GreenAP events to the daemon: "radio:enabled".
    static std::vector<std::string> greenap_events() {
        std::vector<std::string> found;
        for (auto const& record : rt::events()) {
            auto const e = qor::sim::decode_event(record);
            if (e.name == "greenap") found.push_back(e.field("radio_id") + ":" + e.field("enabled"));
        }
        return found;
    }
    static std::size_t power_events() {
        std::size_t n = 0;
        for (auto const& record : rt::events())
            n += qor::sim::decode_event(record).name == "power_consumption";
        return n;
    }
    // The runtime clock counts milliseconds: seconds(180) advances it by 180000 without real
    // waiting.
    void seconds(unsigned long s) { rt::advance(s * 1000); }
    // The number fills the last half of the final octet, so n must be a single digit: 3 gives
    // 02:00:00:00:00:03.
    static mac_addr client(int n) { return mac_addr(std::string("02:00:00:00:00:0") + std::to_string(n)); }
    static void leave(role_ap& ap, mac_addr const& who) {
        // Only the address is filled in and the rest of the record stays zero. The role passed in
        // must be the one the client belongs to.
        event_mgr_ev_client_connect_info record{};
        who.copy_to_kestrix_mac(record.mac);
        ap.client_disconnected(record, connect_initiator::client, ieee80211_connect_reason{3});
    }

    qor::sim::sim_kernel kernel_;
    hw_description board_{295};
    std::unique_ptr<global_config> registry_;
    param_list_builder main_list_;
    param_list_builder guest_list_;
    radio* radio_ = nullptr;
    role_ap* main_ = nullptr;
    role_ap* guest_ = nullptr;
};

TEST_F(greenap_test, follows_the_clients_of_every_bss_of_the_radio) {
    // 179 s and then 1 s bracket the deadline: nothing one second early, the switch exactly at
    // 180.
    seconds(179);
    EXPECT_TRUE(greenap_sent().empty()) << "not before 180 s without clients";
    seconds(1);
    EXPECT_EQ(greenap_sent(), std::vector<std::string>{"GreenAP=1@5"});
    EXPECT_EQ(greenap_events(), std::vector<std::string>{"1:1"});
    EXPECT_EQ(power_events(), 1u);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "wlan1: enable GreenAP in the driver."));
    EXPECT_TRUE(radio_->get_context()->greenap_enabled);

    // A client of the main BSS and one of the guest.
    rt::clear_events();
    // Switching off has no delay: the command and the event are there without the clock moving.
    main_->client_connected(client(1));
    EXPECT_EQ(greenap_sent(), (std::vector<std::string>{"GreenAP=1@5", "GreenAP=0@5"}));
    EXPECT_EQ(greenap_events(), std::vector<std::string>{"1:0"});
    guest_->client_connected(client(2));
    EXPECT_EQ(greenap_sent().size(), 2u) << "already off: nothing sent";

    // The guest's last client leaves while the main BSS still serves one.
    leave(*guest_, client(2));
    // More than three times the 180 s delay, so a countdown started by the guest BSS running empty
    // on its own would show up here.
    seconds(600);
    EXPECT_EQ(greenap_sent().size(), 2u) << "the radio still has a client";

    // The last client of the radio leaves: on again 180 s later.
    leave(*main_, client(1));
    // The delay counts from the last client of the whole radio; the 600 s since the guest emptied
    // earn nothing.
    seconds(179);
    EXPECT_EQ(greenap_sent().size(), 2u);
    seconds(1);
    EXPECT_EQ(greenap_sent().back(), "GreenAP=1@5");
    EXPECT_FALSE(radio_->get_context()->greenap_timer) << "a fired switch-on leaves the slot empty";
}

TEST_F(greenap_test, any_connecting_client_switches_it_off) {
    seconds(180);
    ASSERT_TRUE(radio_->get_context()->greenap_enabled);
    // Two clients associate together; the first to connect finds the other
    // already in the table.
    main_->client_associated(client(1));
    main_->client_associated(client(2));
    // The table already holds two clients here, so a switch-off tied to the count rising from zero
    // to one would not happen.
    main_->client_connected(client(1));
    EXPECT_FALSE(radio_->get_context()->greenap_enabled);
    EXPECT_EQ(greenap_sent().back(), "GreenAP=0@5");

    // A multi-link client the driver reports connected at once.
    main_->all_clients_disconnected(ieee80211_connect_reason{3});
    // Dropping everyone restarts the countdown, which brings GreenAP back on as the starting point
    // for the next case.
    seconds(180);
    ASSERT_TRUE(radio_->get_context()->greenap_enabled);
    _qor_new_sta_info_event link{};
    client(3).copy_to_kestrix_mac(link.mac);
    // With this flag client_associated alone must switch GreenAP off; no client_connected follows.
    link.is_mlo = 1;
    guest_->client_associated(client(3), link);
    EXPECT_FALSE(radio_->get_context()->greenap_enabled);
    leave(*guest_, client(3));

    // All clients of a BSS dropped at once count as leaving.
    main_->client_connected(client(2));
    main_->all_clients_disconnected(ieee80211_connect_reason{3});
    // Client 3 has left the guest already, so both BSSs are empty from the drop on and the full
    // delay runs from there.
    seconds(180);
    EXPECT_TRUE(radio_->get_context()->greenap_enabled);
}

TEST_F(greenap_test, a_refused_switch_changes_nothing_and_is_tried_again) {
    // One refusal is armed and the first switch-on uses it up, so the attempt at the end of the
    // test is accepted.
    kernel_.fail_next(qor::sim::command::vendor(set_parameter), EIO);
    seconds(180);
    EXPECT_TRUE(greenap_sent().empty());
    // The state and the events follow only a command the driver took; a refusal leaves nothing but
    // the error line.
    EXPECT_FALSE(radio_->get_context()->greenap_enabled);
    EXPECT_TRUE(greenap_events().empty());
    EXPECT_EQ(power_events(), 0u);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "wlan1: failed to enable GreenAP: "));

    main_->client_connected(client(1));
    EXPECT_TRUE(greenap_sent().empty()) << "off already";
    leave(*main_, client(1));
    // The retry comes from the client's visit: its leaving starts a new 180 s countdown, and this
    // time the command goes through.
    seconds(180);
    EXPECT_EQ(greenap_sent(), std::vector<std::string>{"GreenAP=1@5"});
}

TEST_F(greenap_test, driver_reports_are_checked_after_the_sanity_timeout) {
    // switched_on_first is the state the radio holds, reported what the driver claims. Where they
    // differ, corrected lists the one command expected; a null warning means none is looked for.
    struct row {
        char const* name;
        bool switched_on_first;
        bool reported;
        std::vector<std::string> corrected;
        char const* warning;
    } const rows[] = {
        {"driver on while it should be off",
         false,
         true,
         {"GreenAP=0@5"},
         "wlan1: GreenAP mismatch - Driver enabled GreenAP, but should be disabled"},
        {"driver off while it should be on",
         true,
         false,
         {"GreenAP=1@5"},
         "wlan1: GreenAP mismatch - Driver disabled GreenAP, but should be enabled"},
        {"driver agrees", false, false, {}, nullptr},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // A new context puts every row back to GreenAP off with a fresh countdown.
        radio_->destroy_context();
        radio_->create_context();
        if (r.switched_on_first) seconds(180);
        // Forgets the switch-on just made, so that greenap_sent shows corrections only.
        qor::sim::channel_commands(kernel_) = qor::sim::channel_model{};
        rt::clear_logs();
        radio_->check_greenap_report(r.reported);
        // The check is due 10 s after the report: silent at 9, done at 10.
        seconds(9);
        EXPECT_TRUE(greenap_sent().empty());
        seconds(1);
        EXPECT_EQ(greenap_sent(), r.corrected);
        if (r.warning) {
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, r.warning));
        }
        // A correction sends the held state again and does not adopt the driver's: row two stays
        // true and sends "GreenAP=1@5".
        EXPECT_EQ(radio_->get_context()->greenap_enabled, r.switched_on_first) << "the state set stays";
        // The check replaced the pending switch-on, which does not come back.
        seconds(400);
        EXPECT_EQ(greenap_sent(), r.corrected);
    }
}

TEST_F(greenap_test, without_a_context_nothing_is_sent) {
    radio_->destroy_context();
    rt::clear_logs();
    radio_->enable_greenap();
    radio_->disable_greenap();
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING,
                           "Radio context is not initialized - unable to configure GreenAP, ignore."));
    // Enabling and disabling only warn and return without a context, whereas a driver report
    // throws.
    EXPECT_THROW(radio_->check_greenap_report(true), kestrix_status_exception);
    seconds(400);
    EXPECT_TRUE(greenap_sent().empty());
    // Destroying the context also cancelled the countdown started in SetUp.
    EXPECT_EQ(rt::pending_timers(), 0u);
}

TEST_F(greenap_test, transmit_power_levels_reach_the_driver_as_percentages) {
    struct row {
        uint8_t level;
        // Each level halves the one before and fractions are cut: level 4 is 100/8 = 12.5, sent as
        // 12, and level 5 is 6.25, sent as 6.
        uint8_t percent;
    } const rows[] = {{1, 100}, {2, 50}, {3, 25}, {4, 12}, {5, 6}};
    for (auto const& r : rows) {
        // Starting each row from an empty model lets the size check prove that one call sends
        // exactly one command.
        qor::sim::channel_commands(kernel_) = qor::sim::channel_model{};
        radio_->set_txpower(static_cast<unsigned char>(power_level_enum_to_percentage(r.level)));
        auto const& sent = qor::sim::channel_commands(kernel_).txpower;
        ASSERT_EQ(sent.size(), 1u) << int(r.level);
        EXPECT_EQ(sent[0].percentage, r.percent) << int(r.level);
        EXPECT_EQ(sent[0].ifindex, 5u);
    }
    // Unlike a refused GreenAP switch, which is only logged, a refused power setting throws to the
    // caller.
    kernel_.fail_next(qor::sim::command::vendor(228), EINVAL);
    EXPECT_THROW(radio_->set_txpower(6), kestrix_status_exception) << "a refusal passes to the update";
}

}  // namespace
