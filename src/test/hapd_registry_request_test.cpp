// The registry's hostapd-facing work against the simulated hostapd: client
// requests routed to the access point that reaches the client, and the roles
// of every radio disabled when the multi-link groups change.
#include "ap_params.hpp"
#include "hostapd_fixture.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "registry_roles.hpp"
#include "sim_kernel.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
namespace fs = std::filesystem;
using ostra_test::configuration_builder;
using ostra_test::hw_description;
using ostra_test::param_list_builder;

namespace {

using ostra_test::sent_command;
using ostra_test::sent_commands;

using ostra_test::status_of;

// Two addresses of one multi-link client: the one it is known by as a whole, and the one it uses
// on a single link. Requests name the first, while hostapd knows the station on wlan1 by the
// second.
mac_addr const client(std::string("02:aa:00:00:00:01"));
mac_addr const client_link(std::string("02:aa:00:00:00:02"));

kestrix_radio_measurement_req beacon_request_for(mac_addr const& station) {
    // The braces zero all fields, and the zeros show up again in the command that beacon_command()
    // expects.
    kestrix_radio_measurement_req request{};
    request.measurement_type = 5;
    station.copy_to_kestrix_mac(request.sta_mac);
    request.params.operating_class = 115;
    request.params.channel = 36;
    return request;
}

kestrix_wnm_req transition_request_for(mac_addr const& station) {
    kestrix_wnm_req request{};
    station.copy_to_kestrix_mac(request.sta_mac);
    request.params.dialog_token = 3;
    return request;
}

std::string beacon_command(mac_addr const& station) {
    std::ostringstream text;
    text << "REQ_BEACON " << station << " req_mode=00 7324" << std::string(22, '0') << "0000"
         << "01020000"
         << "020100";
    return text.str();
}

// Access points 1 (wlan0, 2.4 GHz) and 2 (wlan1, 5 GHz) in one registry,
// with hostapd running.
class registry_request_test : public ostra_test::hostapd_fixture {
protected:
    void TearDown() override {
        // The registry goes while hostapd and the fixture's other objects still exist, because its
        // roles may hold open control sockets.
        registry_.reset();
        hostapd_fixture::TearDown();
    }

    void start(sim::script const& script = sim::script()) {
        start_hostapd(script);
        // A failed ASSERT inside start_hostapd() returns from that function only, so without this
        // check the setup would go on with no hostapd.
        if (HasFatalFailure()) return;
        board_.radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0").radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry_ = std::make_unique<global_config>(board_.get());
        configure({}, {});
    }

    // Both access points enabled, with the given multi-link lists, built in
    // the registry without reaching hostapd.
    void configure(std::vector<int32_t> const& links1, std::vector<int32_t> const& links2) {
        // Index i belongs to role i + 1 on radio i and interface wlan followed by i. The lists are
        // kept in a member, and their addresses are taken only after the loop, when the vector no
        // longer grows.
        params_.clear();
        params_.reserve(2);
        for (int i = 0; i < 2; ++i) {
            ostra_test::ap_settings settings;
            // Gives the two access points different addresses, ending in 1 and 2.
            settings.mac_last = static_cast<uint8_t>(i + 1);
            settings.channel = 0;
            params_.push_back(ostra_test::ap_param_list(settings));
            params_[i].add_role_ids(param_mld_links, i == 0 ? links1 : links2);
        }
        configuration_builder configuration;
        configuration.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "wlan0", &params_[0])
            .role(2, 1, KESTRIX_ROLE_OPMODE_AP, "wlan1", &params_[1]);
        rt::clear_logs();
        ostra_test::add_roles(*registry_, configuration.get());
    }
    // A configuration that changes only the multi-link lists, applied by the registry.
    void update_links(std::vector<int32_t> const& links1, std::vector<int32_t> const& links2) {
        // These lists carry nothing but the links, so whatever the update does beyond them is
        // caused by the links. They have to live until update() has returned, as the configuration
        // is given their addresses.
        std::vector<param_list_builder> lists(2);
        lists[0].add_role_ids(param_mld_links, links1);
        lists[1].add_role_ids(param_mld_links, links2);
        configuration_builder configuration;
        configuration.role(1, 0, KESTRIX_ROLE_OPMODE_AP, "wlan0", &lists[0])
            .role(2, 1, KESTRIX_ROLE_OPMODE_AP, "wlan1", &lists[1]);
        rt::clear_logs();
        registry_->update(configuration.get(), *reinterpret_cast<nl80211_event_handler*>(unused_),
                          hostapd_->global_control());
    }

    // Adds the access point's BSS to hostapd and, if asked, starts it.
    role_ap& bring_up(int role_id, bool enable) {
        // The interface must be added first, since opening the control connects to the socket
        // which that creates. Without enable the role has a control socket but is not active, the
        // case that requests_that_cannot_be_sent needs.
        role_ap& ap = registry_->get_role_ap(role_id);
        hostapd_->global_control().add_interface(ap.get_name());
        hal_hapd_role_control& control = ap.open_hapd_control();
        if (enable) {
            control.enable();
            // The test marks the role as up itself; sending ENABLE does not do it here.
            ap.set_up(true);
        }
        return ap;
    }

    void mark() {
        mark_commands();
        rt::clear_logs();
    }
    sent_commands sent() const { return bss_commands(); }

    hw_description board_{295};
    std::vector<param_list_builder> params_;
    alignas(64) unsigned char unused_[64]{};
    std::unique_ptr<global_config> registry_;
};

TEST_F(registry_request_test, link_of_a_multi_link_client_is_reached_through_its_own_access_point) {
    start(sim::script().station("wlan1", "02:aa:00:00:00:02"));
    bring_up(1, true);
    role_ap& other = bring_up(2, true);
    // The entry is stored under the link's own address and points to the client by its multi-link
    // address. Role 1 has no entry at all, so the request can reach the client through role 2
    // alone.
    station link(client_link);
    link.set_mld_mac(client);
    other.get_clients().emplace(client_link, link);

    mark();
    registry_->handle_hapd_request(1, beacon_request_for(client));
    // The command goes to wlan1 although role 1 was asked, and it names the link's address, the
    // one hostapd knows there.
    EXPECT_EQ(sent(), (sent_commands{{"wlan1", beacon_command(client_link)}}));

    mark();
    registry_->handle_hapd_request(1, transition_request_for(client));
    EXPECT_EQ(sent(), (sent_commands{{"wlan1",
                                      "BSS_TM_REQ 02:aa:00:00:00:02 pref=0 disassoc_imminent=0 abridged=0 "
                                      "disassoc_timer=0 dialog_token=3 valid_int=0 "}}));
}

TEST_F(registry_request_test, a_refused_link_passes_the_request_to_the_next) {
    // Only REQ_BEACON is refused, and only on wlan0. The same setup thus shows both outcomes: the
    // beacon request moves on to wlan1, the transition request is accepted at once.
    start(sim::script()
              .answer("wlan0", "REQ_BEACON", sim::reply::fail())
              .station("wlan0", "02:aa:00:00:00:01")
              .station("wlan1", "02:aa:00:00:00:02"));
    role_ap& first = bring_up(1, true);
    role_ap& other = bring_up(2, true);
    first.get_clients().emplace(client, station(client));
    station link(client_link);
    link.set_mld_mac(client);
    other.get_clients().emplace(client_link, link);

    mark();
    registry_->handle_hapd_request(1, beacon_request_for(client));
    // Both attempts appear in the list, the refused one first, because a command is recorded
    // whatever its answer is.
    EXPECT_EQ(sent(),
              (sent_commands{{"wlan0", beacon_command(client)}, {"wlan1", beacon_command(client_link)}}));

    // The first that accepts ends the walk.
    mark();
    registry_->handle_hapd_request(1, transition_request_for(client));
    // Guards the access to the first element below.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].socket, "wlan0");
}

TEST_F(registry_request_test, requests_that_cannot_be_sent) {
    // The star makes the refusal hold for every BSS socket, so no link can rescue the request.
    start(sim::script().answer("*", "REQ_BEACON", sim::reply::fail()));
    role_ap& first = bring_up(1, true);
    role_ap& other = bring_up(2, false);  // added to hostapd, never enabled
    first.get_clients().emplace(client, station(client));
    station link(client_link);
    link.set_mld_mac(client);
    other.get_clients().emplace(client_link, link);
    // Role 2 knows the client too, so its refusal in the first case can only come from the role
    // not being active.
    other.get_clients().emplace(client, station(client));

    struct refusal_case {
        char const* name;
        int role_id;
        mac_addr station;
        int32_t status;
        std::string error;
        sent_commands expect;
    };
    // Status -22 is -EINVAL and stands for a request that names something unknown, a role or a
    // client. The other two cases name things that exist but cannot serve, and give the general
    // failure. An empty error text leaves the log unchecked.
    std::vector<refusal_case> const cases{
        {"role_not_active", 2, client, status_failure, "2: Role wlan1 not active yet!", {}},
        {"unknown_role", 7, client, -22, "", {}},
        {"client_not_in_station_list",
         1,
         client_link,
         -22,
         "1: Client 02:aa:00:00:00:02 not in station list!",
         {}},
        // The link on the BSS that is not enabled is not tried.
        {"every_link_refuses",
         1,
         client,
         status_failure,
         "wlan0: no request could be sent for client 02:aa:00:00:00:01",
         {{"wlan0", beacon_command(client)}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Marked anew for each case, so neither commands nor log lines of an earlier case can
        // satisfy or spoil this one.
        mark();
        EXPECT_EQ(
            status_of([&] { registry_->handle_hapd_request(c.role_id, beacon_request_for(c.station)); }),
            c.status);
        if (!c.error.empty()) {
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, c.error));
        }
        // An empty list proves that the request was turned down before anything reached hostapd.
        EXPECT_EQ(sent(), c.expect);
    }
}

TEST_F(registry_request_test, changed_mld_groups_disable_the_roles_of_every_radio) {
    // The driver's main interfaces, which the radios' updates address.
    kernel.add_interface("wlan0", 4);
    kernel.add_interface("wlan1", 5);
    start();
    bring_up(1, true);
    bring_up(2, true);

    // An update also sends settings; only the commands that stop and start a BSS matter here, and
    // they keep their order.
    auto const switched = [&] {
        sent_commands texts;
        for (auto const& c : sent())
            if (c.text == "DISABLE" || c.text == "ENABLE") texts.push_back(c);
        return texts;
    };

    // The same (empty) links again: nothing is disabled.
    mark();
    update_links({}, {});
    EXPECT_TRUE(switched().empty());
    EXPECT_TRUE(registry_->get_role_ap(1).is_up());

    mark();
    // Each role names the other as its link, which joins the two into one group where there was
    // none.
    update_links({2}, {1});
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "MLD groups changed; restart all radios"));
    // Every BSS is disabled before any starts again; the radios are walked
    // in the registry's own order.
    auto const order = switched();
    // The iterators below step two elements into the list, so its length must be certain first.
    ASSERT_EQ(order.size(), 4u);
    auto disabled = sent_commands(order.begin(), order.begin() + 2);
    // The first two commands are sorted by socket because the order of the radios is not fixed;
    // that both are DISABLE is what counts.
    std::sort(disabled.begin(), disabled.end(),
              [](sent_command const& a, sent_command const& b) { return a.socket < b.socket; });
    EXPECT_EQ(disabled, (sent_commands{{"wlan0", "DISABLE"}, {"wlan1", "DISABLE"}}));
    for (auto const& c : sent_commands(order.begin() + 2, order.end())) EXPECT_EQ(c.text, "ENABLE");
    // ENABLE has been sent by now, yet the roles do not count as up: the disable cleared that, and
    // no one has set it again as bring_up() does.
    for (int id : {1, 2}) EXPECT_FALSE(registry_->get_role_ap(id).is_up()) << id;
    for (int radio : {0, 1}) {
        // Stops the test if the radio has no update, since the next line dereferences it.
        ASSERT_TRUE(registry_->get_radio(radio).get_last_update());
        EXPECT_TRUE(registry_->get_radio(radio).get_last_update()->restart) << radio;
    }
    EXPECT_EQ(registry_->get_role_ap(1).get_mld_group(), registry_->get_role_ap(2).get_mld_group());
}

}  // namespace
