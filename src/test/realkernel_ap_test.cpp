// The access point against real peers on a real radio: the library starts
// Debian's hostapd as it does on the target, its role code adds and
// configures BSSs that hostapd's nl80211 driver runs on a mac80211_hwsim
// radio, and Debian's wpa_supplicant joins them from another radio. The
// library's handlers then see what a real client does.
//
// Stock hostapd 2.10 refuses the target build's extensions; a filter between
// the library and hostapd holds exactly those back (extension_in, as the peer
// tests judge them) and each test names the ones it met.
#include "ap_params.hpp"
#include "hostapd_filter.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "param_list_builder.hpp"
#include "real_hostapd.hpp"
#include "real_kernel.hpp"
#include "registry_roles.hpp"
#include "wpa_client.hpp"

#include <event_decoder.hpp>
#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <net/if.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
namespace fs = std::filesystem;
namespace sim = qor::sim::hostapd;
using namespace std::chrono_literals;
using ostra_test::ap_settings;
using ostra_test::param_list_builder;
using ostra_test::wpa_client;

namespace {

// The library's 5 GHz radio is wiphy 1: hwsim's phy1 with wlan1. The client
// uses the next radio.
char const* const ap_interface = "wlan1";
char const* const client_interface = "wlan2";
char const* const guest_interface = "wlan1.1";
std::string const passphrase = "correct horse";

// The extensions every full configuration meets: 802.11be, the RSN
// overrides and the OWE reset.
std::set<std::string> const full_configuration_extensions{
    "ieee80211be",           "rsn_override_key_mgmt",   "rsn_override_key_mgmt_2",
    "rsn_override_pairwise", "rsn_override_pairwise_2", "rsn_override_mfp",
    "rsn_override_mfp_2",    "rsn_override_omit_rsnxe", "QOR_RESET_OWE_PARAMS"};

// One hostapd for the whole program, started by the library as on the
// target: stopping it costs the library's 5 s grace period, which per test
// would be most of the lane's time.
struct shared_peer {
    std::unique_ptr<sim::test_root> root;
    std::unique_ptr<ostra_test::stock_hostapd_filter> filter;
    std::unique_ptr<hal_hostapd> hostapd;

    fs::path hostapd_dir() const { return *root / "hapd"; }

    void start() {
        qor::runtime::reset(qor::runtime::clock_mode::virtual_time);
        set_kernel(nullptr);
        root = std::make_unique<sim::test_root>(ostra_test::debian_hostapd);
        set_filesystem_root(root->path());
        // hostapd's own sockets sit behind the filter: the library's -g path
        // is the filter's.
        fs::path const program = *root / "sbin/hostapd";
        fs::remove(program);
        {
            std::ofstream script(program);
            script << "#!/bin/sh\n# -f LOG -g GLOBAL, as the library starts hostapd\nexec "
                   << ostra_test::debian_hostapd.string() << " -f \"$2\" -g "
                   << (hostapd_dir() / "global").string() << "\n";
        }
        fs::permissions(program, fs::perms::owner_all);
        filter = std::make_unique<ostra_test::stock_hostapd_filter>(target_path("/var/run/hostapd"),
                                                                    hostapd_dir());
        hostapd = std::make_unique<hal_hostapd>();
        ASSERT_TRUE(sim::wait_for([this] { return fs::exists(hostapd_dir() / "global"); }))
            << "hostapd did not start";
        qor::runtime::advance(1000);
        ASSERT_TRUE(hostapd->global_control().is_ready());
    }
    void stop() {
        hostapd.reset();
        filter.reset();
        set_filesystem_root("/");
        root.reset();
        qor::runtime::reset(qor::runtime::clock_mode::virtual_time);
    }
};

shared_peer& peer() {
    static shared_peer instance;
    return instance;
}

class peer_environment : public ::testing::Environment {
public:
    void TearDown() override { peer().stop(); }
};
::testing::Environment* const peer_stopper = ::testing::AddGlobalTestEnvironment(new peer_environment);

class real_radio_ap_test : public ::testing::Test {
protected:
    void SetUp() override {
        OSTRA_REQUIRE_REAL_KERNEL();
        // hostapd leaves the BSSID it was given on the interface and its
        // country in the kernel: put both back for the lane's next test.
        std::getline(std::ifstream(std::string("/sys/class/net/") + ap_interface + "/address"),
                     original_mac_);
        original_country_ = current_country();
        if (!peer().hostapd) peer().start();
        ASSERT_TRUE(peer().hostapd && peer().hostapd->global_control().is_ready());
        qor::runtime::clear_events();
        qor::runtime::clear_logs();
        held_before_ = peer().filter->held_back().size();

        ostra_test::hw_description board(295);
        board.radio(0, KESTRIX_RADIO_BAND_5G, 30, ap_interface);
        registry_ = std::make_unique<global_config>(board.get());
        radio_ = &registry_->get_radio(0);
        // The registry asked for its country; the kernel applies it in the
        // background.
        ASSERT_TRUE(sim::wait_for([this] { return radio_->verify_country(); }, 5s)) << current_country();
        radio_->get_channels().update_channel_list_from_get_wiphy();
    }
    void TearDown() override {
        clients_.clear();
        registry_.reset();
        if (peer().root) {
            // What a failed test left in hostapd goes, so the next one starts clean.
            ostra_test::ctrl_client global(hostapd_dir() / "global");
            for (char const* name : {ap_interface, guest_interface})
                if (fs::exists(hostapd_dir() / name)) global.request(std::string("REMOVE ") + name, 5s);
        }
        if (if_nametoindex(guest_interface) != 0) {
            EXPECT_EQ(std::system((std::string("iw dev ") + guest_interface + " del").c_str()), 0);
        }
        if (!original_mac_.empty()) {
            std::string const ip = "ip link set " + std::string(ap_interface);
            EXPECT_EQ(std::system((ip + " down && " + ip + " address " + original_mac_).c_str()), 0);
        }
        if (!original_country_.empty() && current_country() != original_country_) {
            EXPECT_EQ(std::system(("iw reg set " + original_country_).c_str()), 0);
            // The kernel applies it in the background.
            EXPECT_TRUE(sim::wait_for([this] { return current_country() == original_country_; }, 5s));
        }
    }

    // The kernel's regulatory country ("00" for the world), as iw shows it.
    static std::string current_country() {
        std::unique_ptr<FILE, int (*)(FILE*)> iw(::popen("iw reg get", "r"), ::pclose);
        char line[256];
        while (iw && std::fgets(line, sizeof line, iw.get()) != nullptr) {
            std::string const text(line);
            if (text.rfind("country ", 0) == 0 && text.size() >= 10) return text.substr(8, 2);
        }
        return {};
    }

    fs::path hostapd_dir() const { return peer().hostapd_dir(); }

    role_ap& add_role(int id, char const* ifname, ap_settings const& settings) {
        lists_.push_back(std::make_unique<param_list_builder>(ostra_test::ap_param_list(settings)));
        return ostra_test::add_access_point(*registry_, 0, id, ifname, *lists_.back());
    }
    // The role takes a list as the registry hands it over and applies it.
    void apply(role_ap& ap, std::function<void(param_list_builder&)> const& fill) {
        lists_.push_back(std::make_unique<param_list_builder>());
        fill(*lists_.back());
        ostra_test::hand_over(*registry_, ap, *lists_.back());
        ap.apply_config(wlan_config(lists_.back()->list()), peer().hostapd->global_control());
    }

    // Enables the role through the role code, as a configuration does, then
    // starts it as the radio does and waits for hostapd's AP-ENABLED.
    role_ap& bring_up(int id, char const* ifname, ap_settings settings) {
        settings.mac_last = static_cast<uint8_t>(id);
        settings.enabled = 0;
        role_ap& ap = add_role(id, ifname, settings);
        apply(ap, [](auto& l) { l.add_u8(param_enabled, 1); });
        EXPECT_NE(ap.get_hapd_control(), nullptr);
        if (ap.get_hapd_control() == nullptr) return ap;
        bool up = false;
        ap.get_hapd_control()->register_hapd_event_cb("AP-ENABLED", [&up](std::string const&) {
            up = true;
            return true;
        });
        ap.get_hapd_control()->enable();
        EXPECT_TRUE(qor::runtime::wait_real([&] { return up; }, 15000)) << ifname << " did not start";
        return ap;
    }
    void take_down(role_ap& ap) {
        apply(ap, [](auto& l) { l.add_u8(param_enabled, 0); });
    }

    wpa_client& client(std::string const& network) {
        // The access points are on channel 36: a scan of every channel hwsim
        // has would take seconds under emulation.
        clients_.push_back(std::make_unique<wpa_client>(
            client_interface, network, *peer().root / ("client" + std::to_string(clients_.size())),
            "freq_list=5180"));
        return *clients_.back();
    }

    // hostapd's own view of a BSS, bypassing the library and the filter.
    std::unique_ptr<ostra_test::ctrl_client> hostapd_monitor(std::string const& ifname) {
        auto monitor = std::make_unique<ostra_test::ctrl_client>(hostapd_dir() / ifname);
        EXPECT_EQ(monitor->request("ATTACH").value_or(""), "OK\n");
        return monitor;
    }
    static std::optional<std::string> wait_line(ostra_test::ctrl_client const& monitor,
                                                std::string const& text,
                                                std::chrono::milliseconds limit = 15s) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto const line = monitor.receive(left);
            if (line && line->find(text) != std::string::npos) return line;
        }
    }

    // The decoded events to the daemon so far with this name and these fields.
    static std::vector<qor::sim::decoded_event> events(
        std::string const& name, std::map<std::string, std::string> const& fields = {}) {
        std::vector<qor::sim::decoded_event> found;
        for (auto const& record : qor::runtime::events()) {
            auto decoded = qor::sim::decode_event(record);
            if (decoded.name != name) continue;
            bool match = true;
            for (auto const& [key, value] : fields) match = match && decoded.field(key) == value;
            if (match) found.push_back(std::move(decoded));
        }
        return found;
    }
    static bool wait_event(std::string const& name, std::map<std::string, std::string> const& fields,
                           uint64_t limit_ms = 20000) {
        return qor::runtime::wait_real([&] { return !events(name, fields).empty(); }, limit_ms);
    }
    static std::string all_events() {
        std::string text;
        for (auto const& record : qor::runtime::events()) text += qor::sim::event_to_text(record) + "\n";
        return text;
    }

    // The extension names the filter held back.
    std::set<std::string> held_back() const {
        std::set<std::string> names;
        auto const held = peer().filter->held_back();
        for (auto command = held.begin() + static_cast<std::ptrdiff_t>(held_before_); command != held.end();
             ++command)
            names.insert(ostra_test::extension_in(*command));
        return names;
    }

    std::string original_mac_;
    std::string original_country_;
    std::size_t held_before_ = 0;
    std::unique_ptr<global_config> registry_;
    radio* radio_ = nullptr;
    std::vector<std::unique_ptr<param_list_builder>> lists_;
    std::vector<std::unique_ptr<wpa_client>> clients_;
};

// Bytes of the security record: mode, protection, three key managements,
// two group ciphers, two management ciphers, two pairwise ciphers.
struct security_row {
    char const* name;
    std::vector<uint8_t> security;
    uint8_t pmf;
    uint8_t sae_pwe;
    std::string network;   // the client's network block, after its ssid line
    char const* key_mgmt;  // what the client reports once connected
};

std::vector<security_row> const security_rows{
    {"open", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 1, "key_mgmt=NONE", "NONE"},
    {"wpa2_psk",
     {2, 1, 1, 0, 0, 2, 0, 0, 0, 2, 0},
     1,
     1,
     "key_mgmt=WPA-PSK\npsk=\"" + passphrase + "\"",
     "WPA2-PSK"},
    {"wpa3_sae",
     {2, 3, 2, 0, 0, 2, 0, 1, 0, 2, 0},
     3,
     2,
     "key_mgmt=SAE\nieee80211w=2\nsae_password=\"" + passphrase + "\"",
     "SAE"},
    {"transition_sae_client",
     {2, 2, 1, 2, 0, 2, 0, 1, 0, 2, 0},
     2,
     2,
     "key_mgmt=SAE WPA-PSK\nieee80211w=1\npsk=\"" + passphrase + "\"",
     "SAE"},
    {"transition_psk_client",
     {2, 2, 1, 2, 0, 2, 0, 1, 0, 2, 0},
     2,
     2,
     "key_mgmt=WPA-PSK\npsk=\"" + passphrase + "\"",
     "WPA2-PSK"},
    {"owe", {2, 3, 3, 0, 0, 2, 0, 1, 0, 2, 0}, 3, 1, "key_mgmt=OWE\nieee80211w=2", "OWE"},
};

ap_settings settings_of(security_row const& row) {
    ap_settings s;
    s.ssid = std::string("ostra-") + row.name;
    s.passphrase = passphrase;
    s.security = row.security;
    s.pmf = row.pmf;
    s.sae_pwe = row.sae_pwe;
    return s;
}

class security_rows_test : public real_radio_ap_test, public ::testing::WithParamInterface<security_row> {};

TEST_P(security_rows_test, client_joins_and_leaves_as_the_library_reports) {
    security_row const& row = GetParam();
    ap_settings const settings = settings_of(row);
    role_ap& ap = bring_up(1, ap_interface, settings);
    if (HasFailure()) return;
    auto const monitor = hostapd_monitor(ap_interface);

    wpa_client& station = client("ssid=\"" + settings.ssid + "\"\n" + row.network);
    ASSERT_TRUE(station.wait_state("COMPLETED", 30s)) << station.log();
    std::string const mac = station.mac();
    EXPECT_EQ(station.status("key_mgmt"), row.key_mgmt);
    EXPECT_EQ(station.status("bssid"), "02:11:22:33:44:01");

    // What AP-STA-CONNECTED made of it: the client on this BSS, connected.
    ASSERT_TRUE(wait_event("client_state", {{"mac", mac}, {"state", "4"}})) << all_events();
    EXPECT_EQ(events("client_state", {{"mac", mac}, {"state", "4"}}).front().field("ifname"), ap_interface);
    auto const connected = events("client_connect_info", {{"mac", mac}, {"state", "3"}});
    ASSERT_EQ(connected.size(), 1u) << all_events();
    EXPECT_EQ(connected.front().field("ifname"), ap_interface);
    EXPECT_EQ(connected.front().field("mlo_mode"), "0");
    EXPECT_TRUE(ap.is_any_station_connected());

    // The client leaves. hwsim sends no vendor disconnect event: what the
    // target's driver reports, hostapd's line stands for here.
    qor::runtime::clear_events();
    station.request("DISCONNECT");
    ASSERT_TRUE(wait_line(*monitor, "AP-STA-DISCONNECTED " + mac)) << "hostapd saw no disconnection";
    event_mgr_ev_client_connect_info record{};
    mac_addr(mac).copy_to_kestrix_mac(record.mac);
    ap.client_disconnected(record, connect_initiator::client, static_cast<ieee80211_connect_reason>(3));
    EXPECT_EQ(events("client_connect_info", {{"mac", mac}, {"state", "5"}}).size(), 1u) << all_events();
    EXPECT_FALSE(ap.is_any_station_connected());

    take_down(ap);
    EXPECT_FALSE(fs::exists(hostapd_dir() / ap_interface));
    EXPECT_EQ(held_back(), full_configuration_extensions);
}

INSTANTIATE_TEST_SUITE_P(rows, security_rows_test, ::testing::ValuesIn(security_rows),
                         [](auto const& info) { return std::string(info.param.name); });

security_row const& row_named(std::string const& name) {
    for (auto const& row : security_rows)
        if (row.name == name) return row;
    throw std::out_of_range(name);
}

TEST_F(real_radio_ap_test, wrong_passphrases) {
    // WPA2: hostapd sees the client's 4-way handshake fail and says so.
    ap_settings const wpa2 = settings_of(row_named("wpa2_psk"));
    role_ap& psk_ap = bring_up(1, ap_interface, wpa2);
    if (HasFailure()) return;
    {
        wpa_client& station = client("ssid=\"" + wpa2.ssid + "\"\nkey_mgmt=WPA-PSK\npsk=\"wrong horse\"");
        std::string const mac = station.mac();
        EXPECT_TRUE(wait_event("client_connect_info", {{"mac", mac}, {"state", "4"}, {"code", "55"}}))
            << all_events();
        EXPECT_TRUE(events("client_state", {{"mac", mac}, {"state", "4"}}).empty());
    }
    clients_.clear();
    take_down(psk_ap);

    // SAE: stock hostapd 2.10 has no line for a failed SAE confirm; the
    // target's build sends QOR-AP-STA-SAE-MISMATCH, which the library turns
    // into the SAE-mismatch event. Here the client is only refused.
    qor::runtime::clear_events();
    ap_settings const sae = settings_of(row_named("wpa3_sae"));
    role_ap& sae_ap = bring_up(2, ap_interface, sae);
    if (HasFailure()) return;
    auto const monitor = hostapd_monitor(ap_interface);
    wpa_client& station =
        client("ssid=\"" + sae.ssid + "\"\nkey_mgmt=SAE\nieee80211w=2\nsae_password=\"wrong horse\"");
    std::string const mac = station.mac();
    // hostapd refuses the client's SAE confirm (authentication transaction 2).
    auto const refused = station.wait_event("CTRL-EVENT-AUTH-REJECT", 30s);
    ASSERT_TRUE(refused) << station.log();
    EXPECT_NE(refused->find("auth_type=3 auth_transaction=2"), std::string::npos) << *refused;
    while (auto const line = monitor->receive(0ms))
        EXPECT_EQ(line->find("MISMATCH"), std::string::npos) << *line;
    EXPECT_NE(station.status("wpa_state"), "COMPLETED");
    EXPECT_TRUE(events("client_state", {{"mac", mac}, {"state", "4"}}).empty()) << all_events();
    EXPECT_TRUE(events("client_connect_info", {{"mac", mac}, {"code", "55"}}).empty()) << all_events();
    take_down(sae_ap);
}

TEST_F(real_radio_ap_test, wps_push_button_registers_the_client) {
    ap_settings settings = settings_of(row_named("wpa2_psk"));
    settings.wps = 1;
    role_ap& ap = bring_up(1, ap_interface, settings);
    if (HasFailure()) return;
    ASSERT_NO_THROW(ap.get_hapd_control()->wps_pbc_start());
    EXPECT_TRUE(ap.is_wps_active());

    wpa_client& station = client("");
    std::string const mac = station.mac();
    EXPECT_EQ(station.request("WPS_PBC"), "OK\n");
    ASSERT_TRUE(
        wait_event("wps_pbc_result", {{"role_id", "1"}, {"result", "0 (success)"}, {"mac", mac}}, 60000))
        << all_events() << station.log();
    EXPECT_FALSE(ap.is_wps_active());
    // The credentials it was given let it join.
    EXPECT_TRUE(station.wait_state("COMPLETED", 30s)) << station.log();
    EXPECT_EQ(station.status("key_mgmt"), "WPA2-PSK");
    EXPECT_TRUE(wait_event("client_state", {{"mac", mac}, {"state", "4"}})) << all_events();
    take_down(ap);
}

// A WPA2 BSS with a client connected, for the requests to it.
class connected_client_test : public real_radio_ap_test {
protected:
    void SetUp() override {
        real_radio_ap_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        settings_ = settings_of(row_named("wpa2_psk"));
        ap_ = &bring_up(1, ap_interface, settings_);
        ASSERT_FALSE(HasFailure());
        monitor_ = hostapd_monitor(ap_interface);
        station_ = &client("ssid=\"" + settings_.ssid + "\"\nkey_mgmt=WPA-PSK\npsk=\"" + passphrase + "\"");
        ASSERT_TRUE(station_->wait_state("COMPLETED", 30s)) << station_->log();
        mac_ = station_->mac();
        ASSERT_TRUE(wait_event("client_state", {{"mac", mac_}, {"state", "4"}})) << all_events();
        qor::runtime::clear_events();
    }
    void TearDown() override {
        monitor_.reset();
        real_radio_ap_test::TearDown();
    }

    ap_settings settings_;
    role_ap* ap_ = nullptr;
    std::unique_ptr<ostra_test::ctrl_client> monitor_;
    wpa_client* station_ = nullptr;
    std::string mac_;
};

TEST_F(connected_client_test, bss_transition_request_reaches_the_client_and_its_answer_is_parsed) {
    kestrix_btm_candidate_t candidate{};
    mac_addr("02:11:22:33:44:09").copy_to_kestrix_mac(candidate.bssid);
    candidate.bssid_info = 0x8f;
    candidate.operating_class = 115;
    candidate.channel = 40;
    candidate.phy_type = 9;
    candidate.preference = 255;
    kestrix_bss_transition_mgmt_req_params request{};
    request.dialog_token = 7;
    request.request_mode = 1;  // a preferred candidate list
    request.validity_interval = 255;
    request.candidate_count = 1;
    request.candidates = &candidate;
    EXPECT_TRUE(ap_->get_hapd_control()->send_bss_transition_request(mac_addr(mac_), request));

    // The client answered (wpa_supplicant refuses a candidate it has not
    // seen: status 7), and the library's record carries what hostapd's line
    // says.
    auto const answered = wait_line(*monitor_, "BSS-TM-RESP " + mac_);
    ASSERT_TRUE(answered) << station_->log();
    ASSERT_TRUE(wait_event("btm_resp", {{"sta_mac", mac_}}, 5000)) << all_events();
    auto const response = events("btm_resp", {{"sta_mac", mac_}}).front();
    auto const field = [&](char const* key, char const* pattern, std::string const& absent) {
        std::smatch found;
        return std::regex_search(*answered, found, std::regex(std::string(key) + "=(" + pattern + ")"))
                   ? found[1].str()
                   : absent;
    };
    EXPECT_EQ(response.field("status_code"), field("status_code", "[0-9]+", "<none>")) << *answered;
    EXPECT_EQ(response.field("termination_delay"), field("bss_termination_delay", "[0-9]+", "<none>"));
    EXPECT_EQ(response.field("target_bssid"), field("target_bssid", "[0-9a-f:]{17}", "00:00:00:00:00:00"));
    // Stock 2.10's line carries no dialog token: the record then holds 0.
    EXPECT_EQ(response.field("dialog_token"), field("dialog_token", "[0-9]+", "0")) << *answered;
    EXPECT_EQ(response.field("candidates"), "0");
}

TEST_F(connected_client_test, beacon_report_request_is_answered_by_the_client) {
    kestrix_beacon_report_rrm_req_params_t request{};
    request.operating_class = 115;
    request.channel = 36;
    request.measurement_duration = 50;
    request.measurement_mode = 2;  // from the client's scan table
    mac_addr("ff:ff:ff:ff:ff:ff").copy_to_kestrix_mac(request.bssid);
    EXPECT_TRUE(ap_->get_hapd_control()->send_beacon_request(mac_addr(mac_), request));

    // wpa_supplicant 2.10 answers beacon requests: its report names the BSS.
    auto const answered = wait_line(*monitor_, "BEACON-RESP-RX " + mac_);
    ASSERT_TRUE(answered) << station_->log();
    ASSERT_TRUE(wait_event("beacon_report_resp", {{"sta_mac", mac_}}, 5000)) << all_events();
    auto const report = events("beacon_report_resp", {{"sta_mac", mac_}}).front();
    // "BEACON-RESP-RX <mac> <token> <mode> <report in hex>": the report
    // starts with operating class, channel, start time (8), duration (2),
    // frame information, RCPI, RSNI, BSSID.
    std::istringstream words(answered->substr(answered->find("BEACON-RESP-RX")));
    std::string name, station, token, mode, hex;
    words >> name >> station >> token >> mode >> hex;
    ASSERT_GE(hex.size(), 52u) << *answered;
    auto const byte = [&](std::size_t at) {
        return std::to_string(std::stoul(hex.substr(2 * at, 2), nullptr, 16));
    };
    EXPECT_EQ(report.field("dialog_token"), token);
    EXPECT_EQ(report.field("report_mode"), std::to_string(std::stoul(mode, nullptr, 16)));
    EXPECT_EQ(report.field("operating_class"), byte(0));
    EXPECT_EQ(report.field("channel"), byte(1));
    EXPECT_EQ(report.field("rcpi"), byte(13));
    std::string bssid;
    for (std::size_t at = 15; at < 21; ++at) bssid += (bssid.empty() ? "" : ":") + hex.substr(2 * at, 2);
    EXPECT_EQ(report.field("bssid"), bssid);
    // The client heard this BSS.
    EXPECT_EQ(bssid, "02:11:22:33:44:01");
}

TEST_F(connected_client_test, guest_bss_comes_and_goes_while_the_main_one_keeps_its_client) {
    ap_settings guest = settings_of(row_named("open"));
    guest.ssid = "ostra-guest";
    role_ap& added = bring_up(2, guest_interface, guest);
    ASSERT_FALSE(HasFailure());
    // The library made the interface on the radio's wiphy and hostapd runs it.
    EXPECT_NE(if_nametoindex(guest_interface), 0u);
    EXPECT_TRUE(added.is_hapd_enabled());
    EXPECT_EQ(station_->status("wpa_state"), "COMPLETED");

    take_down(added);
    EXPECT_EQ(if_nametoindex(guest_interface), 0u) << "the guest's interface is removed again";
    EXPECT_FALSE(fs::exists(hostapd_dir() / guest_interface));

    // The main BSS kept its client throughout: no disconnection on either side.
    EXPECT_EQ(station_->status("wpa_state"), "COMPLETED");
    EXPECT_EQ(station_->status("bssid"), "02:11:22:33:44:01");
    EXPECT_FALSE(station_->wait_event("CTRL-EVENT-DISCONNECTED", 1s));
    EXPECT_FALSE(wait_line(*monitor_, "AP-STA-DISCONNECTED", 1s));
    EXPECT_TRUE(ap_->is_any_station_connected());
    EXPECT_TRUE(ap_->is_hapd_enabled());
    EXPECT_EQ(held_back(), full_configuration_extensions);
}

}  // namespace
