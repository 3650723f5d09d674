// A radio as the channel list sees it, for tests of the channel model alone:
// plain fields to arrange, and a record of what the model asked the radio to do.
#pragma once

#include "ostra_hal_channel_info.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostra_test {

// Each getter returns its field directly, so a test can change a field between two calls and the
// model's next query sees the new value. The actions only append to a vector or raise a counter.
// Nothing feeds back into the fields: after start_dfs the radio answers exactly as before, unless
// the test itself changes it.
struct fake_channel_owner : qor::ostra_hal::channel_owner {
    unsigned radio_id = 1;
    unsigned char band = KESTRIX_RADIO_BAND_5G;
    uint32_t wiphy = 1;
    std::string ifname = "wl1";
    unsigned radio_ifindex = 6;
    // Independent of any_role_up: a test that wants a radio without roles has to empty this one
    // and clear that one too.
    std::optional<unsigned> first_role_ifindex = 7;
    unsigned preferred = 0;
    unsigned runtime_preferred = 0;
    uint16_t configured_width = 0;
    bool any_role_up = true;
    bool lifetest = false;
    uint64_t interference_timeout_minutes = 60;
    bool country_set = true;

    // Both arguments stay optional, so a test can tell a call that passed no channel from one that
    // passed channel 0.
    struct best_channel_call {
        std::optional<int> channel;
        std::optional<unsigned> reason;
    };
    struct dfs_start {
        qor::ostra_hal::dfs_mode mode;
        uint8_t channel;
        qor::ostra_hal::_bandWidth width;
    };
    // Each vector keeps its own calls in order, but the order between an ACS trigger and a DFS
    // start is not recorded.
    std::vector<best_channel_call> best_channel_calls;
    std::vector<qor::ostra_hal::ACS_TRIGGER> acs_triggers;
    std::vector<dfs_start> dfs_starts;
    int zwdfs_resets = 0;

    unsigned get_radio_id() const override { return radio_id; }
    unsigned char get_band() const override { return band; }
    uint32_t get_wiphy_index() const override { return wiphy; }
    std::string const& get_ifname() const override { return ifname; }
    unsigned get_radio_ifindex() const override { return radio_ifindex; }
    std::optional<unsigned> get_first_role_ifindex() const override { return first_role_ifindex; }
    unsigned get_configured_preferred_channel() const override { return preferred; }
    unsigned get_preferred_channel() const override { return runtime_preferred; }
    uint16_t get_configured_channel_width() const override { return configured_width; }
    bool is_any_role_up() const override { return any_role_up; }
    bool is_lifetest() const override { return lifetest; }
    uint64_t get_interference_timeout_minutes() const override { return interference_timeout_minutes; }
    bool verify_country() const override { return country_set; }

    void apply_best_channel(std::optional<int> channel, std::optional<unsigned> reason) override {
        best_channel_calls.push_back({channel, reason});
    }
    // The settings pointer is dropped, so tests can check which trigger was raised but not with
    // what settings.
    void trigger_acs(qor::ostra_hal::ACS_TRIGGER trigger, kestrix_priv_acs_settings const*) override {
        acs_triggers.push_back(trigger);
    }
    void start_dfs(qor::ostra_hal::dfs_mode mode, uint8_t channel,
                   qor::ostra_hal::_bandWidth width) override {
        dfs_starts.push_back({mode, channel, width});
    }
    void reset_zwdfs_antenna() override { ++zwdfs_resets; }
};

}  // namespace ostra_test
