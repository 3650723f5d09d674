// The hostapd child and its global control interface, and the tables that
// translate the daemon's security and mode codes into hostapd's terms.
#pragma once

#include "ostra_hal_hapd_logger.hpp"
#include "ostra_hal_hapd_socket.hpp"
#include "ostra_hal_process.hpp"
#include "ostra_hal_timer.hpp"
#include "ostra_hal_wrapper.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qor::ostra_hal {

// Names for hostapd's parameters; a code without a name gives an empty view.
std::string_view hal_wpa_cipher(unsigned char code) noexcept;
std::string_view hal_wpa_group_cipher(unsigned char code) noexcept;
std::string_view hal_wpa_key_mgmt(unsigned char code) noexcept;

// Values of hostapd's "ieee80211w".
enum class hal_hapd_pmf_mode : int { disabled = 0, optional = 1, required = 2 };
// Values of hostapd's "sae_pwe".
enum class hal_sae_pwe : int { hunting_and_pecking = 0, hash_to_element = 1, both = 2 };
enum class hostapd_hw_mode : int { b = 0, g = 1, a = 2, ad = 3, any = 4 };

// Read with at(): a missing code raises std::out_of_range.
extern std::unordered_map<unsigned char, hal_hapd_pmf_mode> const hal_pmf_mode_map;
extern std::unordered_map<unsigned char, hal_sae_pwe> const hal_sae_pwe_map;
extern std::unordered_map<hostapd_hw_mode, std::string_view> const hal_hostapd_hw_mode_map;

bool does_security_require_psk(unsigned char mode, unsigned char first_key_mgmt) noexcept;

class hal_hapd_global_control : public hal_hapd_control_socket {
public:
    // Connects in the background; is_ready() tells when it has.
    explicit hal_hapd_global_control(std::filesystem::path const& path);

    bool is_ready() const noexcept { return is_connected(); }
    void add_interface(std::string const& ifname) const;
    void remove_interface(std::string const& ifname) const;
};

// The hostapd child, its global control and its supervision: the loop
// watches the child's exit and pings the global interface, and reports once
// when hostapd died or stopped answering. Nothing restarts it; the daemon's
// way back is a hardware restart.
class hal_hostapd final : private hapd_peer {
public:
    using gone_handler = std::function<void(std::string const& how)>;

    // hostapd's keepalive: one PING this often, each awaited this long, and
    // a stall declared after this many missed in a row.
    static constexpr std::chrono::seconds keepalive_interval{10};
    static constexpr std::chrono::milliseconds keepalive_wait{1000};
    static constexpr int keepalive_misses = 4;

    hal_hostapd();
    hal_hostapd(hal_hostapd const&) = delete;
    hal_hostapd& operator=(hal_hostapd const&) = delete;
    ~hal_hostapd();

    hal_hapd_global_control& global_control() noexcept { return global; }
    hal_hapd_global_control const& global_control() const noexcept { return global; }
    hal_process const& process() const noexcept { return child; }
    // Holds the readiness poll of hardware bring-up; storing a timer drops the one held before.
    std::unique_ptr<periodic_timer>& readiness_timer() noexcept { return readiness; }

    // Runs once, from the loop, when hostapd has died or stalled.
    void on_gone(gone_handler handler) { gone_cb = std::move(handler); }
    std::string const& gone() const noexcept override { return gone_text; }
    // For the sanity report: empty while hostapd serves.
    std::string state_line() const;

private:
    int exit_descriptor() const noexcept override { return child.exit_descriptor(); }
    bool check_exit() noexcept override;
    bool check_stopped() noexcept override;
    void watch_exit();
    void exit_seen();
    void keepalive_tick();
    void report_gone(std::string const& how);
    static void exit_cb(csock* sock, void* context);

    std::filesystem::path log_path;
    std::filesystem::path program_path;
    std::filesystem::path global_control_path;
    hal_hapd_logger logger;
    hal_process child;
    hal_hapd_global_control global;
    std::unique_ptr<periodic_timer> readiness;
    std::string gone_text;
    bool reported = false;
    gone_handler gone_cb;
    int missed = 0;
    uint64_t first_miss_ms = 0;
    // Seconds in a row a command's wait saw hostapd stopped.
    int stopped_seconds = 0;
    bool in_keepalive = false;
    // Reports, from the loop, a stall that a command's wait found.
    std::unique_ptr<delayed_timer> stall_report;
    std::unique_ptr<csock_wrapper> exit_watch;
    std::unique_ptr<periodic_timer> exit_poll;
    std::unique_ptr<periodic_timer> keepalive;
};

}  // namespace qor::ostra_hal
