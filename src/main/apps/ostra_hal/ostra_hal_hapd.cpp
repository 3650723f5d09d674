#include "ostra_hal_hapd.hpp"

#include "ostra_hal_wrapper.hpp"

#include <runtime/runtime.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

namespace qor::ostra_hal {

std::string_view hal_wpa_cipher(unsigned char code) noexcept {
    switch (code) {
        case 1:
            return "TKIP";
        case 2:
            return "CCMP";
        case 3:
            return "GCMP-256";
        default:
            return {};
    }
}

std::string_view hal_wpa_group_cipher(unsigned char code) noexcept {
    switch (code) {
        case 1:
            return "AES-128-CMAC";
        case 2:
            return "BIP-GMAC-256";
        default:
            return {};
    }
}

std::string_view hal_wpa_key_mgmt(unsigned char code) noexcept {
    switch (code) {
        case 1:
            return "WPA-PSK";
        case 2:
            return "SAE";
        case 3:
            return "OWE";
        case 4:
            return "SAE-EXT-KEY";
        default:
            return {};
    }
}

std::unordered_map<unsigned char, hal_hapd_pmf_mode> const hal_pmf_mode_map{
    {1, hal_hapd_pmf_mode::disabled},
    {2, hal_hapd_pmf_mode::optional},
    {3, hal_hapd_pmf_mode::required},
};

// Codes 2 and 3 both give sae_pwe 2. They differ only in set_sae_pwe(), which also turns on
// rsn_override_omit_rsnxe for 3.
std::unordered_map<unsigned char, hal_sae_pwe> const hal_sae_pwe_map{
    {1, hal_sae_pwe::hunting_and_pecking},
    {4, hal_sae_pwe::hash_to_element},
    {2, hal_sae_pwe::both},
    {3, hal_sae_pwe::both},
};

std::unordered_map<hostapd_hw_mode, std::string_view> const hal_hostapd_hw_mode_map{
    {hostapd_hw_mode::b, "b"},   {hostapd_hw_mode::g, "g"},     {hostapd_hw_mode::a, "a"},
    {hostapd_hw_mode::ad, "ad"}, {hostapd_hw_mode::any, "any"},
};

// Looks at the first key management code alone: a list that starts with OWE (3) needs no
// passphrase, whatever follows it.
bool does_security_require_psk(unsigned char mode, unsigned char first_key_mgmt) noexcept {
    constexpr unsigned char open = 1;
    constexpr unsigned char owe = 3;
    return mode != open && first_key_mgmt != owe;
}

hal_hapd_global_control::hal_hapd_global_control(std::filesystem::path const& path)
    : hal_hapd_control_socket(path) {
    hostapd_connect(true, false);
}

void hal_hapd_global_control::add_interface(std::string const& ifname) const {
    // The name becomes one word of a blank-separated command, so a blank in it would shift the
    // words behind it.
    check_ifname(ifname);
    send_cmd_sync_success("ADD " + ifname + " " + target_path("/var/run/hostapd").string() + " nl80211");
}

void hal_hapd_global_control::remove_interface(std::string const& ifname) const {
    check_ifname(ifname);
    send_cmd_sync_success("REMOVE " + ifname);
}

hal_hostapd::hal_hostapd()
    : log_path(target_path("/tmp/hostapd.log")),
      program_path(target_path("/sbin/hostapd")),
      global_control_path(target_path("/var/run/hostapd/global")),
      logger(log_path),
      // "-B" stands in the program-name position: hostapd parses only -f and
      // -g and stays in the foreground as our direct child, the one we stop.
      child(program_path, {"-B", "-f", log_path.c_str(), "-g", global_control_path.c_str()}),
      global(global_control_path) {
    hal_hapd_socket::set_peer(this);
    try {
        watch_exit();
        keepalive = std::make_unique<periodic_timer>(keepalive_interval.count(), resolution_seconds,
                                                     [this] { keepalive_tick(); });
    } catch (...) {
        hal_hapd_socket::set_peer(nullptr);
        throw;
    }
    int status = watchdog_announce("hostapd", 40);
    if (status != 0) OSTRA_LOG_WARNING("Failed to announce hostapd watchdog with status code " << status);
}

hal_hostapd::~hal_hostapd() {
    hal_hapd_socket::set_peer(nullptr);
}

void hal_hostapd::watch_exit() {
    if (child.exit_descriptor() >= 0) {
        exit_watch = std::make_unique<csock_wrapper>(child.exit_descriptor(), "hostapd exit", exit_cb, this);
        return;
    }
    // A kernel without pidfd_open: one wait that does not block, once a second.
    exit_poll = std::make_unique<periodic_timer>(1, resolution_seconds, [this] {
        if (child.reap_if_exited()) exit_seen();
    });
}

void hal_hostapd::exit_cb(csock*, void* context) {
    auto& self = *static_cast<hal_hostapd*>(context);
    if (self.child.reap_if_exited()) self.exit_seen();
}

bool hal_hostapd::check_exit() noexcept {
    if (!child.reap_if_exited()) return !gone_text.empty();
    // Reported from the loop, not inside the command that noticed it.
    if (gone_text.empty()) gone_text = child.ending();
    return true;
}

bool hal_hostapd::check_stopped() noexcept {
    if (!gone_text.empty()) return true;
    // The keepalive's own wait counts misses instead.
    if (in_keepalive) return false;
    siginfo_t info{};
    pid_t const pid = child.get_pid();
    if (pid == 0 || ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid) {
        stopped_seconds = 0;
        return false;
    }
    // A stop of a moment (a debugger's) is not yet a stall.
    if (++stopped_seconds < keepalive_misses) return false;
    try {
        gone_text = "stalled: stopped by signal " + std::to_string(info.si_status) + " (" +
                    strsignal(info.si_status) + ")";
        stall_report = std::make_unique<delayed_timer>(0, resolution_milliseconds, [this] {
            delayed_timer::stop(std::move(stall_report));
            if (!reported) report_gone(gone_text);
        });
    } catch (...) {
        // The stall still stands; the keepalive's next tick reports it.
    }
    return true;
}

void hal_hostapd::exit_seen() {
    exit_watch.reset();
    periodic_timer::stop(std::move(exit_poll));
    if (reported) {
        // It had stalled; now it is gone for good and reaped.
        OSTRA_LOG_INFO("hostapd " << child.ending() << " after it had stopped answering");
        return;
    }
    gone_text = child.ending();
    report_gone(gone_text);
}

void hal_hostapd::keepalive_tick() {
    if (reported || !global.is_ready()) return;
    if (!gone_text.empty()) {
        report_gone(gone_text);
        return;
    }
    uint64_t const sent_ms = steady_milliseconds();
    std::optional<std::string> reply;
    in_keepalive = true;
    try {
        reply = global.send_cmd_within("PING", keepalive_wait);
    } catch (std::exception const&) {
        // Logged where it failed; a death is reported by the exit watch.
    }
    in_keepalive = false;
    if (!gone_text.empty()) return;
    if (reply && *reply == "PONG") {
        if (missed != 0) OSTRA_LOG_INFO("hostapd answers again after " << missed << " missed keepalives");
        missed = 0;
        return;
    }
    if (missed++ == 0) first_miss_ms = sent_ms;
    OSTRA_LOG_WARNING("hostapd did not answer PING within " << keepalive_wait.count() << " ms (" << missed
                                                            << " of " << keepalive_misses << ")");
    if (missed < keepalive_misses) return;
    gone_text =
        "stalled: no answer for " + std::to_string((steady_milliseconds() - first_miss_ms) / 1000) + " s";
    report_gone(gone_text);
}

void hal_hostapd::report_gone(std::string const& how) {
    reported = true;
    periodic_timer::stop(std::move(keepalive));
    OSTRA_LOG_ERROR("hostapd " << how << ": no hostapd command is sent until the hardware restarts");
    if (gone_cb) gone_cb(how);
}

std::string hal_hostapd::state_line() const {
    if (gone_text.empty()) return {};
    if (child.get_pid() == 0) return "hostapd is not running: " + child.ending();
    return "hostapd is not answering: " + gone_text;
}

}  // namespace qor::ostra_hal
