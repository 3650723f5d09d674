#include "ostra_hal_channel_info.hpp"

#include "ostra_hal_channel_block.hpp"
#include "ostra_hal_channel_util.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_netlink_socket.hpp"

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>

namespace qor::ostra_hal {

namespace {

constexpr frequency twenty_mhz = frequency::in_MHz(20);

// Vendor attributes of a DFS event's channel record.
constexpr int dfs_attr_primary_frequency = 3;
constexpr int dfs_attr_center_frequency = 4;
constexpr int dfs_attr_channel_width = 6;

// The log text for each field that can be absent, so that one parser serves two sets of attributes
// and the log still tells them apart.
struct channel_fields_messages {
    char const* primary;
    char const* center;
    char const* width;
};

// Converts every field before writing any, so that a width the system cannot
// represent (80+80) leaves the record as it was.
void parse_channel_fields(kestrix_channel_info_t& info, std::vector<nlattr*> const& attrs, int primary_type,
                          int center_type, int width_type, channel_fields_messages const& messages) {
    auto const primary = get_mhz(attr_at(attrs, primary_type));
    if (!primary) {
        OSTRA_LOG_ERROR(messages.primary);
        return;
    }
    auto const center = get_mhz(attr_at(attrs, center_type));
    if (!center) {
        OSTRA_LOG_ERROR(messages.center);
        return;
    }
    auto const width = attr_u32(attrs, width_type);
    if (!width) {
        OSTRA_LOG_ERROR(messages.width);
        return;
    }
    uint16_t code = 0;
    try {
        code = nl80211_to_kestrix_channel_width(*width);
    } catch (kestrix_status_exception const&) {
        return;  // the conversion has logged the width
    }
    // Reached only when all three values were converted. The puncture map is not touched here, so
    // a caller that must not keep an old one resets it itself, as channel_change does.
    info.primary_frequency = primary->as_kHz();
    info.center_frequency = center->as_kHz();
    info.channel_width = code;
}

// Cleared by the marks that (re)start the DFS cycle of an entry.
constexpr uint32_t restart_mask = channel_state::active | channel_state::primary | channel_state::clearing |
                                  channel_state::available | channel_state::cac_1min |
                                  channel_state::cac_10min;
// Starting a CAC takes away the other DFS phases, so an entry is not clearing and available at
// once. INTERFERENCE is left alone, because its own timer ends it.
constexpr uint32_t clearing_mask = channel_state::active | channel_state::primary | channel_state::usable |
                                   channel_state::available | channel_state::radar;
// ACTIVE and PRIMARY are missing here on purpose of the cycle: becoming available does not mean
// the radio left the channel, whereas the other two masks drop both marks.
constexpr uint32_t available_mask = channel_state::usable | channel_state::clearing | channel_state::radar;
// States from which a CAC may start.
constexpr uint32_t cac_start_mask =
    channel_state::usable | channel_state::cac_1min | channel_state::cac_10min;

// Several states can be set at once, so each label carries its own trailing space as separator.
constexpr flag_label state_labels[] = {
    {channel_state::active, "ACTIVE "},
    {channel_state::primary, "PRIMARY "},
    {channel_state::usable, "TODO "},
    {channel_state::clearing, "CAC "},
    {channel_state::available, "CLEAR "},
    {channel_state::radar, "RADAR "},
    {channel_state::interference, "INTERFERENCE "},
    {channel_state::prone, "PRONE "},
    {channel_state::cac_1min, "1MIN "},
    {channel_state::cac_10min, "10MIN "},
    {channel_state::punctured, "PUNCTURED "},
};

}  // namespace

// A MHz value the kHz arithmetic can hold.
std::optional<frequency> get_mhz(nlattr const* attr) noexcept {
    auto const mhz = attr_u32(attr);
    // The limit is 4294967 MHz: times 1000 that still fits 32 bits, one more would wrap and pass
    // for a small, plausible frequency.
    if (!mhz || *mhz > std::numeric_limits<uint32_t>::max() / 1000u) return std::nullopt;
    return frequency::in_MHz(*mhz);
}

// A bit named in both masks ends up set, since clearing comes first. The result tells whether
// anything changed, and the DFS handling reports only changed entries: marking a channel that
// carries just RADAR once more returns false.
bool channel_entry::replace_state(uint32_t clear, uint32_t set) noexcept {
    uint32_t const before = state_;
    state_ = (state_ & ~clear) | set;
    return state_ != before;
}

// USABLE is not in the mask and can therefore remain beside RADAR. Code that looks for channels to
// clear has to test for the block before it tests for usable.
bool channel_entry::mark_unavailable() noexcept {
    return replace_state(restart_mask, channel_state::radar);
}

bool channel_entry::mark_clearing() noexcept {
    return replace_state(clearing_mask, channel_state::clearing);
}

// RADAR stays: the end of the non-occupancy period clears it itself.
bool channel_entry::mark_usable() noexcept {
    return replace_state(restart_mask, channel_state::usable);
}

bool channel_entry::mark_available() noexcept {
    return replace_state(available_mask, channel_state::available);
}

bool channel_entry::is_available() const noexcept {
    // Comes before the DFS distinction, so interference blocks a cleared DFS channel and an
    // ordinary channel alike.
    if ((state_ & channel_state::interference) != 0) return false;
    // A passed CAC lets an access point start on a DFS channel that has no
    // initiating radiation otherwise; nothing does on any other channel.
    if (!is_dfs()) return !is_no_ir();
    return (state_ & channel_state::available) != 0;
}

namespace {

// The regulatory capability a channel needs to be part of a channel of this
// width: a block the country forbids at that width must never be chosen. The
// 20 MHz width carries no such flag.
uint32_t width_capability(uint16_t width) noexcept {
    switch (width) {
        case KESTRIX_CHANNEL_WIDTH_40:
            return channel_capability::ht40;
        case KESTRIX_CHANNEL_WIDTH_80:
            return channel_capability::ht80;
        case KESTRIX_CHANNEL_WIDTH_160:
            return channel_capability::ht160;
        case KESTRIX_CHANNEL_WIDTH_320:
            return channel_capability::ht320;
        default:
            return 0;
    }
}

}  // namespace

bool channel_entry::allows_position(uint16_t width, unsigned position) const noexcept {
    uint32_t const needed = width_capability(width);
    // For 20 MHz the needed set is empty and the test passes. A wider width fails here if the
    // country forbids it on this one member, and with it the whole block.
    if ((capabilities_ & needed) != needed) return false;
    // Only a 40 MHz pair depends on which side the partner lies; for the wider widths the
    // capability alone decides.
    if (width != KESTRIX_CHANNEL_WIDTH_40) return true;
    // The lower channel of a pair has its secondary above, the upper one below.
    uint8_t const forbidden = position == 0 ? ht40_restriction::no_above : ht40_restriction::no_below;
    return (ht40_restrictions_ & forbidden) == 0;
}

// Without with_state the record's state stays 0. hide_active is set while a radar move is pending,
// when the marks may still stand on the channel that is being left.
kestrix_channel_entry channel_entry::get_kestrix_channel_entry(bool with_state,
                                                               bool hide_active) const noexcept {
    kestrix_channel_entry record{};
    record.frequency = frequency_.as_kHz();
    record.power = power_.as_dBm();
    record.capabilities = capabilities_;
    if (with_state) {
        record.state = state_;
        if (hide_active) record.state &= ~(channel_state::active | channel_state::primary);
    }
    return record;
}

std::ostream& operator<<(std::ostream& os, channel_entry const& entry) {
    os << "Freq: " << entry.get_frequency() << " | Channel: " << std::setw(3) << std::setfill(' ')
       << channel_of(entry.get_frequency()) << std::setw(0) << " | Power: " << entry.get_power()
       << " | Capabilities: ";
    for (auto const& [flag, label] : capability_labels)
        if ((entry.get_capabilities() & flag) != 0) os << label;
    // At most one DFS label is printed; the weather flag wins if both are set.
    if ((entry.get_capabilities() & channel_capability::dfs_weather) != 0)
        os << "[DFS-WEATHER]";
    else if ((entry.get_capabilities() & channel_capability::dfs) != 0)
        os << "[DFS]";
    if (entry.is_no_ir()) os << "[NO-IR]";
    if (entry.get_state() != 0) {
        os << " | State: ";
        for (auto const& [flag, label] : state_labels)
            if ((entry.get_state() & flag) != 0) os << label;
    }
    return os;
}

// Starts the move time on construction. Its mere existence is a signal too: while it lives,
// verify_channel_states stays quiet and the exported list hides the active marks.
radar_context::radar_context(kestrix_channel_info_t const& info, std::function<void()> move_check)
    : info_(info),
      timer_(
          std::make_unique<delayed_timer>(channel_move_time_s, resolution_seconds, std::move(move_check))) {}

// The check may end its own context: the timer object outlives the callback.
radar_context::~radar_context() {
    delayed_timer::stop(std::move(timer_));
}

channel_info::channel_info(channel_owner& radio) noexcept : radio_(radio) {}

void channel_info::start_radar_context(kestrix_channel_info_t const& info, std::function<void()> move_check) {
    // The old context goes first, which stops its timer: a further radar restarts the move time
    // instead of leaving two checks pending.
    radar_context_.reset();
    radar_context_ = std::make_unique<radar_context>(info, std::move(move_check));
}

void channel_info::update_current_info(uint32_t reason) {
    auto const ifindex = radio_.get_first_role_ifindex();
    if (!ifindex) throw kestrix_status_exception(status_failure);
    netlink_socket socket(NETLINK_GENERIC);
    nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_GET_INTERFACE);
    msg.put_u32(NL80211_ATTR_IFINDEX, *ifindex);
    kestrix_channel_info_t info = current_info_;
    socket.send_sync(std::move(msg), &channel_info::process_get_interface_response, &info);
    if (radio_.is_any_role_up())
        record_operating_channel(info, reason);
    else
        current_info_ = info;
}

bool channel_info::record_operating_channel(kestrix_channel_info_t const& next, uint32_t reason) {
    kestrix_channel_info_t const before = current_info_;
    current_info_ = next;
    if (same_channel(before, next)) return false;
    // The first channel the radio learns is where it starts, not a move.
    if (before.primary_frequency == 0) return true;
    event_mgr_ev_channel_change change{};
    change.radio_id = static_cast<int32_t>(radio_.get_radio_id());
    change.channel_prev = before;
    change.channel_new = next;
    change.reason = reason;
    change.time_s = static_cast<int64_t>(steady_seconds());
    ostra_event_channel_change(change);
    return true;
}

bool channel_info::is_operating_channel_in_cac() const {
    auto const range = get_channel_range(current_info_);
    if (!range) return false;
    unsigned char const band = radio_.get_band();
    frequency const highest = frequency_of(band, range->highest);
    for (frequency f = frequency_of(band, range->lowest); !(highest < f); f = f + twenty_mhz) {
        auto const it = channel_list_.find(f);
        if (it != channel_list_.end() && it->second.is_clearing()) return true;
    }
    return false;
}

int channel_info::process_get_interface_response(nl_msg* msg, void* context) noexcept {
    try {
        parse_channel_info_from_nlattr(*static_cast<kestrix_channel_info_t*>(context),
                                       nl_msg_wrapper::parse_msg(msg));
    } catch (kestrix_status_exception const&) {
        // The parser has logged why; the record stays as it was.
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Failed to get channel info: " << e.what());
    } catch (...) {
        OSTRA_LOG_ERROR("Failed to get channel info");
    }
    // Reached after failures too: the caller of update_current_info then simply keeps the old
    // channel and gets no exception for an unreadable answer.
    return NL_SKIP;
}

void channel_info::parse_channel_info_from_nlattr(kestrix_channel_info_t& info,
                                                  std::vector<nlattr*> const& attrs) {
    parse_channel_fields(info, attrs, NL80211_ATTR_WIPHY_FREQ, NL80211_ATTR_CENTER_FREQ1,
                         NL80211_ATTR_CHANNEL_WIDTH,
                         {"Failed to get channel info: primary frequency missing",
                          "Failed to get channel info: center frequency missing",
                          "Failed to get channel info: channel width missing"});
}

void channel_info::parse_radar_channel_info_from_nlattr(kestrix_channel_info_t& info,
                                                        std::vector<nlattr*> const& attrs) {
    parse_channel_fields(info, attrs, dfs_attr_primary_frequency, dfs_attr_center_frequency,
                         dfs_attr_channel_width,
                         {"Failed to get channel info: primary frequency missing",
                          "Failed to get channel info: center frequency1 missing",
                          "Failed to get channel info: channel width missing"});
}

// Rebuilds the active, primary and punctured marks from current_info_. It is a no-op without a
// channel range: the old marks stay until a valid channel is known.
void channel_info::update_channel_states_from_info(bool clear_cac) {
    auto const range = get_channel_range(current_info_);
    if (!range) {
        OSTRA_LOG_WARNING(radio_.get_ifname() << ": Could not get channel range for current channel info:");
        OSTRA_LOG_WARNING(channel_info_fields(current_info_));
        return;
    }
    // CAC marks are included only on request, because a background CAC on another channel goes on
    // while the operating channel changes.
    uint32_t const cleared = channel_state::active | channel_state::primary | channel_state::punctured |
                             (clear_cac ? channel_state::clearing : 0u);
    // The whole list is cleared first, since the radio may have left channels outside the new
    // range.
    for (auto& [f, entry] : channel_list_) entry.clear_state_flags(cleared);
    // Throws if the primary is not in the list; the old marks are already gone by then.
    set_channel_state_flag(frequency(current_info_.primary_frequency), channel_state::primary);

    unsigned char const band = radio_.get_band();
    frequency const lowest = frequency_of(band, range->lowest);
    frequency const highest = frequency_of(band, range->highest);
    // By frequency: on 2.4 GHz the numbers in between are channels too, and
    // 6 GHz channel 2 lies below channel 1.
    for (frequency f = lowest; !(highest < f); f = f + twenty_mhz) {
        auto it = channel_list_.find(f);
        if (it == channel_list_.end()) continue;
        channel_entry& entry = it->second;
        // A channel under CAC is listened to and not yet transmitted on, so it gets no ACTIVE
        // mark.
        if (entry.is_clearing()) continue;
        // Bit k of the map stands for the k-th 20 MHz channel from the lowest,
        // whether or not the list holds every channel in between.
        unsigned const position = (entry.get_frequency() - lowest).as_kHz() / twenty_mhz.as_kHz();
        // With the lowest channel at 5955 MHz and map 0x2, 5975 has position 1 and is punctured.
        // The limit of 16 covers a 320 MHz channel and keeps the shift in range.
        bool const punctured = position < 16 && (current_info_.puncture_map & (1u << position)) != 0;
        entry.set_state_flags(punctured ? channel_state::punctured : channel_state::active);
    }
}

channel_entry_set channel_info::set_dfs_flags_from_info(kestrix_channel_info_t const& info,
                                                        mtk_nl80211_dfs_event_type type) {
    // A DFS event can come before the first load; without a list its marks would be lost.
    if (channel_list_.empty()) update_channel_list_from_get_wiphy();
    channel_entry_set changed;
    auto const range = get_channel_range(info);
    if (!range) {
        OSTRA_LOG_WARNING(radio_.get_ifname() << ": Could not get channel range for DFS info:");
        OSTRA_LOG_WARNING("DFS info: " << info);
        return changed;
    }
    // Checks the type before the loop, so an unknown one throws before an entry has been changed.
    switch (type) {
        case MTK_NL80211_DFS_RADAR_DETECTED:
        case MTK_NL80211_DFS_CAC_FINISHED:
        case MTK_NL80211_DFS_CAC_ABORTED:
        case MTK_NL80211_DFS_CAC_STARTED:
            break;
        default:
            OSTRA_LOG_ERROR("Invalid DFS type: " << static_cast<unsigned>(type));
            throw kestrix_status_exception(-22);
    }
    unsigned char const band = radio_.get_band();
    frequency const highest = frequency_of(band, range->highest);
    for (frequency f = frequency_of(band, range->lowest); !(highest < f); f = f + twenty_mhz) {
        auto it = channel_list_.find(f);
        // A wide channel can reach into spectrum without DFS: for an event on 36 to 64, the
        // members that are not DFS channels keep their state.
        if (it == channel_list_.end() || !it->second.is_dfs()) continue;
        channel_entry& entry = it->second;
        bool marked = false;
        switch (type) {
            case MTK_NL80211_DFS_RADAR_DETECTED:
                marked = entry.mark_unavailable();
                break;
            case MTK_NL80211_DFS_CAC_FINISHED:
                // Only a CAC that was seen to start can clear a channel; a stray finish event must
                // not make it usable for transmission.
                if (entry.is_clearing())
                    marked = entry.mark_available();
                else
                    OSTRA_LOG_WARNING("CAC finished on channel without active CAC: " << entry);
                break;
            case MTK_NL80211_DFS_CAC_ABORTED:
                // An abort leaves the channel uncleared, so it returns to usable, unless a radar
                // block is in force, which then stays.
                if (!entry.is_clearing())
                    OSTRA_LOG_WARNING("CAC aborted on channel without active CAC: " << entry);
                else if (entry.is_unavailable())
                    marked = entry.mark_unavailable();
                else
                    marked = entry.mark_usable();
                break;
            case MTK_NL80211_DFS_CAC_STARTED:
                // The driver checks the channel again, so the earlier clearance no longer counts
                // until this CAC has finished.
                if ((entry.get_state() & channel_state::available) != 0) {
                    OSTRA_LOG_WARNING("CAC started on already available channel: " << entry);
                    marked = entry.mark_clearing();
                } else if ((entry.get_state() & cac_start_mask) != 0) {
                    marked = entry.mark_clearing();
                } else {
                    OSTRA_LOG_WARNING("CAC started on non-usable channel: " << entry);
                }
                break;
            default:
                break;
        }
        // A copy taken after the change. Entries that were in the target state already are left
        // out, so the result can be empty although the range was valid.
        if (marked) changed.insert(entry);
    }
    return changed;
}

void channel_info::set_channel_state_flag(frequency f, uint32_t flags) {
    auto it = channel_list_.find(f);
    if (it == channel_list_.end()) {
        OSTRA_LOG_ERROR("No channel entry for frequency " << f << " found");
        OSTRA_LOG_ERROR(channel_info_fields(current_info_));
        throw kestrix_status_exception(-22);
    }
    it->second.set_state_flags(flags);
}

bool channel_info::is_cac_running() const noexcept {
    return std::any_of(channel_list_.begin(), channel_list_.end(),
                       [](auto const& item) { return item.second.is_clearing(); });
}

// Goes through mark_usable, so the affected channels need a complete new CAC and do not keep a
// partial one.
void channel_info::clear_cac_running() noexcept {
    for (auto& [f, entry] : channel_list_)
        if (entry.is_clearing()) entry.mark_usable();
}

// Adds 2 for a listed channel 20 MHz below the primary and 1 for one above: 5180 MHz with only
// 5200 beside it gives 1, a channel with both neighbours gives 3, one with neither gives 0. Only
// presence in the list counts, not the neighbour's state.
unsigned channel_info::get_current_ht40plusminus() const {
    frequency const primary(current_info_.primary_frequency);
    unsigned result = 0;
    if (channel_list_.count(primary - twenty_mhz) != 0) result += 2;
    if (channel_list_.count(primary + twenty_mhz) != 0) result += 1;
    return result;
}

// Takes in each reason for not being available: a missing CAC, a radar block, no-IR on a channel
// without DFS, and interference. get_interference_skip_list is the narrower one.
std::set<int> channel_info::get_skip_list() const {
    std::set<int> skip;
    for (auto const& [f, entry] : channel_list_)
        if (!entry.is_available()) skip.insert(static_cast<int>(channel_of(f)));
    return skip;
}

std::set<int> channel_info::get_interference_skip_list() const {
    std::set<int> skip;
    for (auto const& [f, entry] : channel_list_)
        if ((entry.get_state() & channel_state::interference) != 0)
            skip.insert(static_cast<int>(channel_of(f)));
    return skip;
}

// A single available channel outside the list is enough. Reaching the end means a channel
// selection would have nothing to choose from; an empty channel list ends there as well.
void channel_info::verify_skip_list(std::set<int> const& skip) const {
    for (auto const& [f, entry] : channel_list_)
        if (entry.is_available() && skip.count(static_cast<int>(channel_of(f))) == 0) return;
    OSTRA_LOG_ERROR(radio_.get_ifname() << ": All channels marked to be skipped - abort");
    throw kestrix_status_exception(-22);
}

void channel_info::verify_channel_states() const {
    // During the move time the radio may still be on a blocked channel without that being an
    // error; check_radar_move judges it afterwards.
    if (radar_context_) return;
    for (auto const& [f, entry] : channel_list_) {
        if (!entry.is_dfs()) continue;
        uint32_t const state = entry.get_state();
        // On a DFS channel, transmitting requires a passed CAC. The first violation is reported
        // and thrown, so later entries are not looked at.
        if ((state & channel_state::active) != 0 && (state & channel_state::available) == 0) {
            OSTRA_LOG_ERROR("Active on non-available channel:");
            OSTRA_LOG_ERROR(*this);
            ostra_event_send_sanity(sanity_report_reason::active_on_non_available_channel);
            throw kestrix_status_exception(status_failure);
        }
    }
}

kestrix_channel_list_ptr channel_info::get_kestrix_channel_list(bool with_state) const {
    auto const size = static_cast<uint32_t>(channel_list_.size());
    // The pointer brings the library's free function along, so the list is released if adding an
    // entry fails below.
    kestrix_channel_list_ptr list(kestrix_types_channel_list_create(size), &kestrix_types_channel_list_free);
    if (!list) {
        OSTRA_LOG_ERROR("Failed to allocate memory for channel list, size " << size);
        throw kestrix_status_exception(-12);
    }
    list->count = 0;
    for (auto const& [f, entry] : channel_list_) {
        kestrix_channel_entry const record =
            entry.get_kestrix_channel_entry(with_state, radar_context_ != nullptr);
        if (int const status = kestrix_types_channel_list_add_entry(list.get(), &record); status != 0)
            throw kestrix_status_exception(status);
    }
    return list;
}

// Narrows the operating channel to a station's width around the same primary. Each round halves
// the width and moves the centre by a quarter of it towards the primary. From 80 MHz at 5210 with
// primary 5180, a 20 MHz station gets 5190 and then 5180; a 40 MHz station stops at 5190.
kestrix_channel_info_t channel_info::get_station_kestrix_channel_info(uint16_t station_width) const {
    unsigned own = width_span(current_info_.channel_width).as_kHz();
    unsigned const station = width_span(station_width).as_kHz();
    if (station == 0) {
        OSTRA_LOG_ERROR("Unsupported channel width " << station_width);
        throw kestrix_status_exception(-22);
    }
    kestrix_channel_info_t result = current_info_;
    // The map's bits count from the lowest channel of the full width and would point at wrong
    // channels after narrowing.
    result.puncture_map = 0;
    // A station cannot use more than the radio offers, so it gets the radio's own channel.
    if (station > own) {
        OSTRA_LOG_WARNING("Station bandwidth is larger than our own bandwidth: " << frequency(station)
                                                                                 << " > " << frequency(own));
        return result;
    }
    uint32_t center = current_info_.center_frequency;
    while (own > station) {
        if (center < current_info_.primary_frequency)
            center += own / 4;
        else
            center -= own / 4;
        own /= 2;
    }
    result.center_frequency = center;
    result.channel_width = station_width;
    return result;
}

std::ostream& operator<<(std::ostream& os, channel_info const& info) {
    os << "ifname " << info.get_radio().get_ifname() << ": Channel list (" << info.get_channel_list().size()
       << "):\n";
    for (auto const& [f, entry] : info.get_channel_list()) os << entry << "\n";
    return os;
}

// ---- interference ----

namespace {

// A block in seconds, capped at what the loop's timer can count.
unsigned long block_seconds(std::chrono::minutes timeout) noexcept {
    using limit = std::numeric_limits<unsigned long>;
    // A negative timeout counts as 0, so the block ends at the first expiry.
    auto const minutes = timeout.count() < 0 ? 0u : static_cast<unsigned long long>(timeout.count());
    // The division tests for overflow before the multiplication: 30 minutes give 1800 seconds, and
    // a value too large gives the maximum instead of a short wrapped time.
    return minutes > limit::max() / 60 ? limit::max() : static_cast<unsigned long>(minutes * 60);
}

// Destroyed once the expiry that released it has returned.
void destroy_after_expiry(std::unique_ptr<interference_context> context) noexcept {
    try {
        // Shared so that the lambda can be copied. The work item does nothing; dropping its copy
        // is what destroys the context, after the current callback has returned.
        std::shared_ptr<interference_context> const held(std::move(context));
        workitem::queue([held] {});
    } catch (...) {
        // The queue has logged it; going at once is still safe, since the
        // context's timer stop is deferred on its own.
    }
}

}  // namespace

// The timer runs from construction and its callback holds this address, so the object must stay
// where it is; the list keeps it behind a unique pointer for that reason.
interference_context::interference_context(channel_info& info, frequency f, std::chrono::minutes timeout)
    : info_(info),
      frequency_(f),
      timer_(std::make_unique<delayed_timer>(block_seconds(timeout), resolution_seconds,
                                             [this] { timeout_exceeded(); })) {}

// The expiry ends its own context: the timer object outlives the callback.
interference_context::~interference_context() {
    delayed_timer::stop(std::move(timer_));
}

void interference_context::timeout_exceeded() {
    // This call takes the context out of the list, so nothing of it may be used after the return.
    info_.handle_clear_interference(*this);
}

void channel_info::handle_interference_detected(frequency f) {
    OSTRA_LOG_INFO(radio_.get_ifname()
                   << ": Interference detected on " << f << "(CH:" << channel_of(f) << ")");
    auto const found = channel_list_.find(f);
    if (found == channel_list_.end()) {
        OSTRA_LOG_WARNING("Interference detected on non-available frequency " << f);
        return;
    }
    channel_entry& entry = found->second;
    // A repeated report during a block is ignored and does not extend it.
    if ((entry.get_state() & channel_state::interference) != 0) return;
    // Limited while still unsigned, so the cast to the signed count of minutes below cannot turn
    // negative.
    uint64_t const minutes = std::min<uint64_t>(radio_.get_interference_timeout_minutes(),
                                                std::numeric_limits<std::chrono::minutes::rep>::max());
    // The timer first: a channel must never be blocked without its release.
    auto context = std::make_unique<interference_context>(
        *this, f, std::chrono::minutes(static_cast<std::chrono::minutes::rep>(minutes)));
    // A block whose flag went with a reload of the list would otherwise end
    // this new block early.
    interference_contexts_.erase(std::remove_if(interference_contexts_.begin(), interference_contexts_.end(),
                                                [f](auto const& c) { return c->get_frequency() == f; }),
                                 interference_contexts_.end());
    entry.set_state_flags(channel_state::interference);
    ostra_event_interference_detected(static_cast<int>(radio_.get_radio_id()), true, true, f.as_kHz());
    interference_contexts_.push_back(std::move(context));
    // Comes last: the channel is flagged by now, so a skip list built for the new selection
    // already contains it.
    radio_.trigger_acs(ACS_TRIGGER_AVOID_INTERFERENCE, nullptr);
}

// Blocks may end in any order (the timeout can change between them), so the
// expired context is found by identity. It is always removed and the daemon
// always told, or the channel would stay blocked for ever.
void channel_info::handle_clear_interference(interference_context const& expired) {
    auto const found = std::find_if(interference_contexts_.begin(), interference_contexts_.end(),
                                    [&expired](auto const& c) { return c.get() == &expired; });
    if (found == interference_contexts_.end()) {
        OSTRA_LOG_ERROR("Received interference timeout but no registered interference event in queue");
        return;
    }
    std::unique_ptr<interference_context> released = std::move(*found);
    interference_contexts_.erase(found);
    // Copied before the context is handed over, as the context may be gone by the time the
    // frequency is used below.
    frequency const f = released->get_frequency();
    destroy_after_expiry(std::move(released));
    auto const entry = channel_list_.find(f);
    // The channel may have been dropped from the list during the block. The daemon is told even
    // then, but there is no entry to clear and no reason to move.
    bool const cleared = entry != channel_list_.end();
    if (cleared) entry->second.clear_state_flags(channel_state::interference);
    // A failure while composing the log text must not keep the daemon from hearing that the block
    // has ended.
    try {
        if (cleared)
            OSTRA_LOG_INFO(radio_.get_ifname() << ": Interference timeout - channel " << f
                                               << "(CH:" << channel_of(f) << ") is available again");
        else
            OSTRA_LOG_ERROR("Interference timeout for non-available frequency " << f);
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Interference timeout: " << e.what());
    }
    ostra_event_interference_detected(static_cast<int>(radio_.get_radio_id()), false, false, f.as_kHz());
    // Without a configured preference the radio stays where it is; with one, the released channel
    // may be the better choice again.
    if (cleared && radio_.get_configured_preferred_channel() != 0)
        radio_.apply_best_channel(std::nullopt, std::nullopt);
}

std::vector<frequency> channel_info::get_interference_frequencies() const {
    // In the order the blocks were set, which need not be the order of frequency or of expiry.
    std::vector<frequency> blocked;
    for (auto const& c : interference_contexts_) blocked.push_back(c->get_frequency());
    return blocked;
}

}  // namespace qor::ostra_hal
