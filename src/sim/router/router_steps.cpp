#include "router.hpp"

#include "ostra_hal.h"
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
#include <cctype>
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
    // In steps of a second, so each change of the channel maps shows when it
    // came; the maps change only with something the library did, so a second
    // in which it logged nothing and told the daemon nothing is not read.
    for (uint64_t left = ms; left > 0;) {
        uint64_t const now = std::min<uint64_t>(left, 1000);
        std::size_t const before = out_.activity();
        rt::advance(now);
        left -= now;
        show_peers();
        if (out_.activity() != before) show_channel_maps();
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
    set_configuration(step, where);
}

void router::step_update(json const& step, std::string const& where) {
    update(step, where);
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
void router::step_station(json const& step, std::string const& where) {
    std::string const ifname = field<std::string>(step, "interface", where);
    std::string const text = field<std::string>(step, "mac", where);
    qor::sim::mac_bytes const mac = mac_of(text, where);
    bool const connected = field<bool>(step, "connected", true, where);
    uint32_t const index = interface_index(ifname, where);
    // The driver knows the station before hostapd reports it, and forgets it
    // as it leaves.
    if (connected) {
        auto const rssi = static_cast<int8_t>(field<int>(step, "rssi", -60, where));
        qor::sim::stations(kernel_).connect(index,
                                            qor::sim::sta_info_block(mac).rssi({rssi, rssi, rssi, rssi}));
    }
    out_.step(rt::now_ms(), "air: station " + text + (connected ? " joins " : " leaves ") + ifname);
    // A station that leaves is one the driver reports gone, with its reason.
    if (!connected) driver_client_left(ifname, index, text, mac, field<uint16_t>(step, "reason", 3, where));
    std::size_t const before = air_heard_;
    if (!qor::sim::hostapd::send_air(root_.path() / "hostapd.air", ifname,
                                     connected ? "connect" : "disconnect", text))
        throw std::runtime_error(where + ": hostapd's air socket is not there");
    // hostapd is a real child: its events are awaited on the real clock.
    if (!rt::wait_real(
            [&] {
                show_peers();
                return air_heard_ > before;
            },
            5000))
        throw std::runtime_error(where + ": hostapd did not hear the station");
    if (air_outcome_ != "done") out_.step(rt::now_ms(), "air: hostapd: " + air_outcome_);
}

void router::step_client_leave(json const& step, std::string const& where) {
    std::string const ifname = field<std::string>(step, "interface", where);
    std::string const text = field<std::string>(step, "mac", where);
    driver_client_left(ifname, interface_index(ifname, where), text, mac_of(text, where),
                       field<uint16_t>(step, "reason", where));
}

void router::driver_client_left(std::string const& ifname, uint32_t index, std::string const& text,
                                qor::sim::mac_bytes const& mac, uint16_t reason) {
    qor::sim::stations(kernel_).disconnect(index, mac);
    // The driver's disconnection event (vendor 7): the client and the 802.11 reason.
    constexpr uint32_t sta_disconnect = 7;
    kernel_.queue_event("vendor", qor::sim::message::vendor(sta_disconnect)
                                      .put_u32(NL80211_ATTR_IFINDEX, index)
                                      .begin_nest(NL80211_ATTR_VENDOR_DATA)
                                      .put_data(1, mac.data(), mac.size())
                                      .put_u16(2, reason)
                                      .end_nest());
    out_.step(rt::now_ms(),
              "driver: client " + text + " leaves " + ifname + " with reason " + std::to_string(reason));
}

void router::step_driver_event(json const& step, std::string const& where) {
    std::string const group = field<std::string>(step, "group", std::string("vendor"), where);
    std::string const text = field<std::string>(step, "hex", where);
    if (text.size() % 2 != 0) throw std::invalid_argument(where + ": hex holds whole bytes");
    std::vector<uint8_t> payload;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto const digit = [&](char c) {
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                throw std::invalid_argument(where + ": hex holds hexadecimal digits only");
            return static_cast<uint8_t>(
                std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
        };
        payload.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    }
    // The bytes after the netlink header (generic-netlink header and
    // attributes), framed as the nl80211 family's event; "whole" sends them
    // as the datagram itself, header and all.
    std::vector<uint8_t> datagram;
    if (field<bool>(step, "whole", false, where)) {
        datagram = payload;
    } else {
        uint32_t const length = static_cast<uint32_t>(16 + payload.size());
        uint16_t const type = qor::sim::sim_kernel::nl80211_family_id;
        datagram.resize(16, 0);
        std::memcpy(datagram.data(), &length, sizeof length);
        std::memcpy(datagram.data() + 4, &type, sizeof type);
        datagram.insert(datagram.end(), payload.begin(), payload.end());
    }
    if (kernel_.group_id(group) < 0)
        throw std::invalid_argument(where + ": no multicast group \"" + group + "\"");
    out_.step(rt::now_ms(), "driver: raw event of " + std::to_string(datagram.size()) + " bytes on \"" +
                                group + "\": " + text);
    kernel_.inject_event_bytes(group, datagram);
}

void router::step_outband_answer(json const& step, std::string const& where) {
    // The next out-of-band information request (WAPP 0x2B) is acknowledged
    // and answered as given: a CAC on `channel`, or no answer at all.
    constexpr unsigned outband_info_request = 0x2B;
    std::optional<unsigned> channel;
    if (step.contains("channel")) channel = field<unsigned>(step, "channel", where);
    auto const seconds = field<uint16_t>(step, "seconds", 60, where);
    out_.step(rt::now_ms(), "driver: the next out-of-band answer " +
                                (channel ? "names a CAC on channel " + std::to_string(*channel)
                                         : std::string("never comes")));
    kernel_.script_next(qor::sim::command::wapp(outband_info_request),
                        [channel, seconds](qor::sim::request const& req, qor::sim::sim_kernel& k) {
                            if (!req.ifindex) return qor::sim::outcome::error(EINVAL);
                            if (!channel) return qor::sim::outcome::ack();
                            // The driver's record: event 95, the interface, channel, width, CAC count,
                            // seconds.
                            std::vector<uint8_t> record(16, 0);
                            record[2] = 95;
                            std::memcpy(record.data() + 3, &*req.ifindex, sizeof *req.ifindex);
                            record[7] = static_cast<uint8_t>(*channel);
                            record[9] = 1;
                            std::memcpy(record.data() + 11, &seconds, sizeof seconds);
                            k.queue_event("vendor", qor::sim::message::vendor(2)
                                                        .put_u32(NL80211_ATTR_IFINDEX, *req.ifindex)
                                                        .begin_nest(NL80211_ATTR_VENDOR_DATA)
                                                        .put_data(1, record)
                                                        .end_nest());
                            return qor::sim::outcome::ack();
                        });
}

void router::step_acs_answer(json const& step, std::string const& where) {
    uint32_t const wiphy = field<uint32_t>(step, "wiphy", where);
    bool const never = field<bool>(step, "never", false, where);
    std::optional<unsigned> channel;
    if (!never) channel = field<unsigned>(step, "channel", 0, where);
    driver_.choose_acs(wiphy, channel);
    out_.step(rt::now_ms(), "driver: the next ACS on wiphy " + std::to_string(wiphy) +
                                (never           ? " never completes"
                                 : *channel == 0 ? " completes without a channel"
                                                 : " completes on channel " + std::to_string(*channel)));
}

void router::step_acs(json const& step, std::string const& where) {
    int const role = field<int>(step, "role", where);
    kestrix_priv_acs_settings settings{};
    for (unsigned channel : field<std::vector<unsigned>>(step, "channels", std::vector<unsigned>{}, where)) {
        if (settings.count == KESTRIX_ACS_MAX_CHANNELS)
            throw std::invalid_argument(where + ": at most " + std::to_string(KESTRIX_ACS_MAX_CHANNELS) +
                                        " channels");
        settings.channels[settings.count++] = {channel, 1, {}};
    }
    ostra_hal_role_ref const ref{{nullptr, nullptr}, &role};
    kestrix_channel_info_t info{};
    int32_t const status = hal_.get<int32_t(kestrix_priv_acs_settings const*, ostra_hal_role_ref const*, int,
                                            int, kestrix_channel_info_t*)>("lib_hal_acs_find_bestchannel")(
        &settings, &ref, 0, 0, &info);
    out_.step(rt::now_ms(), "lib_hal_acs_find_bestchannel (role " + std::to_string(role) + ") -> " +
                                std::to_string(status) + ", " + std::to_string(info.primary_frequency) +
                                " kHz");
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
        {"set_configuration", {"access_points", "radios", "wait_ms"}, &router::step_set_configuration},
        {"update", {"access_points", "radios", "wait_ms"}, &router::step_update},
        {"check_configuration", {}, &router::step_check_configuration},
        {"radar", {"interface", "channel", "move_to"}, &router::step_radar},
        {"set_channel", {"role", "channel", "center", "width"}, &router::step_set_channel},
        {"sanity_report", {"quota"}, &router::step_sanity_report},
        {"client", {"interface", "mac", "rssi", "connected"}, &router::step_client},
        {"station", {"interface", "mac", "rssi", "connected", "reason"}, &router::step_station},
        {"client_leave", {"interface", "mac", "reason"}, &router::step_client_leave},
        {"wps_push_button", {"role"}, &router::step_wps_push_button},
        {"interference", {"interface", "type"}, &router::step_interference},
        {"interfere_radio", {"radio", "kind", "channel"}, &router::step_interfere_radio},
        {"acs", {"role", "channels"}, &router::step_acs},
        {"acs_answer", {"wiphy", "channel", "never"}, &router::step_acs_answer},
        {"outband_answer", {"channel", "seconds"}, &router::step_outband_answer},
        {"driver_event", {"group", "hex", "whole"}, &router::step_driver_event},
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
