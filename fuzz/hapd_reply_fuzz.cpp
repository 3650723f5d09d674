// Arbitrary hostapd replies and event lines through everything that reads
// one: the success check, the STATUS state, the hexadecimal helpers used on
// reply fields, and the event parsers (transition and beacon report answers).
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_types.hpp"

#include <runtime/runtime_sim.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    (void)hal_hapd_event_socket::extract_event_type(reply);
    // Refusals of a malformed line are exceptions the dispatcher logs.
    try {
        auto const record = hal_hapd_event_socket::parse_bss_tm_response(reply);
        if (record.size() != 20 + 24 * std::size_t{record[16]}) std::abort();
    } catch (std::exception const&) {
    }
    try {
        if (hal_hapd_event_socket::parse_beacon_response(reply).size() != 48) std::abort();
    } catch (std::exception const&) {
    }
    return 0;
}
