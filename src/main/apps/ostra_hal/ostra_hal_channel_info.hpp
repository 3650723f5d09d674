// One radio's regulatory channel list: the 20 MHz channel entries with their
// capabilities and DFS states, and the radio's current operating channel.
#pragma once

#include "ostra_hal_channel_util.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_timer.hpp"
#include "ostra_hal_types.hpp"
#include "ostra_hal_unit.hpp"

#include <kestrix/kestrix_types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct nl_msg;
struct nlattr;

namespace qor::ostra_hal {

// Regulatory capabilities of a channel entry.
namespace channel_capability {
constexpr uint32_t ht20 = KESTRIX_CHANNEL_CAP_HT20;
constexpr uint32_t ht40 = KESTRIX_CHANNEL_CAP_HT40;
constexpr uint32_t ht80 = KESTRIX_CHANNEL_CAP_HT80;
constexpr uint32_t ht160 = KESTRIX_CHANNEL_CAP_HT160;
constexpr uint32_t ht320 = KESTRIX_CHANNEL_CAP_HT320;
constexpr uint32_t dfs = KESTRIX_CHANNEL_CAP_DFS;                  // 1-minute CAC
constexpr uint32_t dfs_weather = KESTRIX_CHANNEL_CAP_DFS_WEATHER;  // 10-minute CAC
constexpr uint32_t any_dfs = dfs | dfs_weather;
constexpr uint32_t no_ir = KESTRIX_CHANNEL_CAP_NO_IR;
constexpr uint32_t any_width = ht20 | ht40 | ht80 | ht160 | ht320;
}  // namespace channel_capability

// Labels of the width capabilities, as the channel lines print them.
struct flag_label {
    uint32_t flag;
    char const* label;
};
inline constexpr flag_label capability_labels[] = {
    {channel_capability::ht20, "[HT20]"},   {channel_capability::ht40, "[HT40]"},
    {channel_capability::ht80, "[HT80]"},   {channel_capability::ht160, "[HT160]"},
    {channel_capability::ht320, "[HT320]"},
};

// A MHz value the kHz arithmetic can hold.
std::optional<frequency> get_mhz(nlattr const* attr) noexcept;

// Which secondary channel a 40 MHz channel may not have (the driver's
// NO_HT40_MINUS and NO_HT40_PLUS); kept beside the capabilities, not reported.
namespace ht40_restriction {
constexpr uint8_t no_below = 0x1;
constexpr uint8_t no_above = 0x2;
}  // namespace ht40_restriction

// State word of a channel entry.
namespace channel_state {
constexpr uint32_t active = KESTRIX_CHANNEL_STATE_ACTIVE;
constexpr uint32_t primary = KESTRIX_CHANNEL_STATE_PRIMARY;
constexpr uint32_t usable = KESTRIX_CHANNEL_STATE_TODO;  // a CAC must pass before use
constexpr uint32_t clearing = KESTRIX_CHANNEL_STATE_CAC;
constexpr uint32_t available = KESTRIX_CHANNEL_STATE_CLEAR;  // CAC passed
constexpr uint32_t radar = KESTRIX_CHANNEL_STATE_RADAR;      // non-occupancy period running
constexpr uint32_t interference = KESTRIX_CHANNEL_STATE_INTERFERENCE;
constexpr uint32_t prone = KESTRIX_CHANNEL_STATE_PRONE;  // reserved: carried and printed only
constexpr uint32_t cac_1min = KESTRIX_CHANNEL_STATE_1MIN;
constexpr uint32_t cac_10min = KESTRIX_CHANNEL_STATE_10MIN;
constexpr uint32_t punctured = KESTRIX_CHANNEL_STATE_PUNCTURED;
}  // namespace channel_state

class channel_entry {
public:
    channel_entry(frequency f, uint32_t capabilities, power max_power, uint32_t state) noexcept
        : frequency_(f), capabilities_(capabilities), power_(max_power), state_(state) {}

    bool operator<(channel_entry const& other) const noexcept { return frequency_ < other.frequency_; }
    bool operator==(frequency f) const noexcept { return frequency_ == f; }

    // Each returns whether the state word changed.
    bool mark_unavailable() noexcept;
    bool mark_clearing() noexcept;
    bool mark_usable() noexcept;
    bool mark_available() noexcept;

    bool is_usable() const noexcept { return (state_ & channel_state::usable) != 0; }
    bool is_clearing() const noexcept { return (state_ & channel_state::clearing) != 0; }
    bool is_unavailable() const noexcept { return (state_ & channel_state::radar) != 0; }
    bool is_available() const noexcept;
    bool is_dfs() const noexcept { return (capabilities_ & channel_capability::any_dfs) != 0; }
    bool is_no_ir() const noexcept { return (capabilities_ & channel_capability::no_ir) != 0; }

    kestrix_channel_entry get_kestrix_channel_entry(bool with_state, bool hide_active) const noexcept;

    frequency get_frequency() const noexcept { return frequency_; }
    uint32_t get_capabilities() const noexcept { return capabilities_; }
    power get_power() const noexcept { return power_; }
    uint32_t get_state() const noexcept { return state_; }
    void set_state_flags(uint32_t flags) noexcept { state_ |= flags; }
    void clear_state_flags(uint32_t flags) noexcept { state_ &= ~flags; }
    void set_capabilities(uint32_t capabilities) noexcept { capabilities_ = capabilities; }
    void set_power(power max_power) noexcept { power_ = max_power; }
    uint8_t get_ht40_restrictions() const noexcept { return ht40_restrictions_; }
    void set_ht40_restrictions(uint8_t restrictions) noexcept { ht40_restrictions_ = restrictions; }
    // Whether the entry may sit at `position` (0 the lowest) in a channel of `width`.
    bool allows_position(uint16_t width, unsigned position) const noexcept;

private:
    bool replace_state(uint32_t clear, uint32_t set) noexcept;

    frequency frequency_;
    uint32_t capabilities_;
    power power_;
    uint32_t state_;
    uint8_t ht40_restrictions_ = 0;
};

// Lets ordered sets of entries be searched by a bare frequency.
inline bool operator<(frequency f, channel_entry const& entry) noexcept {
    return f < entry.get_frequency();
}
inline bool operator<(channel_entry const& entry, frequency f) noexcept {
    return entry.get_frequency() < f;
}

std::ostream& operator<<(std::ostream& os, channel_entry const& entry);

using channel_entry_set = std::set<channel_entry, std::less<>>;

// What the channel list needs from the radio that owns it, and what the DFS
// and interference handling ask of it in return.
class channel_owner {
public:
    virtual ~channel_owner() = default;
    virtual unsigned get_radio_id() const = 0;
    virtual unsigned char get_band() const = 0;
    virtual uint32_t get_wiphy_index() const = 0;
    virtual std::string const& get_ifname() const = 0;
    // The radio's own interface index; 0 while the interface does not exist.
    virtual unsigned get_radio_ifindex() const = 0;
    // Interface index of the radio's first role (lowest role key); empty without roles.
    virtual std::optional<unsigned> get_first_role_ifindex() const = 0;
    // Configured preferred channel (radio parameter 10); 0 for automatic.
    virtual unsigned get_configured_preferred_channel() const = 0;
    // The run-time preferred channel: the configured one, or the last ACS result.
    virtual unsigned get_preferred_channel() const = 0;
    // Configured channel width (radio parameter 9), in the types library's coding.
    virtual uint16_t get_configured_channel_width() const = 0;
    virtual bool is_any_role_up() const = 0;
    virtual bool is_lifetest() const = 0;
    // How long a channel stays blocked after interference.
    virtual uint64_t get_interference_timeout_minutes() const = 0;
    // Whether the driver reports the configured country (global_config::verify_country).
    virtual bool verify_country() const = 0;

    virtual void apply_best_channel(std::optional<int> channel, std::optional<unsigned> reason) = 0;
    virtual void trigger_acs(ACS_TRIGGER trigger, kestrix_priv_acs_settings const* settings) = 0;
    virtual void start_dfs(dfs_mode mode, uint8_t channel, _bandWidth width) = 0;
    virtual void reset_zwdfs_antenna() = 0;
};

class channel_block;

// Checks a radar-triggered channel move: created for a radar on the
// operating channel, it runs the check once the driver's channel move time
// is over. Destroying it stops the timer, also from inside the check.
class radar_context {
public:
    // The driver must have left a radar channel within this time.
    static constexpr unsigned long channel_move_time_s = 10;

    radar_context(kestrix_channel_info_t const& info, std::function<void()> move_check);
    radar_context(radar_context const&) = delete;
    radar_context& operator=(radar_context const&) = delete;
    ~radar_context();

    kestrix_channel_info_t const& get_channel_info() const noexcept { return info_; }

private:
    kestrix_channel_info_t info_;
    std::unique_ptr<delayed_timer> timer_;
};

// The channel an out-of-band CAC was last requested for.
struct zwdfs_context {
    uint32_t channel;
};

using kestrix_channel_list_ptr =
    std::unique_ptr<kestrix_channel_list, decltype(&kestrix_types_channel_list_free)>;

class channel_info;

// Keeps one interfered frequency blocked until its timer runs out. It stays
// at one address for its whole life (the timer holds it), and destroying it
// stops the timer, also from inside the expiry.
class interference_context {
public:
    interference_context(channel_info& info, frequency f, std::chrono::minutes timeout);
    interference_context(interference_context const&) = delete;
    interference_context& operator=(interference_context const&) = delete;
    ~interference_context();

    frequency get_frequency() const noexcept { return frequency_; }
    void timeout_exceeded();

private:
    channel_info& info_;
    frequency frequency_;
    std::unique_ptr<delayed_timer> timer_;
};

class channel_info {
public:
    using channel_list = std::map<frequency, channel_entry>;

    explicit channel_info(channel_owner& radio) noexcept;

    void update_channel_list_from_get_wiphy();
    void invalidate_channel_list() noexcept { channel_list_.clear(); }
    // Reads the operating channel from the driver; a move found while a role
    // is up is told to the daemon with `reason`.
    void update_current_info(uint32_t reason = KESTRIX_CHANNEL_CHANGE_REASON_NONE);
    // Takes `next` as the radio's operating channel, whoever moved it. A move
    // (another primary, centre or width) from a known channel reaches the
    // daemon as one channel-change event with `reason`; a move the library
    // made is known already when the driver's notification confirms it.
    // Returns whether the radio moved.
    bool record_operating_channel(kestrix_channel_info_t const& next, uint32_t reason);
    // Whether the radio does not serve while the driver checks its operating
    // channel for radar (the in-band CAC a driver runs before beaconing).
    bool is_operating_channel_in_cac() const;

    // Reply handlers; both answer NL_SKIP and never throw.
    static int process_get_wiphy_response(nl_msg* msg, void* context) noexcept;
    // The frequencies of the radio's band that one GET_WIPHY dump reported enabled.
    using reported_frequencies = std::set<frequency>;
    // Takes the frequencies of the radio's band from one GET_WIPHY reply message.
    void process_wiphy_message(nl_msg* msg, reported_frequencies& reported);
    // Ends a complete dump: an entry the driver no longer reports is dropped.
    void drop_unreported(reported_frequencies const& reported);
    static int process_get_interface_response(nl_msg* msg, void* context) noexcept;
    // Fill `info` only when every field converts; otherwise leave it as it was.
    static void parse_channel_info_from_nlattr(kestrix_channel_info_t& info,
                                               std::vector<nlattr*> const& attrs);
    static void parse_radar_channel_info_from_nlattr(kestrix_channel_info_t& info,
                                                     std::vector<nlattr*> const& attrs);

    // One frequency of a GET_WIPHY reply, already checked for band and DISABLED.
    // An entry already in the list is only ever tightened by a refresh.
    channel_entry& build_regulatory_channel_entry(std::vector<nlattr*> const& freq_attrs, frequency f);
    static void update_channel_state_entry(std::vector<nlattr*> const& freq_attrs, channel_entry& entry);

    void set_puncture_map(uint16_t map) noexcept { current_info_.puncture_map = map; }
    void set_current_info(kestrix_channel_info_t const& info) noexcept { current_info_ = info; }
    void update_channel_states_from_info(bool clear_cac);
    channel_entry_set set_dfs_flags_from_info(kestrix_channel_info_t const& info,
                                              mtk_nl80211_dfs_event_type type);
    void set_channel_state_flag(frequency f, uint32_t flags);
    void set_channel_state_flag(uint32_t khz, uint32_t flags) {
        set_channel_state_flag(frequency(khz), flags);
    }
    bool is_cac_running() const noexcept;
    void clear_cac_running() noexcept;

    // While a radar-triggered channel move is checked, reported lists hide
    // ACTIVE and PRIMARY and the state check is skipped. A new context
    // replaces, and so cancels, the one before.
    void start_radar_context(kestrix_channel_info_t const& info, std::function<void()> move_check);
    void end_radar_context() noexcept { radar_context_.reset(); }
    radar_context const* get_radar_context() const noexcept { return radar_context_.get(); }

    // The driver's DFS events; `attrs` is the DFS vendor event's inner table.
    void handle_cac_started(std::vector<nlattr*> const& attrs);
    void handle_cac_finished(std::vector<nlattr*> const& attrs);
    void handle_cac_aborted(std::vector<nlattr*> const& attrs);
    void handle_radar_detected(std::vector<nlattr*> const& attrs);
    void handle_nop_finished(frequency f);
    void handle_pre_cac_expired(frequency f);
    // The driver's channel-switch notification.
    void channel_change(std::vector<nlattr*> const& attrs);

    // One radar event that blocked channels: what the daemon was told, and
    // the frequencies whose non-occupancy period has not ended yet.
    using radar_record = std::pair<event_mgr_ev_radar_blocked, std::set<frequency>>;
    std::deque<radar_record> const& get_radar_history() const noexcept { return radar_history_; }

    // Zero-wait DFS on the radio's dedicated antenna.
    void queue_zwdfs_trigger();
    void trigger_zwdfs();
    // Stops both the trigger and a pending out-of-band info request.
    void stop_pending_zwdfs() noexcept;
    void request_outband_info();
    // The channel an out-of-band CAC was last requested for.
    std::optional<unsigned> get_zwdfs_request() const noexcept;
    bool is_zwdfs_trigger_queued() const noexcept { return zwdfs_timer_ != nullptr; }
    bool is_outband_info_queued() const noexcept { return outband_timer_ != nullptr; }

    channel_list const& get_channel_list() const noexcept { return channel_list_; }
    uint32_t get_channel_state(frequency f) const { return channel_list_.at(f).get_state(); }
    kestrix_channel_info_t get_kestrix_channel_info() const noexcept { return current_info_; }
    unsigned get_current_ht40plusminus() const;
    std::set<int> get_skip_list() const;
    std::set<int> get_interference_skip_list() const;
    void verify_skip_list(std::set<int> const& skip) const;
    void verify_channel_states() const;
    kestrix_channel_list_ptr get_kestrix_channel_list(bool with_state) const;
    kestrix_channel_info_t get_station_kestrix_channel_info(uint16_t station_width) const;

    // Channel blocks and the choice of a channel.
    std::set<uint16_t, std::greater<>> get_supported_channel_widths() const;
    std::vector<channel_block> split_into_blocks(std::set<uint16_t, std::greater<>> widths = {}) const;
    std::optional<channel_block> get_cac_running_block() const;
    frequency get_biggest_available_frequency() const;
    uint16_t get_available_bandwidth(frequency f) const;
    unsigned get_non_dfs_channel(unsigned channel) const;
    // The channel of `width` around `primary` to move to: the available block
    // holding it, whose centre the channel number alone does not give where
    // groupings overlap (the two 320 MHz sets of 6 GHz).
    kestrix_channel_info_t get_move_target(frequency primary, uint16_t width) const;

    channel_owner& get_radio() const noexcept { return radio_; }

private:
    struct wiphy_dump_context {
        channel_info* self;
        reported_frequencies reported;
        std::exception_ptr failure;
    };

    void tighten(channel_entry& entry, uint32_t capabilities, uint8_t ht40_restrictions,
                 std::optional<power> max_power) const;

    channel_list channel_list_;
    kestrix_channel_info_t current_info_{};
    std::unique_ptr<radar_context> radar_context_;
    void check_radar_move();
    bool is_operating_channel(kestrix_channel_info_t const& record);
    void send_outband_info_request();
    std::deque<radar_record> radar_history_;
    std::unique_ptr<zwdfs_context> zwdfs_context_;
    std::unique_ptr<delayed_timer> zwdfs_timer_;
    std::unique_ptr<delayed_timer> outband_timer_;
    channel_owner& radio_;

public:
    // Interference: the reported channel is avoided for the configured time;
    // each block is released by the expiry of its own context.
    void handle_interference_detected(frequency f);
    void handle_clear_interference(interference_context const& expired);
    // The blocked frequencies, oldest block first.
    std::vector<frequency> get_interference_frequencies() const;

private:
    std::deque<std::unique_ptr<interference_context>> interference_contexts_;
    // Frequencies off the 20 MHz channel raster the driver listed; each is warned of once.
    std::set<frequency> off_raster_;
};

std::ostream& operator<<(std::ostream& os, channel_info const& info);

}  // namespace qor::ostra_hal
