// Arbitrary bytes as information elements: hostapd's neighbor reports reach
// the parser this way. Every element found must lie inside the input.
#include "ostra_hal_information_elements.hpp"
#include "ostra_hal_types.hpp"

#include <runtime/runtime_sim.hpp>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

// Undefined behaviour is a finding, not a note in the log.
extern "C" char const* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    qor::runtime::reset();
    std::vector<unsigned char> const bytes(data, data + size);
    try {
        std::size_t covered = 0;
        for (auto const& ie : qor::ostra_hal::wifi_ie::parse_wifi_ies(bytes)) {
            if (ie.get_data().size() != ie.get_length()) std::abort();
            covered += 2 + ie.get_data().size();
            // Sub-elements, as the neighbor report's are read.
            if (ie.get_data().size() > 13) {
                std::vector<unsigned char> const rest(ie.get_data().begin() + 13, ie.get_data().end());
                try {
                    qor::ostra_hal::wifi_ie::parse_wifi_ies(rest);
                } catch (qor::ostra_hal::kestrix_status_exception const&) {
                }
            }
            std::ostringstream os;
            os << ie;
        }
        if (covered > size || size - covered > 1) std::abort();
    } catch (qor::ostra_hal::kestrix_status_exception const&) {
    }
    return 0;
}
