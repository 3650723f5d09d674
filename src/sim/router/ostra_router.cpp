// The simulated router's command: loads libostra_hal.so as the WLAN daemon
// does, plays a scenario against it and shows what a router engineer wants
// to see (the library's log, the peers' traffic and every event to the
// daemon), as text and optionally as JSON lines.
#include "router.hpp"
#include "sim_hostapd_control.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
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
    std::string expected;  // compare the stable text with this file
    bool update_expected = false;
    bool stable = false;
    bool verbose = false;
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
        else if (arg == "--stable")
            o.stable = true;
        else if (arg == "--verbose")
            o.verbose = true;
        else if (arg == "--expected")
            o.expected = value();
        else if (arg == "--update-expected")
            o.update_expected = true;
        else if (arg == "-h" || arg == "--help") {
            usage();
            std::exit(0);
        } else if (!arg.empty() && arg[0] == '-')
            throw std::invalid_argument("unknown option " + arg);
        else
            o.scenario = arg;
    }
    // Tools and expected files want the same bytes from every run.
    o.stable = o.stable || !o.json_path.empty() || !o.expected.empty() || o.update_expected;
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
// match; "expect_error" a pattern the step failure must match (a scenario
// that shows how the router fails). Lines are checked as they are printed,
// so a long run keeps none of them.
class expectations {
public:
    explicit expectations(json const& scenario)
        : expected_error_(scenario.value("expect_error", std::string())) {
        for (json const& pattern : scenario.value("expect", json::array()))
            ordered_.emplace_back(pattern.get<std::string>(), std::regex(pattern.get<std::string>()));
        for (json const& pattern : scenario.value("expect_absent", json::array()))
            absent_.emplace_back(pattern.get<std::string>(), std::regex(pattern.get<std::string>()));
    }

    void line(std::string const& text) {
        if (next_ < ordered_.size() && std::regex_search(text, ordered_[next_].second)) ++next_;
        if (!absent_hit_.empty()) return;
        for (auto const& [pattern, re] : absent_)
            if (std::regex_search(text, re))
                absent_hit_ = "a line matches \"" + pattern + "\", which must not show: " + text;
    }

    // Empty when the run showed what the scenario asks.
    std::string unmet(std::string const& failure) const {
        if (expected_error_.empty() && !failure.empty()) return failure;
        if (!expected_error_.empty() && !std::regex_search(failure, std::regex(expected_error_)))
            return failure.empty()
                       ? "no step failed, expected an error matching \"" + expected_error_ + "\""
                       : "the error \"" + failure + "\" does not match \"" + expected_error_ + "\"";
        if (next_ < ordered_.size()) return "expected a line matching \"" + ordered_[next_].first + "\"";
        return absent_hit_;
    }

private:
    std::string expected_error_;
    std::vector<std::pair<std::string, std::regex>> ordered_;
    std::vector<std::pair<std::string, std::regex>> absent_;
    std::size_t next_ = 0;
    std::string absent_hit_;
};

// The expected output of a scenario: the file beside it.
std::string expected_path(std::string const& scenario) {
    std::string path = scenario;
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0) path.resize(path.size() - 5);
    return path + ".expected";
}

// Compares the run's text with the expected file; on a difference prints
// the unified diff (diff -u, as a reviewer reads it) and returns false.
bool matches_expected(std::string const& expected, std::string const& actual) {
    std::ifstream in(expected, std::ios::binary);
    std::string const wanted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in && wanted == actual) return true;
    char path[] = "/tmp/ostra_router_actual_XXXXXX";
    int const fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot write the actual output");
    ::close(fd);
    std::ofstream(path, std::ios::binary) << actual;
    std::cerr << "ostra_router: the output differs from " << expected
              << " (after a deliberate change: ostra_router --update-expected "
              << "SCENARIO.json)\n";
    std::string const command = "diff -u '" + expected + "' '" + path + "' | head -n 200 >&2";
    if (std::system(command.c_str()) != 0) std::cerr << "ostra_router: diff failed\n";
    ::unlink(path);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The peers' records are dropped once shown; a heap given back to the
    // system after every second of a long run would be faulted in again.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    try {
        options const opts = parse(argc, argv);
        if (!opts.check_readme.empty()) return check_readme(opts.check_readme);
        std::ifstream file(opts.scenario);
        if (!file) throw std::runtime_error("cannot read scenario " + opts.scenario);
        json const scenario = json::parse(file);
        ostra_router::check_fields(
            scenario, {"name", "board", "peers", "steps", "quiet", "expect", "expect_absent", "expect_error"},
            "scenario");

        rt::reset(opts.real_time ? rt::clock_mode::real_time : rt::clock_mode::virtual_time);
        ostra_router::output out({opts.json_path, opts.stable, opts.verbose});
        expectations check(scenario);
        // Lines the scenario keeps out of the output, such as a periodic request.
        std::vector<std::regex> quiet;
        for (json const& pattern : scenario.value("quiet", json::array()))
            quiet.emplace_back(pattern.get<std::string>());
        std::string text;
        bool const keep_text = !opts.expected.empty() || opts.update_expected;
        out.set_line_sink([&](std::string const& line) {
            check.line(line);
            if (keep_text) text += line + "\n";
        });
        out.set_quiet(std::move(quiet));
        if (keep_text) out.set_text_stream(nullptr);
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
        int status = 0;
        if (std::string const unmet = check.unmet(failure); !unmet.empty()) {
            std::cerr << "ostra_router: " << unmet << "\n";
            status = 1;
        }
        if (opts.update_expected) {
            std::ofstream(expected_path(opts.scenario), std::ios::binary | std::ios::trunc) << text;
        } else if (!opts.expected.empty() && !matches_expected(opts.expected, text)) {
            status = 1;
        }
        return status;
    } catch (std::exception const& e) {
        std::cerr << "ostra_router: " << e.what() << "\n";
        return 1;
    }
}
