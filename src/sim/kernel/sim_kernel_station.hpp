// The simulated driver's clients: the stations associated to each BSS
// interface, answered through the MediaTek vendor sub-commands 234 (GET_STA:
// the driver's client-information block of one client) and 258
// (GET_CONNECTED_STA_MLD: the multi-link clients of a BSS).
//
// Tests connect a client with the block the driver would report for it:
//
//   stations(k).connect(ifindex, sta_info_block(mac).rssi({-60, -58, -70, -128}).phy_mode(4));
//   stations(k).connect_mld(ifindex, sta_info_block(link_mac).mld(mld_mac, 1, 0xff, 0xff));
//
// and refuse or break an answer with `k.fail_next(command::vendor(234), EBUSY)`
// or `k.script_next(command::vendor(234), outcome::reply(...))`.
#pragma once

#include "sim_kernel.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace qor::sim {

using mac_bytes = std::array<std::uint8_t, 6>;

constexpr unsigned get_sta_subcmd = 234;
constexpr unsigned get_connected_sta_mld_subcmd = 258;

// Inner attributes of the two commands' vendor data.
constexpr int get_sta_attr_info = 2;        // request: the MAC; answer: the block
constexpr int sta_mld_attr_clients = 8;     // answer: list of nested client entries
constexpr int sta_mld_attr_client_mac = 9;  // entry: the client's address on this BSS
constexpr int sta_mld_attr_mode_first = 3;  // answer: flags 3 to 6, the BSS's multi-link modes
constexpr int sta_mld_attr_mode_last = 6;

// The driver's client-information block, little-endian, at the driver's
// offsets. Its size is the end of the last field the driver fills; a test
// may shorten or lengthen it with resize() to stand for another driver build.
class sta_info_block {
public:
    static constexpr std::size_t default_size = 379;

    explicit sta_info_block(mac_bytes const& mac);

    mac_bytes mac() const;
    // Bandwidth codes at 8 and 9 (0 20 MHz, 1 40, 2 80, 3 160).
    sta_info_block& bandwidth(std::uint8_t first, std::uint8_t second);
    // Per-chain RSSI in dBm at 48 to 51; -128 for a chain without a reading.
    sta_info_block& rssi(std::array<std::int8_t, 4> const& chains);
    // Mbit/s: current transmit at 56, current receive at 64, maximum at 328.
    sta_info_block& rates(std::uint32_t tx, std::uint32_t rx, std::uint32_t max);
    // Multi-link: MLD address at 74, link id at 370, TID-to-link maps at 371/372.
    sta_info_block& mld(mac_bytes const& mld_mac, std::uint8_t link_id, std::uint8_t t2lm_ul,
                        std::uint8_t t2lm_dl);
    sta_info_block& security(std::uint32_t mode);      // 304, the driver's security code
    sta_info_block& phy_mode(std::uint32_t mode);      // 312
    sta_info_block& capabilities(std::uint32_t bits);  // 316
    sta_info_block& streams(std::uint8_t count);       // 320
    // Any single byte, such as the capability flag bytes 308-310 and 348-378.
    sta_info_block& byte(std::size_t offset, std::uint8_t value);
    sta_info_block& resize(std::size_t size);

    std::vector<std::uint8_t> const& bytes() const noexcept { return bytes_; }

private:
    sta_info_block& put_u32(std::size_t offset, std::uint32_t value);

    std::vector<std::uint8_t> bytes_;
};

// One client of a BSS as the driver knows it.
struct sim_station {
    sta_info_block info;
    // Listed in the BSS's multi-link answer, with these attributes besides
    // its address (type -> payload), in the order of connection.
    std::optional<std::map<int, std::vector<std::uint8_t>>> mld_entry;
};

class station_model {
public:
    // The client associates to the BSS of `ifindex`; a second connect of the
    // same address replaces its block.
    void connect(std::uint32_t ifindex, sta_info_block info);
    // The same, as one link of a multi-link client.
    void connect_mld(std::uint32_t ifindex, sta_info_block info,
                     std::map<int, std::vector<std::uint8_t>> entry_attributes = {});
    // False when the BSS has no such client.
    bool disconnect(std::uint32_t ifindex, mac_bytes const& mac);
    // The multi-link modes the BSS reports (flag attributes 3 to 6).
    void set_mld_modes(std::uint32_t ifindex, std::set<int> flags);

    std::vector<sim_station> const& clients(std::uint32_t ifindex) const;
    sim_station const* find(std::uint32_t ifindex, mac_bytes const& mac) const;
    std::set<int> const& mld_modes(std::uint32_t ifindex) const;

private:
    struct bss {
        std::vector<sim_station> clients;
        std::set<int> mld_modes;
    };
    sim_station& add(std::uint32_t ifindex, sta_info_block info);

    std::map<std::uint32_t, bss> bsses_;
};

// The station model of a kernel, created on first use.
station_model& stations(sim_kernel& kernel);

}  // namespace qor::sim
