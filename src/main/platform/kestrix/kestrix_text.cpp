// Parameter-list iteration, MAC address parsing and the printers.
#include "kestrix_internal.hpp"

#include <kestrix/kestrix_types.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns the library's C structures and codes into text, walks packed parameter records and parses
// MAC addresses, behind a C interface. Printers with fixed answers return string literals; the
// others format into a thread-local buffer, mostly by way of the small helpers here, so such a
// result lasts until the same printer runs again on that thread. A walk must begin with the init
// call, which checks the whole list before the next call hands out records one by one. Exceptions
// from string building are caught before they can reach a C caller.
constexpr std::size_t param_record_size = sizeof(kestrix_param);

// Records are packed back to back; read each through a copy, never in place.
bool param_at(kestrix_param_list const& list, uint32_t index, kestrix_param const*& record) {
    // Index 2 needs three full records inside list.size. The index is widened before the addition,
    // because in 32-bit arithmetic the largest index plus one would wrap to 0 and pass the check.
    std::size_t const end = (static_cast<std::size_t>(index) + 1) * param_record_size;
    if (list.params == nullptr || end > list.size) return false;
    record = reinterpret_cast<kestrix_param const*>(reinterpret_cast<uint8_t const*>(list.params) +
                                                    static_cast<std::size_t>(index) * param_record_size);
    return true;
}

// Decimal text without std::to_string, whose helpers would be exported from the library.
std::string decimal(uint32_t value) {
    // The ten digits of 4294967295 and the terminator take 11 bytes, so no value is cut.
    char text[12];
    std::snprintf(text, sizeof text, "%" PRIu32, value);
    return text;
}

// Returns -1 for a character that is not a hex digit; test for it before shifting digits together.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Frequencies in kHz as MHz, with the fraction only when there is one.
std::string mhz_text(uint32_t khz) {
    char text[32];
    // 5180000 gives "5180 MHz" and 2412500 gives "2412.500 MHz". The %03 padding prints a
    // remainder of 5 as ".005" rather than ".5".
    if (khz % 1000 == 0)
        std::snprintf(text, sizeof text, "%" PRIu32 " MHz", khz / 1000);
    else
        std::snprintf(text, sizeof text, "%" PRIu32 ".%03" PRIu32 " MHz", khz / 1000, khz % 1000);
    return text;
}

std::string width_text(uint16_t width) {
    uint32_t const span = kestrix_channel_width_to_frequency(width);
    // A span of 0 is taken as an unrecognised width; the raw number is printed so that it is not
    // lost, as in "unknown(99)".
    if (span == 0) return "unknown(" + decimal(width) + ")";
    return mhz_text(span);
}

// The two special maps are answered in words before the hex form is tried. A map of 0x0030 prints
// as "0x0030", and since 16 bits need at most four digits, 7 of the 8 bytes suffice.
std::string puncture_text(uint16_t map) {
    if (map == 0) return "no";
    if (map == KESTRIX_PUNCTURE_MAP_INVALID) return "invalid";
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", map);
    return text;
}

// The array reference supplies the size N, so longer text is cut to N - 1 characters and still
// terminated. The result points into the caller's buffer, which must outlive the call.
template <std::size_t N>
const char* keep(char (&buffer)[N], std::string const& text) {
    std::snprintf(buffer, N, "%s", text.c_str());
    return buffer;
}

struct bit_name {
    uint32_t bit;
    const char* name;
};

// Names of the set bits joined by `separator`; null when a bit has no name.
template <std::size_t N>
bool join_bits(uint32_t value, bit_name const (&names)[N], const char* separator, std::string& text) {
    uint32_t known = 0;
    for (auto const& entry : names) {
        // Done before the skip below, since the final test needs every bit the table names, not
        // just those set in value.
        known |= entry.bit;
        if ((value & entry.bit) == 0) continue;
        if (!text.empty()) text += separator;
        text += entry.name;
    }
    // With a table naming bits 1 and 2, a value of 5 leaves 4 over and gives false. The names
    // found so far stay in text, which kestrix_str_capabilities relies on.
    return (value & ~known) == 0;
}

// Returns the length of the full text without the terminator, as snprintf does, even when out is
// null or too small. With b null it prints a alone; with a null the text is "(null)" whatever b
// holds.
size_t write_diff(kestrix_channel_info_t const* a, kestrix_channel_info_t const* b, char* out,
                  size_t out_size) {
    std::string text;
    // Compares the printed texts, not the raw numbers, and adds nothing when they match. A primary
    // frequency going from 5180000 to 5200000 adds "PF: 5180 MHz -> 5200 MHz".
    auto field = [&text](const char* label, std::string const& old_value, std::string const* new_value) {
        if (new_value != nullptr && *new_value == old_value) return;
        if (!text.empty()) text += " | ";
        text += label;
        text += old_value;
        if (new_value != nullptr) text += " -> " + *new_value;
    };
    if (a == nullptr) {
        text = "(null)";
    } else {
        std::string const pf_a = mhz_text(a->primary_frequency);
        std::string const cf_a = mhz_text(a->center_frequency);
        std::string const bw_a = width_text(a->channel_width);
        std::string const pm_a = puncture_text(a->puncture_map);
        std::string pf_b, cf_b, bw_b, pm_b;
        if (b != nullptr) {
            pf_b = mhz_text(b->primary_frequency);
            cf_b = mhz_text(b->center_frequency);
            bw_b = width_text(b->channel_width);
            pm_b = puncture_text(b->puncture_map);
        }
        field("PF: ", pf_a, b != nullptr ? &pf_b : nullptr);
        field("CF: ", cf_a, b != nullptr ? &cf_b : nullptr);
        field("BW: ", bw_a, b != nullptr ? &bw_b : nullptr);
        field("punctured: ", pm_a, b != nullptr ? &pm_b : nullptr);
        // Reached with empty text only when b was given and all four fields matched, since without
        // b each field is printed.
        if (text.empty()) text = "no difference";
    }
    if (out != nullptr && out_size > 0) std::snprintf(out, out_size, "%s", text.c_str());
    return text.size();
}

}  // namespace

extern "C" {

// The iterator keeps a pointer to the list, not a copy, so the list and its records must stay
// alive for the whole walk. A count of 0 is valid even with null params.
KESTRIX_API kestrix_status kestrix_paramlist_iter_init(kestrix_paramlist_iter* iter,
                                                       const kestrix_param_list* list, uint32_t flags) {
    if (iter == nullptr || list == nullptr || flags != 0) return KESTRIX_STATUS_INVALID;
    // Cleared before the remaining checks, so that after a failure below
    // kestrix_paramlist_iter_next returns null instead of walking a rejected or earlier list.
    iter->list = nullptr;
    iter->next = 0;
    if (list->count != 0 && list->params == nullptr) return KESTRIX_STATUS_INVALID;
    // Multiplied in 64 bits, as a large count times the record size could wrap in 32 bits and look
    // small enough.
    if (static_cast<uint64_t>(list->count) * param_record_size > list->size) return KESTRIX_STATUS_INVALID;
    for (uint32_t i = 0; i < list->count; ++i) {
        kestrix_param const* record = nullptr;
        if (!param_at(*list, i, record)) return KESTRIX_STATUS_INVALID;
        uint16_t length = 0;
        std::memcpy(&length, reinterpret_cast<uint8_t const*>(record) + offsetof(kestrix_param, length),
                    sizeof length);
        // A length beyond the payload array would lead a reader past the record, so one such
        // record rejects the whole list.
        if (length > sizeof record->payload) return KESTRIX_STATUS_INVALID;
    }
    iter->list = list;
    return KESTRIX_STATUS_OK;
}

// Returns a pointer into the list's own storage, or null at the end. The position moves on only
// once the record has passed the bound check.
KESTRIX_API const kestrix_param* kestrix_paramlist_iter_next(kestrix_paramlist_iter* iter) {
    if (iter == nullptr || iter->list == nullptr || iter->next >= iter->list->count) return nullptr;
    kestrix_param const* record = nullptr;
    // The list may have shrunk since the iteration began: check the bound again.
    if (!param_at(*iter->list, iter->next, record)) return nullptr;
    ++iter->next;
    return record;
}

// Accepts 12 hex digits, or 17 characters with the same ':' or '-' between the pairs. The six
// bytes reach out only after the whole text has parsed, so rejected text leaves it unchanged.
KESTRIX_API bool kestrix_mac_from_str(const char* text, uint8_t* out, uint32_t flags) {
    if (text == nullptr || out == nullptr || flags != 0) return false;
    std::size_t const length = std::strlen(text);
    bool const compact = length == 12;
    if (!compact && length != 17) return false;
    char const separator = compact ? '\0' : text[2];
    if (!compact && separator != ':' && separator != '-') return false;
    uint8_t bytes[6];
    std::size_t position = 0;
    for (int i = 0; i < 6; ++i) {
        // Steps over the separator while checking it. Pairs then start at 0, 3, 6, 9, 12 and 15,
        // or at 0, 2 and so on up to 10 in the compact form, so the reads stay inside the text.
        if (!compact && i > 0 && text[position++] != separator) return false;
        int const high = hex_value(text[position]);
        int const low = hex_value(text[position + 1]);
        if (high < 0 || low < 0) return false;
        // For "a5" this is 10 << 4 | 5, which is 165.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
        position += 2;
    }
    std::memcpy(out, bytes, sizeof bytes);
    return true;
}

KESTRIX_API const char* kestrix_str_channel_info(const kestrix_channel_info_t* info) {
    thread_local char buffer[128];
    if (info == nullptr) return "(null)";
    try {
        std::string text = "PF: " + mhz_text(info->primary_frequency) +
                           " (CH: " + decimal(kestrix_frequency_to_channel(info->primary_frequency)) +
                           ") | CF: " + mhz_text(info->center_frequency) +
                           " | BW: " + width_text(info->channel_width) +
                           " | punctured: " + puncture_text(info->puncture_map);
        return keep(buffer, text);
    } catch (...) {
        return "unknown";
    }
}

// The code is matched as a whole, not as a bit mask, so mixed modes such as WPA2-PSK/WPA3-SAE have
// constants of their own.
KESTRIX_API const char* kestrix_str_security(uint8_t security) {
    switch (security) {
        case KESTRIX_SECURITY_NONE:
            return "none";
        case KESTRIX_SECURITY_OPEN:
            return "open";
        case KESTRIX_SECURITY_WPA2_PSK:
            return "WPA2-PSK";
        case KESTRIX_SECURITY_WPA2_ENTERPRISE:
            return "WPA2-Enterprise";
        case KESTRIX_SECURITY_WPA_WPA2_PSK:
            return "WPA/WPA2-PSK";
        case KESTRIX_SECURITY_WPA2_WPA3_PSK:
            return "WPA2-PSK/WPA3-SAE";
        case KESTRIX_SECURITY_WPA3_SAE:
            return "WPA3-SAE";
        case KESTRIX_SECURITY_WPA3_ENTERPRISE:
            return "WPA3-Enterprise";
        case KESTRIX_SECURITY_WPA3_ENTERPRISE_192:
            return "WPA3-Enterprise-192";
        case KESTRIX_SECURITY_WEP:
            return "WEP";
        case KESTRIX_SECURITY_OWE:
            return "OWE";
        case KESTRIX_SECURITY_WPA_PSK:
            return "WPA-PSK";
        case KESTRIX_SECURITY_WPA3_SAE_EXT_KEY:
            return "WPA3-SAE-EXT-KEY";
        case KESTRIX_SECURITY_WPA_ENTERPRISE:
            return "WPA-Enterprise";
        default:
            return "unknown";
    }
}

// Takes mode as a bit mask. Names come out in table order, so N, AC and AX together give
// "n/ac/ax"; a single unnamed bit turns the whole answer into "unknown".
KESTRIX_API const char* kestrix_str_wlan_mode(uint32_t mode) {
    static bit_name const names[] = {{KESTRIX_MODE_A, "a"},  {KESTRIX_MODE_B, "b"},   {KESTRIX_MODE_G, "g"},
                                     {KESTRIX_MODE_N, "n"},  {KESTRIX_MODE_AC, "ac"}, {KESTRIX_MODE_AX, "ax"},
                                     {KESTRIX_MODE_BE, "be"}};
    thread_local char buffer[32];
    // Zero has no bits set, so join_bits would succeed and leave an empty text.
    if (mode == 0) return "none";
    try {
        std::string text;
        if (!join_bits(mode, names, "/", text)) return "unknown";
        return keep(buffer, text);
    } catch (...) {
        return "unknown";
    }
}

KESTRIX_API const char* kestrix_str_sta_state(uint32_t state) {
    switch (state) {
        case KESTRIX_STA_STATE_NONE:
            return "none";
        case KESTRIX_STA_STATE_DISCONNECTED:
            return "disconnected";
        case KESTRIX_STA_STATE_AUTHENTICATED:
            return "authenticated";
        case KESTRIX_STA_STATE_ASSOCIATED:
            return "associated";
        case KESTRIX_STA_STATE_CONNECTED:
            return "connected";
        default:
            return "unknown";
    }
}

// A role without a case here prints as "unknown", so a new constant needs its own entry.
KESTRIX_API const char* kestrix_str_role_opmode(uint8_t opmode) {
    switch (opmode) {
        case KESTRIX_ROLE_OPMODE_NONE:
            return "none";
        case KESTRIX_ROLE_OPMODE_AP:
            return "AP";
        case KESTRIX_ROLE_OPMODE_AP_GUEST:
            return "AP guest";
        case KESTRIX_ROLE_OPMODE_STA:
            return "STA";
        case KESTRIX_ROLE_OPMODE_STA_WDS:
            return "STA WDS";
        case KESTRIX_ROLE_OPMODE_STA_REPEATER:
            return "STA repeater";
        case KESTRIX_ROLE_OPMODE_STA_MESH:
            return "STA mesh";
        case KESTRIX_ROLE_OPMODE_AP_HOTSPOT:
            return "AP hotspot";
        case KESTRIX_ROLE_OPMODE_AP_MESH_BACKHAUL:
            return "AP mesh backhaul";
        case KESTRIX_ROLE_OPMODE_AP_MESH_FRONTHAUL:
            return "AP mesh fronthaul";
        case KESTRIX_ROLE_OPMODE_AP_IOT:
            return "AP IoT";
        default:
            return "unknown";
    }
}

KESTRIX_API const char* kestrix_str_radio_band(uint8_t band) {
    switch (band) {
        case KESTRIX_RADIO_BAND_2G4:
            return "2.4 GHz";
        case KESTRIX_RADIO_BAND_5G:
            return "5.0 GHz";
        case KESTRIX_RADIO_BAND_6G:
            return "6.0 GHz";
        default:
            return "unknown";
    }
}

// Works as a bit mask like kestrix_str_wlan_mode. All four names joined take 24 characters; check
// the buffer when adding more, because keep cuts silently.
KESTRIX_API const char* kestrix_str_mlo_mode(uint32_t mode) {
    static bit_name const names[] = {{KESTRIX_MLO_MODE_NOT_READ, "single-link"},
                                     {KESTRIX_MLO_MODE_AP, "AP"},
                                     {KESTRIX_MLO_MODE_EMLSR, "EMLSR"},
                                     {KESTRIX_MLO_MODE_STR, "STR"}};
    thread_local char buffer[48];
    if (mode == KESTRIX_MLO_MODE_NONE) return "none";
    try {
        std::string text;
        if (!join_bits(mode, names, "|", text)) return "unknown";
        return keep(buffer, text);
    } catch (...) {
        return "unknown";
    }
}

// A sign, ten digits and the terminator take 12 of the 16 bytes. Nothing here allocates, so no try
// block is needed.
KESTRIX_API const char* kestrix_str_id(int32_t id) {
    thread_local char buffer[16];
    if (id == KESTRIX_ID_NONE) return "none";
    std::snprintf(buffer, sizeof buffer, "%" PRId32, id);
    return buffer;
}

KESTRIX_API const char* kestrix_str_capabilities(uint32_t capabilities) {
    // Only the bits whose meaning is fixed get a name; the word is always shown whole.
    static bit_name const names[] = {
        {0x00020000u, "2.4GHz"}, {0x00040000u, "5GHz"}, {0x00400000u, "turbo"}, {0x10000000u, "MLO"}};
    thread_local char buffer[64];
    // Written first, so the hex form is ready to return when no bit has a name or building the
    // string throws.
    std::snprintf(buffer, sizeof buffer, "0x%08" PRIx32, capabilities);
    try {
        std::string named;
        // The result can be ignored because an unnamed bit already shows in the hex word.
        join_bits(capabilities, names, " ", named);
        // The temporary string copies the hex text out before keep overwrites the same buffer.
        // 0x10060000 becomes "0x10060000 [2.4GHz 5GHz MLO]".
        if (!named.empty()) return keep(buffer, std::string(buffer) + " [" + named + "]");
    } catch (...) {
    }
    return buffer;
}

KESTRIX_API size_t print_diff(const kestrix_channel_info_t* a, const kestrix_channel_info_t* b, char* out,
                              size_t out_size) {
    // Emptied first, so a caller finds an empty string if write_diff throws. Its text is otherwise
    // never empty, so with valid pointers a return of 0 means failure.
    if (out != nullptr && out_size > 0) out[0] = '\0';
    try {
        return write_diff(a, b, out, out_size);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
