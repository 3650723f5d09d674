// The simulated router's command: loads libostra_hal.so as the WLAN daemon
// does, plays a scenario against it and shows what a router engineer wants
// to see (the library's log, the peers' traffic and every event to the
// daemon), as text and optionally as JSON lines.
#include "router.hpp"
#include "sim_hostapd_control.hpp"

#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using ostra_router::json;
namespace rt = qor::runtime;

struct options {
    std::string scenario = "scenarios/default.json";
    std::string library = OSTRA_HAL_SO;
    std::string json_path;  // "-" for standard output
    std::string check_readme;
    bool real_time = false;
    bool keep_root = false;
};

void usage() {
    std::cerr
        << "usage: ostra_router [--real-time] [--json FILE|-] [--keep-root] [--lib PATH] [SCENARIO.json]\n"
           "       ostra_router --check-readme README.md\n";
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--real-time")
            o.real_time = true;
        else if (arg == "--json")
            o.json_path = value();
        else if (arg == "--keep-root")
            o.keep_root = true;
        else if (arg == "--lib")
            o.library = value();
        else if (arg == "--check-readme")
            o.check_readme = value();
        else if (arg == "-h" || arg == "--help") {
            usage();
            std::exit(0);
        } else if (!arg.empty() && arg[0] == '-')
            throw std::invalid_argument("unknown option " + arg);
        else
            o.scenario = arg;
    }
    return o;
}

// The README's step table against the router's: every step listed with
// exactly its fields, and no step missing. Fields are the backquoted names of
// the second column outside parentheses (inside them are a field's parts).
int check_readme(std::string const& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::map<std::string, std::set<std::string>> listed;
    bool in_table = false;
    std::regex const quoted("`([a-z_0-9]+)`");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| step | fields |", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table || line.rfind("|---", 0) == 0) continue;
        if (line.rfind("| ", 0) != 0) break;
        std::vector<std::string> columns;
        std::istringstream cells(line.substr(1));
        for (std::string cell; std::getline(cells, cell, '|');) columns.push_back(cell);
        if (columns.size() != 3) throw std::runtime_error(path + ": a step row has three columns: " + line);
        std::string const& names = columns[0];
        std::string fields_text;
        int depth = 0;
        for (char c : columns[1]) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            if (depth == 0 && c != ')') fields_text += c;
        }
        std::set<std::string> fields;
        for (std::sregex_iterator f(fields_text.begin(), fields_text.end(), quoted), end; f != end; ++f)
            fields.insert((*f)[1]);
        for (std::sregex_iterator n(names.begin(), names.end(), quoted), end; n != end; ++n)
            listed[(*n)[1]] = fields;
    }
    int faults = 0;
    auto fault = [&](std::string const& text) {
        std::cerr << path << ": " << text << "\n";
        ++faults;
    };
    auto joined = [](auto const& names) {
        std::string text;
        for (auto const& n : names) text += (text.empty() ? "" : " ") + std::string(n);
        return text.empty() ? std::string("none") : text;
    };
    for (auto const& kind : ostra_router::router::steps()) {
        auto const found = listed.find(kind.name);
        if (found == listed.end()) {
            fault(std::string("step \"") + kind.name + "\" is not in the table");
            continue;
        }
        std::set<std::string> const fields(kind.fields.begin(), kind.fields.end());
        if (found->second != fields)
            fault(std::string("step \"") + kind.name + "\" has the fields " + joined(fields) +
                  ", the table lists " + joined(found->second));
        listed.erase(found);
    }
    for (auto const& [name, fields] : listed)
        fault("the table lists \"" + name + "\", which the router does not know");
    return faults == 0 ? 0 : 1;
}

// A scenario may state what the run must show: "expect" lists patterns that
// text lines must match, in this order; "expect_absent" patterns no line may
// match; "expect_error" a pattern the step
// failure must match (a scenario that shows how the router fails).
std::string unmet_expectation(json const& scenario, std::vector<std::string> const& lines,
                              std::string const& failure) {
    std::string const expected_error = scenario.value("expect_error", std::string());
    if (expected_error.empty() && !failure.empty()) return failure;
    if (!expected_error.empty() && !std::regex_search(failure, std::regex(expected_error)))
        return failure.empty() ? "no step failed, expected an error matching \"" + expected_error + "\""
                               : "the error \"" + failure + "\" does not match \"" + expected_error + "\"";
    std::size_t at = 0;
    for (json const& pattern : scenario.value("expect", json::array())) {
        std::regex const re(pattern.get<std::string>());
        while (at < lines.size() && !std::regex_search(lines[at], re)) ++at;
        if (at == lines.size()) return "expected a line matching \"" + pattern.get<std::string>() + "\"";
        ++at;
    }
    for (json const& pattern : scenario.value("expect_absent", json::array())) {
        std::regex const re(pattern.get<std::string>());
        for (auto const& line : lines)
            if (std::regex_search(line, re))
                return "a line matches \"" + pattern.get<std::string>() + "\", which must not show: " + line;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        options const opts = parse(argc, argv);
        if (!opts.check_readme.empty()) return check_readme(opts.check_readme);
        std::ifstream file(opts.scenario);
        if (!file) throw std::runtime_error("cannot read scenario " + opts.scenario);
        json const scenario = json::parse(file);
        ostra_router::check_fields(
            scenario, {"name", "board", "peers", "steps", "expect", "expect_absent", "expect_error"},
            "scenario");

        rt::reset(opts.real_time ? rt::clock_mode::real_time : rt::clock_mode::virtual_time);
        ostra_router::output out(opts.json_path);
        rt::set_log_echo([&](rt::log_record const& r) { out.log(r); });
        rt::set_event_echo([&](rt::event_record const& e) { out.event(e); });

        out.step(rt::now_ms(), "scenario: " + scenario.value("name", opts.scenario));
        qor::sim::hostapd::private_network_namespace();
        ostra_router::library hal(opts.library);
        std::string failure;
        {
            ostra_router::router board(scenario, hal, out, opts.keep_root);
            failure = board.play(scenario);
            if (opts.keep_root) std::cerr << "ostra_router: root kept at " << board.root().string() << "\n";
        }
        rt::set_log_echo(nullptr);
        rt::set_event_echo(nullptr);
        if (std::string const unmet = unmet_expectation(scenario, out.lines(), failure); !unmet.empty()) {
            std::cerr << "ostra_router: " << unmet << "\n";
            return 1;
        }
        return 0;
    } catch (std::exception const& e) {
        std::cerr << "ostra_router: " << e.what() << "\n";
        return 1;
    }
}
