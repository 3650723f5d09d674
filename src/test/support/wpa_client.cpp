#include "wpa_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ostra_test {

fs::path const debian_wpa_supplicant = "/usr/sbin/wpa_supplicant";

wpa_client::wpa_client(std::string ifname, std::string const& network, fs::path const& folder,
                       std::string const& globals)
    : ifname_(std::move(ifname)), folder_(folder) {
    if (!fs::exists(debian_wpa_supplicant))
        throw std::runtime_error("wpa_supplicant is missing: run scripts/deps.sh --all");
    fs::create_directories(folder_);
    fs::path const config = folder_ / "wpa_supplicant.conf";
    {
        std::ofstream out(config);
        out << "ctrl_interface=" << (folder_ / "ctrl").string() << "\n";
        if (!globals.empty()) out << globals << "\n";
        if (!network.empty()) out << "network={\n" << network << "\n}\n";
    }
    std::vector<std::string> args{
        debian_wpa_supplicant.string(), "-D", "nl80211", "-i", ifname_, "-c", config.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string const log_path = (folder_ / "wpa_supplicant.log").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        int const out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) ::dup2(out, 1), ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    fs::path const socket = folder_ / "ctrl" / ifname_;
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("wpa_supplicant on " + ifname_ + " did not start: " + log());
        std::this_thread::sleep_for(20ms);
    }
    control_ = std::make_unique<ctrl_client>(socket);
    monitor_ = std::make_unique<ctrl_client>(socket);
    if (monitor_->request("ATTACH").value_or("") != "OK\n")
        throw std::runtime_error("wpa_supplicant refused ATTACH");
}

wpa_client::~wpa_client() {
    monitor_.reset();
    control_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string wpa_client::request(std::string const& command) const {
    return control_->request(command, 5s).value_or("<no reply>");
}

std::string wpa_client::status(std::string const& field) const {
    std::istringstream lines(request("STATUS"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(field + "=", 0) == 0) return line.substr(field.size() + 1);
    return {};
}

bool wpa_client::wait_state(std::string const& state, std::chrono::milliseconds limit) const {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (status("wpa_state") == state) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::optional<std::string> wpa_client::wait_event(std::string const& text,
                                                  std::chrono::milliseconds limit) const {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto const line = monitor_->receive(left);
        if (line && line->find(text) != std::string::npos) return line;
    }
}

std::string wpa_client::log() const {
    std::ifstream in(folder_ / "wpa_supplicant.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace ostra_test
