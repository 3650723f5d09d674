// The files through which a test and the simulated hostapd talk: the script
// the test writes before the start and the report the simulator appends to.
// One record per line, fields separated by tabs, each field escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::sim::hostapd {

// Environment variables the simulator reads at start.
constexpr char const* script_env = "SIM_HOSTAPD_SCRIPT";
constexpr char const* report_env = "SIM_HOSTAPD_REPORT";

// Backslash escapes for tab, newline, carriage return, NUL and backslash.
std::string escape(std::string_view text);
std::string unescape(std::string_view text);

std::string join_record(std::vector<std::string> const& fields);
std::vector<std::string> split_record(std::string_view line);

// Reads a file of records; a missing file gives none.
std::vector<std::vector<std::string>> read_records(std::string const& path);

}  // namespace qor::sim::hostapd
