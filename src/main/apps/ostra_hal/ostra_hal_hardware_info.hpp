// The boards the library knows, by the hardware revision the daemon reports,
// and the constants that differ between them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace qor::ostra_hal {

enum HW_REVISION : uint32_t {
    HW_REVISION_295 = 295,  // mt7992
    HW_REVISION_302 = 302,  // mt7993
    HW_REVISION_309 = 309,  // mt7993
};

enum class chip_family { mt7992, mt7993 };

using revision_table_chip_family = std::unordered_map<HW_REVISION, chip_family>;
using revision_table_profile_name = std::unordered_map<HW_REVISION, std::string>;
using revision_table_hw_nss = std::unordered_map<HW_REVISION, unsigned>;
// Radio band -> share of the full-power consumption, in percent, with GreenAP on.
using band_power_table = std::unordered_map<unsigned char, unsigned>;
using revision_table_power = std::unordered_map<HW_REVISION, band_power_table>;

// Every table holds exactly the known revisions; the caller decides how an
// unknown revision fails.
revision_table_chip_family chip_family_table();
// Built once; the profile writer asks for it on every write.
revision_table_profile_name const& profile_name_table();
revision_table_hw_nss hw_nss_table();
revision_table_power power_table();

}  // namespace qor::ostra_hal
