/*
 * Constants per board, as maps keyed by hardware revision. Revisions 302 and 309 carry equal
 * values throughout, and a new revision needs a row in all four tables.
 */
#include "ostra_hal_hardware_info.hpp"

#include <kestrix/kestrix_types.h>

namespace qor::ostra_hal {

revision_table_chip_family chip_family_table() {
    return {
        {HW_REVISION_295, chip_family::mt7992},
        {HW_REVISION_302, chip_family::mt7993},
        {HW_REVISION_309, chip_family::mt7993},
    };
}

revision_table_profile_name const& profile_name_table() {
    // Initialised on the first call, so the returned reference stays valid between calls.
    static revision_table_profile_name const table{
        {HW_REVISION_295, "mt7992"},
        {HW_REVISION_302, "mt7993"},
        {HW_REVISION_309, "mt7993"},
    };
    return table;
}

revision_table_hw_nss hw_nss_table() {
    return {
        {HW_REVISION_295, 4},
        {HW_REVISION_302, 2},
        {HW_REVISION_309, 2},
    };
}

// Looked up by revision, then band: 302 at 5 GHz gives 12.
revision_table_power power_table() {
    return {
        {HW_REVISION_295, {{KESTRIX_RADIO_BAND_2G4, 12}, {KESTRIX_RADIO_BAND_5G, 19}}},
        {HW_REVISION_302, {{KESTRIX_RADIO_BAND_2G4, 3}, {KESTRIX_RADIO_BAND_5G, 12}}},
        {HW_REVISION_309, {{KESTRIX_RADIO_BAND_2G4, 3}, {KESTRIX_RADIO_BAND_5G, 12}}},
    };
}

}  // namespace qor::ostra_hal
