// The simulated router: loads libostra_hal.so as the WLAN daemon does, plays
// a scenario against it and shows what a router engineer wants to see (the
// library's log, its state transitions and every event to the daemon), as
// text and optionally as JSON lines.
#include <runtime/runtime_sim.hpp>

#include "event_decoder.hpp"
#include "ostra_hal_sim.h"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"

#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace rt = qor::runtime;
using json = nlohmann::json;

namespace {

struct options {
    std::string scenario = "scenarios/default.json";
    std::string library = OSTRA_HAL_SO;
    std::string json_path;  // "-" for standard output
    bool real_time = false;
};

void usage() {
    std::cerr << "usage: ostra_router [--real-time] [--json FILE|-] [--lib PATH] [SCENARIO.json]\n";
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
        else if (arg == "--lib")
            o.library = value();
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

std::string hex(std::vector<uint8_t> const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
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
        text() << time(r.time_ms) << " log " << rt::level_name(r.level) << " " << r.file << ":" << r.line
               << " " << r.function << ": " << r.text << "\n";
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
        text() << time(e.time_ms) << " event " << qor::sim::event_to_text(e) << "\n";
        if (json_ != nullptr) {
            json line = json::parse(qor::sim::event_to_json(e));
            line["kind"] = "event";
            line["t_ms"] = e.time_ms;
            line["bytes"] = hex(e.data);
            emit(line);
        }
    }

    void module(uint64_t now, std::string const& name, std::string const& parameters, int result) {
        text() << time(now) << " kernel insmod " << name << (parameters.empty() ? "" : " " + parameters)
               << (result == 0 ? "" : " -> errno " + std::to_string(result)) << "\n";
        emit({{"t_ms", now},
              {"kind", "module"},
              {"name", name},
              {"parameters", parameters},
              {"result", result}});
    }

    void hostapd_command(uint64_t now, std::string const& socket, std::string const& command) {
        text() << time(now) << " hostapd " << socket << " <- " << command << "\n";
        emit({{"t_ms", now}, {"kind", "hostapd_command"}, {"socket", socket}, {"command", command}});
    }

    void netlink_request(uint64_t now, std::string const& what) {
        text() << time(now) << " kernel nl80211 <- " << what << "\n";
        emit({{"t_ms", now}, {"kind", "nl80211_request"}, {"command", what}});
    }

    void step(uint64_t now, std::string const& what) {
        text() << time(now) << " step " << what << "\n";
        emit({{"t_ms", now}, {"kind", "step"}, {"step", what}});
    }

private:
    std::ostream& text() { return json_ == &std::cout ? std::cerr : std::cout; }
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
};

class library {
public:
    explicit library(std::string const& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load library: ") + dlerror());
    }
    ~library() { dlclose(handle_); }
    library(library const&) = delete;
    library& operator=(library const&) = delete;

    template <class F>
    F* get(char const* name) const {
        void* address = dlsym(handle_, name);
        if (address == nullptr) throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<F*>(address);
    }

private:
    void* handle_;
};

uint8_t band_code(std::string const& band) {
    if (band == "2.4") return KESTRIX_RADIO_BAND_2G4;
    if (band == "5") return KESTRIX_RADIO_BAND_5G;
    if (band == "6") return KESTRIX_RADIO_BAND_6G;
    throw std::invalid_argument("unknown band \"" + band + "\"");
}

qor::sim::board_description read_board(json const& scenario) {
    qor::sim::board_description board;
    json const b = scenario.value("board", json::object());
    board.revision = b.value("revision", board.revision);
    board.sub_revision = b.value("sub_revision", board.sub_revision);
    board.country = b.value("country", board.country);
    board.lifetest = b.value("lifetest", board.lifetest);
    board.outdoor = b.value("outdoor", board.outdoor);
    for (json const& r : b.value("radios", json::array())) {
        qor::sim::radio_description radio;
        radio.id = r.value("id", 0);
        radio.band = band_code(r.value("band", std::string("2.4")));
        radio.interface = r.value("interface", std::string());
        radio.mac = r.value("mac", std::string());
        radio.chip_type = r.value("chip_type", 30);
        board.radios.push_back(radio);
    }
    return board;
}

// The simulated peers of one run and what of theirs has been shown so far.
class router {
public:
    router(json const& scenario, library const& hal, output& out)
        : board_(read_board(scenario)), infos_(board_), root_(SIM_HOSTAPD_PROGRAM), hal_(hal), out_(out) {
        arrange_peers(scenario.value("peers", json::object()));
        hal_.get<void(char const*)>("ostra_hal_sim_set_root")(root_.path().c_str());
        hal_.get<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(&kernel_);
    }
    ~router() {
        hal_.get<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(nullptr);
        hal_.get<void(char const*)>("ostra_hal_sim_set_root")(nullptr);
    }
    router(router const&) = delete;
    router& operator=(router const&) = delete;

    void play(json const& scenario) {
        using step_fn = std::function<void(json const&)>;
        std::map<std::string, step_fn> const steps{
            {"init",
             [&](json const&) {
                 int32_t const status = hal_.get<int32_t()>("lib_hal_init")();
                 out_.step(rt::now_ms(), "lib_hal_init -> " + std::to_string(status));
             }},
            {"deinit",
             [&](json const&) {
                 hal_.get<void()>("lib_hal_deinit")();
                 out_.step(rt::now_ms(), "lib_hal_deinit");
             }},
            {"hardware_init", [&](json const& step) { hardware_init(step.value("wait_ms", 15000u)); }},
            {"hardware_deinit",
             [&](json const&) {
                 out_.step(rt::now_ms(), "lib_hal_hardware_deinit");
                 hal_.get<void()>("lib_hal_hardware_deinit")();
             }},
            {"wait",
             [&](json const& step) {
                 uint64_t const ms = step.value("ms", 0u);
                 out_.step(rt::now_ms(), "wait " + std::to_string(ms) + " ms");
                 rt::advance(ms);
             }},
        };
        for (json const& step : scenario.value("steps", json::array())) {
            std::string const name = step.value("do", "");
            auto found = steps.find(name);
            if (found == steps.end()) throw std::invalid_argument("unknown step \"" + name + "\"");
            found->second(step);
            rt::run_until_idle();
            show_peers();
        }
        // hostapd writes its report as it goes; what it saw last shows here.
        show_peers();
    }

private:
    // How the simulated peers misbehave, for scenarios of failures:
    // {"prepare_exit": 1, "modules": {"mt_wifi": 8}, "hostapd": {"never_bind": true, "start_delay_ms": 2500}}
    void arrange_peers(json const& peers) {
        root_.set_prepare_exit_code(peers.value("prepare_exit", 0));
        json const modules = peers.value("modules", json::object());
        for (auto const& [name, errnum] : modules.items()) kernel_.script_module(name, errnum.get<int>());
        json const hostapd = peers.value("hostapd", json::object());
        qor::sim::hostapd::script script;
        if (hostapd.value("never_bind", false)) script.never_bind();
        if (hostapd.value("stock", false)) script.stock();
        if (unsigned const delay = hostapd.value("start_delay_ms", 0u); delay != 0)
            script.start_delay(std::chrono::milliseconds(delay));
        script.install(root_.path() / "hostapd.script", root_.path() / "hostapd.report");
    }

    void hardware_init(uint64_t wait_ms) {
        out_.step(rt::now_ms(), "lib_hal_hardware_init (revision " + std::to_string(board_.revision) + ", " +
                                    std::to_string(board_.radios.size()) + " radios)");
        std::size_t const before = count("hw_init");
        hal_.get<void(kestrix_hw_infos const*)>("lib_hal_hardware_init")(infos_.get());
        show_peers();
        // hostapd is a real child: the virtual clock moves only once it has
        // had the chance to bind, a second per readiness tick.
        uint64_t const deadline = rt::now_ms() + wait_ms;
        while (count("hw_init") == before && rt::now_ms() < deadline) {
            rt::wait_real([&] { return std::filesystem::exists(root_.path() / "var/run/hostapd/global"); },
                          200);
            rt::advance(1000);
        }
    }

    static std::size_t count(std::string const& channel) {
        std::size_t n = 0;
        for (auto const& e : rt::events()) n += e.channel == channel;
        return n;
    }

    void show_peers() {
        auto const& loads = kernel_.module_loads();
        for (; modules_shown_ < loads.size(); ++modules_shown_) {
            auto const& load = loads[modules_shown_];
            out_.module(rt::now_ms(), load.name, load.parameters, load.result);
        }
        auto const& requests = kernel_.requests();
        for (; requests_shown_ < requests.size(); ++requests_shown_) {
            std::ostringstream what;
            what << requests[requests_shown_].what();
            out_.netlink_request(rt::now_ms(), what.str());
        }
        std::filesystem::path const report_path = root_.path() / "hostapd.report";
        if (!std::filesystem::exists(report_path)) return;
        auto const report = qor::sim::hostapd::report::read(report_path);
        for (; commands_shown_ < report.commands.size(); ++commands_shown_) {
            auto const& c = report.commands[commands_shown_];
            out_.hostapd_command(rt::now_ms(), c.socket, c.text);
        }
    }

    qor::sim::board_description board_;
    qor::sim::hw_infos infos_;
    qor::sim::sim_kernel kernel_;
    qor::sim::board_root root_;
    library const& hal_;
    output& out_;
    std::size_t modules_shown_ = 0;
    std::size_t requests_shown_ = 0;
    std::size_t commands_shown_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        options const opts = parse(argc, argv);
        std::ifstream file(opts.scenario);
        if (!file) throw std::runtime_error("cannot read scenario " + opts.scenario);
        json const scenario = json::parse(file);

        rt::reset(opts.real_time ? rt::clock_mode::real_time : rt::clock_mode::virtual_time);
        output out(opts.json_path);
        rt::set_log_echo([&](rt::log_record const& r) { out.log(r); });
        rt::set_event_echo([&](rt::event_record const& e) { out.event(e); });

        out.step(rt::now_ms(), "scenario: " + scenario.value("name", opts.scenario));
        qor::sim::hostapd::private_network_namespace();
        library hal(opts.library);
        {
            router board(scenario, hal, out);
            board.play(scenario);
        }
        rt::set_log_echo(nullptr);
        rt::set_event_echo(nullptr);
        return 0;
    } catch (std::exception const& e) {
        std::cerr << "ostra_router: " << e.what() << "\n";
        return 1;
    }
}
