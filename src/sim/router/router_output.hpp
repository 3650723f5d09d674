// What the simulated router prints: text lines with the loop's time, and
// optionally the same as JSON lines for tools. Stable output (--stable, and
// always with --json) leaves out what differs from run to run or with every
// edit of the library: the run's temporary root (paths read as on the
// target), pids and source line numbers.
#pragma once

#include "event_decoder.hpp"
#include "router_decode.hpp"

#include <runtime/runtime_sim.hpp>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace ostra_router {

namespace rt = qor::runtime;
using json = nlohmann::json;

// A passphrase, PSK or password that hostapd was given is not shown.
std::string without_secret(std::string const& command);

struct output_options {
    std::string json_path;  // "-" for standard output
    bool stable = false;
    bool verbose = false;  // also the observer's own requests
};

class output {
public:
    explicit output(output_options const& options);

    // The run's temporary root, left out of stable output.
    void set_root(std::string const& root) { root_ = root; }
    // Receives every text line as printed (for a scenario's expectations).
    void set_line_sink(std::function<void(std::string const&)> sink) { sink_ = std::move(sink); }
    bool stable() const noexcept { return options_.stable; }
    // Text lines matching one of these are left out (text and JSON).
    void set_quiet(std::vector<std::regex> patterns) { quiet_ = std::move(patterns); }
    // Where text lines go; null: only to the line sink.
    void set_text_stream(std::ostream* stream) { text_ = stream; }

    void log(rt::log_record const& r);
    void event(rt::event_record const& e);
    void module(uint64_t now, std::string const& name, std::string const& parameters, int result);
    void module_unload(uint64_t now, std::string const& name, unsigned flags, int result);
    void prepare(uint64_t now, std::string const& argument);
    void hostapd_start(uint64_t now, std::vector<std::string> const& argv, pid_t pid);
    void hostapd_signal(uint64_t now, std::string const& signal);
    void hostapd_exit(uint64_t now, int code);
    void hostapd_command(uint64_t now, std::string const& socket, std::string const& received);
    // An observer's request shows only in verbose output.
    void netlink_request(uint64_t now, std::string const& what, std::string const& attributes_text,
                         json const& attributes, bool observer);
    void step(uint64_t now, std::string const& what);
    void channel_map(uint64_t now, int radio, std::string const& channels, json const& entries);
    void error(uint64_t now, std::string const& what);

    // Log records and events of the library so far: what it did.
    std::size_t activity() const noexcept { return activity_; }
    // Events to the daemon printed so far on that channel ("set_config", ...).
    std::size_t events(std::string const& channel) const;

private:
    // False when the line is one to leave out.
    bool text(std::string line);
    void emit(json const& line);
    std::string clean(std::string text) const;
    static std::string time(uint64_t ms);

    output_options options_;
    std::unique_ptr<std::ofstream> file_;
    std::ostream* json_ = nullptr;
    std::ostream* text_ = nullptr;
    std::string root_;
    std::function<void(std::string const&)> sink_;
    std::map<std::string, std::size_t> events_;
    std::size_t activity_ = 0;
    std::vector<std::regex> quiet_;
};

}  // namespace ostra_router
