#include "router_output.hpp"

#include <cstdio>
#include <iostream>
#include <regex>
#include <stdexcept>

namespace ostra_router {

std::string without_secret(std::string const& command) {
    for (char const* name :
         {"SET wpa_passphrase ", "SET wpa_psk ", "SET sae_password ", "SET auth_server_shared_secret "})
        if (command.rfind(name, 0) == 0) return name + std::string("********");
    return command;
}

output::output(output_options const& options) : options_(options) {
    if (options.json_path == "-") {
        json_ = &std::cout;
        text_ = &std::cerr;
    } else {
        text_ = &std::cout;
        if (!options.json_path.empty()) {
            file_ = std::make_unique<std::ofstream>(options.json_path);
            if (!*file_) throw std::runtime_error("cannot write " + options.json_path);
            json_ = file_.get();
        }
    }
}

std::string output::clean(std::string text) const {
    if (!options_.stable) return text;
    if (!root_.empty())
        for (std::size_t at; (at = text.find(root_)) != std::string::npos;) text.erase(at, root_.size());
    // Numbers of the process and the hour that the library's own lines
    // carry: a netlink port and sequence number (libnl starts it from the
    // clock) in a message dump, hostapd's pid in the process list it logs.
    static std::regex const port("\\.(port|seq) = -?[0-9]+");
    static std::regex const pid(" +[0-9]+( \\? +[0-9:]+ )");
    if (text.find(".port = ") != std::string::npos || text.find(".seq = ") != std::string::npos)
        text = std::regex_replace(text, port, ".$1 = ($1)");
    if (text.find(" ? ") != std::string::npos) text = std::regex_replace(text, pid, " (pid)$1");
    return text;
}

void output::log(rt::log_record const& r) {
    ++activity_;
    std::string const where = options_.stable ? r.file : r.file + ":" + std::to_string(r.line);
    if (!text(time(r.time_ms) + " log " + rt::level_name(r.level) + " " + where + " " + r.function + ": " +
              r.text))
        return;
    json line{{"t_ms", r.time_ms},  {"kind", "log"},  {"level", rt::level_name(r.level)},
              {"logger", r.logger}, {"file", r.file}, {"function", r.function},
              {"text", r.text}};
    if (!options_.stable) line["line"] = r.line;
    emit(line);
}

void output::event(rt::event_record const& e) {
    ++events_[e.channel];
    ++activity_;
    if (!text(time(e.time_ms) + " event " + qor::sim::event_to_text(e))) return;
    if (json_ != nullptr) {
        json line = json::parse(qor::sim::event_to_json(e));
        line["kind"] = "event";
        line["t_ms"] = e.time_ms;
        line["bytes"] = hex(e.data);
        emit(line);
    }
}

std::size_t output::events(std::string const& channel) const {
    auto const found = events_.find(channel);
    return found == events_.end() ? 0 : found->second;
}

void output::module(uint64_t now, std::string const& name, std::string const& parameters, int result) {
    if (!text(time(now) + " kernel insmod " + name + (parameters.empty() ? "" : " " + parameters) +
              (result == 0 ? "" : " -> errno " + std::to_string(result))))
        return;
    emit({{"t_ms", now}, {"kind", "module"}, {"name", name}, {"parameters", parameters}, {"result", result}});
}

void output::module_unload(uint64_t now, std::string const& name, unsigned flags, int result) {
    if (!text(time(now) + " kernel rmmod " + name +
              (result == 0 ? "" : " -> errno " + std::to_string(result))))
        return;
    emit({{"t_ms", now}, {"kind", "module_unload"}, {"name", name}, {"flags", flags}, {"result", result}});
}

void output::prepare(uint64_t now, std::string const& argument) {
    if (!text(time(now) + " script wlan_driver_prepare.sh " + argument)) return;
    emit({{"t_ms", now}, {"kind", "prepare_script"}, {"argument", argument}});
}

void output::hostapd_start(uint64_t now, std::vector<std::string> const& argv, pid_t pid) {
    std::string joined;
    for (auto const& a : argv) joined += " " + a;
    if (options_.stable) {
        if (!text(time(now) + " hostapd started:" + joined)) return;
        emit({{"t_ms", now}, {"kind", "hostapd_start"}, {"argv", argv}});
        return;
    }
    if (!text(time(now) + " hostapd started (pid " + std::to_string(pid) + "):" + joined)) return;
    emit({{"t_ms", now}, {"kind", "hostapd_start"}, {"argv", argv}, {"pid", pid}});
}

void output::hostapd_signal(uint64_t now, std::string const& signal) {
    if (!text(time(now) + " hostapd received " + signal)) return;
    emit({{"t_ms", now}, {"kind", "hostapd_signal"}, {"signal", signal}});
}

void output::hostapd_exit(uint64_t now, int code) {
    if (!text(time(now) + " hostapd exited with " + std::to_string(code))) return;
    emit({{"t_ms", now}, {"kind", "hostapd_exit"}, {"code", code}});
}

void output::hostapd_command(uint64_t now, std::string const& socket, std::string const& received) {
    std::string const command = without_secret(received);
    if (!text(time(now) + " hostapd " + socket + " <- " + command)) return;
    emit({{"t_ms", now}, {"kind", "hostapd_command"}, {"socket", socket}, {"command", command}});
}

void output::netlink_request(uint64_t now, std::string const& what, std::string const& attributes_text,
                             json const& attributes, bool observer) {
    if (observer && !options_.verbose) return;
    if (!text(time(now) + (observer ? " kernel nl80211 (observer) <- " : " kernel nl80211 <- ") + what +
              attributes_text))
        return;
    emit({{"t_ms", now},
          {"kind", "nl80211_request"},
          {"command", what},
          {"attributes", attributes},
          {"observer", observer}});
}

void output::step(uint64_t now, std::string const& what) {
    if (!text(time(now) + " step " + what)) return;
    emit({{"t_ms", now}, {"kind", "step"}, {"step", what}});
}

void output::channel_map(uint64_t now, int radio, std::string const& channels, json const& entries) {
    if (!text(time(now) + " channels radio " + std::to_string(radio) + ":" + channels)) return;
    emit({{"t_ms", now}, {"kind", "channel_map"}, {"radio", radio}, {"channels", entries}});
}

void output::error(uint64_t now, std::string const& what) {
    if (!text(time(now) + " error " + what)) return;
    emit({{"t_ms", now}, {"kind", "error"}, {"text", what}});
}

bool output::text(std::string line) {
    line = clean(std::move(line));
    for (auto const& pattern : quiet_)
        if (std::regex_search(line, pattern)) return false;
    if (text_ != nullptr) *text_ << line << "\n";
    if (sink_) sink_(line);
    return true;
}

std::string output::time(uint64_t ms) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "[%8.3f]", static_cast<double>(ms) / 1000.0);
    return buffer;
}

void output::emit(json const& line) {
    if (json_ != nullptr) *json_ << clean(line.dump()) << "\n";
}

}  // namespace ostra_router
