/* Runtime services of the daemon's process: logging, descriptor watches,
 * timers, the work queue, events, watchdog, shared ring buffers, report
 * helpers. All callbacks run on the single loop thread. */
#ifndef RUNTIME_RUNTIME_H
#define RUNTIME_RUNTIME_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RUNTIME_API __attribute__((visibility("default")))

/* ---- logging ---- */
enum clog_level { CLOG_LEVEL_ERROR = 3, CLOG_LEVEL_WARNING = 4, CLOG_LEVEL_INFO = 6 };

struct clogmod;
struct clogger;

/* Returns the module logger of that name, creating it on first use. */
RUNTIME_API struct clogmod* clogmod_get_or_alloc(const char* name);
/* Returns the logger of a name if one exists, else null. */
RUNTIME_API struct clogger* clogmod_get_clogger(const char* name);
RUNTIME_API const char* clogger_get_name(const struct clogger* logger);
/* Largest text a single record keeps; longer texts are split into chunks. */
RUNTIME_API size_t get_default_clogger_chunking(void);
RUNTIME_API void clogmod__err(struct clogger* logger, const char* file, const char* function, int line,
                              const char* format, ...) __attribute__((format(printf, 5, 6)));
RUNTIME_API void clogmod__warn(struct clogger* logger, const char* file, const char* function, int line,
                               const char* format, ...) __attribute__((format(printf, 5, 6)));
RUNTIME_API void clogmod__info(struct clogger* logger, const char* file, const char* function, int line,
                               const char* format, ...) __attribute__((format(printf, 5, 6)));

/* ---- descriptor watches ---- */
struct csock;
typedef void (*csock_read_cb)(struct csock* sock, void* context);
typedef void (*csock_other_cb)(struct csock* sock, void* context);

/* Watches fd for readability and calls read_cb(sock, context) while it is.
 * The four unused callbacks (write, error, close, timeout) may be null.
 * Returns null on failure. */
RUNTIME_API struct csock* csock_add_fd(int fd, const char* name, csock_read_cb read_cb,
                                       csock_other_cb write_cb, csock_other_cb error_cb,
                                       csock_other_cb close_cb, void* reserved, void* context);
RUNTIME_API int csock_fileno(const struct csock* sock);
/* Ends the watch and frees the registration; the descriptor stays open.
 * Safe from inside the watch's own callback. */
RUNTIME_API void csock_fastclose(struct csock* sock);

typedef void (*fd_mgr_cb)(int fd, void* context);
/* One watch per descriptor: returns non-zero on success, zero also when fd
 * is already watched. */
RUNTIME_API int fd_mgr_add(int fd, const char* name, fd_mgr_cb read_cb, fd_mgr_cb write_cb,
                           fd_mgr_cb error_cb, void* context);
RUNTIME_API void fd_mgr_remove(int fd);

/* ---- timers ---- */
typedef struct ctimerhandle {
    uint64_t id; /* 0: no timer */
} ctimerhandle;
typedef unsigned long ctimer_resolution; /* ticks per second: 1 = s, 1000 = ms */
typedef void (*ctimer_callback)(ctimerhandle* handle, void* context);

/* Returns 0 on success, non-zero for a null handle or callback or a
 * resolution of 0. A repeating timer fires every `duration` until freed; a
 * one-shot timer is released (handle id 0) just before its callback runs.
 * Setting up a running handle again restarts it. */
RUNTIME_API int ctimer_setup_internal(void* loop, ctimerhandle* handle, int flags, int repeat,
                                      unsigned long duration, ctimer_resolution resolution,
                                      ctimer_callback callback, void* context, int reserved1, int reserved2);
/* Stops and releases the timer; a handle that is not running is ignored.
 * Safe from inside the timer's own callback. */
RUNTIME_API void ctimer_free_internal(ctimerhandle* handle, int flags);

/* ---- work queue ---- */
typedef void (*workitem_fn)(void* context);
/* Returns non-zero on success. Items run in the order queued. */
RUNTIME_API int workitem_queue(workitem_fn function, void* context, int flags);

/* ---- events to the daemon ---- */
/* The record is copied; it need live only for the call. 0 on success. */
RUNTIME_API int event_mgr_trigger_event(uint32_t event_id, const void* data, size_t size);
RUNTIME_API void lib_hal_event_send_hw_init(const void* record);
RUNTIME_API void lib_hal_event_send_hw_deinit(const void* record);
RUNTIME_API void lib_hal_event_send_set_config(const void* record);
RUNTIME_API void lib_hal_event_send_check_config(const void* record);
RUNTIME_API void lib_hal_event_send_scan_results(const void* record);
RUNTIME_API void lib_hal_event_send_scan_fail(const void* record);
RUNTIME_API void lib_hal_event_send_sanity(const void* record);

/* ---- watchdog ---- */
/* Registers a supervised process; non-zero on failure. */
RUNTIME_API int watchdog_announce(const char* name, int value);

/* ---- shared ring buffers ---- */
struct shringbuf;
/* Opens the named buffer of `size` bytes, or attaches to it when it exists;
 * it lives while a handle is open. Null on failure. */
RUNTIME_API struct shringbuf* shringbuf_init(const char* name, size_t size);
/* Adds the text as one line (a line end is added unless it ends in one);
 * the oldest bytes make room. Returns the bytes added, negative on failure. */
RUNTIME_API int shringbuf_add(struct shringbuf* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
RUNTIME_API void shringbuf_deinit(struct shringbuf* buffer);
/* Copies at most `max` bytes from the end of the named buffer, without a
 * terminating zero; returns the count. */
RUNTIME_API size_t shringbuf_tail(const char* name, char* out, size_t max);

/* ---- report helpers ---- */
/* The daemon's printf-like writer; returns the number of bytes written. */
typedef int (*util_print_fn)(void* context, const char* format, ...);
/* Each returns the sum of what print reported written (0 when nothing could
 * be read); output is handed over in pieces, zero bytes left out. The
 * command runs with /bin/sh -c; the tails are at most `quota` bytes. */
RUNTIME_API long util_run_and_write_command(util_print_fn print, void* context, const char* command);
RUNTIME_API long util_write_file_tail(util_print_fn print, void* context, const char* path, long quota);
RUNTIME_API long util_write_shringbuf_tail(util_print_fn print, void* context, const char* name, long quota);

/* ---- memory ---- */
/* Frees the buffer of a stream opened with open_memstream. */
RUNTIME_API void slab_cbcontext_free(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
