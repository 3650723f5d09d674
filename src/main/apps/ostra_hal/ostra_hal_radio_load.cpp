/*
 * Samples the driver's cumulative survey counters of the operating channel and turns them into
 * percentage loads. A periodic timer calls update_survey_information, whose netlink dump returns
 * message by message through survey_entry_cb to process_survey_entry_cb. That method extends the
 * one-second list, sends the newest change as an airtime event and builds the coarser lists from
 * the one-second list. Stored entries stay cumulative, so a load comes from two neighbouring
 * entries, where index i + 1 is older than index i.
 */
#include "ostra_hal_radio_load.hpp"

#include "ostra_hal_events.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qor::ostra_hal {

namespace {

struct history {
    int interval;
    int capacity;
};
// 10 minutes, 1 hour, 24 hours and 7 days.
constexpr history histories[] = {{1, 600}, {2, 1800}, {60, 1440}, {600, 1008}};

// The tick counter runs over the longest aggregation interval.
constexpr uint64_t tick_period = 600;

// Enough samples for one interval between the two newest, and one before it
// that the first delta would otherwise start from an arbitrary counter.
constexpr std::size_t samples_before_airtime = 3;

constexpr int survey_info_max_type = 12;

// Percentage of dt by which a counter grew: 1200 to 1450 over 1000 ms gives 25. Capping at 100
// first keeps the quotient within uint8_t, and the 128-bit product cannot overflow however large
// the delta is.
uint8_t share(uint64_t older, uint64_t newer, uint64_t dt) noexcept {
    if (newer <= older) return 0;
    uint64_t const delta = newer - older;
    if (delta >= dt) return 100;
    return static_cast<uint8_t>(static_cast<unsigned __int128>(delta) * 100 / dt);
}

void push_bounded(std::deque<survey_entry>& queue, survey_entry const& sample, int capacity) {
    queue.push_front(sample);
    while (queue.size() > static_cast<std::size_t>(capacity)) queue.pop_back();
}

// Means of the newest `count` samples; the noise is the newest one's.
survey_entry aggregate(std::deque<survey_entry> const& samples, std::size_t count) {
    // Averaging cumulative counters keeps their differences meaningful: at interval 2, times 1000
    // and 2000 give 1500, the next pair 3000 and 4000 gives 3500, and the delta is the full 2000
    // ms. The count must be neither zero nor above the queue's size.
    uint64_t time = 0, busy = 0, rx = 0, tx = 0;
    for (std::size_t i = 0; i < count; ++i) {
        time += samples[i].time;
        busy += samples[i].busy;
        rx += samples[i].rx;
        tx += samples[i].tx;
    }
    return survey_entry(samples.front().noise, time / count, busy / count, rx / count, tx / count);
}

}  // namespace

channel_metrics calculate_channel_metrics(survey_entry const& older, survey_entry const& newer) noexcept {
    // Without this check the unsigned subtraction would wrap to a huge dt after a counter reset.
    if (newer.time <= older.time) return {0, 0, 0};
    uint64_t const dt = newer.time - older.time;
    return {share(older.tx, newer.tx, dt), share(older.rx, newer.rx, dt), share(older.busy, newer.busy, dt)};
}

radio_load::radio_load(radio const& owner)
    : owner(owner),
      timer(
          std::make_unique<periodic_timer>(1, resolution_seconds, [this] { update_survey_information(); })) {
    // The map sorts by interval, so a walk meets the one-second list first;
    // process_survey_entry_cb depends on that.
    for (history const& h : histories) lists.emplace(h.interval, survey_channel_list(h.interval, h.capacity));
}

radio_load::~radio_load() {
    // An exception leaving a destructor would end the process, so a failed stop is only logged.
    try {
        periodic_timer::stop(std::move(timer));
    } catch (std::exception const&) {
        OSTRA_LOG_WARNING("Radio " << owner.get_name() << ": Failed to stop radio load update timer");
    }
}

void radio_load::update_survey_information() {
    try {
        netlink_socket socket(NETLINK_GENERIC);
        nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_GET_SURVEY);
        nlmsg_hdr(msg.get())->nlmsg_flags |= NLM_F_DUMP;
        msg.put_u32(NL80211_ATTR_IFINDEX, owner.get_ifindex());
        socket.send_sync(std::move(msg), &radio_load::survey_entry_cb, this);
    } catch (std::exception const&) {
        // The next second asks again.
    }
}

// Called back from the C netlink library, which no exception may cross; a failed entry is logged
// and the dump goes on.
int radio_load::survey_entry_cb(nl_msg* msg, void* context) noexcept {
    try {
        return static_cast<radio_load*>(context)->process_survey_entry_cb(msg);
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Failed to process survey entry: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR("Failed to process survey entry");
    }
    return NL_SKIP;
}

int radio_load::process_survey_entry_cb(nl_msg* msg) {
    // Only one attribute is read, and the driver sends every channel each
    // second: look it up instead of decoding the whole attribute table.
    nlattr const* info = nlmsg_find_attr(nlmsg_hdr(msg), GENL_HDRLEN, NL80211_ATTR_SURVEY_INFO);
    if (info == nullptr) {
        OSTRA_LOG_ERROR("Survey entry is missing");
        return NL_SKIP;
    }
    auto const survey = parse_nested(info, survey_info_max_type);
    if (!survey) return NL_SKIP;
    auto const mhz = attr_u32(*survey, NL80211_SURVEY_INFO_FREQUENCY);
    frequency const primary(owner.get_channels().get_kestrix_channel_info().primary_frequency);
    // The survey reports MHz and is compared in kHz: 5180 matches 5180000. Widening before the
    // multiplication prevents a 32-bit overflow.
    if (!mhz || uint64_t(*mhz) * 1000 != primary.as_kHz()) return NL_SKIP;
    auto const noise = attr_u8(*survey, NL80211_SURVEY_INFO_NOISE);
    auto const time = attr_u64(*survey, NL80211_SURVEY_INFO_TIME);
    auto const busy = attr_u64(*survey, NL80211_SURVEY_INFO_TIME_BUSY);
    auto const rx = attr_u64(*survey, NL80211_SURVEY_INFO_TIME_RX);
    auto const tx = attr_u64(*survey, NL80211_SURVEY_INFO_TIME_TX);
    // A sample lacking one value is dropped whole, since a substitute zero would look like a
    // counter reset to the next delta.
    if (!noise || !time || !busy || !rx || !tx) return NL_SKIP;
    survey_entry const sample(static_cast<int8_t>(*noise), *time, *busy, *rx, *tx);

    ++ticks;
    std::deque<survey_entry> const* seconds = nullptr;
    for (auto& [interval, list] : lists) {
        if (interval == 1) {
            std::deque<survey_entry>& queue = list.entries[primary];
            push_bounded(queue, sample, list.capacity);
            if (queue.size() < samples_before_airtime) return NL_STOP;
            send_airtime(queue);
            seconds = &queue;
            continue;
        }
        auto const found = list.entries.find(primary);
        bool const empty = found == list.entries.end() || found->second.empty();
        // A coarser list takes an entry when ticks is a multiple of its interval, or at once while
        // this frequency has none, so its first entry need not wait up to ten minutes after a
        // channel change.
        if (ticks % static_cast<uint64_t>(interval) != 0 && !empty) continue;
        // The pointer is set by now because interval 1 came first. With only 3 one-second samples,
        // the first entry of the 600-second list averages those 3.
        std::size_t const count = std::min<std::size_t>(static_cast<std::size_t>(interval), seconds->size());
        push_bounded(list.entries[primary], aggregate(*seconds, count), list.capacity);
    }
    // 600 is a multiple of each interval, so wrapping leaves the remainders unchanged.
    ticks %= tick_period;
    return NL_STOP;
}

void radio_load::send_airtime(std::deque<survey_entry> const& samples) const {
    survey_entry const& newest = samples[0];
    survey_entry const& previous = samples[1];
    // Equal timestamps are only logged: the metrics then come out as zero and the event is still
    // sent.
    if (newest.time == previous.time)
        OSTRA_LOG_ERROR(owner.get_name() << ": Two consecutive survey measurements have the same timestamp.");
    channel_metrics const m = calculate_channel_metrics(previous, newest);
    auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    ostra_event_send_airtime_data(static_cast<int>(owner.get_index()),
                                  owner.get_channels().get_kestrix_channel_info(), now, m.busy, m.rx, m.tx,
                                  newest.noise);
}

unsigned radio_load::get_mean_channel_utilization_seconds(int seconds, frequency const& f) const {
    std::deque<survey_entry> const& queue = lists.at(1).entries.at(f);
    uint32_t sum = 0;
    uint32_t pairs = 0;
    // Plain average of the per-second shares, rounded down: 10, 20 and 25 give 18. Fewer samples
    // shorten the average, and zero or negative seconds yield 0.
    for (std::size_t i = 0; static_cast<long>(i) < seconds && i + 1 < queue.size(); ++i) {
        sum += calculate_channel_metrics(queue[i + 1], queue[i]).busy;
        ++pairs;
    }
    return pairs == 0 ? 0 : sum / pairs;
}

kestrix_radio_load_table_ptr radio_load::calculate_load_table(int interval, int count,
                                                              frequency const& f) const {
    // The lookups that can fail come first: a table is made only for an answer.
    std::deque<survey_entry> const& queue = lists.at(interval).entries.at(f);
    kestrix_radio_load_table_ptr table(
        kestrix_types_radio_load_table_create(static_cast<uint32_t>(std::max(count, 0))),
        &kestrix_types_radio_load_table_free);
    if (!table) throw kestrix_status_exception(-12);
    // Each entry needs two samples, so 4 samples fill 3 entries even when count is 10; this loop
    // leaves the remaining ones untouched.
    for (std::size_t i = 0; i + 1 < queue.size() && i < table->count; ++i) {
        channel_metrics const m = calculate_channel_metrics(queue[i + 1], queue[i]);
        table->entries[i] = kestrix_radio_load_entry_t{m.busy, m.tx};
    }
    return table;
}

}  // namespace qor::ostra_hal
