// Debian's wpa_supplicant as a real Wi-Fi client of a test's access point:
// one interface, at most one network, its control interface in a folder of
// its own. Runs in real time; the test waits for what it reports.
#pragma once

#include "real_hostapd.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ostra_test {

extern std::filesystem::path const debian_wpa_supplicant;

class wpa_client {
public:
    // `network`: the lines of a network block ("ssid=..." ...), or empty for
    // none (a push-button registration brings one); `globals`: lines of the
    // global part ("freq_list=5180" saves scanning every channel).
    wpa_client(std::string ifname, std::string const& network, std::filesystem::path const& folder,
               std::string const& globals = "");
    wpa_client(wpa_client const&) = delete;
    wpa_client& operator=(wpa_client const&) = delete;
    ~wpa_client();

    std::string request(std::string const& command) const;
    // A field of STATUS ("wpa_state", "key_mgmt", "bssid", ...), empty when absent.
    std::string status(std::string const& field) const;
    std::string mac() const { return status("address"); }
    bool wait_state(std::string const& state, std::chrono::milliseconds limit) const;
    // The next event line (attached since start) that contains `text`.
    std::optional<std::string> wait_event(std::string const& text, std::chrono::milliseconds limit) const;
    // What wpa_supplicant wrote to its standard output and error.
    std::string log() const;

private:
    std::string ifname_;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::unique_ptr<ctrl_client> control_;
    std::unique_ptr<ctrl_client> monitor_;
};

}  // namespace ostra_test
