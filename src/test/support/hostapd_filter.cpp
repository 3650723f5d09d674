#include "hostapd_filter.hpp"

#include "real_hostapd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace ostra_test {

namespace {

sockaddr_un address_of(fs::path const& path) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof(un.sun_path))
        throw std::length_error("socket path too long: " + path.string());
    std::memcpy(un.sun_path, path.c_str(), path.string().size());
    return un;
}

struct descriptor {
    int fd;
    explicit descriptor(int value) : fd(value) {
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    }
    descriptor(descriptor const&) = delete;
    descriptor& operator=(descriptor const&) = delete;
    ~descriptor() { ::close(fd); }
};

// One client of the library (its control or event connection) and the
// socket that speaks for it to hostapd.
struct relay {
    sockaddr_un client{};
    socklen_t client_size = 0;
    descriptor upstream{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
};

// A socket the library talks to: the global one or one BSS's.
struct front {
    std::string name;
    fs::path path;
    descriptor fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    std::vector<std::unique_ptr<relay>> relays;
    std::string pending;  // global: the BSS of the ADD or REMOVE awaiting its reply

    front(std::string n, fs::path p) : name(std::move(n)), path(std::move(p)) {
        ::unlink(path.c_str());
        sockaddr_un const local = address_of(path);
        if (::bind(fd.fd, reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0)
            throw std::system_error(errno, std::generic_category(), "bind " + path.string());
    }
    ~front() { ::unlink(path.c_str()); }
};

std::string first_word_after(std::string const& text, std::size_t from) {
    std::istringstream words(text.substr(from));
    std::string word;
    words >> word;
    return word;
}

}  // namespace

struct stock_hostapd_filter::sockets {
    std::map<std::string, std::unique_ptr<front>> fronts;
};

stock_hostapd_filter::stock_hostapd_filter(fs::path library_dir, fs::path hostapd_dir)
    : sockets_(std::make_unique<sockets>()),
      library_dir_(std::move(library_dir)),
      hostapd_dir_(std::move(hostapd_dir)) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    fs::create_directories(hostapd_dir_);
    // Bound before the thread runs: the library connects as soon as it may.
    sockets_->fronts["global"] = std::make_unique<front>("global", library_dir_ / "global");
    thread_ = std::thread([this] { run(); });
}

stock_hostapd_filter::~stock_hostapd_filter() {
    uint64_t const one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) std::terminate();
    thread_.join();
    ::close(stop_);
}

std::vector<std::string> stock_hostapd_filter::held_back() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

void stock_hostapd_filter::run() {
    auto& fronts = sockets_->fronts;
    std::string buffer(65536, '\0');
    auto const reply = [](front const& f, relay const& r, std::string const& text) {
        ::sendto(f.fd.fd, text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr const*>(&r.client), r.client_size);
    };
    for (;;) {
        std::vector<pollfd> watch{{stop_, POLLIN, 0}};
        std::vector<std::pair<front*, relay*>> owners{{nullptr, nullptr}};
        for (auto& [name, f] : fronts) {
            watch.push_back({f->fd.fd, POLLIN, 0});
            owners.push_back({f.get(), nullptr});
            for (auto& r : f->relays) {
                watch.push_back({r->upstream.fd, POLLIN, 0});
                owners.push_back({f.get(), r.get()});
            }
        }
        if (::poll(watch.data(), watch.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watch[0].revents != 0) return;
        // One datagram per round: a BSS added or removed changes the sockets.
        std::size_t i = 1;
        while (i < watch.size() && (watch[i].revents & POLLIN) == 0) ++i;
        if (i == watch.size()) continue;
        auto [f, r] = owners[i];
        if (r == nullptr) {
            // From the library.
            sockaddr_un client{};
            socklen_t client_size = sizeof client;
            ssize_t const got = ::recvfrom(f->fd.fd, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&client), &client_size);
            if (got < 0) continue;
            std::string text(buffer.data(), static_cast<std::size_t>(got));
            relay* to = nullptr;
            for (auto& known : f->relays)
                if (known->client_size == client_size &&
                    std::memcmp(&known->client, &client, client_size) == 0)
                    to = known.get();
            if (to == nullptr) {
                auto made = std::make_unique<relay>();
                made->client = client;
                made->client_size = client_size;
                // An address of the kernel's choosing: hostapd answers whoever sent.
                sa_family_t const family = AF_UNIX;
                sockaddr_un const server = address_of(hostapd_dir_ / f->name);
                if (::bind(made->upstream.fd, reinterpret_cast<sockaddr const*>(&family), sizeof family) !=
                        0 ||
                    ::connect(made->upstream.fd, reinterpret_cast<sockaddr const*>(&server), sizeof server) !=
                        0)
                    continue;
                to = made.get();
                f->relays.push_back(std::move(made));
            }
            if (!extension_in(text).empty()) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    held_.push_back(text);
                }
                reply(*f, *to, "OK\n");
                continue;
            }
            if (f->name == "global" && text.rfind("ADD ", 0) == 0) {
                std::istringstream words(text.substr(4));
                std::string ifname, directory, driver;
                words >> ifname >> directory >> driver;
                f->pending = "ADD " + ifname;
                text = "ADD " + ifname + " " + hostapd_dir_.string() + (driver.empty() ? "" : " " + driver);
            } else if (f->name == "global" && text.rfind("REMOVE ", 0) == 0) {
                f->pending = "REMOVE " + first_word_after(text, 7);
            }
            ::send(to->upstream.fd, text.data(), text.size(), MSG_NOSIGNAL);
            continue;
        }
        // From hostapd: a reply or an event line.
        ssize_t const got = ::recv(r->upstream.fd, buffer.data(), buffer.size(), 0);
        if (got < 0) continue;
        std::string const text(buffer.data(), static_cast<std::size_t>(got));
        if (f->name == "global" && !f->pending.empty() && (text.empty() || text[0] != '<')) {
            std::string const ifname = first_word_after(f->pending, f->pending.find(' '));
            bool const ok = text.find("OK") != std::string::npos;
            bool const added = f->pending.rfind("ADD ", 0) == 0;
            f->pending.clear();
            // The BSS's socket exists before the library hears the reply
            // and connects to it.
            if (ok && added) {
                // One left from a BSS removed behind the filter's back goes first:
                // it unlinks its path.
                fronts.erase(ifname);
                fronts[ifname] = std::make_unique<front>(ifname, library_dir_ / ifname);
            }
            reply(*f, *r, text);
            if (ok && !added) fronts.erase(ifname);
            continue;
        }
        reply(*f, *r, text);
    }
}

}  // namespace ostra_test
