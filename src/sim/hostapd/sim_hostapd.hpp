// The simulated hostapd: control sockets (the global interface and one per
// BSS), monitors, scripted replies and events, and the report it writes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

struct ctrl_socket {
    int fd = -1;
    std::string name;  // "global" or the interface name
    std::filesystem::path path;
    bool global = false;
    std::vector<address> monitors;
    std::map<std::string, std::string> params;  // values set with SET
    int dialog_token = 0;                       // of the last measurement request
};

class simulator;
// Returns the reply text, or nothing for no reply.
using handler = std::function<std::optional<std::string>(simulator&, ctrl_socket&, std::string_view args,
                                                         address const& sender)>;

// Commands are looked up by their first word; later features register more.
void register_global_command(std::string word, handler fn);
void register_bss_command(std::string word, handler fn);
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
    // Sends "<level>" + line to every monitor of the socket.
    void emit(ctrl_socket& socket, std::string const& line, int level = 3);
    void log(std::string const& line);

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
    std::string sigterm_ = "exit";
    std::chrono::milliseconds sigterm_delay_{};
    std::vector<std::string> start_log_;
    std::vector<reply_rule> replies_;
    std::vector<event_rule> events_;
    std::vector<pending_reply> pending_;
    std::unique_ptr<ctrl_socket> global_;
    std::vector<std::unique_ptr<ctrl_socket>> bss_;
    pid_t parent_ = 0;
};

// The signal pipe's read end; SIGTERM writes a byte to it.
int signal_pipe();

}  // namespace qor::sim::hostapd
