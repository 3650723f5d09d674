// The regulatory database the kernel loads (wireless-regdb's regulatory.db):
// its countries with their rules, read with every pointer and length checked
// the way the kernel checks them before it trusts the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::sim {

// Rule flags as the database stores them.
namespace regdb_flag {
constexpr std::uint8_t no_ofdm = 0x01;
constexpr std::uint8_t no_outdoor = 0x02;
constexpr std::uint8_t dfs = 0x04;
constexpr std::uint8_t no_ir = 0x08;
constexpr std::uint8_t auto_bw = 0x10;
}  // namespace regdb_flag

struct reg_rule {
    std::uint32_t start_khz = 0;
    std::uint32_t end_khz = 0;
    std::uint32_t max_bw_khz = 0;
    std::uint32_t max_eirp_mbm = 0;
    std::uint8_t flags = 0;    // regdb_flag
    std::uint32_t cac_ms = 0;  // 0: the rule gives none
};

struct reg_domain {
    std::string alpha2;
    std::uint8_t dfs_region = 0;  // nl80211_dfs_regions
    std::vector<reg_rule> rules;  // in the database's order, which the kernel's rules depend on
};

struct regdb_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using regulatory_db = std::map<std::string, reg_domain>;

// Every country of a database image. A malformed image raises regdb_error;
// a country whose rules the kernel would refuse to apply is left out.
regulatory_db parse_regulatory_db(std::uint8_t const* data, std::size_t size);

// Where the database is: $OSTRA_REGULATORY_DB when set, else the first of
// the places Debian installs it to; regdb_error when there is none.
std::string find_regulatory_db();

// The database of this machine, read once per process.
regulatory_db const& system_regulatory_db();

}  // namespace qor::sim
