// The simulated hostapd: control sockets (the global interface and one per
// BSS), monitors, scripted replies and events, and the report it writes.
#pragma once

#include "sim_hostapd_extensions.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qor::sim::hostapd {

struct address {
    sockaddr_un storage{};
    socklen_t length = 0;

    // "@name" for an abstract address (trailing padding removed), else the path.
    std::string text() const;
    bool operator==(address const& other) const;
};

struct monitor {
    address to;
    int level = 3;  // hostapd's MSG_INFO: events of a lower level are not sent
};

// hostapd's interface states as STATUS prints them.
enum class bss_state { uninitialized, disabled, enabled };

struct ctrl_socket {
    int fd = -1;
    std::string name;  // "global" or the interface name
    std::filesystem::path path;
    bool global = false;
    std::vector<monitor> monitors;

    // A BSS's running configuration, as SET left it.
    std::string driver;
    std::map<std::string, std::string> params;
    // hostapd keeps the SSID in a 32-byte array followed by its length; a
    // refused SET still stores the length, and STATUS prints that many bytes.
    std::array<unsigned char, 32> ssid{};
    size_t ssid_len = 0;
    bool passphrase_set = false;
    bool psk_set = false;
    // HT, VHT and HE turned off by the configuration check, for good.
    bool disable_11n = false;
    bool disable_11ac = false;
    bool disable_11ax = false;
    // hostapd adds the bits of each SET ht_capab to those before (SMPS
    // disabled at first); the secondary channel is the last SET's.
    unsigned ht_capab = 0x000c;
    int secondary_channel = 0;
    bss_state state = bss_state::uninitialized;
    std::string own_mac;             // the BSSID once it has been enabled
    bool wps_up = false;             // WPS was set up when the BSS was enabled
    bool pbc_active = false;         // a push-button run is going on
    std::set<std::string> stations;  // associated, lower case
    int dialog_token = 0;            // of the last measurement request
};

class simulator;
// Returns the reply text, or nothing for no reply.
using handler = std::function<std::optional<std::string>(simulator&, ctrl_socket&, std::string_view args,
                                                         address const& sender)>;

// How hostapd compares a command with the name it knows: the whole text, or
// only its start (then `args` is the rest).
enum class match { exact, prefix };

void register_global_command(std::string name, match how, handler fn);
void register_bss_command(std::string name, match how, handler fn);
void register_standard_commands();

struct options {
    std::vector<std::string> argv;
    std::string log_path;
    std::string global_path;
};

class simulator {
public:
    explicit simulator(options opts);
    ~simulator();
    int run();

    ctrl_socket* open_bss(std::string const& name, std::filesystem::path const& directory);
    bool close_bss(std::string const& name);
    ctrl_socket* find(std::string const& name);
    std::vector<std::string> interfaces() const;
    // Sends "<level>" + line to every monitor of the socket that wants that
    // level. Like hostapd, it waits while a monitor's queue is full: nothing
    // else is served until the monitor reads or goes away.
    void emit(ctrl_socket& socket, std::string const& line, int level = 3);
    void log(std::string const& line);
    // False for a target extension when the script asked for stock hostapd.
    bool knows(extension::kind what, std::string_view name) const;
    // The per-BSS command dispatch; the global interface's "IFNAME=" uses it too.
    std::optional<std::string> dispatch_bss(ctrl_socket& bss, std::string const& text, address const& sender);

private:
    struct reply_rule {
        std::string socket, prefix, kind, text;
        std::chrono::milliseconds delay{};
        int times = 0;
        int used = 0;
    };
    struct event_rule {
        std::string socket, prefix, target, line;
    };
    struct pending_reply {
        std::chrono::steady_clock::time_point due;
        std::string socket;
        address to;
        std::string text;
    };

    void load_script();
    void record(std::vector<std::string> const& fields);
    void record_start();
    bool bind_socket(ctrl_socket& socket);
    void serve(ctrl_socket& socket);
    // A station on the air associates or leaves: "<ifname> connect|disconnect <mac>".
    void serve_air();
    std::optional<std::string> dispatch_global(ctrl_socket& global, std::string const& text,
                                               address const& sender);
    // Waits while the receiver's queue or this socket's buffer is full; false
    // (with errno) when the datagram could not be sent.
    bool send_blocking(ctrl_socket& socket, address const& to, std::string const& text);
    void send_reply(std::string const& socket_name, address const& to, std::string const& text);
    void send_due_replies();
    void handle_sigterm();
    void cleanup();
    bool wait_signal(std::chrono::milliseconds limit);

    options opts_;
    int report_fd_ = -1;
    int log_fd_ = -1;
    std::chrono::milliseconds start_delay_{};
    bool never_bind_ = false;
    bool stock_ = false;
    std::string sigterm_ = "exit";
    std::chrono::milliseconds sigterm_delay_{};
    std::vector<std::string> start_log_;
    std::vector<reply_rule> replies_;
    std::vector<event_rule> events_;
    std::multimap<std::string, std::string> stations_;  // interface name to station address
    std::vector<pending_reply> pending_;
    std::unique_ptr<ctrl_socket> global_;
    // Where the host tells what happens on the air (ctrl_socket for its binding only).
    std::unique_ptr<ctrl_socket> air_;
    std::filesystem::path air_path_;
    std::vector<std::unique_ptr<ctrl_socket>> bss_;
    pid_t parent_ = 0;
};

// The signal pipe's read end; SIGTERM writes a byte to it.
int signal_pipe();

// The configuration of a BSS (sim_hostapd_config.cpp).
// SET <name> <value>: true when hostapd 2.10 (or the target, for an extension) takes it.
bool set_parameter(simulator const& sim, ctrl_socket& bss, std::string const& name, std::string const& value);
// hostapd's check before ENABLE and RELOAD; false (with a log line) for a
// configuration it refuses to start. Also applies what the check changes.
bool check_configuration(simulator& sim, ctrl_socket& bss);
// False for WPA2 with only TKIP as pairwise cipher: hostapd builds no RSN
// element for it and the BSS fails to start.
bool rsn_keys_possible(ctrl_socket const& bss);
// STATUS in hostapd 2.10's layout.
std::string status_text(ctrl_socket const& bss);
// The MAC address of a network interface of this namespace, if there is one.
std::optional<std::string> interface_mac(std::string const& ifname);

}  // namespace qor::sim::hostapd
