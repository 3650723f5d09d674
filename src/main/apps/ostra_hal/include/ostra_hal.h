/* libostra_hal: the Wi-Fi hardware-abstraction layer of the WLAN daemon for
 * MediaTek mt7992/mt7993 radios. All functions are called on the daemon's
 * event-loop thread. Status: 0 success, a negative errno value for a
 * specific cause, 0x80000001 for any other failure. */
#ifndef OSTRA_HAL_H
#define OSTRA_HAL_H

#include <stdint.h>

#include <kestrix/kestrix_types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSTRA_HAL_EXPORT __attribute__((visibility("default")))

/* Lifecycle */
OSTRA_HAL_EXPORT int32_t lib_hal_init(void);
OSTRA_HAL_EXPORT void lib_hal_deinit(void);
OSTRA_HAL_EXPORT int32_t lib_hal_enable_config_tracing(void);
OSTRA_HAL_EXPORT int32_t lib_hal_disable_config_tracing(void);
OSTRA_HAL_EXPORT const char* lib_hal_get_sanity_module_abbrev(void);

/* Hardware start and stop; the outcome arrives as a hw-init or hw-deinit event. */
OSTRA_HAL_EXPORT void lib_hal_hardware_init(const kestrix_hw_infos* hw_infos);
OSTRA_HAL_EXPORT void lib_hal_hardware_deinit(void);

/* Antenna test: records `count` + 1 lines of per-chain RSSI, one every `period`
 * ms, to `file`; the outcome arrives as the antenna-test-finished event. */
OSTRA_HAL_EXPORT void lib_hal_perform_antenna_test(int radio_id, const char* file, unsigned int count,
                                                   long period, const char* ssid);

/* Reports, written through the daemon's printf-like writer. The sanity report
 * stays within `quota` bytes and frees `attachment` (the one a sanity event
 * carried, or NULL). */
OSTRA_HAL_EXPORT void lib_hal_write_sanity_report(int (*print)(void* context, const char* format, ...),
                                                  void* context, long quota, void* attachment);
OSTRA_HAL_EXPORT void lib_hal_write_support_data(int (*print)(void* context, const char* format, ...),
                                                 void* context);

#ifdef __cplusplus
}
#endif

#endif
