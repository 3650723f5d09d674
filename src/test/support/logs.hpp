// The library's log records as a test reads them.
#pragma once

#include <runtime/runtime_sim.hpp>

#include <cstddef>
#include <string>

namespace ostra_test {

// How many records at `level` contain `part`.
std::size_t count_logged(qor::runtime::clog_level level, std::string const& part);

// Every record so far to stderr, for a fixture whose test failed: the
// failure then shows what the library said on the way.
void print_logs();

}  // namespace ostra_test
