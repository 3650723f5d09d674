// The commands the simulator understands, as hostapd answers them. Each
// command is one registered handler; later features add theirs here.
#include "sim_hostapd.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace qor::sim::hostapd {

namespace {

std::string const ok = "OK\n";
std::string const fail = "FAIL\n";

std::pair<std::string, std::string> split_word(std::string_view text) {
    size_t space = text.find(' ');
    if (space == std::string_view::npos) return {std::string(text), {}};
    return {std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

std::optional<std::string> ping(simulator&, ctrl_socket&, std::string_view, address const&) {
    return "PONG\n";
}

std::optional<std::string> attach(simulator&, ctrl_socket& socket, std::string_view, address const& sender) {
    if (std::find(socket.monitors.begin(), socket.monitors.end(), sender) == socket.monitors.end())
        socket.monitors.push_back(sender);
    return ok;
}

std::optional<std::string> detach(simulator&, ctrl_socket& socket, std::string_view, address const& sender) {
    auto found = std::find(socket.monitors.begin(), socket.monitors.end(), sender);
    if (found == socket.monitors.end()) return fail;
    socket.monitors.erase(found);
    return ok;
}

// "ADD <ifname> <control directory> [<driver>]" or "ADD <ifname> config=<file>".
std::optional<std::string> add(simulator& sim, ctrl_socket&, std::string_view args, address const&) {
    auto [ifname, rest] = split_word(args);
    if (ifname.empty() || rest.empty() || ifname.rfind("bss_config=", 0) == 0) {
        sim.log("Adding interface " + ifname + " failed");
        return fail;
    }
    if (rest.rfind("config=", 0) == 0) {
        // This simulator never reads configuration files.
        sim.log("Could not open configuration file '" + rest.substr(7) + "' for reading.");
        sim.log("Adding interface " + ifname + " failed");
        return fail;
    }
    if (sim.find(ifname) != nullptr) {
        sim.log("Cannot add interface - it already exists");
        sim.log("Adding interface " + ifname + " failed");
        return fail;
    }
    auto [directory, driver] = split_word(rest);
    sim.log("Add interface '" + ifname + "'");
    ctrl_socket* socket = sim.open_bss(ifname, directory);
    if (socket == nullptr) {
        sim.log("Adding interface " + ifname + " failed");
        return fail;
    }
    socket->params["driver"] = driver;
    return ok;
}

std::optional<std::string> remove(simulator& sim, ctrl_socket&, std::string_view args, address const&) {
    std::string ifname(args);
    ctrl_socket* socket = sim.find(ifname);
    if (socket == nullptr || socket->global) {
        sim.log("Removing interface " + ifname + " failed");
        return fail;
    }
    sim.log("Remove interface '" + ifname + "'");
    sim.emit(*socket, "AP-DISABLED ");
    sim.emit(*socket, "CTRL-EVENT-TERMINATING ");
    sim.close_bss(ifname);
    return ok;
}

std::optional<std::string> set(simulator&, ctrl_socket& socket, std::string_view args, address const&) {
    auto [name, value] = split_word(args);
    if (name.empty() || args.find(' ') == std::string_view::npos) return fail;
    socket.params[name] = value;
    return ok;
}

std::string state_of(ctrl_socket const& socket) {
    auto found = socket.params.find("state");
    return found == socket.params.end() ? "UNINITIALIZED" : found->second;
}

std::optional<std::string> status(simulator&, ctrl_socket& socket, std::string_view, address const&) {
    auto param = [&socket](char const* name) {
        auto found = socket.params.find(name);
        return found == socket.params.end() ? std::string() : found->second;
    };
    return "state=" + state_of(socket) +
           "\nphy=\nfreq=0\nchannel=" + (param("channel").empty() ? "0" : param("channel")) +
           "\nbss[0]=" + socket.name + "\nbssid[0]=00:00:00:00:00:00\nssid[0]=" + param("ssid") +
           "\nnum_sta[0]=0\n";
}

std::optional<std::string> enable(simulator& sim, ctrl_socket& socket, std::string_view, address const&) {
    socket.params["state"] = "ENABLED";
    sim.emit(socket, "AP-ENABLED ");
    return ok;
}

std::optional<std::string> disable(simulator& sim, ctrl_socket& socket, std::string_view, address const&) {
    socket.params["state"] = "DISABLED";
    sim.emit(socket, "AP-DISABLED ");
    return ok;
}

std::optional<std::string> reload(simulator&, ctrl_socket&, std::string_view, address const&) {
    return ok;
}

// Six hex pairs separated by colons.
bool is_station_address(std::string const& text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool const separator = i % 3 == 2;
        if (separator ? text[i] != ':' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0)
            return false;
    }
    return true;
}

bool is_hex_bytes(std::string const& text) {
    return !text.empty() && text.size() % 2 == 0 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// "REQ_BEACON <addr> [req_mode=<hex>] <request body and sub-elements in hex>";
// hostapd answers with the dialog token of the request it sent.
std::optional<std::string> req_beacon(simulator&, ctrl_socket& socket, std::string_view args,
                                      address const&) {
    auto [station, rest] = split_word(args);
    if (!is_station_address(station)) return fail;
    if (rest.rfind("req_mode=", 0) == 0) {
        auto [mode, body] = split_word(rest);
        if (!is_hex_bytes(mode.substr(9))) return fail;
        rest = body;
    }
    // Operating class, channel, interval, duration, mode and BSSID at least.
    if (!is_hex_bytes(rest) || rest.size() < 2 * 13) return fail;
    int& token = socket.dialog_token;
    token = token % 255 + 1;
    return std::to_string(token) + "\n";
}

// "BSS_TM_REQ <addr> [key=value ...]"; hostapd answers OK once the frame is queued.
std::optional<std::string> bss_tm_req(simulator&, ctrl_socket&, std::string_view args, address const&) {
    std::istringstream words{std::string(args)};
    std::string station;
    if (!(words >> station) || !is_station_address(station)) return fail;
    for (std::string word; words >> word;)
        if (word.find('=') == std::string::npos) return fail;
    return ok;
}

std::optional<std::string> wps_pbc(simulator& sim, ctrl_socket& bss, std::string_view, address const&) {
    if (bss.params["wps_state"] != "2") return fail;
    sim.emit(bss, "WPS-PBC-ACTIVE ");
    return ok;
}

std::optional<std::string> wps_cancel(simulator& sim, ctrl_socket& bss, std::string_view, address const&) {
    sim.emit(bss, "WPS-CANCEL ");
    return ok;
}

// The target's build: forget the OWE transition partner.
std::optional<std::string> reset_owe_params(simulator&, ctrl_socket& bss, std::string_view, address const&) {
    for (auto it = bss.params.begin(); it != bss.params.end();)
        it = it->first.rfind("owe_transition_", 0) == 0 ? bss.params.erase(it) : std::next(it);
    return ok;
}

}  // namespace

void register_standard_commands() {
    register_global_command("PING", ping);
    register_global_command("ATTACH", attach);
    register_global_command("DETACH", detach);
    register_global_command("ADD", add);
    register_global_command("REMOVE", remove);

    register_bss_command("PING", ping);
    register_bss_command("ATTACH", attach);
    register_bss_command("DETACH", detach);
    register_bss_command("SET", set);
    register_bss_command("STATUS", status);
    register_bss_command("ENABLE", enable);
    register_bss_command("DISABLE", disable);
    register_bss_command("RELOAD", reload);
    register_bss_command("REQ_BEACON", req_beacon);
    register_bss_command("BSS_TM_REQ", bss_tm_req);
    register_bss_command("WPS_PBC", wps_pbc);
    register_bss_command("WPS_CANCEL", wps_cancel);
    register_bss_command("QOR_RESET_OWE_PARAMS", reset_owe_params);
}

}  // namespace qor::sim::hostapd
