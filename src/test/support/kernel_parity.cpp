#include "kernel_parity.hpp"

#include "ostra_hal_kernel.hpp"
#include "parity_requests.hpp"
#include "regulatory.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_interfaces.hpp"
#include "sim_kernel_scan.hpp"
#include "sim_kernel_survey.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace ostra_test {

namespace fs = std::filesystem;
using qor::sim::attributes;
using qor::sim::sim_kernel;

namespace {

// What the guest was when the captures were taken.
struct guest {
    fs::path dir;
    std::map<std::string, unsigned> ifindex;  // interfaces.txt

    unsigned index(std::string const& name) const {
        auto const found = ifindex.find(name);
        if (found == ifindex.end()) throw std::runtime_error("no interface " + name + " in interfaces.txt");
        return found->second;
    }
    nl_answer capture(std::string const& name) const { return read_capture(dir / (name + ".nl")); }
};

attributes top_level(bytes const& m) {
    return attributes::parse(m.data() + NLMSG_HDRLEN + GENL_HDRLEN, m.size() - NLMSG_HDRLEN - GENL_HDRLEN);
}

}  // namespace

std::map<unsigned, std::vector<unsigned>> channel_plan(nl_answer const& wiphy) {
    std::map<unsigned, std::vector<unsigned>> plan;
    for (auto const& m : wiphy.messages) {
        attributes const bands = top_level(m).nested(NL80211_ATTR_WIPHY_BANDS);
        for (auto const& [band, payload] : bands.all()) {
            if (band == NL80211_BAND_S1GHZ) continue;
            attributes const freqs =
                attributes::parse(payload.data(), payload.size()).nested(NL80211_BAND_ATTR_FREQS);
            for (auto const& [index, freq] : freqs.all())
                if (auto const mhz =
                        attributes::parse(freq.data(), freq.size()).u32(NL80211_FREQUENCY_ATTR_FREQ))
                    plan[static_cast<unsigned>(band)].push_back(*mhz);
        }
    }
    return plan;
}

void mirror_hwsim_wiphys(sim_kernel& k, std::map<unsigned, std::vector<unsigned>> const& plan) {
    auto& reg = qor::sim::regulatory(k);
    reg.wiphy_bands.clear();
    for (std::uint32_t wiphy : {0u, 1u, 2u}) {
        for (auto const& [band, list] : plan) reg.wiphy_bands[wiphy].insert(band);
        reg.channel_plans[wiphy] = plan;
    }
    reg.driver_cac = false;
}

namespace {

// The simulated kernel as the guest was: three hwsim radios (wiphys 0-2,
// each with hwsim's channels), wlan0 a station on wiphy 0, wlan1 and wlan2
// interfaces of wiphys 1 and 2.
void mirror(sim_kernel& k, guest const& g) {
    mirror_hwsim_wiphys(k, channel_plan(g.capture("get_wiphy_00")));
    for (unsigned i = 0; i < 3; ++i) {
        std::string const name = "wlan" + std::to_string(i);
        k.add_interface(name, g.index(name));
        qor::sim::scans(k).set_interface_wiphy(g.index(name), i);
    }
    qor::sim::interface_commands(k).types[g.index("wlan0")] = NL80211_IFTYPE_STATION;
    qor::sim::scans(k).ap_scan = true;
}

void operate(sim_kernel& k, guest const& g, std::string const& name, std::uint32_t wiphy, unsigned mhz) {
    qor::sim::operate_interface(k, name, g.index(name), wiphy, mhz, NL80211_CHAN_WIDTH_20_NOHT);
}

// ---- what is compared ----

bool s1g_line(std::string const& line) {
    return line.find(" band 4 ") != std::string::npos || line.find("band 4 freq") != std::string::npos ||
           (line.size() >= 7 && line.compare(line.size() - 7, 7, " band 4") == 0);
}

// The summaries as compared: without the S1G band, which the vendor driver
// does not have; a disabled channel as just that (its other flags are left
// from the domain before, and the library reads none of them); a run of
// messages without bands as one; scanned frequencies without S1G ones.
std::vector<std::string> normalise(std::vector<std::string> lines) {
    std::vector<std::string> out;
    for (auto& line : lines) {
        if (s1g_line(line)) continue;
        if (auto const f = line.find(" freq=");
            f != std::string::npos && std::stoul(line.substr(f + 6)) < 1000)
            continue;
        if (line.find(" freq ") != std::string::npos && line.find(" disabled") != std::string::npos)
            line = line.substr(0, line.find(" disabled")) + " disabled";
        if (auto const list = line.find(" freqs=["); list != std::string::npos) {
            std::istringstream in(line.substr(list + 8));
            std::string kept = line.substr(0, list) + " freqs=[";
            for (std::string f; in >> f && f != "]";)
                if (std::stoul(f) >= 1000) kept += f + " ";
            line = kept + "]";
        }
        if (!out.empty() && out.back() == line && line.find(" no bands") != std::string::npos) continue;
        out.push_back(line);
    }
    return out;
}

// Runs `ask` on a fresh simulated kernel mirroring the guest after `setup`.
template <class Setup, class Ask>
auto on_sim(guest const& g, Setup setup, Ask ask) {
    sim_kernel k;
    qor::ostra_hal::set_kernel(&k);
    try {
        mirror(k, g);
        setup(k);
        auto result = ask(k);
        qor::ostra_hal::set_kernel(nullptr);
        return result;
    } catch (...) {
        qor::ostra_hal::set_kernel(nullptr);
        throw;
    }
}

nl_answer events(std::string const& group, std::function<void()> const& action) {
    return nl_answer{0, listen({group}, action, std::chrono::milliseconds(1))};
}

std::string previous_country(std::string const& country) {
    static std::map<std::string, std::string> const before{
        {"DE", "00"}, {"US", "DE"}, {"GB", "US"}, {"00", "GB"}};
    return before.at(country);
}

void add_air(sim_kernel& k, nl_answer const& scan) {
    for (auto const& m : scan.messages) {
        attributes const b = top_level(m).nested(NL80211_ATTR_BSS);
        auto const id = b.bytes(NL80211_BSS_BSSID);
        if (!id || id->size() != 6) continue;
        qor::sim::mac_bytes bssid{};
        std::copy(id->begin(), id->end(), bssid.begin());
        qor::sim::sim_bss bss(bssid, b.u32(NL80211_BSS_FREQUENCY).value_or(0));
        bss.ies = b.bytes(NL80211_BSS_INFORMATION_ELEMENTS).value_or(bytes{});
        bss.beacon_ies = b.bytes(NL80211_BSS_BEACON_IES);
        bss.probe_response = b.has(NL80211_BSS_PRESP_DATA);
        bss.capability = b.u16(NL80211_BSS_CAPABILITY).value_or(0);
        bss.beacon_interval = b.u16(NL80211_BSS_BEACON_INTERVAL).value_or(0);
        bss.signal_mbm = static_cast<std::int32_t>(b.u32(NL80211_BSS_SIGNAL_MBM).value_or(0));
        qor::sim::scans(k).add_bss(0, bss);
    }
}

// The simulated kernel's answer for a row.
nl_answer sim_answer(std::string const& name, guest const& g) {
    auto const none = [](sim_kernel&) {};
    for (std::string const country : {"00", "DE", "US", "GB"}) {
        auto const in = [&](sim_kernel& k) { qor::sim::regulatory(k).set_country(country); };
        if (name == "get_wiphy_" + country)
            return on_sim(g, in, [](auto&) { return parity::get_wiphy_split(0); });
        if (name == "get_reg_" + country) return on_sim(g, in, [](auto&) { return parity::get_reg(); });
        if (name == "get_reg_wiphy_" + country)
            return on_sim(g, in, [](auto&) { return parity::get_reg(0); });
        auto const before = [&](sim_kernel& k) {
            qor::sim::regulatory(k).set_country(previous_country(country));
        };
        if (name == "req_set_reg_" + country)
            return on_sim(g, before, [&](auto&) { return parity::req_set_reg(country); });
        if (name == "reg_change_" + country)
            return on_sim(g, before,
                          [&](auto&) { return events("regulatory", [&] { parity::req_set_reg(country); }); });
    }
    if (name == "req_set_reg_again_00")
        return on_sim(g, none, [](auto&) { return parity::req_set_reg("00"); });
    if (name == "reg_change_again_00")
        return on_sim(g, none, [](auto&) { return events("regulatory", [] { parity::req_set_reg("00"); }); });
    if (name == "req_set_reg_short")
        return on_sim(g, none, [](auto&) { return parity::req_set_reg_bytes(std::string("D\0", 2)); });
    if (name == "req_set_reg_long")
        return on_sim(g, none, [](auto&) { return parity::req_set_reg_bytes(std::string("DEU\0", 4)); });
    if (name == "req_set_reg_digits")
        return on_sim(g, none, [](auto&) { return parity::req_set_reg_bytes(std::string("12\0", 3)); });
    if (name == "req_set_reg_unknown")
        return on_sim(g, none, [](auto&) { return parity::req_set_reg("QQ"); });
    if (name == "get_reg_wiphy_unknown") return on_sim(g, none, [](auto&) { return parity::get_reg(99); });
    if (name == "get_wiphy_unknown")
        return on_sim(g, none, [](auto&) { return parity::get_wiphy_split(99); });

    if (name == "get_interface_station")
        return on_sim(g, none, [&](auto&) { return parity::get_interface(g.index("wlan0")); });
    if (name == "get_interface_unknown")
        return on_sim(g, none, [](auto&) { return parity::get_interface(999); });
    auto const next_is_kp0 = [&](sim_kernel& k) {
        qor::sim::interface_commands(k).next_ifindex = g.index("kp0");
    };
    if (name == "new_interface")
        return on_sim(g, next_is_kp0, [](auto&) { return parity::new_interface(1, "kp0"); });
    if (name == "new_interface_events")
        return on_sim(g, next_is_kp0,
                      [](auto&) { return events("config", [] { parity::new_interface(1, "kp0"); }); });
    auto const with_kp0 = [&](sim_kernel& k) {
        next_is_kp0(k);
        parity::new_interface(1, "kp0");
    };
    if (name == "new_interface_exists")
        return on_sim(g, with_kp0, [](auto&) { return parity::new_interface(1, "kp0"); });
    if (name == "new_interface_no_wiphy")
        return on_sim(g, none, [](auto&) { return parity::new_interface(99, "kp1"); });
    if (name == "new_interface_long_name")
        return on_sim(g, none, [](auto&) { return parity::new_interface(1, "kp0123456789abcd"); });
    if (name == "del_interface")
        return on_sim(g, with_kp0, [&](auto&) { return parity::del_interface(g.index("kp0")); });
    if (name == "del_interface_events")
        return on_sim(g, with_kp0, [&](auto&) {
            return events("config", [&] { parity::del_interface(g.index("kp0")); });
        });
    if (name == "del_interface_unknown")
        return on_sim(g, none, [](auto&) { return parity::del_interface(999); });

    auto const ap_on = [&](unsigned mhz) {
        return [&g, mhz](sim_kernel& k) { operate(k, g, "wlan1", 1, mhz); };
    };
    if (name == "get_interface_ap")
        return on_sim(g, ap_on(2412), [&](auto&) { return parity::get_interface(g.index("wlan1")); });
    if (name == "get_interface_ap_switched")
        return on_sim(g, ap_on(2437), [&](auto&) { return parity::get_interface(g.index("wlan1")); });
    if (name == "get_survey_ap")
        return on_sim(g, ap_on(2412), [&](auto&) { return parity::get_survey(g.index("wlan1")); });
    if (name == "get_survey_station") {
        // hwsim keeps time and busy counters of the channels its scans visited.
        auto const visited = [&](sim_kernel& k) {
            for (auto const& m : g.capture(name).messages) {
                auto const mhz =
                    top_level(m).nested(NL80211_ATTR_SURVEY_INFO).u32(NL80211_SURVEY_INFO_FREQUENCY);
                qor::sim::survey(k).set_channel(g.index("wlan0"), *mhz, {-92, 100, 10, 0, 0}, {});
                qor::sim::survey(k).omit(g.index("wlan0"), *mhz, NL80211_SURVEY_INFO_TIME_RX);
                qor::sim::survey(k).omit(g.index("wlan0"), *mhz, NL80211_SURVEY_INFO_TIME_TX);
            }
        };
        return on_sim(g, visited, [&](auto&) { return parity::get_survey(g.index("wlan0")); });
    }
    if (name == "get_survey_unknown") return on_sim(g, none, [](auto&) { return parity::get_survey(999); });

    if (name == "trigger_scan_ap")
        return on_sim(g, ap_on(2412), [&](auto&) { return parity::trigger_scan(g.index("wlan1")); });
    if (name == "scan_ap_events")
        return on_sim(g, ap_on(2412), [&](sim_kernel& k) {
            return events("scan", [&] {
                parity::trigger_scan(g.index("wlan1"));
                qor::sim::finish_scan(k, 1);
            });
        });
    if (name == "trigger_scan")
        return on_sim(g, none, [&](auto&) { return parity::trigger_scan(g.index("wlan0")); });
    auto const scanning = [&](sim_kernel&) { parity::trigger_scan(g.index("wlan0")); };
    if (name == "trigger_scan_busy")
        return on_sim(g, scanning, [&](auto&) { return parity::trigger_scan(g.index("wlan0")); });
    if (name == "scan_events")
        return on_sim(g, none, [&](sim_kernel& k) {
            return events("scan", [&] {
                parity::trigger_scan(g.index("wlan0"));
                parity::trigger_scan(g.index("wlan0"));
                qor::sim::finish_scan(k, 0);
            });
        });
    if (name == "scan_abort_events")
        return on_sim(g, none, [&](sim_kernel& k) {
            return events("scan", [&] {
                parity::trigger_scan(g.index("wlan0"));
                qor::sim::abort_scan(k, 0);
            });
        });
    if (name == "get_scan") {
        auto const scanned = [&](sim_kernel& k) {
            add_air(k, g.capture(name));
            parity::trigger_scan(g.index("wlan0"));
            qor::sim::finish_scan(k, 0);
        };
        return on_sim(g, scanned, [&](auto&) { return parity::get_scan(g.index("wlan0")); });
    }
    if (name == "get_scan_unknown") return on_sim(g, none, [](auto&) { return parity::get_scan(999); });
    if (name == "ch_switch_events") {
        auto const both = [&](sim_kernel& k) {
            operate(k, g, "wlan1", 1, 2412);
            k.add_interface("wlan1_1", g.index("wlan1_1"));
            operate(k, g, "wlan1_1", 1, 2412);
        };
        return on_sim(g, both, [&](sim_kernel& k) {
            return events("mlme", [&] {
                qor::sim::interface_channel const to{1, 2437, 2437, NL80211_CHAN_WIDTH_20_NOHT};
                qor::sim::notify_channel_switch(k, g.index("wlan1_1"), to, 0);
                qor::sim::notify_channel_switch(k, g.index("wlan1"), to, 0);
            });
        });
    }
    throw std::runtime_error("no simulated answer for " + name);
}

}  // namespace

std::vector<parity_row> const& parity_rows() {
    static std::vector<parity_row> const rows = [] {
        std::vector<parity_row> r;
        for (std::string const c : {"00", "DE", "US", "GB"}) {
            r.push_back(
                {"get_wiphy_" + c,
                 "hwsim's S1G band is left out (the vendor driver has none); of a disabled channel only "
                 "that it is disabled; the messages without bands count as one; the simulated "
                 "kernel answers without the vendor driver's 600 s weather radar CAC"});
            r.push_back({"get_reg_" + c, ""});
            r.push_back({"get_reg_wiphy_" + c, ""});
            r.push_back({"req_set_reg_" + c, ""});
            r.push_back({"reg_change_" + c, ""});
        }
        for (char const* name : {"req_set_reg_again_00",    "reg_change_again_00",
                                 "req_set_reg_short",       "req_set_reg_long",
                                 "req_set_reg_digits",      "req_set_reg_unknown",
                                 "get_reg_wiphy_unknown",   "get_wiphy_unknown",
                                 "get_interface_station",   "get_interface_unknown",
                                 "new_interface",           "new_interface_events",
                                 "new_interface_exists",    "new_interface_no_wiphy",
                                 "new_interface_long_name", "del_interface",
                                 "del_interface_events",    "del_interface_unknown",
                                 "get_interface_ap",        "get_interface_ap_switched",
                                 "get_survey_ap",           "get_survey_unknown",
                                 "trigger_scan_ap",         "trigger_scan",
                                 "trigger_scan_busy",       "get_scan",
                                 "get_scan_unknown"})
            r.push_back({name, ""});
        r.push_back(
            {"get_survey_station",
             "hwsim's S1G entries are left out; hwsim keeps no receive and transmit times (the vendor "
             "driver does), so the simulated entries are made without them"});
        r.push_back({"scan_events", "the scanned frequencies of hwsim's S1G band are left out"});
        r.push_back({"scan_ap_events", "the scanned frequencies of hwsim's S1G band are left out"});
        r.push_back({"scan_abort_events", "the scanned frequencies of hwsim's S1G band are left out"});
        r.push_back(
            {"ch_switch_events",
             "the vendor driver's own switch sends no CH_SWITCH_STARTED_NOTIFY (110): mac80211 does for "
             "the switch hostapd announces"});
        return r;
    }();
    return rows;
}

std::vector<std::string> compare_with_sim(parity_row const& row, fs::path const& captures) {
    guest g;
    g.dir = captures;
    std::ifstream in(captures / "interfaces.txt");
    for (std::string name; in >> name;) in >> g.ifindex[name];
    auto real = normalise(summarize(g.capture(row.name)));
    auto simulated = normalise(summarize(sim_answer(row.name, g)));
    if (row.name == "ch_switch_events") {
        real.erase(std::remove_if(real.begin(), real.end(),
                                  [](std::string const& l) { return l.rfind("cmd 110 ", 0) == 0; }),
                   real.end());
        // One notification per interface of the radio, in no order to rely on.
        std::sort(real.begin(), real.end());
        std::sort(simulated.begin(), simulated.end());
    }
    return difference(real, simulated);
}

std::string join(std::vector<std::string> const& lines) {
    std::ostringstream os;
    for (auto const& l : lines) os << l << "\n";
    return os.str();
}

// The hidden BSS answers no wildcard probe: a scan hears it only when a
// beacon falls into its short stay on the channel, so it beacons every 15 TU.
std::string realkernel_start_access_points() {
    return R"(set -e
mkdir -p /run/hostapd /tmp/kparity
cat > /tmp/kparity/open.conf <<'CONF'
interface=wlan1
driver=nl80211
ctrl_interface=/run/hostapd
hw_mode=g
channel=1
beacon_int=15
ssid=a
bss=wlan1_1
ctrl_interface=/run/hostapd
ssid=kparity-hidden
ignore_broadcast_ssid=1
CONF
cat > /tmp/kparity/wpa2.conf <<'CONF'
interface=wlan2
driver=nl80211
ctrl_interface=/run/hostapd
hw_mode=g
channel=6
ssid=kparity-wpa2-thirty-two-bytes-xy
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=kparity-passphrase
CONF
hostapd -B -P /tmp/kparity/hostapd.pid /tmp/kparity/open.conf /tmp/kparity/wpa2.conf > /tmp/kparity/hostapd.log 2>&1
for i in $(seq 100); do
  if hostapd_cli -p /run/hostapd -i wlan1 status 2>/dev/null | grep -q state=ENABLED &&
     hostapd_cli -p /run/hostapd -i wlan2 status 2>/dev/null | grep -q state=ENABLED; then exit 0; fi
  sleep 0.1
done
cat /tmp/kparity/hostapd.log; exit 1)";
}

std::string realkernel_stop_access_points() {
    return "kill $(cat /tmp/kparity/hostapd.pid) 2>/dev/null; sleep 0.3";
}

}  // namespace ostra_test
