/* Test support: lets a host that simulates the target replace the kernel,
 * move the filesystem root and install its loop clock before hardware start.
 * Not part of the daemon's interface; never called on the target. */
#ifndef OSTRA_HAL_SIM_H
#define OSTRA_HAL_SIM_H

#include <stdint.h>

#ifdef __cplusplus
namespace qor::ostra_hal {
class kernel_seam;
}
extern "C" {
/* Null restores the real kernel. */
__attribute__((visibility("default"))) void ostra_hal_sim_set_kernel(qor::ostra_hal::kernel_seam* kernel);
#endif

/* Directory that stands for "/"; null or "" restores "/". Keep it short:
 * UNIX socket paths below it are limited to 107 bytes. */
__attribute__((visibility("default"))) void ostra_hal_sim_set_root(const char* root);

/* Milliseconds of the host's loop clock (virtual time), for the library's
 * steady-clock seconds; null restores CLOCK_MONOTONIC. */
__attribute__((visibility("default"))) void ostra_hal_sim_set_clock(uint64_t (*now_ms)(void));

#ifdef __cplusplus
}
#endif

#endif
