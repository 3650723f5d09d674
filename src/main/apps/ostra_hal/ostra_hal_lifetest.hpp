// The production antenna test: per-chain beacon RSSI of one radio, recorded
// to a file at a fixed period while the driver runs its antenna-test mode.
#pragma once

#include "ostra_hal_timer.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace qor::ostra_hal {

// A chain reading the driver marks as invalid.
constexpr int8_t invalid_rssi = -128;

class lifetest_context {
public:
    // Opens (truncates) the recording file and writes its header; throws
    // 0x80000001 when the file cannot be opened.
    lifetest_context(std::filesystem::path const& file, std::string const& radio_name, int count, long period,
                     std::function<void(int)> finish);
    lifetest_context(lifetest_context const&) = delete;
    lifetest_context& operator=(lifetest_context const&) = delete;
    ~lifetest_context();

    // On the first valid sample set; `started` is already set.
    void start_recording();
    void write_rssi_readings_cb();
    // Stops both timers now: the test is over, whatever is still queued.
    void halt() noexcept;

    std::array<int8_t, 4> readings{invalid_rssi, 0, 0, 0};
    bool started = false;

private:
    // The test ends once, whichever of its timers or failures comes first.
    void end(int status);

    std::function<void(int)> finish;
    std::string const& radio_name;
    int64_t period;
    int32_t count;
    std::ofstream recording_file;
    std::unique_ptr<periodic_timer> recording_timer;
    std::unique_ptr<delayed_timer> readings_timeout;
    bool ended = false;
};

}  // namespace qor::ostra_hal
