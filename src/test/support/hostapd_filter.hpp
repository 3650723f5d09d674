// Between the library and Debian's hostapd 2.10: every datagram passes, in
// both directions, except the target build's extensions (extension_in),
// which stock hostapd refuses. Those the filter answers "OK" itself, as the
// target's build does, and keeps, so a test names each one it let through
// unsent. hostapd's sockets live in their own folder; the library's paths are
// the filter's.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostra_test {

class stock_hostapd_filter {
public:
    // Serves `library_dir`/global for hostapd's `hostapd_dir`/global, and each
    // BSS that the library adds through it.
    stock_hostapd_filter(std::filesystem::path library_dir, std::filesystem::path hostapd_dir);
    stock_hostapd_filter(stock_hostapd_filter const&) = delete;
    stock_hostapd_filter& operator=(stock_hostapd_filter const&) = delete;
    ~stock_hostapd_filter();

    // The commands held back so far, in order.
    std::vector<std::string> held_back() const;

private:
    struct sockets;
    void run();

    std::unique_ptr<sockets> sockets_;
    std::filesystem::path library_dir_;
    std::filesystem::path hostapd_dir_;
    int stop_ = -1;  // eventfd
    mutable std::mutex mutex_;
    std::vector<std::string> held_;
    std::thread thread_;
};

}  // namespace ostra_test
