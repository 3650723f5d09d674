// A whole configuration of 2 radios x N BSSs (the argument) through
// lib_hal_set_configuration, timed from the call to the set-config event,
// against the floor: a minimal client that sends the same hostapd commands
// (raw UNIX datagrams) and the same driver requests (one libnl socket) to the
// same simulated peers. Only the library's work is timed: the driver's
// reports that the BSSs started are queued with the clock stopped, and what
// the peers received is read after the event. Between runs the BSSs are
// removed again by a configuration that disables them, untimed, and the floor
// replays that removal too, so both start from the same peers.
#include "ap_params.hpp"
#include "include/ostra_hal.h"
#include "include/ostra_hal_sim.h"
#include "ostra_hal_kernel.hpp"
#include "param_list_builder.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"

#include <benchmark/benchmark.h>
#include <linux/nl80211.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <runtime/runtime_sim.hpp>

#include <chrono>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rt = qor::runtime;
namespace fs = std::filesystem;
namespace hapd = qor::sim::hostapd;
using ostra_test::ap_param_list;
using ostra_test::ap_settings;
using ostra_test::configuration_builder;
using ostra_test::param_list_builder;

namespace {

// The library serves one radio per band of the chip: 2.4 and 5 GHz.
constexpr int radios = 2;

using clock = std::chrono::steady_clock;

// A radio's settings, from which the interface names, access point parameters and role ids of its
// BSSs are derived.
struct radio_plan {
    int id;
    uint8_t band;
    char const* ifname;
    uint32_t channel;
    uint16_t width;
};
// The ids enter into arithmetic: interface index 10 + id, and role ids from 100 + id *
// bss_per_radio, so radio 0 has roles 100-115 and radio 1 has 116-131. The ids, bands and
// interface names are repeated in the board description in board's constructor, and the ids again
// in radio_entries_; change them together.
radio_plan const plans[radios] = {{0, KESTRIX_RADIO_BAND_2G4, "ra0", 6, 1},
                                  {1, KESTRIX_RADIO_BAND_5G, "rai0", 36, 4}};

// BSS 0 takes the radio's own interface name and the others get a suffix: for radio 0, n = 0 gives
// "ra0" and n = 3 gives "ra0.3".
std::string bss_name(radio_plan const& r, int n) {
    return n == 0 ? r.ifname : std::string(r.ifname) + "." + std::to_string(n);
}

// What one configuration made the peers do.
struct traffic {
    std::vector<hapd::command_record> hostapd;
    // Whole netlink messages, header included: replay() sends them again, and repeated() strips
    // the header before comparing.
    std::vector<std::vector<uint8_t>> driver;
    std::size_t lookups = 0;  // family lookups the library made
};

class board {
public:
    explicit board(int bss_per_radio) : bss_per_radio_(bss_per_radio), root_(hapd::program()) {
        ostra_hal_sim_set_root(root_.path().c_str());
        ostra_hal_sim_set_kernel(&kernel_);
        for (auto const& r : plans) kernel_.add_interface(r.ifname, 10 + static_cast<unsigned>(r.id));
        hapd::script().install(root_.path() / "hostapd.script", root_.path() / "hostapd.report");
        qor::sim::board_description description = qor::sim::default_board();
        description.revision = 302;
        description.radios = {{0, KESTRIX_RADIO_BAND_2G4, "ra0", "02:00:00:00:01:00", 30},
                              {1, KESTRIX_RADIO_BAND_5G, "rai0", "02:00:00:00:02:00", 30}};
        qor::sim::hw_infos infos(description);
        if (lib_hal_init() != 0) throw std::runtime_error("init");
        lib_hal_hardware_init(infos.get());
        if (!hapd::wait_for([&] { return fs::exists(root_.path() / "var/run/hostapd/global"); }))
            throw std::runtime_error("hostapd never bound");
        rt::advance(1000);
        if (!set_config_statuses().empty()) throw std::runtime_error("unexpected event");
        forget();
        for (int enabled : {1, 0}) {
            auto& lists = enabled ? up_lists_ : down_lists_;
            auto& config = enabled ? up_ : down_;
            uint8_t mac = 1;
            for (auto const& r : plans)
                for (int n = 0; n < bss_per_radio_; ++n) {
                    ap_settings s;
                    s.mac_last = mac++;
                    s.enabled = static_cast<uint8_t>(enabled);
                    s.channel = r.channel;
                    s.width = r.width;
                    s.ssid = "net" + std::to_string(s.mac_last);
                    lists.push_back(std::make_unique<param_list_builder>(ap_param_list(s)));
                    names_.insert(bss_name(r, n));
                    config.role(100 + r.id * bss_per_radio_ + n, r.id, KESTRIX_ROLE_OPMODE_AP,
                                stored(bss_name(r, n)), lists.back().get());
                }
        }
        raw_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::memcpy(local.sun_path + 1, "rawconfig", 9);
        if (::bind(raw_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("raw client");
        timeval wait{5, 0};
        ::setsockopt(raw_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        floor_ = nl_socket_alloc();
        if (qor::ostra_hal::kernel().netlink_connect(floor_, NETLINK_GENERIC) != 0)
            throw std::runtime_error("floor netlink socket");
    }
    ~board() {
        qor::ostra_hal::kernel().netlink_disconnect(floor_);
        nl_socket_free(floor_);
        ::close(raw_);
        lib_hal_hardware_deinit();
        lib_hal_deinit();
        ostra_hal_sim_set_kernel(nullptr);
        ostra_hal_sim_set_root(nullptr);
    }

    // The library's time from the call to the set-config event, with what
    // the peers received; empty when the event did not come.
    std::optional<clock::duration> configure_up(traffic& seen) {
        std::size_t const before = mark();
        auto const start = clock::now();
        lib_hal_set_configuration(&up_.get(), &radio_info_, &role_info_);
        auto const returned = clock::now();
        for (auto const& r : plans)
            for (int n = 0; n < bss_per_radio_; ++n) bss_started(bss_name(r, n));
        auto const resumed = clock::now();
        bool const done = rt::run_until([] { return !set_config_statuses().empty(); }, 10000);
        auto const end = clock::now();
        seen = collect(before);
        if (!done) return std::nullopt;
        return (returned - start) + (end - resumed);
    }
    traffic configure_down() {
        std::size_t const before = mark();
        lib_hal_set_configuration(&down_.get(), &radio_info_, &role_info_);
        rt::run_until_idle();
        return collect(before);
    }
    // The statuses of the set-config events since the last forget().
    static std::vector<int32_t> set_config_statuses() {
        std::vector<int32_t> statuses;
        for (auto const& e : rt::events())
            if (e.channel == "set_config") {
                int32_t status = -1;
                std::memcpy(&status, e.data.data(), 4);
                statuses.push_back(status);
            }
        return statuses;
    }
    // The events and log records of a run, which would otherwise grow from
    // run to run and slow the event wait down.
    static void forget() {
        rt::clear_events();
        rt::clear_logs();
    }

    // The minimal client: every command once, each answer awaited.
    void replay(traffic const& t) {
        char buffer[4096];
        for (auto const& c : t.hostapd) {
            fs::path const path = root_.path() / "var/run/hostapd" / c.socket;
            sockaddr_un remote{};
            remote.sun_family = AF_UNIX;
            std::memcpy(remote.sun_path, path.c_str(), path.string().size());
            ::sendto(raw_, c.text.data(), c.text.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                     sizeof remote);
            // An attached client also gets the BSS's event lines.
            ssize_t n = 0;
            // Event lines start with a priority such as "<3>", answers do not. Lines of the first
            // kind are read and dropped until an answer, an error or the timeout ends the loop.
            do n = ::recv(raw_, buffer, sizeof buffer, 0);
            while (n > 0 && buffer[0] == '<');
        }
        for (auto const& bytes : t.driver) {
            // nlmsg_convert() copies the message, so the recorded bytes stay as they were despite
            // the cast.
            nl_msg* msg = nlmsg_convert(reinterpret_cast<nlmsghdr*>(const_cast<uint8_t*>(bytes.data())));
            nlmsghdr* header = nlmsg_hdr(msg);
            // The recorded port and sequence number belong to the library's socket. Setting both
            // to automatic makes nl_send_auto() fill in this socket's own, which libnl checks the
            // answers against.
            header->nlmsg_pid = NL_AUTO_PORT;
            header->nlmsg_seq = NL_AUTO_SEQ;
            nl_send_auto(floor_, msg);
            nlmsg_free(msg);
            if (header->nlmsg_flags & NLM_F_ACK)
                nl_wait_for_ack(floor_);
            else
                nl_recvmsgs_default(floor_);
        }
    }

    // Commands sent more than once in one configuration: (socket, text) for
    // hostapd, the request without its header for the driver.
    struct repeats {
        // Counts the surplus only: a command sent three times adds 2, one sent once adds nothing.
        std::size_t hostapd = 0;
        std::size_t driver = 0;
    };
    static repeats repeated(traffic const& t, std::ostream* log = nullptr) {
        repeats found;
        std::map<std::string, int> texts;
        for (auto const& c : t.hostapd) ++texts[c.socket + " " + c.text];
        for (auto const& [text, count] : texts)
            if (count > 1) {
                found.hostapd += static_cast<std::size_t>(count - 1);
                if (log) *log << "  hostapd got " << count << " times: " << text << "\n";
            }
        // The netlink header holds a sequence number that changes with every message, so with it
        // in the key no two requests would ever compare equal.
        std::map<std::vector<uint8_t>, int> requests;
        for (auto const& bytes : t.driver)
            ++requests[std::vector<uint8_t>(bytes.begin() + sizeof(nlmsghdr), bytes.end())];
        for (auto const& [bytes, count] : requests)
            if (count > 1) {
                found.driver += static_cast<std::size_t>(count - 1);
                // The generic-netlink command, then the first attributes.
                if (log) {
                    *log << "  the driver got " << count << " times: cmd " << int(bytes[0]) << " bytes";
                    // The generic-netlink header is four bytes long, so the attributes start at 4;
                    // at most 36 of their bytes are printed.
                    for (std::size_t i = 4; i < std::min<std::size_t>(bytes.size(), 40); ++i)
                        *log << " " << int(bytes[i]);
                    *log << "\n";
                }
            }
        return found;
    }

private:
    char const* stored(std::string const& name) { return stored_names_.emplace_back(name).c_str(); }
    std::size_t mark() {
        kernel_.clear_requests();
        return hapd::report::read(root_.path() / "hostapd.report").commands.size();
    }
    traffic collect(std::size_t before) const {
        traffic t;
        auto const all = hapd::report::read(root_.path() / "hostapd.report").commands;
        t.hostapd.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // The library looks the family up for each of its sockets; a minimal
        // client looks it up once.
        std::set<std::vector<uint8_t>> lookups;
        for (auto const& r : kernel_.controller_requests()) {
            ++t.lookups;
            if (lookups.insert(std::vector<uint8_t>(r.bytes.begin() + sizeof(nlmsghdr), r.bytes.end()))
                    .second)
                t.driver.push_back(r.bytes);
        }
        for (auto const& r : kernel_.requests()) t.driver.push_back(r.bytes);
        return t;
    }
    void bss_started(std::string const& ifname) {
        std::vector<uint8_t> record(15, 0);
        record[2] = 25;
        uint32_t const index = kernel_.if_nametoindex(ifname.c_str());
        std::memcpy(record.data() + 3, &index, 4);
        record[11] = 1;
        kernel_.queue_event(
            "vendor",
            qor::sim::message::vendor(2).begin_nest(NL80211_ATTR_VENDOR_DATA).put_data(1, record).end_nest());
    }

    int bss_per_radio_;
    qor::sim::sim_kernel kernel_;
    qor::sim::board_root root_;
    std::vector<std::unique_ptr<param_list_builder>> up_lists_, down_lists_;
    std::list<std::string> stored_names_;
    std::set<std::string> names_;
    // Declared after the lists and names they point into, so they are destroyed before them.
    configuration_builder up_, down_;
    kestrix_hal_radio_info_entry_t radio_entries_[radios] = {{0, 0}, {1, 0}};
    kestrix_hal_radio_info_t radio_info_{radios, radio_entries_};
    kestrix_hal_role_info_entry_t role_entries_[1] = {{100, 0, {}}};
    kestrix_hal_role_info_t role_info_{1, role_entries_};
    int raw_ = -1;
    nl_sock* floor_ = nullptr;
};

void set_configuration(benchmark::State& state) {
    rt::reset(rt::clock_mode::virtual_time);
    int const bss_per_radio = static_cast<int>(state.range(0));
    board b(bss_per_radio);
    clock::duration library_time{};
    clock::duration floor_time{};
    board::repeats repeats;
    std::size_t hostapd_commands = 0, driver_commands = 0, lookups = 0;
    // Which commands repeat is told once, for the first size.
    static bool told = false;
    for (auto _ : state) {
        traffic up;
        auto const took = b.configure_up(up);
        auto const statuses = board::set_config_statuses();
        if (!took || statuses.size() != 1 || statuses[0] != 0) {
            state.SkipWithError("no single set-config 0");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
        library_time += *took;
        b.forget();
        traffic const down = b.configure_down();
        b.forget();
        repeats = board::repeated(up, told ? nullptr : &std::cerr);
        told = true;
        hostapd_commands = up.hostapd.size();
        driver_commands = up.driver.size();
        lookups = up.lookups;
        auto const floor_start = clock::now();
        b.replay(up);
        floor_time += clock::now() - floor_start;
        b.replay(down);
    }
    auto const ms = [&](clock::duration total) {
        return std::chrono::duration<double, std::milli>(total).count() /
               static_cast<double>(state.iterations());
    };
    double const bss = radios * bss_per_radio;
    state.counters["library_ms"] = ms(library_time);
    state.counters["library_ms_per_bss"] = ms(library_time) / bss;
    state.counters["floor_ms"] = ms(floor_time);
    state.counters["library_over_floor"] =
        std::chrono::duration<double>(library_time) / std::chrono::duration<double>(floor_time);
    state.counters["hostapd_commands"] = static_cast<double>(hostapd_commands);
    state.counters["driver_commands"] = static_cast<double>(driver_commands);
    state.counters["family_lookups"] = static_cast<double>(lookups);
    state.counters["hostapd_repeats"] = static_cast<double>(repeats.hostapd);
    state.counters["driver_repeats"] = static_cast<double>(repeats.driver);
}

}  // namespace

// The argument: BSSs per radio.
BENCHMARK(set_configuration)
    ->ArgName("bss_per_radio")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Has to happen before the benchmark builds its board, since sockets belong to the namespace
    // they are opened in. Without a private one the run goes on, but a second run at the same time
    // would collide on the abstract name.
    if (!hapd::private_network_namespace())
        std::cerr << "no private network namespace: another user of the control names may interfere\n";
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
