#include "router.hpp"

#include "ostra_hal_sim.h"
#include "regulatory.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_dfs.hpp"
#include "sim_kernel_interference.hpp"
#include "sim_kernel_scan.hpp"

#include <linux/nl80211.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace ostra_router {

namespace {

int signal_number(std::string const& name, std::string const& where) {
    if (name == "KILL") return SIGKILL;
    if (name == "TERM") return SIGTERM;
    if (name == "SEGV") return SIGSEGV;
    if (name == "STOP") return SIGSTOP;
    throw std::invalid_argument(where + ": unknown signal \"" + name + "\"");
}

}  // namespace

void router::step_init(json const&, std::string const&) {
    int32_t const status = hal_.get<int32_t()>("lib_hal_init")();
    out_.step(rt::now_ms(), "lib_hal_init -> " + std::to_string(status));
}

void router::step_deinit(json const&, std::string const&) {
    hal_.get<void()>("lib_hal_deinit")();
    out_.step(rt::now_ms(), "lib_hal_deinit");
}

void router::step_hardware_init(json const& step, std::string const& where) {
    hardware_init(field<uint64_t>(step, "wait_ms", 15000, where));
}

void router::step_hardware_deinit(json const&, std::string const&) {
    out_.step(rt::now_ms(), "lib_hal_hardware_deinit");
    hal_.get<void()>("lib_hal_hardware_deinit")();
}

void router::step_wait(json const& step, std::string const& where) {
    uint64_t const ms = field<uint64_t>(step, "ms", where);
    out_.step(rt::now_ms(), "wait " + std::to_string(ms) + " ms");
    // In steps of a second, so each change of the channel maps shows when it came.
    for (uint64_t left = ms; left > 0;) {
        uint64_t const now = std::min<uint64_t>(left, 1000);
        rt::advance(now);
        left -= now;
        show_peers();
        show_channel_maps();
    }
}

void router::step_kernel_fail_next(json const& step, std::string const& where) {
    std::string const kind = field<std::string>(step, "command", where);
    unsigned const number = field<unsigned>(step, "number", where);
    int const errnum = field<int>(step, "errno", where);
    qor::sim::command c =
        kind == "standard" ? qor::sim::command::standard(number)
        : kind == "vendor" ? qor::sim::command::vendor(number)
        : kind == "wapp"   ? qor::sim::command::wapp(number)
                         : throw std::invalid_argument(where + ": command must be standard, vendor or wapp");
    std::ostringstream what;
    what << "kernel refuses the next " << c << " with errno " << errnum;
    out_.step(rt::now_ms(), what.str());
    kernel_.fail_next(c, errnum);
}

void router::step_kernel_refuse(json const& step, std::string const& where) {
    std::string const name = step.at("do").get<std::string>();
    // libnl's error numbers (NLE_*), as the kernel seam returns them.
    int const nl_error = field<int>(step, "nl_error", where);
    if (nl_error <= 0) throw std::invalid_argument(where + ": nl_error is a positive NLE_ number");
    out_.step(rt::now_ms(), name + " with libnl error " + std::to_string(nl_error));
    if (name == "kernel_refuse_connect")
        kernel_.fail_next_connect(-nl_error);
    else if (name == "kernel_refuse_membership")
        kernel_.fail_next_membership(-nl_error);
    else
        kernel_.fail_next_send(-nl_error);
}

void router::step_kernel_refuse_buffer_size(json const& step, std::string const& where) {
    int const errnum = field<int>(step, "errno", where);
    std::string const buffer = field<std::string>(step, "buffer", std::string("any"), where);
    int const option = buffer == "receive" ? SO_RCVBUF
                       : buffer == "send"  ? SO_SNDBUF
                       : buffer == "any"
                           ? 0
                           : throw std::invalid_argument(where + ": buffer must be receive, send or any");
    out_.step(rt::now_ms(),
              "kernel refuses the next " + buffer + " buffer size with errno " + std::to_string(errnum));
    kernel_.fail_next_buffer_size(errnum, option);
}

void router::step_kernel_family(json const& step, std::string const& where) {
    bool const registered = field<bool>(step, "registered", where);
    out_.step(rt::now_ms(), std::string("kernel nl80211 family ") + (registered ? "registered" : "missing"));
    kernel_.set_family_registered(registered);
}

void router::step_kill_hostapd(json const& step, std::string const& where) {
    kill_hostapd(signal_number(field<std::string>(step, "signal", std::string("KILL"), where), where));
}

void router::step_set_configuration(json const& step, std::string const& where) {
    set_configuration(field<json>(step, "access_points", where),
                      field<uint64_t>(step, "wait_ms", 35000, where), where);
}

void router::step_check_configuration(json const&, std::string const&) {
    out_.step(rt::now_ms(), "lib_hal_check_configuration");
    hal_.get<void()>("lib_hal_check_configuration")();
}

void router::step_radar(json const& step, std::string const& where) {
    radar(step, where);
}

void router::step_set_channel(json const& step, std::string const& where) {
    int const role = field<int>(step, "role", where);
    unsigned const channel = field<unsigned>(step, "channel", where);
    kestrix_channel_info_t info{};
    info.primary_frequency = channel_mhz(channel, where) * 1000;
    info.center_frequency = channel_mhz(field<unsigned>(step, "center", where), where) * 1000;
    info.channel_width = field<uint16_t>(step, "width", where);
    int32_t const status =
        hal_.get<int32_t(int, kestrix_channel_info_t const*)>("lib_hal_set_channel")(role, &info);
    out_.step(rt::now_ms(), "lib_hal_set_channel (role " + std::to_string(role) + ", channel " +
                                std::to_string(channel) + ") -> " + std::to_string(status));
}

void router::step_sanity_report(json const& step, std::string const& where) {
    sanity_report(field<long>(step, "quota", 65536, where));
}

void router::step_client(json const& step, std::string const& where) {
    std::string const ifname = field<std::string>(step, "interface", where);
    std::string const text = field<std::string>(step, "mac", where);
    qor::sim::mac_bytes const mac = mac_of(text, where);
    // The driver's interfaces exist before hostapd reports the client.
    for (auto const& r : board_.radios)
        if (kernel_.if_nametoindex(r.interface.c_str()) == 0)
            kernel_.add_interface(r.interface, 10 + static_cast<unsigned>(r.id));
    uint32_t const index = interface_index(ifname, where);
    if (field<bool>(step, "connected", true, where)) {
        auto const rssi = static_cast<int8_t>(field<int>(step, "rssi", -60, where));
        qor::sim::stations(kernel_).connect(index,
                                            qor::sim::sta_info_block(mac).rssi({rssi, rssi, rssi, rssi}));
        out_.step(rt::now_ms(), "driver: client " + text + " on " + ifname);
    } else {
        qor::sim::stations(kernel_).disconnect(index, mac);
        out_.step(rt::now_ms(), "driver: client " + text + " left " + ifname);
    }
}

void router::step_wps_push_button(json const& step, std::string const& where) {
    int const role = field<int>(step, "role", where);
    out_.step(rt::now_ms(), "lib_hal_pbc_start (role " + std::to_string(role) + ")");
    hal_.get<void(int)>("lib_hal_pbc_start")(role);
    // hostapd sends the push-button's events before it replies, so the
    // loop has them once the call returned.
}

void router::step_interference(json const& step, std::string const& where) {
    std::string const ifname = field<std::string>(step, "interface", where);
    uint32_t const type = field<uint32_t>(step, "type", 1, where);
    out_.step(rt::now_ms(), "driver: interference of type " + std::to_string(type) + " on " + ifname);
    qor::sim::report_interference(kernel_, interface_index(ifname, where), type);
}

void router::step_interfere_radio(json const& step, std::string const& where) {
    int const radio = field<int>(step, "radio", where);
    std::string const kind = field<std::string>(step, "kind", where);
    uint8_t const code = kind == "radar" ? 1
                         : kind == "interference"
                             ? 2
                             : throw std::invalid_argument(where + ": kind must be radar or interference");
    uint32_t const khz = channel_mhz(field<unsigned>(step, "channel", where), where) * 1000;
    int32_t const status =
        hal_.get<int32_t(int, uint8_t, uint32_t)>("lib_hal_interfere_radio")(radio, code, khz);
    out_.step(rt::now_ms(), "lib_hal_interfere_radio (radio " + std::to_string(radio) + ", " + kind + ", " +
                                std::to_string(khz) + " kHz) -> " + std::to_string(status));
}

void router::step_antenna_test(json const& step, std::string const& where) {
    int const radio = field<int>(step, "radio", where);
    unsigned const count = field<unsigned>(step, "count", where);
    long const period = field<long>(step, "period_ms", where);
    std::string const ssid = field<std::string>(step, "ssid", where);
    out_.step(rt::now_ms(), "lib_hal_perform_antenna_test (radio " + std::to_string(radio) + ", " +
                                std::to_string(count) + " x " + std::to_string(period) + " ms)");
    hal_.get<void(int, char const*, unsigned, long, char const*)>("lib_hal_perform_antenna_test")(
        radio, recording().c_str(), count, period, ssid.c_str());
}

void router::step_rssi(json const& step, std::string const& where) {
    std::string const ifname = field<std::string>(step, "interface", where);
    std::vector<int> const chains = field<std::vector<int>>(step, "chains", where);
    if (chains.size() != 4) throw std::invalid_argument(where + ": chains holds four readings");
    // The driver's beacon RSSI record: event 89 at 2, the interface at 3, the chains from 13.
    std::vector<uint8_t> record(17, 0);
    record[2] = 89;
    uint32_t const index = interface_index(ifname, where);
    std::memcpy(record.data() + 3, &index, sizeof index);
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
        record[13 + i] = static_cast<uint8_t>(static_cast<int8_t>(chains[i]));
        text += (i ? "," : "") + std::to_string(chains[i]);
    }
    out_.step(rt::now_ms(), "driver: beacon RSSI " + text + " on " + ifname);
    kernel_.queue_event(
        "vendor",
        qor::sim::message::vendor(2).begin_nest(NL80211_ATTR_VENDOR_DATA).put_data(1, record).end_nest());
}

void router::step_bss_on_air(json const& step, std::string const& where) {
    uint32_t const wiphy = field<uint32_t>(step, "wiphy", where);
    std::string const text = field<std::string>(step, "bssid", where);
    unsigned const channel = field<unsigned>(step, "channel", where);
    unsigned const mhz = wiphy == 0 ? 2407 + 5 * channel : channel_mhz(channel, where);
    qor::sim::sim_bss bss(mac_of(text, where), mhz);
    bss.with_ssid(field<std::string>(step, "ssid", where));
    bss.signal(100 * field<int32_t>(step, "signal_dbm", -60, where));
    qor::sim::scans(kernel_).set_clock([] { return rt::now_ms(); });
    qor::sim::scans(kernel_).add_bss(wiphy, bss);
    out_.step(rt::now_ms(), "driver: BSS " + text + " heard on " + std::to_string(mhz) + " MHz");
}

void router::step_scan(json const& step, std::string const& where) {
    int const radio = field<int>(step, "radio", where);
    out_.step(rt::now_ms(), "lib_hal_scan_start (radio " + std::to_string(radio) + ")");
    hal_.get<void(int, kestrix_scan_parameter_t const*)>("lib_hal_scan_start")(radio, nullptr);
}

void router::step_finish_scan(json const& step, std::string const& where) {
    uint32_t const wiphy = field<uint32_t>(step, "wiphy", where);
    bool const aborted = field<bool>(step, "aborted", false, where);
    bool const ran = aborted ? qor::sim::abort_scan(kernel_, wiphy) : qor::sim::finish_scan(kernel_, wiphy);
    if (!ran) throw std::invalid_argument(where + ": no scan runs on wiphy " + std::to_string(wiphy));
    out_.step(rt::now_ms(), std::string("driver: scan ") + (aborted ? "aborted" : "finished") + " on wiphy " +
                                std::to_string(wiphy));
}

void router::step_steer(json const& step, std::string const& where) {
    int const role = field<int>(step, "role", where);
    std::string const client = field<std::string>(step, "mac", where);
    std::string const target = field<std::string>(step, "target", where);
    kestrix_btm_candidate_t candidate{};
    qor::sim::mac_bytes const bssid = mac_of(target, where);
    std::memcpy(candidate.bssid, bssid.data(), bssid.size());
    candidate.channel = static_cast<uint8_t>(field<unsigned>(step, "channel", where));
    candidate.preference = 255;
    kestrix_wnm_req request{};
    qor::sim::mac_bytes const sta = mac_of(client, where);
    std::memcpy(request.sta_mac, sta.data(), sta.size());
    request.params.dialog_token = 1;
    request.params.request_mode = 1;  // a preferred candidate list
    request.params.candidate_count = 1;
    request.params.candidates = &candidate;
    int32_t const status =
        hal_.get<int32_t(int, kestrix_wnm_req const*)>("lib_hal_request_bss_transition_wnm")(role, &request);
    out_.step(rt::now_ms(), "lib_hal_request_bss_transition_wnm (role " + std::to_string(role) + ", " +
                                client + " to " + target + ") -> " + std::to_string(status));
}

void router::step_show_recording(json const&, std::string const&) {
    std::ifstream in(recording());
    for (std::string line; std::getline(in, line);) out_.step(rt::now_ms(), "recording: " + line);
}
std::vector<step_kind> const& router::steps() {
    static std::vector<step_kind> const table{
        {"init", {}, &router::step_init},
        {"deinit", {}, &router::step_deinit},
        {"hardware_init", {"wait_ms"}, &router::step_hardware_init},
        {"hardware_deinit", {}, &router::step_hardware_deinit},
        {"wait", {"ms"}, &router::step_wait},
        {"kernel_fail_next", {"command", "number", "errno"}, &router::step_kernel_fail_next},
        {"kernel_refuse_connect", {"nl_error"}, &router::step_kernel_refuse},
        {"kernel_refuse_membership", {"nl_error"}, &router::step_kernel_refuse},
        {"kernel_refuse_send", {"nl_error"}, &router::step_kernel_refuse},
        {"kernel_refuse_buffer_size", {"errno", "buffer"}, &router::step_kernel_refuse_buffer_size},
        {"kernel_family", {"registered"}, &router::step_kernel_family},
        {"kill_hostapd", {"signal"}, &router::step_kill_hostapd},
        {"set_configuration", {"access_points", "wait_ms"}, &router::step_set_configuration},
        {"check_configuration", {}, &router::step_check_configuration},
        {"radar", {"interface", "channel", "move_to"}, &router::step_radar},
        {"set_channel", {"role", "channel", "center", "width"}, &router::step_set_channel},
        {"sanity_report", {"quota"}, &router::step_sanity_report},
        {"client", {"interface", "mac", "rssi", "connected"}, &router::step_client},
        {"wps_push_button", {"role"}, &router::step_wps_push_button},
        {"interference", {"interface", "type"}, &router::step_interference},
        {"interfere_radio", {"radio", "kind", "channel"}, &router::step_interfere_radio},
        {"antenna_test", {"radio", "count", "period_ms", "ssid"}, &router::step_antenna_test},
        {"rssi", {"interface", "chains"}, &router::step_rssi},
        {"bss_on_air", {"wiphy", "bssid", "channel", "ssid", "signal_dbm"}, &router::step_bss_on_air},
        {"scan", {"radio"}, &router::step_scan},
        {"finish_scan", {"wiphy", "aborted"}, &router::step_finish_scan},
        {"steer", {"role", "mac", "target", "channel"}, &router::step_steer},
        {"show_recording", {}, &router::step_show_recording},
    };
    return table;
}

}  // namespace ostra_router
