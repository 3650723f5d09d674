#include "sim_hostapd.hpp"

#include "sim_hostapd_format.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qor::sim::hostapd {

namespace {

// One registered command: its name, whether the name must match whole or as a prefix, and the
// function that answers it.
struct command {
    std::string name;
    match how;
    handler fn;
};

// The list is built on the first call, so commands can be registered during static initialization,
// whichever source file is initialized first.
std::vector<command>& global_commands() {
    static std::vector<command> commands;
    return commands;
}

std::vector<command>& bss_commands() {
    static std::vector<command> commands;
    return commands;
}

// The registered command that takes `text`, and its arguments.
command const* lookup(std::vector<command> const& commands, std::string_view text, std::string_view& args) {
    for (auto const& c : commands) {
        // The first match in registration order wins, so a prefix that begins a longer command's
        // name must be registered after it. Text shorter than the prefix does not match, as substr
        // then returns less than the name.
        if (c.how == match::exact ? text == c.name : text.substr(0, c.name.size()) == c.name) {
            // An exact match leaves no arguments. A prefix match leaves the rest unchanged,
            // including a leading blank if the registered name does not contain it. The view
            // points into the caller's text and must not outlive it.
            args = text.substr(c.how == match::exact ? text.size() : c.name.size());
            return &c;
        }
    }
    return nullptr;
}

// Read end and write end of the signal pipe. They are global because a signal handler gets no
// pointer to the simulator, so a process can run one simulator at a time.
int signal_fds[2] = {-1, -1};

// Does nothing but write a byte, since write is among the few calls allowed in a signal handler.
// If the pipe is full the write fails without blocking, and nothing is lost because the pipe is
// already readable.
void on_signal(int) {
    char byte = 'T';
    ssize_t ignored = ::write(signal_fds[1], &byte, 1);
    (void)ignored;
}

std::string hex64(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Packs the set with signal n in bit n - 1. SIGTERM, number 15 on Linux, sets bit 14, so a set
// holding it alone prints as 0000000000004000 through hex64.
uint64_t set_bits(sigset_t const& set) {
    uint64_t bits = 0;
    for (int n = 1; n <= 64 && n < NSIG; ++n)
        if (sigismember(&set, n) == 1) bits |= uint64_t{1} << (n - 1);
    return bits;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Gives a printable form of the three kinds of Unix socket address: empty for an unnamed one, the
// path for a file, and "@" plus the name for an abstract one.
std::string address::text() const {
    size_t const offset = offsetof(sockaddr_un, sun_path);
    if (length <= offset) return {};
    size_t size = length - offset;
    // The length may or may not include the terminator, so strnlen ends the path at the first NUL
    // or at the reported length.
    if (storage.sun_path[0] != '\0') return std::string(storage.sun_path, ::strnlen(storage.sun_path, size));
    // An abstract name starts after the leading NUL. Trailing NULs are dropped below, as a peer
    // that bound with the full structure size pads its name with them.
    std::string name(storage.sun_path + 1, size - 1);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return "@" + name;
}

bool address::operator==(address const& other) const {
    // Compares the length first and then that many bytes, so leftovers in storage beyond the
    // address do not make equal peers differ.
    return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

// Order matters here: lookup tries commands in the order they were registered.
void register_global_command(std::string name, match how, handler fn) {
    global_commands().push_back({std::move(name), how, std::move(fn)});
}
void register_bss_command(std::string name, match how, handler fn) {
    bss_commands().push_back({std::move(name), how, std::move(fn)});
}

int signal_pipe() {
    return signal_fds[0];
}

simulator::simulator(options opts) : opts_(std::move(opts)), parent_(::getppid()) {
    // What the parent handed over, before this process opens anything itself.
    std::vector<int> fds;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(listing);
        while (dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            int fd = std::atoi(entry->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(listing);
    }
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    sigset_t ignored;
    sigemptyset(&ignored);
    for (int n = 1; n < NSIG; ++n) {
        struct sigaction current {};
        if (sigaction(n, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) sigaddset(&ignored, n);
    }

    load_script();
    if (char const* report = std::getenv(report_env))
        report_fd_ = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    for (auto const& arg : opts_.argv) record({"argv", arg});
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) record({"fd", std::to_string(fd)});
    record({"pid", std::to_string(::getpid())});
    record({"ppid", std::to_string(parent_)});
    record({"sid", std::to_string(::getsid(0))});
    record({"sigmask", hex64(set_bits(blocked))});
    record({"sigign", hex64(set_bits(ignored))});

    // An orphaned simulator would outlive a crashed test for ever.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);

    if (::pipe2(signal_fds, O_CLOEXEC | O_NONBLOCK) != 0) std::exit(1);
    struct sigaction action {};
    action.sa_handler = sigterm_ == "ignore" ? SIG_IGN : on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Like hostapd: the log file is opened (a FIFO blocks until its reader is there).
    if (!opts_.log_path.empty())
        log_fd_ = ::open(opts_.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

simulator::~simulator() {
    if (log_fd_ >= 0) ::close(log_fd_);
    if (report_fd_ >= 0) ::close(report_fd_);
}

void simulator::load_script() {
    char const* path = std::getenv(script_env);
    if (path == nullptr) return;
    for (auto const& r : read_records(path)) {
        auto field = [&r](size_t i) { return i < r.size() ? r[i] : std::string(); };
        auto ms = [&field](size_t i) {
            return std::chrono::milliseconds(field(i).empty() ? 0 : std::stoll(field(i)));
        };
        if (r[0] == "start_delay_ms")
            start_delay_ = ms(1);
        else if (r[0] == "never_bind")
            never_bind_ = true;
        else if (r[0] == "stock")
            stock_ = true;
        else if (r[0] == "station")
            stations_.emplace(field(1), field(2));
        else if (r[0] == "sigterm")
            sigterm_ = field(1), sigterm_delay_ = ms(2);
        else if (r[0] == "log")
            start_log_.push_back(field(1));
        else if (r[0] == "reply")
            replies_.push_back(
                {field(1), field(2), field(3), field(4), ms(5), field(6).empty() ? 0 : std::stoi(field(6))});
        else if (r[0] == "event")
            events_.push_back({field(1), field(2), field(3), field(4)});
        else if (r[0] == "air")
            air_path_ = field(1);
    }
}

// Writes one line with a single call on an append-mode file, so it lands at the current end of the
// report. Does nothing when no report file is open.
void simulator::record(std::vector<std::string> const& fields) {
    if (report_fd_ < 0) return;
    std::string line = join_record(fields) + "\n";
    ssize_t ignored = ::write(report_fd_, line.data(), line.size());
    (void)ignored;
}

// A log line goes out without buffering, so a reader of the file or FIFO sees it at once.
void simulator::log(std::string const& line) {
    if (log_fd_ < 0) return;
    std::string text = line + "\n";
    ssize_t ignored = ::write(log_fd_, text.data(), text.size());
    (void)ignored;
}

bool simulator::bind_socket(ctrl_socket& socket) {
    std::error_code ignored;
    // An error here is ignored because the bind below fails if the directory is missing.
    std::filesystem::create_directories(socket.path.parent_path(), ignored);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::string path = socket.path.string();
    // Keeps one byte for the terminator supplied by the zeroed structure. With the 108-byte
    // sun_path of Linux, 107 bytes fit and 108 are refused.
    if (path.size() >= sizeof(local.sun_path)) return false;
    std::memcpy(local.sun_path, path.data(), path.size());
    socket.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) return false;
    ::unlink(path.c_str());
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(socket.fd);
        socket.fd = -1;
        return false;
    }
    return true;
}

// Creates the control socket of one interface and returns a pointer that bss_ owns. Null means
// that the name is taken, also by the global socket, or that the bind failed. The pointer survives
// growth of bss_, since each socket is held through its own allocation, and ends with close_bss.
ctrl_socket* simulator::open_bss(std::string const& name, std::filesystem::path const& directory) {
    if (find(name) != nullptr) return nullptr;
    auto socket = std::make_unique<ctrl_socket>();
    socket->name = name;
    socket->path = directory / name;
    if (!bind_socket(*socket)) return nullptr;
    // Collects the stations the script lists for this interface. They are stored in lower case, so
    // later lookups must use lower case too.
    auto const [first, last] = stations_.equal_range(name);
    for (auto it = first; it != last; ++it) {
        std::string station = it->second;
        std::transform(station.begin(), station.end(), station.begin(), ::tolower);
        socket->stations.insert(station);
    }
    bss_.push_back(std::move(socket));
    return bss_.back().get();
}

bool simulator::close_bss(std::string const& name) {
    for (auto it = bss_.begin(); it != bss_.end(); ++it) {
        if ((*it)->name != name) continue;
        ::close((*it)->fd);
        ::unlink((*it)->path.c_str());
        // Destroys the socket object. The name argument may refer to that object's own name, as it
        // does when cleanup calls, so it must not be read after this step.
        bss_.erase(it);
        return true;
    }
    return false;
}

// Returns the global socket as well as interface sockets, so callers that need an interface must
// check the global flag.
ctrl_socket* simulator::find(std::string const& name) {
    if (global_ && global_->name == name) return global_.get();
    for (auto& socket : bss_)
        if (socket->name == name) return socket.get();
    return nullptr;
}

std::vector<std::string> simulator::interfaces() const {
    std::vector<std::string> names;
    for (auto const& socket : bss_) names.push_back(socket->name);
    return names;
}

// In stock mode the extensions are denied, which makes the simulator behave as if it had not been
// built with them; otherwise every name counts as known.
bool simulator::knows(extension::kind what, std::string_view name) const {
    return !stock_ || !is_extension(what, name);
}

bool simulator::send_blocking(ctrl_socket& socket, address const& to, std::string const& text) {
    auto send = [&](int flags) {
        return ::sendto(socket.fd, text.data(), text.size(), flags | MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr const*>(&to.storage), to.length);
    };
    // Tries without waiting first, purely to find out whether the call would block, so that the
    // report can show when a full queue held up the process.
    ssize_t sent = send(MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // hostapd sends blocking: a full queue stops the whole process.
        record({"blocked", socket.name, to.text()});
        // A signal interrupts the wait, but the send is repeated until it succeeds or fails for
        // another reason. The signal's byte stays in the pipe, so shutdown begins after the peer
        // has made room.
        do {
            sent = send(0);
        } while (sent < 0 && errno == EINTR);
        record({"unblocked", socket.name, to.text()});
    }
    return sent >= 0;
}

void simulator::emit(ctrl_socket& socket, std::string const& line, int level) {
    record({"event", socket.name, line});
    std::string message = "<" + std::to_string(level) + ">" + line;
    for (auto it = socket.monitors.begin(); it != socket.monitors.end();) {
        // A monitor that went away is dropped, as hostapd does.
        if (level >= it->level && !send_blocking(socket, it->to, message) &&
            (errno == ECONNREFUSED || errno == ENOENT || errno == EPERM)) {
            it = socket.monitors.erase(it);
        } else {
            ++it;
        }
    }
}

void simulator::send_reply(std::string const& socket_name, address const& to, std::string const& text) {
    // Looks the socket up by name because it may have closed since the command arrived, either
    // during a delay or through the command itself. The reply is then dropped.
    ctrl_socket* socket = find(socket_name);
    if (socket == nullptr || to.length == 0) return;
    send_blocking(*socket, to, text);
}

// Replies with the same socket can overtake each other: each waits for its own due time, and those
// due together go out in the order they were queued.
void simulator::send_due_replies() {
    auto const now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        send_reply(it->socket, it->to, it->text);
        it = pending_.erase(it);
    }
}

void simulator::serve(ctrl_socket& socket) {
    // hostapd reads at most 4095 bytes and ends them with a NUL; a longer
    // datagram is cut there.
    char buffer[4096];
    address sender;
    sender.length = sizeof(sender.storage);
    ssize_t received = ::recvfrom(socket.fd, buffer, sizeof(buffer) - 1, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&sender.storage), &sender.length);
    if (received < 0) return;
    std::string const datagram(buffer, static_cast<size_t>(received));
    // What follows a NUL is never seen by hostapd's parsers.
    std::string const text(datagram.c_str());
    std::string const socket_name = socket.name;
    record({"cmd", socket_name, sender.text(), datagram});

    reply_rule* rule = nullptr;
    for (auto& candidate : replies_) {
        if ((candidate.socket == "*" || candidate.socket == socket_name) &&
            starts_with(text, candidate.prefix) &&
            (candidate.times == 0 || candidate.used < candidate.times)) {
            rule = &candidate;
            ++rule->used;
            break;
        }
    }

    std::optional<std::string> answer;
    if (rule != nullptr && rule->kind == "crash") {
        ::_exit(134);
    } else if (rule != nullptr && rule->kind == "kill") {
        ::kill(::getpid(), SIGKILL);
    } else if (rule != nullptr && rule->kind == "stop") {
        // Stopped at the command; continued, it answers it as usual.
        ::kill(::getpid(), SIGSTOP);
        answer = socket.global ? dispatch_global(socket, text, sender) : dispatch_bss(socket, text, sender);
    } else if (rule != nullptr && rule->kind == "none") {
        answer.reset();
    } else if (rule != nullptr && rule->kind == "text") {
        answer = rule->text;
    } else {
        answer = socket.global ? dispatch_global(socket, text, sender) : dispatch_bss(socket, text, sender);
    }

    // Events that a command causes reach the monitors before its reply.
    for (auto const& event : events_) {
        if ((event.socket != "*" && event.socket != socket_name) || !starts_with(text, event.prefix))
            continue;
        if (ctrl_socket* target = find(event.target.empty() ? socket_name : event.target))
            emit(*target, event.line);
    }

    if (!answer) return;
    if (rule != nullptr && rule->delay.count() > 0) {
        pending_.push_back({std::chrono::steady_clock::now() + rule->delay, socket_name, sender, *answer});
    } else {
        send_reply(socket_name, sender, *answer);
    }
}

void simulator::serve_air() {
    char buffer[512];
    ssize_t const received = ::recv(air_->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received <= 0) return;
    auto const fields = split_record(std::string_view(buffer, static_cast<size_t>(received)));
    if (fields.size() != 3) return;
    std::string const& ifname = fields[0];
    std::string station = fields[2];
    std::transform(station.begin(), station.end(), station.begin(), ::tolower);
    ctrl_socket* bss = find(ifname);
    // Only a running BSS has stations.
    if (bss == nullptr || bss->global || bss->state != bss_state::enabled) {
        record({"air", ifname, fields[1], station, "no running BSS"});
        return;
    }
    if (fields[1] == "connect") {
        bss->stations.insert(station);
        emit(*bss, "AP-STA-CONNECTED " + station);
    } else if (fields[1] == "disconnect" && bss->stations.erase(station) != 0) {
        emit(*bss, "AP-STA-DISCONNECTED " + station);
    } else {
        record({"air", ifname, fields[1], station, "nothing to do"});
        return;
    }
    record({"air", ifname, fields[1], station, "done"});
}

std::optional<std::string> simulator::dispatch_bss(ctrl_socket& bss, std::string const& text,
                                                   address const& sender) {
    std::string_view args;
    command const* found = lookup(bss_commands(), text, args);
    // An extension hidden by stock mode gets the same answer as a command that does not exist, so
    // a client cannot tell them apart.
    if (found == nullptr || !knows(extension::kind::command, found->name)) return "UNKNOWN COMMAND\n";
    return found->fn(*this, bss, args, sender);
}

std::optional<std::string> simulator::dispatch_global(ctrl_socket& global, std::string const& text,
                                                      address const& sender) {
    // "IFNAME=<name> <command>" hands the command to that interface.
    if (starts_with(text, "IFNAME=")) {
        // For "IFNAME=wlan0 PING" the blank is at 12, so the name is the 5 characters from 7 and
        // the command starts at 13. The reply still leaves through the global socket, as serve
        // sends it.
        size_t const space = text.find(' ');
        if (space == std::string::npos) return "FAIL\n";
        ctrl_socket* bss = find(text.substr(7, space - 7));
        if (bss == nullptr || bss->global) return "FAIL-NO-IFNAME-MATCH\n";
        return dispatch_bss(*bss, text.substr(space + 1), sender);
    }
    std::string_view args;
    command const* found = lookup(global_commands(), text, args);
    if (found == nullptr) return "FAIL\n";
    return found->fn(*this, global, args, sender);
}

// Waits for a signal byte, without a limit if the time is negative. The arriving signal may itself
// interrupt poll, which returns false here although the byte is in the pipe, so callers must loop
// or check the pipe again.
bool simulator::wait_signal(std::chrono::milliseconds limit) {
    pollfd watch{signal_fds[0], POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
    if (ready <= 0) return false;
    char drain[16];
    while (::read(signal_fds[0], drain, sizeof(drain)) > 0) {
    }
    return true;
}

// Does not return. In "late" mode nothing is served during the sleep, which lets a test watch a
// slow shutdown.
void simulator::handle_sigterm() {
    record({"signal", "SIGTERM"});
    if (sigterm_ == "late") std::this_thread::sleep_for(sigterm_delay_);
    // Must be called explicitly, as std::exit does not destroy local objects and the socket files
    // would stay behind.
    cleanup();
    record({"exit", "0"});
    std::exit(0);
}

void simulator::cleanup() {
    while (!bss_.empty()) close_bss(bss_.back()->name);
    if (air_) {
        ::close(air_->fd);
        ::unlink(air_->path.c_str());
        air_.reset();
    }
    if (global_ && global_->fd >= 0) {
        ::close(global_->fd);
        ::unlink(global_->path.c_str());
        // hostapd removes its control directory when it is empty.
        ::rmdir(global_->path.parent_path().c_str());
    }
}

int simulator::run() {
    for (auto const& line : start_log_) log(line);
    if (never_bind_) {
        for (;;)
            if (wait_signal(std::chrono::milliseconds(-1))) handle_sigterm();
    }
    auto const bind_at = std::chrono::steady_clock::now() + start_delay_;
    while (std::chrono::steady_clock::now() < bind_at) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(bind_at - std::chrono::steady_clock::now());
        if (wait_signal(left)) handle_sigterm();
    }

    global_ = std::make_unique<ctrl_socket>();
    global_->name = "global";
    global_->path = opts_.global_path;
    global_->global = true;
    if (!bind_socket(*global_)) {
        std::fprintf(stderr, "sim_hostapd: cannot bind %s: %s\n", opts_.global_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    record({"ready", opts_.global_path});
    if (!air_path_.empty()) {
        air_ = std::make_unique<ctrl_socket>();
        air_->name = "air";
        air_->path = air_path_;
        if (!bind_socket(*air_)) air_.reset();
    }

    for (;;) {
        std::vector<pollfd> watches{{signal_fds[0], POLLIN, 0}, {global_->fd, POLLIN, 0}};
        if (air_) watches.push_back({air_->fd, POLLIN, 0});
        for (auto const& socket : bss_) watches.push_back({socket->fd, POLLIN, 0});
        int timeout = 500;  // also how often a lost parent is noticed
        auto const now = std::chrono::steady_clock::now();
        for (auto const& pending : pending_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.due - now).count();
            timeout = std::max(0, std::min<int>(timeout, static_cast<int>(left)));
        }
        int ready = ::poll(watches.data(), watches.size(), timeout);
        if (ready < 0 && errno != EINTR) return 1;
        if (ready > 0) {
            if (watches[0].revents & POLLIN) {
                char drain[16];
                while (::read(signal_fds[0], drain, sizeof(drain)) > 0) {
                }
                handle_sigterm();
            }
            std::vector<int> readable;
            for (size_t i = 1; i < watches.size(); ++i)
                if (watches[i].revents & POLLIN) readable.push_back(watches[i].fd);
            for (int fd : readable) {
                if (air_ && fd == air_->fd) {
                    serve_air();
                    continue;
                }
                ctrl_socket* socket = global_->fd == fd ? global_.get() : nullptr;
                for (auto& bss : bss_)
                    if (bss->fd == fd) socket = bss.get();
                if (socket != nullptr) serve(*socket);
            }
        }
        send_due_replies();
        if (::getppid() != parent_) {
            cleanup();
            return 0;
        }
    }
}

}  // namespace qor::sim::hostapd
