// What the simulated router prints: text lines with the loop's time, and
// optionally the same as JSON lines for tools.
#pragma once

#include "event_decoder.hpp"
#include "router_decode.hpp"

#include <runtime/runtime_sim.hpp>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostra_router {

namespace rt = qor::runtime;
using json = nlohmann::json;

// A passphrase, PSK or password that hostapd was given is not shown.
inline std::string without_secret(std::string const& command) {
    for (char const* name :
         {"SET wpa_passphrase ", "SET wpa_psk ", "SET sae_password ", "SET auth_server_shared_secret "})
        if (command.rfind(name, 0) == 0) return name + std::string("********");
    return command;
}

class output {
public:
    explicit output(std::string const& json_path) {
        if (json_path == "-")
            json_ = &std::cout;
        else if (!json_path.empty()) {
            file_ = std::make_unique<std::ofstream>(json_path);
            if (!*file_) throw std::runtime_error("cannot write " + json_path);
            json_ = file_.get();
        }
    }

    void log(rt::log_record const& r) {
        text(time(r.time_ms) + " log " + rt::level_name(r.level) + " " + r.file + ":" +
             std::to_string(r.line) + " " + r.function + ": " + r.text);
        emit({{"t_ms", r.time_ms},
              {"kind", "log"},
              {"level", rt::level_name(r.level)},
              {"logger", r.logger},
              {"file", r.file},
              {"function", r.function},
              {"line", r.line},
              {"text", r.text}});
    }

    void event(rt::event_record const& e) {
        text(time(e.time_ms) + " event " + qor::sim::event_to_text(e));
        if (json_ != nullptr) {
            json line = json::parse(qor::sim::event_to_json(e));
            line["kind"] = "event";
            line["t_ms"] = e.time_ms;
            line["bytes"] = hex(e.data);
            emit(line);
        }
    }

    void module(uint64_t now, std::string const& name, std::string const& parameters, int result) {
        text(time(now) + " kernel insmod " + name + (parameters.empty() ? "" : " " + parameters) +
             (result == 0 ? "" : " -> errno " + std::to_string(result)));
        emit({{"t_ms", now},
              {"kind", "module"},
              {"name", name},
              {"parameters", parameters},
              {"result", result}});
    }

    void module_unload(uint64_t now, std::string const& name, unsigned flags, int result) {
        text(time(now) + " kernel rmmod " + name +
             (result == 0 ? "" : " -> errno " + std::to_string(result)));
        emit(
            {{"t_ms", now}, {"kind", "module_unload"}, {"name", name}, {"flags", flags}, {"result", result}});
    }

    void prepare(uint64_t now, std::string const& argument) {
        text(time(now) + " script wlan_driver_prepare.sh " + argument);
        emit({{"t_ms", now}, {"kind", "prepare_script"}, {"argument", argument}});
    }

    void hostapd_start(uint64_t now, std::vector<std::string> const& argv, pid_t pid) {
        std::string joined;
        for (auto const& a : argv) joined += " " + a;
        text(time(now) + " hostapd started (pid " + std::to_string(pid) + "):" + joined);
        emit({{"t_ms", now}, {"kind", "hostapd_start"}, {"argv", argv}, {"pid", pid}});
    }

    void hostapd_signal(uint64_t now, std::string const& signal) {
        text(time(now) + " hostapd received " + signal);
        emit({{"t_ms", now}, {"kind", "hostapd_signal"}, {"signal", signal}});
    }

    void hostapd_exit(uint64_t now, int code) {
        text(time(now) + " hostapd exited with " + std::to_string(code));
        emit({{"t_ms", now}, {"kind", "hostapd_exit"}, {"code", code}});
    }

    void hostapd_command(uint64_t now, std::string const& socket, std::string const& received) {
        std::string const command = without_secret(received);
        text(time(now) + " hostapd " + socket + " <- " + command);
        emit({{"t_ms", now}, {"kind", "hostapd_command"}, {"socket", socket}, {"command", command}});
    }

    void netlink_request(uint64_t now, std::string const& what, std::string const& attributes_text,
                         json const& attributes) {
        text(time(now) + " kernel nl80211 <- " + what + attributes_text);
        emit({{"t_ms", now}, {"kind", "nl80211_request"}, {"command", what}, {"attributes", attributes}});
    }

    void step(uint64_t now, std::string const& what) {
        text(time(now) + " step " + what);
        emit({{"t_ms", now}, {"kind", "step"}, {"step", what}});
    }

    void channel_map(uint64_t now, int radio, std::string const& channels, json const& entries) {
        text(time(now) + " channels radio " + std::to_string(radio) + ":" + channels);
        emit({{"t_ms", now}, {"kind", "channel_map"}, {"radio", radio}, {"channels", entries}});
    }

    void error(uint64_t now, std::string const& what) {
        text(time(now) + " error " + what);
        emit({{"t_ms", now}, {"kind", "error"}, {"text", what}});
    }

    // Every text line so far, for a scenario's expectations.
    std::vector<std::string> const& lines() const noexcept { return lines_; }

private:
    void text(std::string const& line) {
        (json_ == &std::cout ? std::cerr : std::cout) << line << "\n";
        lines_.push_back(line);
    }
    static std::string time(uint64_t ms) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "[%8.3f]", static_cast<double>(ms) / 1000.0);
        return buffer;
    }
    void emit(json const& line) {
        if (json_ != nullptr) *json_ << line.dump() << "\n";
    }

    std::unique_ptr<std::ofstream> file_;
    std::ostream* json_ = nullptr;
    std::vector<std::string> lines_;
};
}  // namespace ostra_router
