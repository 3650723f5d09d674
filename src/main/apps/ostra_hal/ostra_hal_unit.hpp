// Physical units: radio frequencies (kHz) and transmit powers (dBm).
#pragma once

#include "ostra_hal_types.hpp"

#include <cstdint>
#include <iosfwd>

namespace qor::ostra_hal {

// An unsigned count of kHz. Whole kHz are always exact, but reading or printing in MHz throws for
// a value such as 2412500.
class frequency {
public:
    constexpr frequency() noexcept = default;
    constexpr explicit frequency(unsigned khz) noexcept : khz_(khz) {}
    static constexpr frequency in_kHz(unsigned khz) noexcept { return frequency(khz); }
    static constexpr frequency in_MHz(unsigned mhz) noexcept { return frequency(MHz_to_kHz(mhz)); }
    // The product wraps above 4294967 MHz.
    static constexpr unsigned MHz_to_kHz(unsigned mhz) noexcept { return mhz * 1000u; }
    // Throws -22 (after logging) when khz is not a whole number of MHz.
    static unsigned kHz_to_MHz(unsigned khz);

    constexpr unsigned as_kHz() const noexcept { return khz_; }
    unsigned as_MHz() const { return kHz_to_MHz(khz_); }

    // Negates modulo 2^32 and is meant as a step of subtraction: 5210000 - 5180000 adds the
    // wrapped negative and wraps back to 30000. A difference below zero stays a very large number,
    // so subtract the smaller from the larger.
    constexpr frequency operator-() const noexcept { return frequency(0u - khz_); }

private:
    unsigned khz_ = 0;
};

constexpr bool operator<(frequency a, frequency b) noexcept {
    return a.as_kHz() < b.as_kHz();
}
constexpr bool operator==(frequency a, frequency b) noexcept {
    return a.as_kHz() == b.as_kHz();
}
constexpr bool operator!=(frequency a, frequency b) noexcept {
    return !(a == b);
}
constexpr frequency operator+(frequency a, frequency b) noexcept {
    return frequency(a.as_kHz() + b.as_kHz());
}
constexpr frequency operator-(frequency a, frequency b) noexcept {
    return a + (-b);
}
std::ostream& operator<<(std::ostream& os, frequency f);

// A signed whole number of dBm; negative levels are valid.
class power {
public:
    constexpr power() noexcept = default;
    constexpr explicit power(short dbm) noexcept : dbm_(dbm) {}
    static constexpr power in_dBm(short dbm) noexcept { return power(dbm); }
    static constexpr power in_mBm(long long mbm) noexcept {
        return power(static_cast<short>(mBm_to_dBm(mbm)));
    }
    // 100 mBm make 1 dBm. Division drops the fraction toward zero, so 2050 becomes 20 and -150
    // becomes -1, and converting back gives 2000 and -100.
    static constexpr long long mBm_to_dBm(long long mbm) noexcept { return mbm / 100; }
    static constexpr long long dBm_to_mBm(short dbm) noexcept { return static_cast<long long>(dbm) * 100; }

    constexpr short as_dBm() const noexcept { return dbm_; }
    constexpr long long as_mBm() const noexcept { return dBm_to_mBm(dbm_); }

private:
    short dbm_ = 0;
};
std::ostream& operator<<(std::ostream& os, power p);

// Centre frequency of a channel of the given primary and width code.
frequency get_center_frequency(frequency primary, unsigned short width);

}  // namespace qor::ostra_hal
