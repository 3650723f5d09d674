// The driver's profile file of a radio: the settings the driver reads when
// its interfaces come up, written from the radio's configured roles.
#pragma once

namespace qor::ostra_hal {

// The driver profile's "WirelessMode" number of a types-library wireless mode.
unsigned kestrix_to_driver_mode(unsigned int mode);

}  // namespace qor::ostra_hal
