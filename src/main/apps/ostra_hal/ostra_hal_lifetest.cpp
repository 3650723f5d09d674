#include "ostra_hal_lifetest.hpp"

#include "ostra_hal_events.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"

#include <linux/netlink.h>

#include <climits>
#include <cstring>
#include <utility>

namespace qor::ostra_hal {

namespace {

// Samples must start arriving this soon after the driver was switched on.
constexpr unsigned long readings_timeout_ms = 1000;

// Offsets of the antenna-test request inside the WAPP record's payload
// (the record's own offsets less its 6-byte head).
constexpr std::size_t lifetest_enable_offset = 12 - 6;
constexpr std::size_t lifetest_ssid_offset = 346 - 6;
constexpr std::size_t ssid_max = 32;

}  // namespace

lifetest_context::lifetest_context(std::filesystem::path const& file, std::string const& radio_name,
                                   int count, long period, std::function<void(int)> finish)
    : finish(std::move(finish)), radio_name(radio_name), period(period), count(count) {
    recording_file.open(file, std::ios::out | std::ios::trunc);
    recording_file << "rssi ch0, rssi ch1, rssi ch2, rssi ch3" << std::endl;
    if (!recording_file) {
        OSTRA_LOG_ERROR(radio_name << ": Failed to open recording file " << file);
        throw kestrix_status_exception(status_failure);
    }
    readings_timeout = std::make_unique<delayed_timer>(readings_timeout_ms, resolution_milliseconds, [this] {
        OSTRA_LOG_ERROR(this->radio_name << ": Failed to receive valid rssi readings in time");
        end(status_failure);
    });
}

lifetest_context::~lifetest_context() {
    halt();
}

void lifetest_context::halt() noexcept {
    ended = true;
    // A test can end from inside one of its own timers: stop defers their destruction.
    try {
        periodic_timer::stop(std::move(recording_timer));
        delayed_timer::stop(std::move(readings_timeout));
    } catch (...) {
        OSTRA_LOG_ERROR(radio_name << ": Failed to stop the antenna test's timers");
    }
}

void lifetest_context::end(int status) {
    if (ended) return;
    ended = true;
    finish(status);
}

void lifetest_context::start_recording() {
    delayed_timer::stop(std::move(readings_timeout));
    try {
        recording_timer = std::make_unique<periodic_timer>(
            static_cast<unsigned long>(period), resolution_milliseconds, count,
            [this] { write_rssi_readings_cb(); }, [this] { end(0); });
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(radio_name << ": Starting periodic timer failed: " << e.what());
        end(status_failure);
        return;
    }
    OSTRA_LOG_INFO(radio_name << ": Starting writing periodic rssi readings, T=" << period);
}

void lifetest_context::write_rssi_readings_cb() {
    if (ended) return;
    recording_file << int(readings[0]) << ',' << int(readings[1]) << ',' << int(readings[2]) << ','
                   << int(readings[3]) << std::endl;
    // A recording that lost lines must not be reported as a completed test.
    if (!recording_file) {
        OSTRA_LOG_ERROR(radio_name << ": Failed to write rssi readings");
        end(status_failure);
    }
}

void radio::perform_lifetest(std::filesystem::path const& file, unsigned long count, long period,
                             std::string const& ssid) {
    OSTRA_LOG_INFO("Start antenna test on radio " << name);
    // Checked before anything is created, so a refused request leaves the
    // daemon's file as it was.
    check_lifetest_ssid(ssid);
    if (count == 0 || count > static_cast<unsigned long>(INT_MAX) || period <= 0) {
        OSTRA_LOG_ERROR(name << ": Invalid antenna test timing: count " << count << ", period " << period);
        throw kestrix_status_exception(-22);
    }
    release_lifetest();
    lifetest = std::make_unique<lifetest_context>(file, name, static_cast<int>(count), period,
                                                  [this](int status) { finish_lifetest(status); });
    try {
        toggle_lifetest(true, ssid);
    } catch (...) {
        // The driver never started: no readings timeout may report it again.
        release_lifetest();
        throw;
    }
}

void radio::check_lifetest_ssid(std::string const& ssid) const {
    if (ssid.empty() || ssid.size() > ssid_max) {
        OSTRA_LOG_ERROR("Invalid length of ssid '" << ssid << "': " << ssid.size());
        throw kestrix_status_exception(-22);
    }
}

void radio::toggle_lifetest(bool enable, std::string const& ssid) const {
    if (enable) check_lifetest_ssid(ssid);
    OSTRA_LOG_INFO((enable ? "Enable" : "Disable") << " lifetest of radio " << name << " with ssid " << ssid);
    unsigned const interface = get_ifindex();
    wapp_req request(WAPP_REQ_LIFETEST, interface);
    store_le32(request.payload + lifetest_enable_offset, enable ? 1 : 0);
    if (enable)
        std::memcpy(request.payload + lifetest_ssid_offset, ssid.data(), std::min(ssid.size(), ssid_max));
    netlink_socket socket(NETLINK_GENERIC);
    socket.send_async(socket.prepare_wapp_cmd(interface, request));
}

void radio::finish_lifetest(int status) {
    OSTRA_LOG_INFO("Antenna test finished on radio " << name << " with status " << status);
    try {
        toggle_lifetest(false, "");
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING("Exception while disabling lifetest in driver: " << e.what());
    }
    // Ended either way: a driver that was not switched off must not start a
    // recording or end the test a second time.
    release_lifetest();
    ostra_event_send_antenna_test_finished(static_cast<int>(index), status);
}

void radio::release_lifetest() noexcept {
    if (!lifetest) return;
    // Called from the context's own callbacks: destroy it after they return.
    lifetest->halt();
    lifetest_context* raw = lifetest.release();
    try {
        workitem::queue([raw] { delete raw; });
    } catch (...) {
        OSTRA_LOG_ERROR("Failed to defer the end of an antenna test");
    }
}

}  // namespace qor::ostra_hal
