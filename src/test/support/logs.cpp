#include "logs.hpp"

#include <cstdio>

namespace ostra_test {

std::size_t count_logged(qor::runtime::clog_level level, std::string const& part) {
    std::size_t n = 0;
    for (auto const& r : qor::runtime::logs())
        if (r.level == level && r.text.find(part) != std::string::npos) ++n;
    return n;
}

void print_logs() {
    for (auto const& r : qor::runtime::logs())
        std::fprintf(stderr, "  [%s] %s: %s\n", qor::runtime::level_name(r.level), r.function.c_str(),
                     r.text.c_str());
}

}  // namespace ostra_test
