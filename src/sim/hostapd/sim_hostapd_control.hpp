// Test-side API of the simulated hostapd: write its script, find its report,
// prepare a filesystem root for it to run under.
#pragma once

#include "sim_hostapd_format.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qor::sim::hostapd {

// The built simulator.
std::filesystem::path program();

// What the simulator answers to a command.
struct reply {
    enum class kind { text, none, handler, crash, kill, stop };
    kind what = kind::handler;
    std::string text;

    static reply ok() { return {kind::text, "OK\n"}; }
    static reply fail() { return {kind::text, "FAIL\n"}; }
    static reply number(long value) { return {kind::text, std::to_string(value) + "\n"}; }
    static reply raw(std::string text) { return {kind::text, std::move(text)}; }
    // No answer at all.
    static reply none() { return {kind::none, {}}; }
    // The simulator dies at once, without an answer or any clean-up.
    static reply crash() { return {kind::crash, {}}; }
    // The simulator gets SIGKILL, or SIGSTOP (answering once continued), at the command.
    static reply kill() { return {kind::kill, {}}; }
    static reply stop() { return {kind::stop, {}}; }
    // What the built-in handler answers (useful with a delay).
    static reply standard() { return {kind::handler, {}}; }
};

enum class sigterm_mode { exit, late, ignore };

class script {
public:
    // Sleeps this long before it binds the global interface.
    script& start_delay(std::chrono::milliseconds delay);
    // Never binds the global interface.
    script& never_bind();
    // "late": exits that long after SIGTERM.
    script& on_sigterm(sigterm_mode mode, std::chrono::milliseconds delay = {});
    // Commands on `socket` ("global", an interface name or "*") starting with
    // `prefix` get `answer`, `delay` later; `times` 0 means every time.
    script& answer(std::string socket, std::string prefix, reply answer, std::chrono::milliseconds delay = {},
                   int times = 0);
    // A command matching (socket, prefix) makes the simulator send `line`
    // (without the priority prefix, which it adds) to the monitors of
    // `target`, before it replies.
    script& event(std::string socket, std::string prefix, std::string target, std::string line);
    // Written to the log file right after the start.
    script& log(std::string line);
    // A station associated to the BSS `ifname` once that is added: the client
    // commands (REQ_BEACON, BSS_TM_REQ) name only such stations.
    script& station(std::string ifname, std::string mac);
    // Binds a datagram socket at `path` on which the host says what happens
    // on the air (send_air).
    script& air(std::filesystem::path const& path);
    // Refuses the target build's extensions (sim_hostapd_extensions.hpp) as
    // stock hostapd 2.10 does.
    script& stock();

    // Writes the script and points the environment at it and at `report`.
    void install(std::filesystem::path const& script_path, std::filesystem::path const& report_path) const;

private:
    std::vector<std::vector<std::string>> records_;
};

struct command_record {
    std::string socket;  // "global" or the interface name
    std::string sender;  // "@name" for an abstract address
    std::string text;
};

// A line sent to the monitors of a socket (without the priority prefix).
struct event_record {
    std::string socket;
    std::string line;
};

struct report {
    std::vector<std::string> argv;
    std::vector<int> fds;  // open at start
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t sid = 0;
    uint64_t sigmask = 0;     // blocked signals at start, bit n-1 for signal n
    uint64_t sigignored = 0;  // ignored signals at start
    bool ready = false;       // the global interface is bound
    std::vector<command_record> commands;
    std::vector<event_record> events;
    std::vector<std::string> signals;  // "SIGTERM" per received one
    std::optional<int> exit_code;

    static report read(std::filesystem::path const& path);
    // Adds one record of the file to what is known.
    void add(std::vector<std::string> const& record);
};

// Follows a report as the simulator appends to it: each call reads only what
// was appended since the last one (whole lines), so a long run reads its
// report once. A hostapd started again appends to the same report; its
// records come as those of a new start (argv, pid).
class report_follower {
public:
    explicit report_follower(std::filesystem::path path) : path_(std::move(path)) {}
    // The records appended since the last call, in order.
    std::vector<std::vector<std::string>> next();

private:
    std::filesystem::path path_;
    std::ifstream in_;
    std::string partial_;
};

// A short directory that stands for "/" with the simulator (or another
// program) at sbin/hostapd and the directories hostapd needs; removed again
// by the destructor.
class test_root {
public:
    explicit test_root(std::filesystem::path const& hostapd = program());
    test_root(test_root const&) = delete;
    test_root& operator=(test_root const&) = delete;
    ~test_root();

    std::filesystem::path const& path() const noexcept { return root_; }
    std::filesystem::path operator/(std::string_view relative) const { return root_ / relative; }

private:
    std::filesystem::path root_;
};

// The library binds fixed abstract socket names; a private network namespace
// lets test programs run side by side. False if the namespace cannot be made.
bool private_network_namespace();

// Whether a socket is bound at the path: the file alone may be what a
// killed hostapd left.
bool bound(std::filesystem::path const& socket_path);

// A station associates to ("connect") or leaves ("disconnect") the running
// BSS `ifname`, told to the simulator's air socket. The simulator then sends
// AP-STA-CONNECTED or AP-STA-DISCONNECTED to the BSS's monitors and writes an
// "air" record with the outcome to its report. False when it cannot be sent.
bool send_air(std::filesystem::path const& air, std::string const& ifname, std::string const& what,
              std::string const& station);

// Polls until `done` holds or `limit` has passed; for a child's observable
// state, never for a timer of the process itself.
bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qor::sim::hostapd
