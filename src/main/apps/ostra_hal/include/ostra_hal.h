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

/* Applies a whole WLAN configuration; the outcome arrives as set-config
 * events. check_configuration answers with one check-config event. */
OSTRA_HAL_EXPORT void lib_hal_set_configuration(const kestrix_hal_configuration* config,
                                                kestrix_hal_radio_info_t* hal_radio_info,
                                                kestrix_hal_role_info_t* hal_role_info);
OSTRA_HAL_EXPORT void lib_hal_check_configuration(void);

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

/* Clients of a role. The client list is a new table the daemon owns; on
 * failure NULL is written through `table`. */
OSTRA_HAL_EXPORT int32_t lib_hal_get_station_info_by_mac(int role_id, const unsigned char* mac,
                                                         kestrix_station_entry_t* sta_info);
OSTRA_HAL_EXPORT int32_t lib_hal_get_client_list_by_id(int role_id, kestrix_station_table_t** table);
/* Accepted and not acted on: only the role id is examined. */
OSTRA_HAL_EXPORT int32_t lib_hal_set_station_state(int role_id, ...);
OSTRA_HAL_EXPORT int32_t lib_hal_set_access_control(int role_id, ...);
/* Sent through whichever link of the client's device accepts it. */
OSTRA_HAL_EXPORT int32_t lib_hal_request_radio_measurement(int role_id,
                                                           const kestrix_radio_measurement_req* request);
OSTRA_HAL_EXPORT int32_t lib_hal_request_bss_transition_wnm(int role_id, const kestrix_wnm_req* request);
/* WPS push-button; the outcome arrives as the WPS start or stop event. */
OSTRA_HAL_EXPORT void lib_hal_pbc_start(int role_id);
OSTRA_HAL_EXPORT void lib_hal_pbc_stop(int role_id);

#ifdef __cplusplus
}
#endif

#endif
