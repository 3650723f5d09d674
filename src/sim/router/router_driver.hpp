// The simulated driver's side of the BSSs, as the MediaTek driver behaves
// below hostapd: a BSS starts when hostapd enables it and stops when hostapd
// disables or removes it, each reported to the library (WAPP event 25); it
// beacons on the channel hostapd started it on, after an in-band CAC on a
// radar channel that has not passed its check; a move of the interface (the
// channel command, a switch after radar) ends a CAC left behind; an ACS
// request is answered with a completion; when hostapd dies its BSSs stop
// and their clients are dropped.
#pragma once

#include "router_output.hpp"
#include "sim_kernel.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostra_router {

class sim_driver {
public:
    sim_driver(qor::sim::sim_kernel& kernel, output& out) : kernel_(kernel), out_(out) {}

    // The band and width a configuration gave a BSS interface (its profile).
    void configure(std::string const& ifname, uint8_t band, uint16_t width);
    // One record of hostapd's report, in the order hostapd wrote them.
    void hostapd_record(std::vector<std::string> const& record);
    // Run after the loop: ends CACs that a move left behind and answers ACS
    // requests.
    void follow();
    // The answer to the next ACS request on `wiphy`: a completion on that
    // channel, a completion without a channel (0), or none at all (empty).
    void choose_acs(uint32_t wiphy, std::optional<unsigned> channel);

    bool started(std::string const& ifname) const { return started_.count(ifname) != 0; }
    // hostapd is gone: as the driver does when its authenticator's
    // sockets close, every BSS stops and its clients are dropped. A stopped
    // (stalled) hostapd still holds them: its BSSs keep beaconing.
    void authenticator_gone();

private:
    struct bss_profile {
        uint8_t band = 0;
        uint16_t width = 0;
    };

    void start(std::string const& ifname);
    void stop(std::string const& ifname);
    void report_state(std::string const& ifname, uint32_t index, bool started);
    void beacon(std::string const& ifname, uint32_t index, unsigned channel, bss_profile const& profile);
    void answer_acs(std::size_t request);

    qor::sim::sim_kernel& kernel_;
    output& out_;
    std::map<std::string, bss_profile> profiles_;
    // The channel hostapd was last given per BSS ("SET channel").
    std::map<std::string, unsigned> hostapd_channel_;
    // The running BSSs and their interface indexes.
    std::map<std::string, uint32_t> started_;
    std::size_t acs_answered_ = 0;
    // Per wiphy; without an entry the first allowed channel not skipped.
    std::map<uint32_t, std::optional<unsigned>> acs_choice_;
};

// The nl80211 band of a types-library band.
unsigned nl80211_band(uint8_t band) noexcept;
// The nl80211 width of a types-library width code.
uint32_t nl80211_width(uint16_t width) noexcept;

}  // namespace ostra_router
