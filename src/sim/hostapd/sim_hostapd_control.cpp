#include "sim_hostapd_control.hpp"

#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace qor::sim::hostapd {

namespace {

std::string ms_text(std::chrono::milliseconds ms) {
    return std::to_string(ms.count());
}

}  // namespace

std::filesystem::path program() {
    return SIM_HOSTAPD_PROGRAM;
}

script& script::start_delay(std::chrono::milliseconds delay) {
    records_.push_back({"start_delay_ms", ms_text(delay)});
    return *this;
}

script& script::never_bind() {
    records_.push_back({"never_bind"});
    return *this;
}

// The delay goes into the record in each mode, although the header gives it a meaning for "late"
// alone.
script& script::on_sigterm(sigterm_mode mode, std::chrono::milliseconds delay) {
    char const* name = mode == sigterm_mode::exit ? "exit" : mode == sigterm_mode::late ? "late" : "ignore";
    records_.push_back({"sigterm", name, ms_text(delay)});
    return *this;
}

script& script::answer(std::string socket, std::string prefix, reply answer, std::chrono::milliseconds delay,
                       int times) {
    char const* kind = answer.what == reply::kind::text    ? "text"
                       : answer.what == reply::kind::none  ? "none"
                       : answer.what == reply::kind::crash ? "crash"
                       : answer.what == reply::kind::kill  ? "kill"
                       : answer.what == reply::kind::stop  ? "stop"
                                                           : "handler";
    records_.push_back({"reply", std::move(socket), std::move(prefix), kind, answer.text, ms_text(delay),
                        std::to_string(times)});
    return *this;
}

script& script::event(std::string socket, std::string prefix, std::string target, std::string line) {
    records_.push_back({"event", std::move(socket), std::move(prefix), std::move(target), std::move(line)});
    return *this;
}

script& script::log(std::string line) {
    records_.push_back({"log", std::move(line)});
    return *this;
}

script& script::station(std::string ifname, std::string mac) {
    records_.push_back({"station", std::move(ifname), std::move(mac)});
    return *this;
}

script& script::air(std::filesystem::path const& path) {
    records_.push_back({"air", path.string()});
    return *this;
}

bool send_air(std::filesystem::path const& air, std::string const& ifname, std::string const& what,
              std::string const& station) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::string const path = air.string();
    if (path.size() >= sizeof to.sun_path) return false;
    std::memcpy(to.sun_path, path.data(), path.size());
    int const fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string const message = join_record({ifname, what, station});
    bool const sent = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                               sizeof to) == static_cast<ssize_t>(message.size());
    ::close(fd);
    return sent;
}

script& script::stock() {
    records_.push_back({"stock"});
    return *this;
}

void script::install(std::filesystem::path const& script_path,
                     std::filesystem::path const& report_path) const {
    std::ofstream out(script_path, std::ios::trunc);
    for (auto const& record : records_) out << join_record(record) << '\n';
    // Closing flushes the buffer, so the check below also catches a write that fails only then, as
    // well as a failed open.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + script_path.string());
    // The simulator appends to its report, so records of an earlier run would mix with the new
    // ones. A report that does not exist is no error here.
    std::filesystem::remove(report_path);
    ::setenv(script_env, script_path.c_str(), 1);
    ::setenv(report_env, report_path.c_str(), 1);
}

report report::read(std::filesystem::path const& path) {
    report result;
    for (auto const& record : read_records(path)) result.add(record);
    return result;
}

void report::add(std::vector<std::string> const& record) {
    if (record.empty()) return;
    auto const& key = record[0];
    auto field = [&record](size_t index) { return index < record.size() ? record[index] : std::string(); };
    if (key == "argv")
        argv.push_back(field(1));
    else if (key == "fd")
        fds.push_back(std::stoi(field(1)));
    else if (key == "pid")
        pid = std::stoi(field(1));
    else if (key == "ppid")
        ppid = std::stoi(field(1));
    else if (key == "sid")
        sid = std::stoi(field(1));
    else if (key == "sigmask")
        sigmask = std::stoull(field(1), nullptr, 16);
    else if (key == "sigign")
        sigignored = std::stoull(field(1), nullptr, 16);
    else if (key == "ready")
        ready = true;
    else if (key == "cmd")
        commands.push_back({field(1), field(2), field(3)});
    else if (key == "event")
        events.push_back({field(1), field(2)});
    else if (key == "signal")
        signals.push_back(field(1));
    else if (key == "exit")
        exit_code = std::stoi(field(1));
}

std::vector<std::vector<std::string>> report_follower::next() {
    std::vector<std::vector<std::string>> records;
    // Kept open: the simulator only appends.
    if (!in_.is_open()) in_.open(path_, std::ios::binary);
    if (!in_.is_open()) return records;
    in_.clear();
    char buffer[4096];
    while (in_.read(buffer, sizeof buffer) || in_.gcount() > 0)
        partial_.append(buffer, static_cast<size_t>(in_.gcount()));
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start)
            records.push_back(split_record(std::string_view(partial_).substr(start, end - start)));
    partial_.erase(0, start);
    return records;
}

test_root::test_root(std::filesystem::path const& hostapd) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/oh.XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = templ;
    for (char const* dir : {"sbin", "tmp", "var/run/hostapd"})
        std::filesystem::create_directories(root_ / dir);
    std::filesystem::create_symlink(hostapd, root_ / "sbin/hostapd");
}

test_root::~test_root() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

bool private_network_namespace() {
    // The static makes unshare run once per process; later calls return the first result instead
    // of moving the caller into yet another namespace. Threads that already run stay in the old
    // one.
    static bool const done = ::unshare(CLONE_NEWNET) == 0;
    return done;
}

bool bound(std::filesystem::path const& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string const text = socket_path.string();
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    int const fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool const accepted = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return accepted;
}

bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so even a limit of zero checks it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qor::sim::hostapd
