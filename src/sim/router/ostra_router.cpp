// The simulated router: loads libostra_hal.so as the WLAN daemon does, plays
// a scenario against it and shows what a router engineer wants to see (the
// library's log, its state transitions and every event to the daemon), as
// text and optionally as JSON lines.
#include <runtime/runtime_sim.hpp>

#include <dlfcn.h>

#include <nlohmann/json.hpp>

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
        text() << time(r.time_ms) << " log " << rt::level_name(r.level) << " " << r.file << ":" << r.line << " "
               << r.function << ": " << r.text << "\n";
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
        text() << time(e.time_ms) << " event " << e.channel;
        if (e.channel == "event_mgr") text() << " 0x" << std::hex << e.id << std::dec;
        text() << " " << e.data.size() << " bytes " << hex(e.data) << "\n";
        emit({{"t_ms", e.time_ms},
              {"kind", "event"},
              {"channel", e.channel},
              {"id", e.id},
              {"bytes", hex(e.data)}});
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

void play(json const& scenario, library const& hal, output& out) {
    using step_fn = std::function<void(json const&)>;
    std::map<std::string, step_fn> const steps{
        {"init",
         [&](json const&) {
             int32_t const status = hal.get<int32_t()>("lib_hal_init")();
             out.step(rt::now_ms(), "lib_hal_init -> " + std::to_string(status));
         }},
        {"deinit",
         [&](json const&) {
             hal.get<void()>("lib_hal_deinit")();
             out.step(rt::now_ms(), "lib_hal_deinit");
         }},
        {"wait",
         [&](json const& step) {
             uint64_t const ms = step.value("ms", 0u);
             out.step(rt::now_ms(), "wait " + std::to_string(ms) + " ms");
             rt::advance(ms);
         }},
    };
    for (json const& step : scenario.value("steps", json::array())) {
        std::string const name = step.value("do", "");
        auto found = steps.find(name);
        if (found == steps.end()) throw std::invalid_argument("unknown step \"" + name + "\"");
        found->second(step);
        rt::run_until_idle();
    }
}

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
        library hal(opts.library);
        play(scenario, hal, out);
        rt::set_log_echo(nullptr);
        rt::set_event_echo(nullptr);
        return 0;
    } catch (std::exception const& e) {
        std::cerr << "ostra_router: " << e.what() << "\n";
        return 1;
    }
}
