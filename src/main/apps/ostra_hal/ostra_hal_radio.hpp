// One physical radio of the chip and what is configured on it as a whole.
#pragma once

#include "ostra_hal_channel_info.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_hardware_info.hpp"
#include "ostra_hal_lifetest.hpp"
#include "ostra_hal_radio_load.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_role_sta.hpp"
#include "ostra_hal_types.hpp"

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct nl_msg;
struct nlattr;

namespace qor::ostra_hal {

// Chip type of the 5 GHz radio -> antenna configuration of the board.
inline constexpr unsigned char chip_type_4_chains = 30;
inline constexpr unsigned char chip_type_3_chains = 36;

class global_config;
class hal_hapd_global_control;

// Exists while at least one role's BSS is up.
class radio_context {
public:
    // How long a GreenAP report of the driver may disagree before it is corrected.
    static constexpr unsigned long GREENAP_SANITY_TIMEOUT = 10;
    // The driver's ACS scans every allowed channel for a few hundred
    // milliseconds each (6 GHz and DFS lists included, well under a minute);
    // a completion later than this was lost.
    static constexpr unsigned long acs_timeout_s = 60;

    // Arms GreenAP's switch-on.
    explicit radio_context(radio const& owner);
    radio_context(radio_context const&) = delete;
    radio_context& operator=(radio_context const&) = delete;
    ~radio_context();

    radio_load load;
    // One purpose at a time: GreenAP's switch-on or the check of a driver report.
    std::unique_ptr<delayed_timer> greenap_timer;
    bool greenap_enabled = false;
    // Set while the driver runs an ACS that this radio triggered.
    bool acs_running = false;
    // Clears acs_running when the driver's completion never comes.
    std::unique_ptr<delayed_timer> acs_timer;
};

class radio : public channel_owner {
public:
    using role_map = std::map<int, role_ap>;

    radio(global_config const& config, kestrix_hw_info const& hw);
    radio(radio const&) = delete;
    radio& operator=(radio const&) = delete;
    ~radio() override;

    // The board's antenna configuration, from its 5 GHz radio's chip type.
    static unsigned get_antenna_configuration(kestrix_hw_infos const& hw_infos);
    static std::filesystem::path get_profile_path(int wiphy, HW_REVISION revision);
    unsigned get_hw_nss() const;

    std::vector<int> update(std::map<int, wlan_config> const& configs, hal_hapd_global_control& hapd,
                            bool restart);

    unsigned get_index() const noexcept { return index; }
    std::string const& get_name() const noexcept { return name; }

    // The channel list's view of its radio.
    unsigned get_radio_id() const override { return index; }
    unsigned char get_band() const override { return band; }
    uint32_t get_wiphy_index() const override { return static_cast<uint32_t>(wiphy); }
    std::string const& get_ifname() const override { return name; }
    unsigned get_radio_ifindex() const override { return get_ifindex(); }
    std::optional<unsigned> get_first_role_ifindex() const override;
    unsigned get_configured_preferred_channel() const override;
    unsigned get_preferred_channel() const override { return preferred_channel; }
    uint16_t get_configured_channel_width() const override;
    bool is_any_role_up() const noexcept override;
    bool is_lifetest() const override;
    uint64_t get_interference_timeout_minutes() const override;
    bool verify_country() const override;

    // Channel operations. The two that move the radio return false when the
    // driver refused; hostapd is then back on the current channel.
    bool set_channel(int channel, uint16_t width);
    bool set_channel_num(int channel);
    void set_channel_width(uint16_t width);
    void set_channel_coex(bool coex);
    bool apply_channel(int channel, std::optional<unsigned> reason);
    void apply_best_channel(std::optional<int> channel, std::optional<unsigned> reason) override;
    void trigger_acs(ACS_TRIGGER trigger, kestrix_priv_acs_settings const* settings) override;
    // Without a frequency the ACS is over all the same, with nothing to apply.
    void acs_completed(std::optional<frequency> f);
    void configure_channel_change_on_radar(bool enable);
    void start_dfs(dfs_mode mode, uint8_t channel, _bandWidth width) override;
    void stop_dfs(dfs_mode mode);
    void force_set_channel(dfs_mode mode, uint8_t channel, _bandWidth width, bool start_cac);
    void reset_zwdfs_antenna() override;
    void simulate_radar(frequency f);
    void simulate_interference(frequency f);

    // The driver profile of this radio, rewritten on every configuration update.
    // Loads the channel list first when its "Channel" needs it.
    void write_driver_profile();
    std::ostream& write_driver_profile_dynamic(std::ostream& os) const;
    std::ostream& write_driver_profile_lifetest(std::ostream& os) const;
    std::ostream& write_driver_profile_static(std::ostream& os) const;
    unsigned get_sku_idx_from_country(std::string_view country) const;

    global_config const& get_config() const noexcept { return config; }
    std::optional<std::filesystem::path> const& get_profile_path() const noexcept { return profile_path; }
    mac_addr const& get_mac() const noexcept { return mac; }
    uint32_t get_chip_type() const noexcept { return chip_type; }
    uint32_t get_nss() const noexcept { return hw_nss; }

    role_map& get_roles() noexcept { return roles; }
    role_map const& get_roles() const noexcept { return roles; }
    role_sta* get_sta_role() const noexcept { return sta_role.get(); }
    void set_sta_role(std::unique_ptr<role_sta> role) noexcept { sta_role = std::move(role); }
    channel_info& get_channels() noexcept { return channels; }
    channel_info const& get_channels() const noexcept { return channels; }

    radio_context* get_context() const noexcept { return context.get(); }
    radio_context& create_context();
    void destroy_context() noexcept { context.reset(); }

    void update_from_new_interface(unsigned int index) noexcept { ifindex = index; }
    // Reads the operating channel from the driver; a refusal is logged and
    // the read is tried again on the next configuration or BSS-state event.
    void refresh_operating_channel() noexcept;
    bool is_operating_channel_known() const noexcept { return operating_channel_known; }
    unsigned get_ifindex() const;

    // Disables the BSS of every role that hostapd serves.
    void disable_all_roles();
    bool verify_all_roles_up() const;

    // The main BSS: the role on the radio's own interface, else the first role.
    role_ap* get_main_role() noexcept;
    bool is_any_station_connected() const noexcept;
    void apply_post_configuration_settings();

    // Power features the configuration update sets.
    void set_txpower(unsigned char percentage);
    void configure_thermal_throttling();

    // GreenAP: the driver's power saving while no BSS of the radio has a client.
    void configure_greenap_driver(bool enable) const;
    void enable_greenap() const;
    void disable_greenap() const;
    // The driver reported its GreenAP state: corrected after the sanity
    // timeout should it still differ from the one set.
    void check_greenap_report(bool reported) const;

    // What the last update was handed: the role ids with a new list, and
    // whether it was a restart.
    struct handed_update {
        std::vector<int> role_ids;
        bool restart = false;
    };
    std::optional<handed_update> const& get_last_update() const noexcept { return last_update; }

    // The antenna test: at most one per radio.
    void perform_lifetest(std::filesystem::path const& file, unsigned long count, long period,
                          std::string const& ssid);
    void toggle_lifetest(bool enable, std::string const& ssid) const;
    lifetest_context* get_lifetest() const noexcept { return lifetest.get(); }

private:
    // A secondary BSS waiting for the main BSS's "AP-ENABLED".
    struct pending_enable {
        int main_id;
        hal_hapd_role_control const* socket;
        hal_hapd_event_socket::handler_handle handle;
        unsigned token;
    };
    void drop_pending_enables() noexcept;
    void enable_after_main(role_ap& main, int role_id);
    // hostapd's channel on every role that it serves.
    void set_hapd_channel(int channel) const;
    // hostapd and the driver to the channel (and width); on a refusal
    // hostapd returns to the current channel.
    bool move_channel(int channel, std::optional<_bandWidth> width);
    void check_lifetest_ssid(std::string const& ssid) const;
    void finish_lifetest(int status);
    void release_lifetest() noexcept;

    unsigned index;
    global_config const& config;
    std::string name;
    unsigned char band;
    int wiphy;
    std::optional<std::filesystem::path> profile_path;
    mac_addr mac;
    uint32_t chip_type;
    uint32_t hw_nss;
    role_map roles;
    std::unique_ptr<role_sta> sta_role;
    channel_info channels;
    unsigned preferred_channel = 0;
    std::unique_ptr<lifetest_context> lifetest;
    std::unique_ptr<radio_context> context;
    mutable unsigned ifindex = 0;
    std::optional<handed_update> last_update;
    std::vector<pending_enable> pending_enables;
    unsigned next_pending_token = 0;
    bool operating_channel_known = true;

public:
    // Scanning: the request returns once the driver took it; each results
    // announcement of this radio's wiphy is read and sent to the daemon.
    void start_scan();
    void process_scan_results(std::vector<nlattr*> const& attrs) const;
    // Null for a full scan; the caller owns the record.
    kestrix_scan_parameter_t* parse_scan_parameters(std::vector<nlattr*> const& attrs) const;
    std::set<frequency> parse_freq_scan_parameters(std::vector<nlattr*> const& attrs) const;
    std::set<std::string> parse_essid_scan_parameters(std::vector<nlattr*> const& attrs) const;
    // The announcement's BSSID is not read: always empty.
    std::set<mac_addr> parse_bssid_scan_parameters(std::vector<nlattr*> const& attrs) const;
};

// What a results dump fills, and the attribute tables each of its entries
// is parsed into: one pair for the whole dump.
struct scan_dump {
    explicit scan_dump(kestrix_scan_table_t& results) noexcept : table(results) {}
    kestrix_scan_table_t& table;
    std::vector<nlattr*> attrs;
    std::vector<nlattr*> bss;
};

// Receives one BSS of the results dump behind `dump` (a `scan_dump`) into its
// scan table. A bad entry is dropped; the dump goes on (always NL_SKIP).
int process_scan_entry_cb(nl_msg* msg, void* dump);

std::ostream& operator<<(std::ostream& os, radio const& r);
std::ostream& operator<<(std::ostream& os, dfs_mode mode);

}  // namespace qor::ostra_hal
