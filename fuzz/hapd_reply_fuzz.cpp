// Arbitrary hostapd replies through everything that reads one: the success
// check, the STATUS state, and the hexadecimal helpers used on reply fields.
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_types.hpp"

#include <runtime/runtime_sim.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace qor::ostra_hal;
    qor::runtime::clear_logs();
    std::string const reply(reinterpret_cast<char const*>(data), size);
    try {
        (void)is_ok_or_none_negative_number(reply);
    } catch (std::out_of_range const&) {
        // A digit string beyond 32 bits: the conversion's own refusal.
    }
    try {
        (void)parse_hapd_status(reply);
    } catch (std::out_of_range const&) {
        // An unknown state name.
    }
    try {
        (void)hexstr2bytevector(reply);
    } catch (kestrix_status_exception const&) {
        // An odd number of digits.
    }
    (void)str2hex(reply);
    (void)rtrim(reply);
    return 0;
}
