// A configuration update of a radio through the registry, against the
// simulated kernel and hostapd: the order in which BSSs are disabled and
// enabled, the secondary BSSs that wait for the main one, and the runtime
// parameters that need no restart.
#include "ap_params.hpp"
#include "hostapd_fixture.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "param_list_builder.hpp"
#include "sim_kernel_channel.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
using ostra_test::ap_param_list;
using ostra_test::ap_settings;
using ostra_test::configuration_builder;
using ostra_test::hw_description;
using ostra_test::param_list_builder;
using ostra_test::status_of;

namespace {

using ostra_test::sent_command;

struct role_spec {
    int id;
    char const* ifname;
    uint8_t mac_last;
};

// The tests drive one registry against a simulated kernel and hostapd. configure() sends an
// update, settle() serves the loop until hostapd's events have had their effect, and sent() reads
// back the commands that reached the BSS sockets since the last mark(). A test that checks one
// particular update calls mark() just before it, or the commands of earlier updates would count
// too.
class radio_update_test : public ostra_test::hostapd_fixture {
protected:
    void SetUp() override {
        hostapd_fixture::SetUp();
        kernel.add_interface("wlan0", 4);
        // Index 5 is what the later tests expect in the driver commands for wlan1.
        kernel.add_interface("wlan1", 5);
        start_hostapd(sim::script());
        // A fatal failure inside start_hostapd() leaves only that function, so it has to be asked
        // for here.
        if (HasFatalFailure()) return;
        board_.radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0").radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry_ = std::make_unique<global_config>(board_.get());
    }
    void TearDown() override {
        // The registry goes before the base fixture is torn down, as it still works with hostapd
        // and the kernel.
        registry_.reset();
        hostapd_fixture::TearDown();
    }
    // hostapd anew, without the BSSs of an earlier registry.
    void restart_hostapd(sim::script const& script = sim::script()) {
        // The old instance must be gone before the new one starts. Both callers drop the registry
        // first and build a new one afterwards.
        hostapd_.reset();
        start_hostapd(script);
    }

    // One configuration: each role on radio 1 with its own list.
    std::vector<int> configure(std::vector<std::pair<role_spec, param_list_builder>> roles) {
        // The lists of the previous update are kept until here. The configuration refers to them
        // by pointer, and holding each through a unique_ptr keeps its address when the vector
        // grows.
        lists_.clear();
        configuration_builder configuration;
        for (auto& [wanted, list] : roles) {
            lists_.push_back(std::make_unique<param_list_builder>(std::move(list)));
            configuration.role(wanted.id, 1, KESTRIX_ROLE_OPMODE_AP, wanted.ifname, lists_.back().get());
        }
        // Returns the role ids that update() hands back: 1 and 2 when both BSSs are to start, none
        // when the parameters apply at runtime.
        return registry_->update(configuration.get(), *reinterpret_cast<nl80211_event_handler*>(unused_),
                                 hostapd_->global_control());
    }
    static param_list_builder full(uint8_t mac_last, uint8_t enabled = 1) {
        ap_settings settings;
        settings.mac_last = mac_last;
        settings.enabled = enabled;
        return ap_param_list(settings);
    }

    void mark() {
        // The report grows over the whole test, so its present length marks where the next
        // update's commands begin.
        marked_ = report().commands.size();
        rt::clear_logs();
        kernel.clear_requests();
    }
    // State-changing commands on the BSS control connections since the mark.
    std::vector<sent_command> sent(std::function<bool(std::string const&)> const& keep) const {
        std::vector<sent_command> texts;
        // A copy, so the loop works on one snapshot of the report.
        auto const all = report().commands;
        // Keeps commands whose sender is the control connection of the same socket, for instance
        // "@controlwlan1" on wlan1, and leaves out the global socket.
        for (std::size_t i = marked_; i < all.size(); ++i)
            if (all[i].socket != "global" && all[i].sender == "@control" + all[i].socket && keep(all[i].text))
                texts.push_back({all[i].socket, all[i].text});
        return texts;
    }
    std::vector<sent_command> enable_disable() const {
        return sent([](std::string const& text) { return text == "ENABLE" || text == "DISABLE"; });
    }
    // Serves the loop until hostapd's events for the BSSs have been handled.
    void settle(std::function<bool()> const& done) { rt::wait_real(done, 3000); }
    bool enabled_on(std::string const& socket) const {
        auto const list = enable_disable();
        return std::count(list.begin(), list.end(), sent_command{socket, "ENABLE"}) != 0;
    }

    hw_description board_{295};
    std::unique_ptr<global_config> registry_;
    std::vector<std::unique_ptr<param_list_builder>> lists_;
    alignas(64) unsigned char unused_[64]{};
    std::size_t marked_ = 0;
};

// The guest has the lower id on purpose: what makes a BSS the main one is the radio's own
// interface name, not its id.
role_spec const guest{1, "wlan1.1", 1};
role_spec const main_bss{2, "wlan1", 2};

TEST_F(radio_update_test, main_bss_starts_first_and_the_guest_after_its_ap_enabled) {
    mark();
    // The main BSS does not have the lowest id: the guest still waits for it.
    auto const awaited = configure({{guest, full(1)}, {main_bss, full(2)}});
    // The guest is already among the awaited roles although no ENABLE has been sent to it yet.
    EXPECT_EQ(awaited, (std::vector<int>{1, 2}));
    EXPECT_EQ(enable_disable(), (std::vector<sent_command>{{"wlan1", "ENABLE"}}));
    settle([&] { return enabled_on("wlan1.1"); });
    EXPECT_EQ(enable_disable(), (std::vector<sent_command>{{"wlan1", "ENABLE"}, {"wlan1.1", "ENABLE"}}));
    EXPECT_TRUE(std::filesystem::exists(*registry_->get_radio(1).get_profile_path()));
}

TEST_F(radio_update_test, restart_disables_every_bss_before_any_enable) {
    configure({{guest, full(1)}, {main_bss, full(2)}});
    // Both BSSs must be running before the mark, or the guest's first ENABLE would be counted with
    // the restart.
    settle([&] { return enabled_on("wlan1.1"); });

    mark();
    // A new wireless mode only takes effect through a restart.
    param_list_builder mode;
    mode.add_u32(param_wlan_mode, 0x60);
    // The list names the main BSS alone, yet the guest is restarted as well, because the mode
    // belongs to the radio they share.
    configure({{main_bss, std::move(mode)}});
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Radio 1 requires a restart due to wlan1"));
    settle([&] { return enabled_on("wlan1.1"); });
    auto const order = enable_disable();
    // Must be fatal: the iterators below reach two entries past the beginning.
    ASSERT_EQ(order.size(), 4u) << ::testing::PrintToString(order);
    // The guest goes down before the main BSS, and the two come up in the opposite order.
    EXPECT_EQ(std::vector<sent_command>(order.begin(), order.begin() + 2),
              (std::vector<sent_command>{{"wlan1.1", "DISABLE"}, {"wlan1", "DISABLE"}}));
    EXPECT_EQ(std::vector<sent_command>(order.begin() + 2, order.end()),
              (std::vector<sent_command>{{"wlan1", "ENABLE"}, {"wlan1.1", "ENABLE"}}));
}

TEST_F(radio_update_test, a_main_bss_already_running_lets_a_new_guest_start_at_once) {
    configure({{main_bss, full(2)}, {guest, full(1, 0)}});
    // Waits until the main BSS is known to be enabled; before that the guest would have to wait.
    settle([&] { return registry_->get_role_ap(2).is_hapd_enabled(); });
    mark();
    param_list_builder on;
    on.add_u8(param_enabled, 1);
    configure({{guest, std::move(on)}});
    // Checked without settle(): the ENABLE is sent within the update itself.
    EXPECT_EQ(enable_disable(), (std::vector<sent_command>{{"wlan1.1", "ENABLE"}}));
}

TEST_F(radio_update_test, a_main_bss_enabled_again_lets_its_guest_start_at_once) {
    // As hostapd does for a BSS it already runs: ENABLE is refused and no
    // AP-ENABLED follows.
    registry_.reset();
    restart_hostapd(sim::script()
                        .answer("wlan1", "STATUS", sim::reply::raw("state=ENABLED\nnum_sta[0]=0\n"))
                        .answer("wlan1", "ENABLE", sim::reply::fail()));
    // The registry must be built after the restart, so that it talks to the scripted hostapd.
    registry_ = std::make_unique<global_config>(board_.get());
    mark();
    configure({{guest, full(1)}, {main_bss, full(2)}});
    // Since no AP-ENABLED will come, waiting for one would keep the guest off for good; both
    // commands have to be sent within the update.
    EXPECT_EQ(enable_disable(), (std::vector<sent_command>{{"wlan1", "ENABLE"}, {"wlan1.1", "ENABLE"}}));
}

TEST_F(radio_update_test, guest_without_a_main_bss_in_hostapd_is_refused) {
    mark();
    // The main BSS is configured but switched off, so it gets no control connection and there is
    // nothing the guest could wait for.
    EXPECT_EQ(status_of([&] { configure({{guest, full(1)}, {main_bss, full(2, 0)}}); }), status_failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "wlan1: main BSS wlan1 has no hostapd control"));
    EXPECT_FALSE(enabled_on("wlan1.1"));
}

TEST_F(radio_update_test, a_guest_disabled_before_the_main_bss_is_up_stays_off) {
    configure({{guest, full(1)}, {main_bss, full(2)}});
    // Before hostapd's AP-ENABLED is handled the guest is switched off again.
    param_list_builder off;
    off.add_u8(param_enabled, 0);
    mark();
    configure({{guest, std::move(off)}});
    EXPECT_EQ(registry_->get_role_ap(1).get_hapd_control(), nullptr);
    // Lets the main BSS come up, the moment at which a waiting guest would have been enabled.
    settle([&] { return registry_->get_role_ap(2).is_hapd_enabled(); });
    // Runs what is still queued, so that a late ENABLE would be seen by the next check.
    rt::run_until_idle();
    EXPECT_FALSE(enabled_on("wlan1.1"));
    // Whatever still waits for the main BSS must cope with a guest that has no control connection
    // any more.
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_WARNING, "Exception in temporary handler"));
}

TEST_F(radio_update_test, runtime_parameters_apply_without_restart) {
    struct runtime_case {
        char const* name;
        std::function<void(param_list_builder&)> list;
        std::function<void(qor::sim::channel_model const&)> check;
    };
    std::vector<runtime_case> const cases{
        {"power_level", [](auto& l) { l.add_u8(radio_param_txpower, 2); },
         [](auto const& m) {
             ASSERT_EQ(m.txpower.size(), 1u);
             EXPECT_EQ(m.txpower[0].percentage, 50);
             EXPECT_EQ(m.txpower[0].ifindex, 5u);
         }},
        {"channel_width",
         [](auto& l) {
             l.add(radio_param_channel_width, {2, 0});
         },
         [](auto const& m) {
             ASSERT_EQ(m.set_channel.size(), 1u);
             EXPECT_FALSE(m.set_channel[0].channel.has_value()) << "the width alone";
             EXPECT_EQ(m.set_channel[0].width, std::optional<uint32_t>(1)) << "40 MHz in WAPP coding";
         }},
        // Coexistence is a 2.4 GHz switch.
        {"coexistence_on_5ghz", [](auto& l) { l.add_u32(param_features, feature_coex_20_40); },
         [](auto const& m) { EXPECT_TRUE(m.set_channel.empty()); }},
    };
    role_spec const only{1, "wlan1", 1};
    configure({{only, full(1)}});
    settle([&] { return registry_->get_role_ap(1).is_hapd_enabled(); });
    // The driver runs the BSS on channel 36 and reports it up.
    qor::sim::operate_interface(kernel, "wlan1", 5, 1, 5180, NL80211_CHAN_WIDTH_80);
    registry_->get_role_ap(1).set_up(true);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto& model = qor::sim::channel_commands(kernel);
        model = qor::sim::channel_model{};
        param_list_builder list;
        c.list(list);
        mark();
        EXPECT_TRUE(configure({{only, std::move(list)}}).empty());
        c.check(model);
        EXPECT_TRUE(enable_disable().empty());
        EXPECT_EQ(sent([](std::string const& t) { return t == "RELOAD"; }).size(), 1u);
        EXPECT_FALSE(rt::logged(CLOG_LEVEL_INFO, "requires a restart"));
    }
}

TEST_F(radio_update_test, preferred_channel_follows_the_first_roles_list) {
    role_spec const only{1, "wlan1", 1};
    ap_settings settings;
    settings.channel = 44;
    configure({{only, ap_param_list(settings)}});
    radio& r = registry_->get_radio(1);
    EXPECT_EQ(r.get_preferred_channel(), 44u);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "wlan1: Set preferred channel to 44"));

    // Channel 0 in a new list is a wish too: automatic.
    param_list_builder automatic;
    automatic.add_u32(radio_param_channel, 0);
    rt::clear_logs();
    configure({{only, std::move(automatic)}});
    EXPECT_EQ(r.get_preferred_channel(), 0u);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "wlan1: Set preferred channel to 0"));

    // A list without it leaves the wish alone.
    param_list_builder ssid;
    ssid.add(param_ssid, ostra_test::ssid_param("other"));
    rt::clear_logs();
    configure({{only, std::move(ssid)}});
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_INFO, "Set preferred channel"));
}

TEST_F(radio_update_test, a_radio_without_roles_cannot_be_updated) {
    // Radio 0 is described in SetUp, but no configuration gives it a role.
    EXPECT_EQ(status_of([&] { registry_->get_radio(0).update({}, hostapd_->global_control(), false); }),
              status_failure);
}

}  // namespace

namespace {

TEST_F(radio_update_test, restart_keeps_the_channel_states_the_driver_does_not_know) {
    role_spec const only{1, "wlan1", 1};
    configure({{only, full(1)}});
    channel_info& channels = registry_->get_radio(1).get_channels();
    // In kHz: 5260 MHz is channel 52, and 5280 MHz below is channel 56.
    frequency const interfered(5260000);
    frequency const plain(5280000);
    // The flag can only be carried over a reload for a channel that is in the list, so its
    // presence is checked first.
    ASSERT_EQ(channels.get_channel_list().count(interfered), 1u);
    // Set by hand, as the driver does not report this state; a plain reload would lose it.
    channels.set_channel_state_flag(interfered, channel_state::interference);

    // A new passphrase restarts the radio and reloads its channel list.
    param_list_builder passphrase;
    passphrase.add(param_passphrase, ostra_test::text_param("another secret"));
    rt::clear_logs();
    configure({{only, std::move(passphrase)}});
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Radio 1 requires a restart due to wlan1"));
    EXPECT_NE(channels.get_channel_state(interfered) & channel_state::interference, 0u);
    // The unmarked channel shows that the reload keeps the flag where it was and does not spread
    // it.
    EXPECT_EQ(channels.get_channel_state(plain) & channel_state::interference, 0u);
}

TEST_F(radio_update_test, a_restart_starts_the_bss_on_no_channel_blocked_by_interference) {
    role_spec const only{1, "wlan1", 1};
    configure({{only, full(1)}});  // channel 36
    registry_->get_radio(1).get_channels().set_channel_state_flag(frequency::in_MHz(5180),
                                                                  channel_state::interference);
    param_list_builder passphrase;
    passphrase.add(param_passphrase, ostra_test::text_param("another secret"));
    mark();
    configure({{only, std::move(passphrase)}});
    ASSERT_TRUE(rt::logged(CLOG_LEVEL_INFO, "Radio 1 requires a restart due to wlan1"));
    auto const channels = sent([](std::string const& text) { return text.rfind("SET channel ", 0) == 0; });
    EXPECT_EQ(channels, (std::vector<sent_command>{{"wlan1", "SET channel 40"}}));
    std::ifstream profile(*registry_->get_radio(1).get_profile_path());
    std::string const text((std::istreambuf_iterator<char>(profile)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nChannel=40\n"), std::string::npos);
}

TEST_F(radio_update_test, thermal_throttling_follows_the_main_bss_on_revision_309) {
    struct thermal_case {
        char const* name;
        uint32_t revision;
        std::vector<std::string> expect;
    };
    std::vector<thermal_case> const cases{
        {"mt7993_309",
         309,
         {"thermal_protect_duty_cfg=1:0:100", "thermal_protect_duty_cfg=1:1:80",
          "thermal_protect_duty_cfg=1:2:50", "thermal_protect_duty_cfg=1:3:20",
          "thermal_protect_enable=1:1:1:110:105:0005"}},
        {"mt7992_295", 295, {}},
        {"mt7993_302", 302, {}},
    };
    role_spec const only{1, "wlan1", 1};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each revision needs a new registry, and a new hostapd without the BSS of the round
        // before.
        registry_.reset();
        restart_hostapd();
        hw_description board(c.revision);
        board.radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry_ = std::make_unique<global_config>(board.get());
        auto& model = qor::sim::channel_commands(kernel);
        model = qor::sim::channel_model{};
        configure({{only, full(1)}});
        std::vector<std::string> sent_texts;
        // rfind with position 0 tests for a prefix. The texts are compared as a list, so their
        // order counts as well.
        for (auto const& p : model.parameters)
            if (p.key.rfind("thermal_", 0) == 0) sent_texts.push_back(p.key + "=" + p.value);
        EXPECT_EQ(sent_texts, c.expect);
        // Covers the other parameters too: each one must be addressed to wlan1.
        for (auto const& p : model.parameters) EXPECT_EQ(p.ifindex, 5u);
    }
}

}  // namespace
