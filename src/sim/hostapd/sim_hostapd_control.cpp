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

script& script::stock() {
    records_.push_back({"stock"});
    return *this;
}

void script::install(std::filesystem::path const& script_path,
                     std::filesystem::path const& report_path) const {
    std::ofstream out(script_path, std::ios::trunc);
    for (auto const& record : records_) out << join_record(record) << '\n';
    out.close();
    if (!out) throw std::runtime_error("cannot write " + script_path.string());
    std::filesystem::remove(report_path);
    ::setenv(script_env, script_path.c_str(), 1);
    ::setenv(report_env, report_path.c_str(), 1);
}

report report::read(std::filesystem::path const& path) {
    report result;
    for (auto const& record : read_records(path)) {
        auto const& key = record[0];
        auto field = [&record](size_t index) {
            return index < record.size() ? record[index] : std::string();
        };
        if (key == "argv")
            result.argv.push_back(field(1));
        else if (key == "fd")
            result.fds.push_back(std::stoi(field(1)));
        else if (key == "pid")
            result.pid = std::stoi(field(1));
        else if (key == "ppid")
            result.ppid = std::stoi(field(1));
        else if (key == "sid")
            result.sid = std::stoi(field(1));
        else if (key == "sigmask")
            result.sigmask = std::stoull(field(1), nullptr, 16);
        else if (key == "sigign")
            result.sigignored = std::stoull(field(1), nullptr, 16);
        else if (key == "ready")
            result.ready = true;
        else if (key == "cmd")
            result.commands.push_back({field(1), field(2), field(3)});
        else if (key == "signal")
            result.signals.push_back(field(1));
        else if (key == "exit")
            result.exit_code = std::stoi(field(1));
    }
    return result;
}

test_root::test_root(std::filesystem::path const& hostapd) {
    char templ[] = "/tmp/oh.XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = templ;
    for (char const* dir : {"sbin", "tmp", "var/run/hostapd"})
        std::filesystem::create_directories(root_ / dir);
    std::filesystem::create_symlink(hostapd, root_ / "sbin/hostapd");
}

test_root::~test_root() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

bool private_network_namespace() {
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
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qor::sim::hostapd
