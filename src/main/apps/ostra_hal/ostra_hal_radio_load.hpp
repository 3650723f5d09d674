// A radio's channel load: the driver's survey counters of the operating
// channel, sampled every second and kept at four resolutions.
#pragma once

#include "ostra_hal_timer.hpp"
#include "ostra_hal_unit.hpp"

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

struct nl_msg;

namespace qor::ostra_hal {

class radio;

// One sample: cumulative counters as the driver reports them, in ms.
struct survey_entry {
    survey_entry(int8_t noise, uint64_t time, uint64_t busy, uint64_t rx, uint64_t tx) noexcept
        : noise(noise), time(time), busy(busy), rx(rx), tx(tx) {}

    int8_t noise;
    uint64_t time;
    uint64_t busy;
    uint64_t rx;
    uint64_t tx;
};

// Samples per frequency, newest first, at most `capacity` of them.
struct survey_channel_list {
    survey_channel_list(int interval, int capacity) noexcept : interval(interval), capacity(capacity) {}

    int interval;  // seconds between samples
    int capacity;
    std::map<frequency, std::deque<survey_entry>> entries;
};

// Shares of the channel time between two samples, in percent.
struct channel_metrics {
    uint8_t tx;
    uint8_t rx;
    uint8_t busy;
};
// A counter that went backwards (driver reset) counts as no change; a share
// never exceeds 100.
channel_metrics calculate_channel_metrics(survey_entry const& older, survey_entry const& newer) noexcept;

using kestrix_radio_load_table_ptr =
    std::unique_ptr<kestrix_radio_load_table_t, decltype(&kestrix_types_radio_load_table_free)>;

class radio_load {
public:
    // Starts sampling at once.
    explicit radio_load(radio const& owner);
    radio_load(radio_load const&) = delete;
    radio_load& operator=(radio_load const&) = delete;
    ~radio_load();

    // One survey request to the driver; a failure waits for the next second.
    void update_survey_information();
    // One reply message: NL_SKIP or NL_STOP.
    int process_survey_entry_cb(nl_msg* msg);

    // Mean busy share over the last `seconds` one-second intervals;
    // std::out_of_range for a frequency without samples.
    unsigned get_mean_channel_utilization_seconds(int seconds, frequency const& f) const;
    // Entry 0 is the most recent interval; std::out_of_range for an unknown
    // interval or a frequency without samples; -12 when no table can be made.
    kestrix_radio_load_table_ptr calculate_load_table(int interval, int count, frequency const& f) const;

    std::map<int, survey_channel_list> const& get_survey_lists() const noexcept { return lists; }

private:
    static int survey_entry_cb(nl_msg* msg, void* context) noexcept;
    void send_airtime(std::deque<survey_entry> const& samples) const;

    uint64_t ticks = 0;
    radio const& owner;
    std::unique_ptr<periodic_timer> timer;
    std::map<int, survey_channel_list> lists;
};

}  // namespace qor::ostra_hal
