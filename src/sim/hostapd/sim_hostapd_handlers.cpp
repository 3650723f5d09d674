// The commands the simulator understands, as hostapd answers them. Each
// command is one registered handler; later features add theirs here.
#include "sim_hostapd.hpp"

#include <algorithm>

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
}

}  // namespace qor::sim::hostapd
