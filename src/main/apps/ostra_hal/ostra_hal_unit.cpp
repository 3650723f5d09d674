/*
 * Converts and prints frequencies and powers, and asks the types library for a channel's centre
 * frequency.
 */
#include "ostra_hal_unit.hpp"

#include <memory>
#include <new>
#include <ostream>

namespace qor::ostra_hal {

unsigned frequency::kHz_to_MHz(unsigned khz) {
    if (khz % 1000u != 0) {
        OSTRA_LOG_ERROR("Assertion failed: frequency " << khz << " not cleanly divisible by 1000!");
        throw kestrix_status_exception(-22);
    }
    return khz / 1000u;
}

std::ostream& operator<<(std::ostream& os, frequency f) {
    return os << f.as_MHz() << " MHz";
}

std::ostream& operator<<(std::ostream& os, power p) {
    return os << p.as_dBm() << " dBm";
}

frequency get_center_frequency(frequency primary, unsigned short width) {
    // The library's own free function is the deleter, so the record is released on the throwing
    // path too.
    std::unique_ptr<kestrix_channel_info_t, decltype(&kestrix_types_channel_info_free)> record(
        kestrix_types_channel_info_create(), &kestrix_types_channel_info_free);
    if (!record) throw std::bad_alloc();
    // Centre 0 asks the library to derive it: primary 2412000 kHz with width code 2 (40 MHz) gives
    // 2422000.
    if (!kestrix_create_channel_info(primary.as_kHz(), width, 0, 0, record.get()))
        throw kestrix_status_exception(-22);
    return frequency(record->center_frequency);
}

}  // namespace qor::ostra_hal
