// Arbitrary bytes as information elements: hostapd's neighbor reports reach
// the parser this way. What is parsed, written out again, must be the input
// itself (less a lone trailing byte), and parse to the same elements.
#include "ostra_hal_information_elements.hpp"
#include "ostra_hal_types.hpp"

#include <runtime/runtime_sim.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

// Undefined behaviour is a finding, not a note in the log.
extern "C" char const* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

namespace {

using qor::ostra_hal::kestrix_status_exception;
using qor::ostra_hal::wifi_ie;

std::vector<unsigned char> serialise(std::vector<wifi_ie> const& elements) {
    std::ostringstream hex;
    for (auto const& ie : elements) hex << ie;
    return qor::ostra_hal::hexstr2bytevector(hex.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    qor::runtime::reset();
    std::vector<unsigned char> const bytes(data, data + size);
    std::vector<wifi_ie> elements;
    try {
        elements = wifi_ie::parse_wifi_ies(bytes);
    } catch (kestrix_status_exception const&) {
        return 0;
    }
    for (auto const& ie : elements) {
        if (ie.get_data().size() != ie.get_length()) std::abort();
        // Sub-elements, as the neighbor report's are read.
        if (ie.get_data().size() > 13) {
            std::vector<unsigned char> const rest(ie.get_data().begin() + 13, ie.get_data().end());
            try {
                wifi_ie::parse_wifi_ies(rest);
            } catch (kestrix_status_exception const&) {
            }
        }
    }
    std::vector<unsigned char> const written = serialise(elements);
    // A single byte behind the last element is not an element.
    if (written.size() > size || size - written.size() > 1) std::abort();
    if (!std::equal(written.begin(), written.end(), bytes.begin())) std::abort();
    if (!written.empty() && wifi_ie::parse_wifi_ies(written) != elements) std::abort();
    return 0;
}
