// The simulated router: the host that loads libostra_hal.so as the WLAN
// daemon does, with the simulated kernel, hostapd and filesystem root around
// it, and plays a scenario's steps against it.
#pragma once

#include "ap_params.hpp"
#include "router_driver.hpp"
#include "router_fields.hpp"
#include "router_output.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_station.hpp"

#include <runtime/qor_time.hpp>

#include <kestrix/kestrix_types.h>

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostra_router {

class library {
public:
    explicit library(std::string const& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load library: ") + dlerror());
    }
    ~library() { dlclose(handle_); }
    library(library const&) = delete;
    library& operator=(library const&) = delete;

    template <class F>
    F* get(char const* name) const {
        void* address = dlsym(handle_, name);
        if (address == nullptr) throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<F*>(address);
    }

private:
    void* handle_;
};
class router;

// One kind of scenario step: its name, the fields it may carry besides "do",
// and the member that plays it.
struct step_kind {
    char const* name;
    std::vector<std::string> fields;
    void (router::*play)(json const& step, std::string const& where);
};

// The simulated peers of one run and what of theirs has been shown so far.
class router {
public:
    router(json const& scenario, library const& hal, output& out, bool keep_root);
    ~router();
    router(router const&) = delete;
    router& operator=(router const&) = delete;

    std::filesystem::path const& root() const noexcept { return root_.path(); }

    // Plays every step; a step that fails ends the run with the library torn
    // down. Returns the failure's text, empty when every step ran.
    std::string play(json const& scenario);

    // Stops the hardware and the module as the daemon would before it exits.
    void teardown();

    // Every step a scenario may use, in the order the README lists them.
    static std::vector<step_kind> const& steps();

private:
    uint32_t state() const;

    // The steps' players (router_steps.cpp).
    void step_init(json const& step, std::string const& where);
    void step_deinit(json const& step, std::string const& where);
    void step_hardware_init(json const& step, std::string const& where);
    void step_hardware_deinit(json const& step, std::string const& where);
    void step_wait(json const& step, std::string const& where);
    void step_kernel_fail_next(json const& step, std::string const& where);
    void step_kernel_refuse(json const& step, std::string const& where);
    void step_kernel_refuse_buffer_size(json const& step, std::string const& where);
    void step_kernel_family(json const& step, std::string const& where);
    void step_kill_hostapd(json const& step, std::string const& where);
    void step_set_configuration(json const& step, std::string const& where);
    void step_update(json const& step, std::string const& where);
    void step_check_configuration(json const& step, std::string const& where);
    void step_radar(json const& step, std::string const& where);
    void step_set_channel(json const& step, std::string const& where);
    void step_sanity_report(json const& step, std::string const& where);
    void step_client(json const& step, std::string const& where);
    void step_wps_push_button(json const& step, std::string const& where);
    void step_station(json const& step, std::string const& where);
    void step_client_leave(json const& step, std::string const& where);
    // The driver drops a client and sends its disconnection event.
    void driver_client_left(std::string const& ifname, uint32_t index, std::string const& text,
                            qor::sim::mac_bytes const& mac, uint16_t reason);
    void step_driver_event(json const& step, std::string const& where);
    void step_outband_answer(json const& step, std::string const& where);
    void step_acs_answer(json const& step, std::string const& where);
    void step_acs(json const& step, std::string const& where);
    void step_interference(json const& step, std::string const& where);
    void step_interfere_radio(json const& step, std::string const& where);
    void step_antenna_test(json const& step, std::string const& where);
    void step_rssi(json const& step, std::string const& where);
    void step_bss_on_air(json const& step, std::string const& where);
    void step_scan(json const& step, std::string const& where);
    void step_finish_scan(json const& step, std::string const& where);
    void step_steer(json const& step, std::string const& where);
    void step_show_recording(json const& step, std::string const& where);

    static qor::sim::mac_bytes mac_of(std::string const& text, std::string const& where);

    // Where the antenna test records its readings.
    std::string recording() const { return (root_.path() / "antenna-test.txt").string(); }

    // The daemon's printf-like writer, collecting the report.
    static int collect(void* context, char const* format, ...);

    // The router's own iw, mwctl and dmesg: they print what the simulated
    // driver holds, in the tools' layout, so a report shows recognisable output.
    void install_tools();

    void sanity_report(long quota);

    uint8_t band_of(int32_t radio, std::string const& where) const;

    uint32_t interface_index(std::string const& ifname, std::string const& where);

    // A 5 GHz channel number; radar is only seen there.
    static unsigned channel_mhz(unsigned channel, std::string const& where);

    void radar(json const& step, std::string const& where);

    // The channel map of each radio as the library reports it to the daemon,
    // printed when it differs from the last one shown.
    void show_channel_maps();

    // One access point of a configuration: its parameter list as the daemon
    // builds it, from a few readable fields.
    ostra_test::param_list_builder access_point_list(json const& ap, std::string const& at);

    // A role as the next configuration hands it to the library.
    struct role_config {
        int32_t id = 0;
        int32_t radio = 0;
        uint8_t opmode = KESTRIX_ROLE_OPMODE_AP;
        std::string ifname;
        ostra_test::param_list_builder list;
    };
    void set_configuration(json const& step, std::string const& where);
    void update(json const& step, std::string const& where);
    void add_radio_parameters(std::vector<role_config>& roles, json const& step, std::string const& where);
    void apply_configuration(std::vector<role_config>& roles, uint64_t wait_ms, std::string const& what);

    // The driver profile files the library wrote, line by line.
    void show_profiles();

    // How the simulated peers behave from the start, for scenarios of failures:
    // {"prepare_exit": 1, "modules": {"mt_wifi": 8},
    //  "hostapd": {"never_bind": true, "start_delay_ms": 2500, "sigterm": "ignore",
    //              "answers": [{"socket": "global", "prefix": "PING", "reply": "none"}]}}
    void arrange_peers(json const& peers);

    void hardware_init(uint64_t wait_ms);

    void kill_hostapd(int signal);
    // hostapd of hostapd_pid_ has exited (reaped or not).
    bool hostapd_exited() const;

    void show_peers();

    qor::sim::board_description board_;
    qor::sim::hw_infos infos_;
    qor::sim::sim_kernel kernel_;
    qor::sim::board_root root_;
    library const& hal_;
    output& out_;
    std::size_t prepare_shown_ = 0;
    std::uintmax_t prepare_size_ = 0;
    std::size_t prepare_checked_ = 0;  // the library's activity when it was last looked for
    std::size_t modules_shown_ = 0;
    std::size_t unloads_shown_ = 0;
    qor::sim::hostapd::report_follower hostapd_report_;
    std::vector<std::string> hostapd_argv_;  // of the start being reported
    pid_t hostapd_pid_ = 0;
    std::size_t hostapd_starts_ = 0;
    // The driver has seen that hostapd of hostapd_pid_ is gone.
    bool hostapd_gone_ = false;
    // How many stations hostapd's air socket heard of, and the last outcome.
    std::size_t air_heard_ = 0;
    std::string air_outcome_;
    sim_driver driver_;
    // The roles of the last full configuration, which diffs name by id.
    struct configured_role {
        int32_t radio;
        uint8_t opmode;
        std::string ifname;
    };
    std::map<int32_t, configured_role> configured_;
    std::vector<kestrix_hal_radio_info_entry_t> radio_entries_;
    std::vector<kestrix_hal_role_info_entry_t> role_entries_;
    std::map<int, std::string> channel_maps_;
    std::vector<std::unique_ptr<qor::time::Timer>> driver_timers_;
};

}  // namespace ostra_router
