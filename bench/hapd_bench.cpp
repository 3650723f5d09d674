// One hostapd command round trip ("PING") through the library's control
// socket, against a minimal raw UNIX-datagram client sending the same
// command to the same hostapd: the floor. Run against the simulated hostapd
// and against Debian's, one after the other (both peers' clients would bind
// the same abstract name). The paired run gives the figure to compare.
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_wrapper.hpp"

#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;
namespace sim = qor::sim::hostapd;
namespace fs = std::filesystem;

namespace {

class peer {
public:
    explicit peer(fs::path const& program) : root_(program) {
        set_filesystem_root(root_.path());
        global_path_ = target_path("/var/run/hostapd/global");
        hostapd_ = std::make_unique<hal_hostapd>();
        if (!sim::wait_for([&] { return fs::exists(global_path_); }))
            throw std::runtime_error("no global socket");
        rt::advance(1000);
        if (!hostapd_->global_control().is_ready()) throw std::runtime_error("global control not connected");

        raw_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::memcpy(local.sun_path + 1, "rawbench", 8);
        sockaddr_un remote{};
        remote.sun_family = AF_UNIX;
        std::memcpy(remote.sun_path, global_path_.c_str(), global_path_.string().size());
        if (::bind(raw_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            ::connect(raw_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0)
            throw std::runtime_error("raw client");
    }
    ~peer() {
        ::close(raw_);
        hostapd_.reset();
        set_filesystem_root("/");
    }

    hal_hapd_global_control const& library() const { return hostapd_->global_control(); }
    int raw() const { return raw_; }

private:
    sim::test_root root_;
    fs::path global_path_;
    std::unique_ptr<hal_hostapd> hostapd_;
    int raw_ = -1;
};

std::unique_ptr<peer> current;
fs::path current_program;

// Benchmarks run in registration order, so each peer starts once.
peer& use(fs::path const& program) {
    if (!current || current_program != program) {
        current.reset();
        rt::reset(rt::clock_mode::virtual_time);
        current = std::make_unique<peer>(program);
        current_program = program;
    }
    return *current;
}

void library_round_trip(benchmark::State& state, fs::path const& program) {
    auto const& library = use(program).library();
    for (auto _ : state) {
        std::string reply = library.send_cmd_sync("PING");
        if (reply != "PONG") state.SkipWithError("unexpected reply");
        benchmark::DoNotOptimize(reply);
    }
}

void raw_round_trip(benchmark::State& state, fs::path const& program) {
    int const raw = use(program).raw();
    char buffer[4096];
    for (auto _ : state) {
        if (::send(raw, "PING", 4, 0) != 4) state.SkipWithError("send");
        ssize_t n = ::recv(raw, buffer, sizeof(buffer), 0);
        if (n != 5) state.SkipWithError("unexpected reply");
        benchmark::DoNotOptimize(buffer);
    }
}

// Library and raw client in turn, each round trip timed on its own: on a
// shared machine the load drifts between two separate runs, and the ratio
// of two such runs says little. Reports the mean of each and their ratio.
void paired_round_trip(benchmark::State& state, fs::path const& program) {
    auto& both = use(program);
    auto const& library = both.library();
    int const raw = both.raw();
    char buffer[4096];
    using clock = std::chrono::steady_clock;
    clock::duration library_time{};
    clock::duration raw_time{};
    for (auto _ : state) {
        auto const start = clock::now();
        std::string reply = library.send_cmd_sync("PING");
        auto const middle = clock::now();
        if (::send(raw, "PING", 4, 0) != 4) state.SkipWithError("send");
        ssize_t const n = ::recv(raw, buffer, sizeof(buffer), 0);
        auto const end = clock::now();
        if (reply != "PONG" || n != 5) state.SkipWithError("unexpected reply");
        library_time += middle - start;
        raw_time += end - middle;
        benchmark::DoNotOptimize(buffer);
    }
    auto const ns = [&](clock::duration total) {
        return std::chrono::duration<double, std::nano>(total).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["library_ns"] = ns(library_time);
    state.counters["raw_ns"] = ns(raw_time);
    state.counters["library_over_raw"] =
        std::chrono::duration<double>(library_time) / std::chrono::duration<double>(raw_time);
}

void register_pair(std::string const& name, fs::path const& program) {
    benchmark::RegisterBenchmark((name + "/library_ping").c_str(), library_round_trip, program);
    benchmark::RegisterBenchmark((name + "/raw_ping_floor").c_str(), raw_round_trip, program);
    benchmark::RegisterBenchmark((name + "/paired_ping").c_str(), paired_round_trip, program);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!sim::private_network_namespace())
        std::cerr << "no private network namespace: another user of the control names may interfere\n";
    register_pair("sim_hostapd", sim::program());
    if (fs::exists("/usr/sbin/hostapd"))
        register_pair("debian_hostapd", "/usr/sbin/hostapd");
    else
        std::cerr << "Debian's hostapd is not installed; its pair is skipped\n";
    benchmark::RunSpecifiedBenchmarks();
    current.reset();
    benchmark::Shutdown();
    return 0;
}
