/* The kestrix types library: records shared between the WLAN daemon and its
 * HAL, and conversions on them. Frequencies are in kHz. */
#ifndef KESTRIX_KESTRIX_TYPES_H
#define KESTRIX_KESTRIX_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRIX_API __attribute__((visibility("default")))

typedef int32_t kestrix_status; /* 0 ok, -errno, or KESTRIX_STATUS_FAILURE */
#define KESTRIX_STATUS_OK 0
#define KESTRIX_STATUS_FAILURE ((int32_t)0x80000001)

/* Radio band codes. */
#define KESTRIX_RADIO_BAND_2G4 1
#define KESTRIX_RADIO_BAND_5G 2
#define KESTRIX_RADIO_BAND_6G 4

/* Channel width codes. */
#define KESTRIX_CHANNEL_WIDTH_20 1
#define KESTRIX_CHANNEL_WIDTH_40 2
#define KESTRIX_CHANNEL_WIDTH_80 4
#define KESTRIX_CHANNEL_WIDTH_160 16
#define KESTRIX_CHANNEL_WIDTH_320 32

typedef uint8_t kestrix_mac[6];

/* 12 bytes. */
typedef struct kestrix_channel_info {
    uint32_t primary_frequency; /* kHz */
    uint32_t center_frequency;  /* kHz, centre of the whole channel */
    uint16_t channel_width;     /* width code */
    uint16_t puncture_map;      /* bit k: k-th 20 MHz channel from the lowest is punctured; 0xFFFF invalid */
} kestrix_channel_info_t;

/* 34 bytes: length (0..32), bytes, terminating zero. */
typedef struct kestrix_ssid {
    uint8_t length;
    uint8_t ssid[32];
    uint8_t terminator;
} kestrix_ssid_t;

/* 166 bytes, packed. */
typedef struct __attribute__((packed)) kestrix_param {
    uint32_t id;
    uint16_t length;
    uint8_t payload[160];
} kestrix_param;

/* A parameter list: `count` records in a buffer of `size` bytes. */
typedef struct kestrix_param_list {
    uint32_t count;
    uint32_t size;
    kestrix_param* params;
} kestrix_param_list;

typedef struct kestrix_paramlist_iter {
    const kestrix_param_list* list;
    uint32_t next;
} kestrix_paramlist_iter;

/* Status 0 when the list is consistent (count fits the buffer, each record's
 * length within its payload), -22 otherwise. */
KESTRIX_API kestrix_status kestrix_paramlist_iter_init(kestrix_paramlist_iter* iter, const kestrix_param_list* list,
                                                       uint32_t flags);
/* The next record, or null at the end. */
KESTRIX_API const kestrix_param* kestrix_paramlist_iter_next(kestrix_paramlist_iter* iter);

/* ---- channel and frequency conversions ---- */
/* Channel number of a frequency; 0 for a frequency outside 2.4/5/6 GHz. */
KESTRIX_API uint32_t kestrix_frequency_to_channel(uint32_t frequency_khz);
/* Frequency of a channel in a band; 0 when the pair does not exist. */
KESTRIX_API uint32_t kestrix_radio_band_and_channel_to_frequency(uint8_t band, uint32_t channel);
KESTRIX_API uint32_t kestrix_frequency_from_channel_and_band(uint32_t channel, uint8_t band);
/* Band code of a frequency; 0 when none. */
KESTRIX_API uint8_t kestrix_frequency_to_radio_band(uint32_t frequency_khz);
/* Span of a width code in kHz; 0 for an unknown code. */
KESTRIX_API uint32_t kestrix_channel_width_to_frequency(uint16_t width);
/* Width code of a span in kHz; 0 for an unknown span. */
KESTRIX_API uint16_t kestrix_frequency_to_channel_width(uint32_t span_khz);
/* Lowest and highest 20 MHz channel numbers the channel covers; false when invalid. */
KESTRIX_API bool kestrix_channel_info_to_lowest_and_highest_channel(const kestrix_channel_info_t* info,
                                                                    uint32_t* lowest, uint32_t* highest);
/* Fills `out` from a primary frequency and width (centre derived from the
 * IEEE channel groupings when center_khz is 0). False when invalid. */
KESTRIX_API bool kestrix_create_channel_info(uint32_t primary_khz, uint16_t width, uint32_t center_khz,
                                             uint16_t puncture_map, kestrix_channel_info_t* out);
/* Same, always deriving the centre. Status 0 or -22. */
KESTRIX_API kestrix_status kestrix_create_channel_info_auto(uint32_t primary_khz, uint16_t width,
                                                            kestrix_channel_info_t* out);

/* ---- countries and addresses ---- */
/* Two-letter code of an ISO 3166 numeric code, or null when unknown. */
KESTRIX_API const char* kestrix_get_iso3166_alpha_from_num(uint16_t numeric);
/* Parses "aa:bb:cc:dd:ee:ff" (also '-' separated or 12 hex digits). */
KESTRIX_API bool kestrix_mac_from_str(const char* text, uint8_t* out, uint32_t flags);

/* ---- records: create / clone / clear / free / compare ---- */
KESTRIX_API kestrix_channel_info_t* kestrix_types_channel_info_create(void);
KESTRIX_API kestrix_channel_info_t* kestrix_types_channel_info_clone(const kestrix_channel_info_t* record);
KESTRIX_API void kestrix_types_channel_info_clear(kestrix_channel_info_t* record);
KESTRIX_API void kestrix_types_channel_info_free(kestrix_channel_info_t* record);
KESTRIX_API int kestrix_types_channel_info_compare(const kestrix_channel_info_t* a, const kestrix_channel_info_t* b);

#ifdef __cplusplus
}
#endif

#endif
