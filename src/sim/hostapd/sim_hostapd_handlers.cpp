// The commands the simulator understands, as hostapd 2.10 answers them
// (observed on Debian's build) or, for the extensions, as the target's
// build does. Each command is one registered handler.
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

std::vector<monitor>::iterator monitor_of(ctrl_socket& socket, address const& sender) {
    return std::find_if(socket.monitors.begin(), socket.monitors.end(),
                        [&sender](monitor const& m) { return m.to == sender; });
}

std::optional<std::string> attach(simulator&, ctrl_socket& socket, std::string_view, address const& sender) {
    if (monitor_of(socket, sender) == socket.monitors.end()) socket.monitors.push_back({sender});
    return ok;
}

std::optional<std::string> detach(simulator&, ctrl_socket& socket, std::string_view, address const& sender) {
    auto found = monitor_of(socket, sender);
    if (found == socket.monitors.end()) return fail;
    socket.monitors.erase(found);
    return ok;
}

// "LEVEL <n>": only an attached monitor has a level to change.
std::optional<std::string> level(simulator&, ctrl_socket& socket, std::string_view args,
                                 address const& sender) {
    auto found = monitor_of(socket, sender);
    if (found == socket.monitors.end()) return fail;
    found->level = std::atoi(std::string(args).c_str());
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
    socket->driver = driver;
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
    // hostapd tells the monitors so whatever state the interface was in.
    sim.emit(*socket, "AP-DISABLED ");
    sim.emit(*socket, "CTRL-EVENT-TERMINATING ");
    sim.close_bss(ifname);
    return ok;
}

// The interface names, one a line; nothing at all without interfaces.
std::optional<std::string> interfaces(simulator& sim, ctrl_socket&, std::string_view, address const&) {
    std::string out;
    for (auto const& name : sim.interfaces()) out += name + "\n";
    return out;
}

std::optional<std::string> set(simulator& sim, ctrl_socket& socket, std::string_view args, address const&) {
    size_t const space = args.find(' ');
    if (space == std::string_view::npos) return fail;
    std::string const name(args.substr(0, space));
    std::string const value(args.substr(space + 1));
    if (set_parameter(sim, socket, name, value)) return ok;
    sim.log("Failed to set configuration field '" + name + "' to value '" + value + "'");
    return fail;
}

// hostapd answers the version without a newline.
std::optional<std::string> get(simulator&, ctrl_socket&, std::string_view args, address const&) {
    if (args == "version") return std::string("2.10");
    return fail;
}

std::optional<std::string> status(simulator&, ctrl_socket& socket, std::string_view, address const&) {
    return status_text(socket);
}

void bring_up(simulator& sim, ctrl_socket& socket) {
    socket.state = bss_state::enabled;
    std::optional<std::string> mac = interface_mac(socket.name);
    auto const bssid = socket.params.find("bssid");
    if (socket.driver != "wired" && bssid != socket.params.end()) mac = bssid->second.substr(0, 17);
    socket.own_mac = mac.value_or("00:00:00:00:00:00");
    socket.wps_up = std::atoi(socket.params["wps_state"].c_str()) != 0;
    socket.pbc_active = false;
    sim.emit(socket, "AP-ENABLED ");
}

// hostapd matches "ENABLE", "DISABLE" and "RELOAD" by their start only.
std::optional<std::string> enable(simulator& sim, ctrl_socket& socket, std::string_view, address const&) {
    if (socket.state == bss_state::enabled) {
        sim.log("Interface " + socket.name + " already enabled");
        sim.log("Enabling of interface failed");
        return fail;
    }
    if (!check_configuration(sim, socket)) {
        sim.log("Invalid configuration - cannot enable");
        sim.log("Enabling of interface failed");
        return fail;
    }
    if (!rsn_keys_possible(socket)) {
        sim.log("Could not generate WPA IE.");
        sim.log("WPA initialization failed.");
        sim.log("Interface initialization failed");
        socket.state = bss_state::disabled;
        sim.emit(socket, "AP-DISABLED ");
        sim.log(socket.name + ": Unable to setup interface.");
        sim.log("Enabling of interface failed");
        return fail;
    }
    bring_up(sim, socket);
    return ok;
}

std::optional<std::string> disable(simulator& sim, ctrl_socket& socket, std::string_view, address const&) {
    if (socket.state != bss_state::enabled) {
        sim.log("Interface " + socket.name + " already disabled");
        sim.log("Disabling of interface failed");
        return fail;
    }
    socket.state = bss_state::disabled;
    socket.wps_up = socket.pbc_active = false;
    sim.emit(socket, "AP-DISABLED ");
    return ok;
}

std::optional<std::string> reload(simulator& sim, ctrl_socket& socket, std::string_view, address const&) {
    if (!check_configuration(sim, socket)) {
        sim.log("Updated configuration is invalid");
        sim.log("Reloading of interface failed");
        return fail;
    }
    // WPS is set up only when the BSS starts, not by a reload.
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

bool is_associated(ctrl_socket const& socket, std::string station) {
    std::transform(station.begin(), station.end(), station.begin(), ::tolower);
    return socket.stations.count(station) != 0;
}

bool is_hex_bytes(std::string const& text) {
    return !text.empty() && text.size() % 2 == 0 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// "REQ_BEACON <addr> [req_mode=<hex>] <request body and sub-elements in hex>";
// hostapd answers with the dialog token of the request it sent, and FAIL for
// a station that is not associated.
std::optional<std::string> req_beacon(simulator& sim, ctrl_socket& socket, std::string_view args,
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
    if (!is_associated(socket, station)) {
        sim.log("Beacon request: " + station + " is not connected");
        return fail;
    }
    int& token = socket.dialog_token;
    token = token % 255 + 1;
    return std::to_string(token) + "\n";
}

// "BSS_TM_REQ <addr> [key=value ...]"; hostapd answers OK once the frame is queued.
std::optional<std::string> bss_tm_req(simulator&, ctrl_socket& socket, std::string_view args,
                                      address const&) {
    std::istringstream words{std::string(args)};
    std::string station;
    if (!(words >> station) || !is_station_address(station)) return fail;
    if (!is_associated(socket, station)) return fail;
    for (std::string word; words >> word;)
        if (word.find('=') == std::string::npos) return fail;
    return ok;
}

// WPS exists only on a BSS that was enabled with it; then a push-button run
// can start (again) and be cancelled at any time.
std::optional<std::string> wps_pbc(simulator& sim, ctrl_socket& bss, std::string_view, address const&) {
    if (!bss.wps_up) return fail;
    bss.pbc_active = true;
    sim.emit(bss, "WPS-PBC-ACTIVE ");  // before the reply, as hostapd does
    return ok;
}

std::optional<std::string> wps_cancel(simulator& sim, ctrl_socket& bss, std::string_view, address const&) {
    if (!bss.wps_up) return fail;
    // hostapd ends a running push-button search as timed out first.
    if (bss.pbc_active) sim.emit(bss, "WPS-TIMEOUT ");
    bss.pbc_active = false;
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
    register_global_command("PING", match::exact, ping);
    register_global_command("ATTACH", match::exact, attach);
    register_global_command("DETACH", match::exact, detach);
    register_global_command("LEVEL ", match::prefix, level);
    register_global_command("ADD ", match::prefix, add);
    register_global_command("REMOVE ", match::prefix, remove);
    register_global_command("INTERFACES", match::exact, interfaces);

    register_bss_command("PING", match::exact, ping);
    register_bss_command("ATTACH", match::exact, attach);
    register_bss_command("DETACH", match::exact, detach);
    register_bss_command("LEVEL ", match::prefix, level);
    register_bss_command("SET ", match::prefix, set);
    register_bss_command("GET ", match::prefix, get);
    register_bss_command("STATUS", match::exact, status);
    register_bss_command("ENABLE", match::prefix, enable);
    register_bss_command("DISABLE", match::prefix, disable);
    register_bss_command("RELOAD", match::prefix, reload);
    register_bss_command("REQ_BEACON ", match::prefix, req_beacon);
    register_bss_command("BSS_TM_REQ ", match::prefix, bss_tm_req);
    register_bss_command("WPS_PBC", match::exact, wps_pbc);
    register_bss_command("WPS_CANCEL", match::exact, wps_cancel);
    register_bss_command("QOR_RESET_OWE_PARAMS", match::exact, reset_owe_params);
}

}  // namespace qor::sim::hostapd
