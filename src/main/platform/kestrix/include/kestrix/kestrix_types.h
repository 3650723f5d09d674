/* The kestrix types library: records shared between the WLAN daemon and its
 * HAL, and conversions on them. Frequencies are in kHz.
 *
 * Memory: every record and every owned array is allocated with the C
 * allocator by this library and must be released with the matching
 * kestrix_types_*_free function, which also releases what the record owns.
 * Layouts assume an LP64 target (AArch64, x86-64): pointers take 8 bytes. */
#ifndef KESTRIX_KESTRIX_TYPES_H
#define KESTRIX_KESTRIX_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define KESTRIX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KESTRIX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define KESTRIX_API __attribute__((visibility("default")))

typedef int32_t kestrix_status; /* 0 ok, -errno, or KESTRIX_STATUS_FAILURE */
#define KESTRIX_STATUS_OK 0
#define KESTRIX_STATUS_FAILURE ((int32_t)0x80000001)
#define KESTRIX_STATUS_INVALID (-22)
#define KESTRIX_STATUS_NO_MEMORY (-12)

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

/* Puncture map value meaning "unknown / invalid". */
#define KESTRIX_PUNCTURE_MAP_INVALID 0xFFFFu

/* Interface names: at most 16 characters plus a terminating zero. */
#define KESTRIX_IFNAME_SIZE 17

typedef uint8_t kestrix_mac[6];

/* ==== enumerations ==== */

/* Wireless modes: a bit set (kestrix_mode values combine, 44 = g|n|ax). */
typedef enum kestrix_mode {
    KESTRIX_MODE_A = 0x01,
    KESTRIX_MODE_B = 0x02,
    KESTRIX_MODE_G = 0x04,
    KESTRIX_MODE_N = 0x08,
    KESTRIX_MODE_AC = 0x10,
    KESTRIX_MODE_AX = 0x20,
    KESTRIX_MODE_BE = 0x40,
} kestrix_mode;
#define KESTRIX_MODE_ALL 0x7Fu

/* Client connection states. */
typedef enum kestrix_sta_state {
    KESTRIX_STA_STATE_NONE = 0, /* not a client of the interface */
    KESTRIX_STA_STATE_DISCONNECTED = 1,
    KESTRIX_STA_STATE_AUTHENTICATED = 2,
    KESTRIX_STA_STATE_ASSOCIATED = 3,
    KESTRIX_STA_STATE_CONNECTED = 4,
} kestrix_sta_state;

/* Security codes of a client or a BSS. */
typedef enum kestrix_security {
    KESTRIX_SECURITY_NONE = 0, /* not known */
    KESTRIX_SECURITY_OPEN = 1,
    KESTRIX_SECURITY_WPA2_PSK = 2,
    KESTRIX_SECURITY_WPA2_ENTERPRISE = 3,
    KESTRIX_SECURITY_WPA_WPA2_PSK = 4,
    KESTRIX_SECURITY_WPA2_WPA3_PSK = 5,
    KESTRIX_SECURITY_WPA3_SAE = 6,
    KESTRIX_SECURITY_WPA3_ENTERPRISE = 7,
    KESTRIX_SECURITY_WPA3_ENTERPRISE_192 = 8,
    KESTRIX_SECURITY_WEP = 9,
    KESTRIX_SECURITY_OWE = 10,
    KESTRIX_SECURITY_WPA_PSK = 11,
    KESTRIX_SECURITY_WPA3_SAE_EXT_KEY = 12,
    KESTRIX_SECURITY_WPA_ENTERPRISE = 13,
} kestrix_security;

/* Operating modes of a configured role: 1, 2 and 7 to 10 are access points. */
typedef enum kestrix_role_opmode {
    KESTRIX_ROLE_OPMODE_NONE = 0,
    KESTRIX_ROLE_OPMODE_AP = 1,
    KESTRIX_ROLE_OPMODE_AP_GUEST = 2,
    KESTRIX_ROLE_OPMODE_STA = 3,
    KESTRIX_ROLE_OPMODE_STA_WDS = 4,
    KESTRIX_ROLE_OPMODE_STA_REPEATER = 5,
    KESTRIX_ROLE_OPMODE_STA_MESH = 6,
    KESTRIX_ROLE_OPMODE_AP_HOTSPOT = 7,
    KESTRIX_ROLE_OPMODE_AP_MESH_BACKHAUL = 8,
    KESTRIX_ROLE_OPMODE_AP_MESH_FRONTHAUL = 9,
    KESTRIX_ROLE_OPMODE_AP_IOT = 10,
} kestrix_role_opmode;

/* Multi-link operation mode bits (an AP link adds KESTRIX_MLO_MODE_AP). */
typedef enum kestrix_mlo_mode {
    KESTRIX_MLO_MODE_NONE = 0x00,
    KESTRIX_MLO_MODE_NOT_READ = 0x01, /* not yet read from the driver; also a station uplink */
    KESTRIX_MLO_MODE_AP = 0x02,
    KESTRIX_MLO_MODE_EMLSR = 0x08,
    KESTRIX_MLO_MODE_STR = 0x10,
} kestrix_mlo_mode;

/* Link id value meaning "none". */
#define KESTRIX_ID_NONE INT32_MIN

/* Disconnection and connection-failure reasons reported to the daemon. */
typedef enum kestrix_connect_reason {
    KESTRIX_CONNECT_REASON_PREV_AUTH_INVALID = 3,
    KESTRIX_CONNECT_REASON_INACTIVITY = 4,
    KESTRIX_CONNECT_REASON_INVALID_CAPABILITY = 8,
    KESTRIX_CONNECT_REASON_NOT_ALLOWED = 9,
    KESTRIX_CONNECT_REASON_UNSUPPORTED_FEATURE = 10,
    KESTRIX_CONNECT_REASON_INVALID_CIPHER = 15,
    KESTRIX_CONNECT_REASON_AUTH_FAILED = 16,
    KESTRIX_CONNECT_REASON_STA_LEAVING = 19,
    KESTRIX_CONNECT_REASON_QOS = 20,
    KESTRIX_CONNECT_REASON_AP_BUSY = 22,
    KESTRIX_CONNECT_REASON_NOT_ASSOCIATED = 28,
    KESTRIX_CONNECT_REASON_CLASS2_FRAME = 34,
    KESTRIX_CONNECT_REASON_CLASS3_FRAME = 35,
    KESTRIX_CONNECT_REASON_INVALID_RSNE = 39,
    KESTRIX_CONNECT_REASON_CIPHER_REJECTED = 54,
    KESTRIX_CONNECT_REASON_PSK_MISMATCH = 55,
    KESTRIX_CONNECT_REASON_HANDSHAKE_TIMEOUT = 56,
    KESTRIX_CONNECT_REASON_UNSPECIFIED = 78,
    KESTRIX_CONNECT_REASON_MESH = 81,
    KESTRIX_CONNECT_REASON_SAE_MISMATCH = 85,
    KESTRIX_CONNECT_REASON_ACL_REJECTED = 100,
} kestrix_connect_reason;

/* Why the operating channel changed; 0 is not reported to the daemon. */
typedef enum kestrix_channel_change_reason {
    KESTRIX_CHANNEL_CHANGE_REASON_NONE = 0,
    KESTRIX_CHANNEL_CHANGE_REASON_INTERFERENCE = 1,
    KESTRIX_CHANNEL_CHANGE_REASON_RADAR = 2,
    KESTRIX_CHANNEL_CHANGE_REASON_COEX = 3,
    KESTRIX_CHANNEL_CHANGE_REASON_PRECAC = 4,
    KESTRIX_CHANNEL_CHANGE_REASON_CAC_FINISHED = 5,
    KESTRIX_CHANNEL_CHANGE_REASON_ACS = 6,
} kestrix_channel_change_reason;

/* Radio-measurement type of a beacon request. */
#define KESTRIX_MEASUREMENT_TYPE_BEACON 5

/* Channel entry capability and state flags (they cross the interface unchanged). */
#define KESTRIX_CHANNEL_CAP_HT20 0x01u
#define KESTRIX_CHANNEL_CAP_HT40 0x02u
#define KESTRIX_CHANNEL_CAP_HT80 0x04u
#define KESTRIX_CHANNEL_CAP_HT160 0x10u
#define KESTRIX_CHANNEL_CAP_HT320 0x20u /* 6 GHz channels only */
#define KESTRIX_CHANNEL_CAP_DFS 0x40u
#define KESTRIX_CHANNEL_CAP_DFS_WEATHER 0x80u
/* No initiating radiation: no access point may start on it unless it is a
 * DFS channel whose CAC has passed. */
#define KESTRIX_CHANNEL_CAP_NO_IR 0x100u
#define KESTRIX_CHANNEL_STATE_ACTIVE 0x001u
#define KESTRIX_CHANNEL_STATE_PRIMARY 0x002u
#define KESTRIX_CHANNEL_STATE_TODO 0x004u
#define KESTRIX_CHANNEL_STATE_CAC 0x008u
#define KESTRIX_CHANNEL_STATE_CLEAR 0x010u
#define KESTRIX_CHANNEL_STATE_RADAR 0x020u
#define KESTRIX_CHANNEL_STATE_INTERFERENCE 0x040u
#define KESTRIX_CHANNEL_STATE_PRONE 0x080u
#define KESTRIX_CHANNEL_STATE_1MIN 0x100u
#define KESTRIX_CHANNEL_STATE_10MIN 0x200u
#define KESTRIX_CHANNEL_STATE_PUNCTURED 0x400u

/* ==== channels ==== */

/* 12 bytes. */
typedef struct kestrix_channel_info {
    uint32_t primary_frequency; /* kHz */
    uint32_t center_frequency;  /* kHz, centre of the whole channel */
    uint16_t channel_width;     /* width code */
    uint16_t puncture_map;      /* bit k: k-th 20 MHz channel from the lowest is punctured; 0xFFFF invalid */
} kestrix_channel_info_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_channel_info_t) == 12, "channel info is 12 bytes");

/* One 20 MHz channel of a channel list, 20 bytes. */
typedef struct kestrix_channel_entry {
    uint32_t frequency; /* kHz, centre of the 20 MHz channel */
    int16_t power;      /* dBm */
    uint16_t reserved0;
    uint32_t capabilities; /* KESTRIX_CHANNEL_CAP_* */
    uint32_t state;        /* KESTRIX_CHANNEL_STATE_* */
    uint32_t reserved1;
} kestrix_channel_entry;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_channel_entry) == 20, "channel entry is 20 bytes");

/* `count` entries in use of `capacity` allocated. */
typedef struct kestrix_channel_list {
    uint32_t count;
    uint32_t capacity;
    kestrix_channel_entry* entries;
} kestrix_channel_list;

/* ==== SSIDs, parameters, TLVs ==== */

/* 34 bytes: length (0..32), bytes, terminating zero. */
typedef struct kestrix_ssid {
    uint8_t length;
    uint8_t ssid[32];
    uint8_t terminator;
} kestrix_ssid_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_ssid_t) == 34, "ssid is 34 bytes");

/* 166 bytes, packed. */
typedef struct __attribute__((packed)) kestrix_param {
    uint32_t id;
    uint16_t length;
    uint8_t payload[160];
} kestrix_param;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_param) == 166, "param is 166 bytes");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_param, length) == 4, "param length at 4");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_param, payload) == 6, "param payload at 6");

/* A parameter list: `count` records of 166 bytes, back to back, in a buffer
 * of `size` bytes. */
typedef struct kestrix_param_list {
    uint32_t count;
    uint32_t size;
    kestrix_param* params;
} kestrix_param_list;

typedef struct kestrix_paramlist_iter {
    const kestrix_param_list* list;
    uint32_t next;
} kestrix_paramlist_iter;

/* A type-length-value item; `value` holds `length` bytes (owned). */
typedef struct kestrix_tlv {
    uint8_t type;
    uint8_t length;
    uint8_t* value;
} kestrix_tlv_t;

typedef struct kestrix_tlv_table {
    uint32_t count;
    uint32_t capacity;
    kestrix_tlv_t* entries;
} kestrix_tlv_table_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_tlv_table_t) == 16, "tlv table is 16 bytes");

/* ==== hardware description ==== */

/* One radio of the board. */
typedef struct kestrix_hw_info {
    int32_t radio_id;
    uint8_t band;                     /* KESTRIX_RADIO_BAND_* */
    uint8_t chip_type;                /* 30 or 36 on the supported boards */
    char ifname[KESTRIX_IFNAME_SIZE]; /* the radio's main interface */
    kestrix_mac mac;
} kestrix_hw_info;
KESTRIX_STATIC_ASSERT(offsetof(kestrix_hw_info, radio_id) == 0, "hw info begins with the radio id");

typedef struct kestrix_hw_infos {
    uint16_t country_code; /* ISO 3166 numeric */
    bool lifetest;
    bool outdoor;
    uint32_t revision;     /* HW_REVISION */
    uint32_t sub_revision; /* the number that follows the revision */
    uint32_t count;        /* entries behind `infos` */
    kestrix_hw_info* infos;
} kestrix_hw_infos;

/* ==== configuration ==== */

/* One role (access point or station interface) of a configuration. */
typedef struct kestrix_cfg_station {
    int32_t role_id;
    int32_t radio_id;
    uint8_t opmode; /* kestrix_role_opmode */
    char ifname[KESTRIX_IFNAME_SIZE];
    kestrix_param_list* params; /* owned */
    kestrix_tlv_table_t tlvs;   /* vendor TLVs, in order */
} kestrix_cfg_station;

typedef struct kestrix_hal_configuration {
    uint32_t count; /* entries behind `stations` */
    kestrix_cfg_station* stations;
} kestrix_hal_configuration;

/* Tables handed in with a configuration: a count and 8-byte entries. */
typedef struct kestrix_hal_radio_info_entry {
    int32_t radio_id;
    uint32_t value; /* the HAL writes 1 for a 5 GHz radio, else 0 */
} kestrix_hal_radio_info_entry_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_hal_radio_info_entry_t) == 8, "radio info entry is 8 bytes");

typedef struct kestrix_hal_radio_info {
    uint32_t count;
    kestrix_hal_radio_info_entry_t* entries;
} kestrix_hal_radio_info_t;

typedef struct kestrix_hal_role_info_entry {
    int32_t role_id;
    uint8_t value; /* the HAL writes 1 */
    uint8_t reserved[3];
} kestrix_hal_role_info_entry_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_hal_role_info_entry_t) == 8, "role info entry is 8 bytes");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_hal_role_info_entry_t, value) == 4, "role info value at 4");

typedef struct kestrix_hal_role_info {
    uint32_t count;
    kestrix_hal_role_info_entry_t* entries;
} kestrix_hal_role_info_t;

/* Security of a BSS, 11 bytes; code lists end at the first 0. */
typedef struct kestrix_cfg_security_extended {
    uint8_t mode;                 /* 1 open, 2 RSN, other values legacy */
    uint8_t mfp;                  /* 1 off, 2 optional, 3 required */
    uint8_t key_mgmt[3];          /* 1 WPA-PSK, 2 SAE, 3 OWE, 4 SAE-EXT-KEY */
    uint8_t group_cipher[2];      /* 1 TKIP, 2 CCMP, 3 GCMP-256 */
    uint8_t group_mgmt_cipher[2]; /* 1 AES-128-CMAC, 2 BIP-GMAC-256 */
    uint8_t pairwise_cipher[2];   /* as group_cipher */
} kestrix_cfg_security_extended_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_cfg_security_extended_t) == 11, "security record is 11 bytes");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_cfg_security_extended_t, key_mgmt) == 2, "key management at 2");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_cfg_security_extended_t, group_cipher) == 5, "group cipher at 5");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_cfg_security_extended_t, group_mgmt_cipher) == 7, "mgmt cipher at 7");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_cfg_security_extended_t, pairwise_cipher) == 9, "pairwise at 9");

/* Automatic channel selection settings. Channels beyond
 * KESTRIX_ACS_MAX_CHANNELS are not representable; readers clamp `count`. */
#define KESTRIX_ACS_MAX_CHANNELS 64
typedef struct kestrix_priv_acs_channel {
    uint32_t channel;
    uint8_t enabled;
    uint8_t reserved[3];
} kestrix_priv_acs_channel;

typedef struct kestrix_priv_acs_settings {
    bool allow_channel_12_13;
    uint32_t count;
    kestrix_priv_acs_channel channels[KESTRIX_ACS_MAX_CHANNELS];
} kestrix_priv_acs_settings;

/* ==== clients ==== */

/* One client's details, 76 bytes. */
typedef struct kestrix_station_entry {
    uint32_t connection_state; /* kestrix_sta_state */
    uint32_t wlan_mode;        /* kestrix_mode bits */
    uint8_t security;          /* kestrix_security */
    kestrix_mac mac;
    uint8_t reserved0;
    int16_t rssi;           /* dBm; 32767 = no measurement */
    int16_t signal_quality; /* -1 = no measurement */
    kestrix_channel_info_t channel_info;
    uint32_t rate_tx_max; /* kbit/s */
    uint32_t rate_rx_max;
    uint32_t rate_tx_current;
    uint32_t rate_rx_current;
    uint8_t streams_tx;
    uint8_t streams_rx;
    uint8_t reserved1[2];
    uint32_t capabilities;
    kestrix_mac mld_mac;
    uint8_t reserved2[2];
    uint32_t mlo_mode;   /* kestrix_mlo_mode bits */
    int32_t mlo_link_id; /* KESTRIX_ID_NONE = none */
    uint8_t mlo_link_t2lm_ul;
    uint8_t mlo_link_t2lm_dl;
    uint8_t reserved3[2];
} kestrix_station_entry_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_station_entry_t) == 76, "station entry is 76 bytes");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, security) == 8, "security at 8");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, mac) == 9, "MAC at 9");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, rssi) == 16, "RSSI at 16");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, signal_quality) == 18, "signal quality at 18");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, channel_info) == 20, "channel info at 20");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, rate_tx_max) == 32, "max tx rate at 32");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, rate_rx_max) == 36, "max rx rate at 36");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, rate_tx_current) == 40, "current tx rate at 40");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, rate_rx_current) == 44, "current rx rate at 44");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, streams_tx) == 48, "tx streams at 48");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, streams_rx) == 49, "rx streams at 49");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, capabilities) == 52, "capabilities at 52");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, mld_mac) == 56, "MLD address at 56");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, mlo_mode) == 64, "MLO mode at 64");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, mlo_link_id) == 68, "MLO link id at 68");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, mlo_link_t2lm_ul) == 72, "t2lm uplink at 72");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_station_entry_t, mlo_link_t2lm_dl) == 73, "t2lm downlink at 73");

typedef struct kestrix_station_table {
    uint32_t count;
    uint32_t capacity;
    kestrix_station_entry_t* entries;
} kestrix_station_table_t;

/* ==== client requests: 802.11k beacon request, 802.11v BSS transition ==== */

typedef struct kestrix_beacon_reporting_info {
    uint8_t condition;
    uint8_t threshold;
} kestrix_beacon_reporting_info_t;

/* Requested element ids; at most KESTRIX_REQUEST_ELEMENT_MAX_IDS are held. */
#define KESTRIX_REQUEST_ELEMENT_MAX_IDS 27
typedef struct kestrix_request_element {
    uint8_t count;
    uint8_t ids[KESTRIX_REQUEST_ELEMENT_MAX_IDS];
} kestrix_request_element_t;

/* `count` is the element length: the operating class plus count - 1 channels. */
#define KESTRIX_AP_CHANNEL_REPORT_MAX_CHANNELS 30
typedef struct kestrix_ap_channel_report_entry {
    uint8_t count;
    uint8_t operating_class;
    uint8_t channels[KESTRIX_AP_CHANNEL_REPORT_MAX_CHANNELS];
} kestrix_ap_channel_report_entry_t;

typedef struct kestrix_ap_channel_report_table {
    uint32_t count;
    uint32_t capacity;
    kestrix_ap_channel_report_entry_t* entries;
} kestrix_ap_channel_report_table_t;

/* Beacon request parameters, in the order the request is written. */
typedef struct kestrix_beacon_report_rrm_req_params {
    uint8_t request_mode;
    uint8_t operating_class;
    uint8_t channel;
    uint8_t reserved0;
    uint16_t randomization_interval;
    uint16_t measurement_duration;
    uint8_t measurement_mode;
    kestrix_mac bssid;
    kestrix_ssid_t ssid;
    kestrix_beacon_reporting_info_t reporting_info;
    uint8_t reporting_detail;
    kestrix_request_element_t request_element;
    kestrix_ap_channel_report_table_t ap_channel_reports; /* owned entries */
    kestrix_tlv_table_t tlvs;                             /* owned entries */
} kestrix_beacon_report_rrm_req_params_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_beacon_report_rrm_req_params_t) == 112,
                      "beacon request params are 112 bytes");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_beacon_report_rrm_req_params_t, ssid) == 15, "SSID at 15");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_beacon_report_rrm_req_params_t, ap_channel_reports) == 80,
                      "reports at 80");

/* 120 bytes; byte 0 is the measurement type (5 = beacon request). */
typedef struct kestrix_radio_measurement_req {
    uint8_t measurement_type;
    kestrix_mac sta_mac;
    uint8_t reserved0;
    kestrix_beacon_report_rrm_req_params_t params;
} kestrix_radio_measurement_req;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_radio_measurement_req) == 120, "radio measurement request is 120 bytes");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_radio_measurement_req, measurement_type) == 0, "type at 0");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_radio_measurement_req, params) == 8, "params at 8");

/* A BSS transition candidate (neighbor report), 24 bytes; the same layout
 * is used in BSS transition responses. */
typedef struct kestrix_btm_candidate {
    kestrix_mac bssid;
    uint8_t reserved0[2];
    uint32_t bssid_info;
    uint8_t operating_class;
    uint8_t channel;
    uint8_t phy_type;
    uint8_t preference;
    kestrix_mac mld_mac; /* all zero: not a multi-link candidate */
    uint8_t reserved1[2];
} kestrix_btm_candidate_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_btm_candidate_t) == 24, "candidate is 24 bytes");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_btm_candidate_t, bssid_info) == 8, "BSSID info at 8");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_btm_candidate_t, operating_class) == 12, "operating class at 12");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_btm_candidate_t, preference) == 15, "preference at 15");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_btm_candidate_t, mld_mac) == 16, "MLD address at 16");

typedef struct kestrix_bss_transition_mgmt_req_params {
    uint8_t dialog_token;
    uint8_t request_mode; /* bit 0 preferred list, bit 1 abridged, bit 2 disassociation imminent */
    uint16_t disassoc_timer;
    uint8_t validity_interval;
    uint8_t reserved0[3];
    uint32_t candidate_count;
    uint32_t reserved1;
    kestrix_btm_candidate_t* candidates; /* owned */
} kestrix_bss_transition_mgmt_req_params;
KESTRIX_STATIC_ASSERT(offsetof(kestrix_bss_transition_mgmt_req_params, disassoc_timer) == 2, "timer at 2");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_bss_transition_mgmt_req_params, validity_interval) == 4,
                      "validity at 4");
KESTRIX_STATIC_ASSERT(sizeof(kestrix_bss_transition_mgmt_req_params) == 24,
                      "BSS transition params are 24 bytes");

/* 64 bytes. */
typedef struct kestrix_wnm_req {
    kestrix_mac sta_mac;
    uint8_t reserved0[2];
    kestrix_bss_transition_mgmt_req_params params;
    uint8_t reserved1[32];
} kestrix_wnm_req;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_wnm_req) == 64, "WNM request is 64 bytes");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_wnm_req, params) == 8, "WNM params at 8");

/* One beacon report, 32 bytes: token, mode, then the 26 report bytes. */
typedef struct kestrix_beacon_report_entry {
    uint8_t dialog_token;
    uint8_t report_mode;
    uint8_t operating_class;
    uint8_t channel;
    uint8_t reserved0[4];
    uint64_t measurement_start_time;
    uint16_t measurement_duration;
    uint8_t reported_frame_info;
    uint8_t rcpi;
    uint8_t rsni;
    kestrix_mac bssid;
    uint8_t antenna_id;
    uint32_t parent_tsf;
} kestrix_beacon_report_entry_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_beacon_report_entry_t) == 32, "beacon report entry is 32 bytes");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_beacon_report_entry_t, measurement_start_time) == 8,
                      "start time at 8");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_beacon_report_entry_t, measurement_duration) == 16, "duration at 16");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_beacon_report_entry_t, reported_frame_info) == 18, "frame info at 18");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_beacon_report_entry_t, rcpi) == 19, "RCPI at 19");
KESTRIX_STATIC_ASSERT(offsetof(kestrix_beacon_report_entry_t, parent_tsf) == 28, "parent TSF at 28");

/* ==== scanning ==== */

typedef struct kestrix_frequency_table {
    uint32_t count;
    uint32_t capacity;
    uint32_t* entries; /* kHz */
} kestrix_frequency_table_t;

typedef struct kestrix_ssid_table {
    uint32_t count;
    uint32_t capacity;
    kestrix_ssid_t* entries;
} kestrix_ssid_table_t;

typedef struct kestrix_mac_table {
    uint32_t count;
    uint32_t capacity;
    kestrix_mac* entries;
} kestrix_mac_table_t;

/* Scan parameters: empty tables mean "all". */
typedef struct kestrix_scan_parameter {
    kestrix_frequency_table_t frequencies;
    kestrix_ssid_table_t ssids;
    kestrix_mac_table_t bssids;
} kestrix_scan_parameter_t;

/* One BSS seen by a scan. The HAL fills bssid, frequency and signal; the
 * rest comes from extract_scan_infos_from_beacon. */
typedef struct kestrix_scan_entry {
    kestrix_mac bssid;
    uint16_t capability; /* 802.11 capability information */
    uint32_t frequency;  /* kHz */
    int16_t signal;      /* dBm */
    uint8_t security;    /* kestrix_security */
    uint8_t channel;     /* primary channel from DS parameter set / HT operation, 0 unknown */
    kestrix_ssid_t ssid;
    uint8_t reserved0[2];
    uint32_t wlan_mode;                  /* kestrix_mode bits announced */
    kestrix_channel_info_t channel_info; /* zero when the elements do not describe the channel */
} kestrix_scan_entry_t;

typedef struct kestrix_scan_table {
    uint32_t count;
    uint32_t capacity;
    kestrix_scan_entry_t* entries;
} kestrix_scan_table_t;

typedef struct kestrix_scan_results {
    int64_t timestamp; /* ms, monotonic clock */
    kestrix_scan_table_t table;
} kestrix_scan_results_t;

/* Scan results for the daemon; owns `params` (null after a full scan) and `results`. */
typedef struct kestrix_event_scan_results {
    uint32_t radio_index;
    kestrix_scan_parameter_t* params;
    kestrix_scan_results_t* results;
} kestrix_event_scan_results_t;

/* ==== radio load ==== */

typedef struct kestrix_radio_load_entry {
    uint8_t busy; /* percent */
    uint8_t tx;   /* percent */
} kestrix_radio_load_entry_t;
KESTRIX_STATIC_ASSERT(sizeof(kestrix_radio_load_entry_t) == 2, "radio load entry is 2 bytes");

/* `count` entries, all allocated (and zero) at creation; entry 0 is the newest. */
typedef struct kestrix_radio_load_table {
    uint32_t count;
    kestrix_radio_load_entry_t* entries;
} kestrix_radio_load_table_t;

/* ==== parameter lists ==== */

/* Status 0 when the list is consistent (count fits the buffer, each record's
 * length within its payload), -22 otherwise (also for null arguments and
 * non-zero flags). */
KESTRIX_API kestrix_status kestrix_paramlist_iter_init(kestrix_paramlist_iter* iter,
                                                       const kestrix_param_list* list, uint32_t flags);
/* The next record, or null at the end. */
KESTRIX_API const kestrix_param* kestrix_paramlist_iter_next(kestrix_paramlist_iter* iter);

/* ---- channel and frequency conversions ---- */
/* Channel numbers: 2.4 GHz 1-13 (2407 + 5n MHz) and 14 (2484 MHz); 5 GHz
 * every n of 32-177 (5000 + 5n MHz, so centre indices such as 42 convert
 * too); 6 GHz the odd n of 1-233 (5950 + 5n MHz) and 2 (5935 MHz). */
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
 * IEEE channel groupings when center_khz is 0, else checked against them).
 * False when invalid; `out` is then left unchanged. The derivation takes
 * HT40+ on 2.4 GHz whenever channel + 4 exists (1-9), HT40- otherwise
 * (10-13); on 6 GHz 320 MHz it takes the 320-1 grouping (1-61, 65-125,
 * 129-189) and 320-2 (161-221) for the primaries 320-1 leaves out. A given
 * centre may use either 320 MHz grouping. */
KESTRIX_API bool kestrix_create_channel_info(uint32_t primary_khz, uint16_t width, uint32_t center_khz,
                                             uint16_t puncture_map, kestrix_channel_info_t* out);
/* Same, always deriving the centre, puncture map 0. Status 0 or -22. */
KESTRIX_API kestrix_status kestrix_create_channel_info_auto(uint32_t primary_khz, uint16_t width,
                                                            kestrix_channel_info_t* out);
/* The lowest 20 MHz channel number of every channel of `width` in `band`
 * that contains the 20 MHz channel `channel`, by the IEEE groupings: on
 * 2.4 GHz both 40 MHz pairings (secondary below and above), on 6 GHz both
 * 320 MHz groupings, elsewhere the one grouping there is. Writes at most
 * two, lowest first, and returns how many. */
KESTRIX_API uint32_t kestrix_channel_groupings(uint8_t band, uint16_t width, uint32_t channel,
                                               uint32_t lowest[2]);

/* ---- countries and addresses ---- */
/* Two-letter code of an ISO 3166 numeric code, or null when unknown. */
KESTRIX_API const char* kestrix_get_iso3166_alpha_from_num(uint16_t numeric);
/* Parses "aa:bb:cc:dd:ee:ff" (also '-' separated or 12 hex digits); flags must be 0. */
KESTRIX_API bool kestrix_mac_from_str(const char* text, uint8_t* out, uint32_t flags);

/* ---- printers: texts live in static or thread-local storage, valid until
 * the next call of the same printer on the same thread ---- */
KESTRIX_API const char* kestrix_str_channel_info(const kestrix_channel_info_t* info);
KESTRIX_API const char* kestrix_str_security(uint8_t security);
KESTRIX_API const char* kestrix_str_wlan_mode(uint32_t mode);
KESTRIX_API const char* kestrix_str_sta_state(uint32_t state);
KESTRIX_API const char* kestrix_str_role_opmode(uint8_t opmode);
KESTRIX_API const char* kestrix_str_radio_band(uint8_t band);
KESTRIX_API const char* kestrix_str_mlo_mode(uint32_t mode);
KESTRIX_API const char* kestrix_str_id(int32_t id);
KESTRIX_API const char* kestrix_str_capabilities(uint32_t capabilities);

/* Writes the fields in which `b` differs from `a` ("BW: 20 MHz -> 80 MHz"),
 * or every field of `a` when `b` is null, into `out` (always terminated when
 * out_size > 0). Returns the length of the full text, as snprintf does. */
KESTRIX_API size_t print_diff(const kestrix_channel_info_t* a, const kestrix_channel_info_t* b, char* out,
                              size_t out_size);

/* Fills the network fields of `entry` (ssid, channel, security, wlan_mode,
 * channel_info, capability) from a beacon's or probe response's information
 * elements. 0 on success, -22 for null arguments or malformed elements. */
KESTRIX_API kestrix_status extract_scan_infos_from_beacon(const uint8_t* ies, size_t ies_length,
                                                          uint16_t capability, kestrix_scan_entry_t* entry);

/* ---- records: create / clone / clear / free / compare ----
 * create: a zeroed record (null when out of memory); clone: a deep copy
 * (null for a null record); clear: releases what the record owns and zeroes
 * it; free: clear and release the record (null is ignored); compare: 0 when
 * both hold the same values (owned arrays compared by content), non-zero
 * otherwise. */
#define KESTRIX_DECLARE_RECORD_FUNCTIONS(name, type)                    \
    KESTRIX_API type* kestrix_types_##name##_clone(const type* record); \
    KESTRIX_API void kestrix_types_##name##_clear(type* record);        \
    KESTRIX_API void kestrix_types_##name##_free(type* record);         \
    KESTRIX_API int kestrix_types_##name##_compare(const type* a, const type* b);

KESTRIX_API kestrix_channel_info_t* kestrix_types_channel_info_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(channel_info, kestrix_channel_info_t)
KESTRIX_API kestrix_ssid_t* kestrix_types_ssid_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(ssid, kestrix_ssid_t)
KESTRIX_API kestrix_station_entry_t* kestrix_types_station_entry_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(station_entry, kestrix_station_entry_t)
KESTRIX_API kestrix_scan_entry_t* kestrix_types_scan_entry_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(scan_entry, kestrix_scan_entry_t)
KESTRIX_API kestrix_scan_parameter_t* kestrix_types_scan_parameter_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(scan_parameter, kestrix_scan_parameter_t)
KESTRIX_API kestrix_scan_results_t* kestrix_types_scan_results_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(scan_results, kestrix_scan_results_t)
KESTRIX_API kestrix_event_scan_results_t* kestrix_types_event_scan_results_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(event_scan_results, kestrix_event_scan_results_t)
KESTRIX_API kestrix_hw_infos* kestrix_types_hw_infos_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(hw_infos, kestrix_hw_infos)
KESTRIX_API kestrix_hal_configuration* kestrix_types_hal_configuration_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(hal_configuration, kestrix_hal_configuration)
KESTRIX_API kestrix_param_list* kestrix_types_param_list_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(param_list, kestrix_param_list)
KESTRIX_API kestrix_radio_measurement_req* kestrix_types_radio_measurement_req_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(radio_measurement_req, kestrix_radio_measurement_req)
KESTRIX_API kestrix_wnm_req* kestrix_types_wnm_req_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(wnm_req, kestrix_wnm_req)
KESTRIX_API kestrix_priv_acs_settings* kestrix_types_priv_acs_settings_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(priv_acs_settings, kestrix_priv_acs_settings)
KESTRIX_API kestrix_cfg_security_extended_t* kestrix_types_cfg_security_extended_create(void);
KESTRIX_DECLARE_RECORD_FUNCTIONS(cfg_security_extended, kestrix_cfg_security_extended_t)

/* Tables created with room for `count` entries and none in use (the radio
 * load table: `count` zero entries in use). */
KESTRIX_API kestrix_channel_list* kestrix_types_channel_list_create(uint32_t count);
KESTRIX_DECLARE_RECORD_FUNCTIONS(channel_list, kestrix_channel_list)
KESTRIX_API kestrix_station_table_t* kestrix_types_station_table_create(uint32_t count);
KESTRIX_DECLARE_RECORD_FUNCTIONS(station_table, kestrix_station_table_t)
KESTRIX_API kestrix_radio_load_table_t* kestrix_types_radio_load_table_create(uint32_t count);
KESTRIX_DECLARE_RECORD_FUNCTIONS(radio_load_table, kestrix_radio_load_table_t)
KESTRIX_API kestrix_tlv_table_t* kestrix_types_tlv_table_create(uint32_t count);
KESTRIX_DECLARE_RECORD_FUNCTIONS(tlv_table, kestrix_tlv_table_t)

/* ---- table appenders: copy the entry in, growing the table as needed;
 * 0 on success, -22 for null arguments, -12 when out of memory ---- */
KESTRIX_API int kestrix_types_channel_list_add_entry(kestrix_channel_list* list,
                                                     const kestrix_channel_entry* entry);
KESTRIX_API int kestrix_types_station_table_add_entry(kestrix_station_table_t* table,
                                                      const kestrix_station_entry_t* entry);
KESTRIX_API int kestrix_types_scan_table_add_entry(kestrix_scan_table_t* table,
                                                   const kestrix_scan_entry_t* entry);
KESTRIX_API int kestrix_types_frequency_table_add_entry(kestrix_frequency_table_t* table,
                                                        uint32_t frequency_khz);
KESTRIX_API int kestrix_types_ssid_table_add_entry(kestrix_ssid_table_t* table, const kestrix_ssid_t* ssid);
KESTRIX_API int kestrix_types_mac_table_add_entry(kestrix_mac_table_t* table, const uint8_t* mac);
/* The value bytes are copied; a null value is allowed only with length 0. */
KESTRIX_API int kestrix_types_tlv_table_add_entry(kestrix_tlv_table_t* table, uint8_t type, uint8_t length,
                                                  const uint8_t* value);
KESTRIX_API int kestrix_types_ap_channel_report_table_add_entry(
    kestrix_ap_channel_report_table_t* table, const kestrix_ap_channel_report_entry_t* entry);
/* Appends one 166-byte record (length at most 160). */
KESTRIX_API int kestrix_types_param_list_add_entry(kestrix_param_list* list, uint32_t id, uint16_t length,
                                                   const uint8_t* payload);
KESTRIX_API int kestrix_types_btm_candidate_add_entry(kestrix_bss_transition_mgmt_req_params* params,
                                                      const kestrix_btm_candidate_t* candidate);
/* Appends a copy of the hardware entry / role entry (deep copy of its lists). */
KESTRIX_API int kestrix_types_hw_infos_add_entry(kestrix_hw_infos* infos, const kestrix_hw_info* info);
KESTRIX_API int kestrix_types_hal_configuration_add_entry(kestrix_hal_configuration* config,
                                                          const kestrix_cfg_station* station);

#undef KESTRIX_DECLARE_RECORD_FUNCTIONS

#ifdef __cplusplus
}
#endif

#endif
