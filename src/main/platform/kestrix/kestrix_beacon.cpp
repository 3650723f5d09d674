// Network description of a scanned BSS from its information elements.
#include "kestrix_internal.hpp"

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <cstring>

namespace {

using qor::kestrix::detail::channel_frequency_mhz;

// Turns the information elements of a scanned BSS into a scan entry: SSID, modes, security,
// channel and channel layout. The exported function walks the buffer element by element and gives
// readers a bounded cursor; they collect what they find in key_management and operation, which
// security_of and channel_info_of evaluate after the last element. The entry's frequency must be
// filled in beforehand, because the band derived from it decides which elements count and how
// channel numbers map to frequencies. Everything is built in a copy, so a rejected buffer leaves
// the caller's entry unchanged.
constexpr uint8_t ie_ssid = 0;
constexpr uint8_t ie_supported_rates = 1;
constexpr uint8_t ie_ds_parameter_set = 3;
constexpr uint8_t ie_ht_capabilities = 45;
constexpr uint8_t ie_rsn = 48;
constexpr uint8_t ie_extended_rates = 50;
constexpr uint8_t ie_ht_operation = 61;
constexpr uint8_t ie_vht_capabilities = 191;
constexpr uint8_t ie_vht_operation = 192;
constexpr uint8_t ie_vendor = 221;
constexpr uint8_t ie_extension = 255;
constexpr uint8_t ext_he_capabilities = 35;
constexpr uint8_t ext_he_operation = 36;
constexpr uint8_t ext_eht_operation = 106;
constexpr uint8_t ext_eht_capabilities = 108;

// Consulted only when neither an RSN nor a WPA element was found; it then separates WEP from an
// open network.
constexpr uint16_t capability_privacy = 0x0010;

// A bounded reader over one element's data.
class cursor {
public:
    // Borrows the bytes, so the element buffer must outlive the cursor. Readers take cursors by
    // value and so advance their own position.
    cursor(uint8_t const* data, std::size_t size) : data_(data), size_(size) {}
    // Cannot wrap, because each advance of offset_ is checked against this value first.
    std::size_t left() const { return size_ - offset_; }
    // All or nothing, like the other readers: on failure the position stays where it was.
    bool skip(std::size_t n) {
        if (left() < n) return false;
        offset_ += n;
        return true;
    }
    bool u8(uint8_t& value) {
        if (left() < 1) return false;
        value = data_[offset_++];
        return true;
    }
    bool u16(uint16_t& value) {
        if (left() < 2) return false;
        // Little-endian, whatever the host: bytes 02 00 give 2.
        value = static_cast<uint16_t>(data_[offset_] | data_[offset_ + 1] << 8);
        offset_ += 2;
        return true;
    }
    bool bytes(uint8_t* out, std::size_t n) {
        if (left() < n) return false;
        std::memcpy(out, data_ + offset_, n);
        offset_ += n;
        return true;
    }

private:
    uint8_t const* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// What one RSN or WPA element says about key management. any means that at least one suite carried
// the expected OUI, even if its type is not handled. eap_sha256_only starts true and is cleared by
// a plain 802.1X suite, so it has meaning only together with eap.
struct key_management {
    bool psk = false;
    bool sae = false;
    bool sae_ext = false;
    bool eap = false;
    bool eap_sha256_only = true;
    bool eap_192 = false;
    bool owe = false;
    bool any = false;
};

// Suite lists of RSN (OUI 00-0F-AC) and WPA (OUI 00-50-F2) elements. Trailing
// fields may be absent (the standard's defaults apply); a count that runs past
// the element is malformed.
bool read_key_management(cursor c, uint8_t const (&oui)[3], bool wpa, key_management& keys) {
    uint16_t version = 0;
    if (!c.u16(version)) return !wpa;  // an RSN element may end anywhere after its id
    if (c.left() == 0) return true;
    if (!c.skip(4)) return false;  // group cipher
    if (c.left() == 0) return true;
    uint16_t pairwise = 0;
    // Steps over the pairwise cipher suites at four bytes each. A count of 2 skips 8 bytes; a
    // count too large for the element makes skip fail and the element malformed.
    if (!c.u16(pairwise) || !c.skip(static_cast<std::size_t>(pairwise) * 4)) return false;
    if (c.left() == 0) {
        keys.eap = keys.any = true;  // default key management: 802.1X
        keys.eap_sha256_only = false;
        return true;
    }
    uint16_t akms = 0;
    // The whole list is checked before the first suite is read, so an overlong count fails without
    // recording a suite. A count of zero passes and leaves any false, unlike a missing list, which
    // selects 802.1X above.
    if (!c.u16(akms) || c.left() < static_cast<std::size_t>(akms) * 4) return false;
    for (uint16_t i = 0; i < akms; ++i) {
        uint8_t suite[4] = {};
        if (!c.bytes(suite, sizeof suite)) return false;
        // Suites under another OUI are passed over and do not set any.
        if (std::memcmp(suite, oui, 3) != 0) continue;
        keys.any = true;
        switch (suite[3]) {
            case 1:
            case 3:
                keys.eap = true;
                keys.eap_sha256_only = false;
                break;
            case 2:
            case 4:
            case 6:
                keys.psk = true;
                break;
            // Leaves eap_sha256_only alone: suite 5 by itself ends as WPA3 Enterprise, while 5
            // together with 1 ends as WPA2 Enterprise.
            case 5:
                if (!wpa) keys.eap = true;
                break;
            case 8:
            case 9:
                if (!wpa) keys.sae = true;
                break;
            case 12:
            case 13:
                if (!wpa) keys.eap_192 = true;
                break;
            case 18:
                if (!wpa) keys.owe = true;
                break;
            case 24:
            case 25:
                if (!wpa) keys.sae_ext = true;
                break;
            // any is already set, so security_of knows a suite was there but finds no flag to
            // match.
            default:
                break;
        }
    }
    return true;
}

// Picks one security value from all the flags, and the order of the tests decides. RSN goes before
// WPA; an RSN element whose suites match no flag falls through to the WPA tests and then to NONE.
uint8_t security_of(bool has_rsn, key_management const& rsn, bool has_wpa, key_management const& wpa,
                    uint16_t capability) {
    if (has_rsn && rsn.any) {
        if (rsn.eap_192) return KESTRIX_SECURITY_WPA3_ENTERPRISE_192;
        if (rsn.eap)
            return rsn.eap_sha256_only ? KESTRIX_SECURITY_WPA3_ENTERPRISE : KESTRIX_SECURITY_WPA2_ENTERPRISE;
        // Must come before the single SAE and PSK tests, which would otherwise hide the mixed
        // mode: suites 2 and 8 together give WPA2_WPA3_PSK.
        if (rsn.psk && (rsn.sae || rsn.sae_ext)) return KESTRIX_SECURITY_WPA2_WPA3_PSK;
        if (rsn.sae) return KESTRIX_SECURITY_WPA3_SAE;
        if (rsn.sae_ext) return KESTRIX_SECURITY_WPA3_SAE_EXT_KEY;
        if (rsn.psk) return has_wpa && wpa.psk ? KESTRIX_SECURITY_WPA_WPA2_PSK : KESTRIX_SECURITY_WPA2_PSK;
        if (rsn.owe) return KESTRIX_SECURITY_OWE;
    }
    if (has_wpa && wpa.any) {
        if (wpa.psk) return KESTRIX_SECURITY_WPA_PSK;
        if (wpa.eap) return KESTRIX_SECURITY_WPA_ENTERPRISE;
    }
    if (has_rsn || has_wpa) return KESTRIX_SECURITY_NONE;  // protected, but with no key management we know
    return (capability & capability_privacy) != 0 ? KESTRIX_SECURITY_WEP : KESTRIX_SECURITY_OPEN;
}

// What the operation elements say about the channel, in channel numbers.
struct operation {
    // Zero means that no operation element has named the primary channel.
    uint8_t primary = 0;
    int ht_secondary = 0;  // +1 above, -1 below
    uint16_t width = 0;    // width code from VHT/HE/EHT
    uint8_t center = 0;    // centre channel of `width`
    // Bitmap of disabled 20 MHz subchannels, filled only from the EHT operation element.
    uint16_t puncture = 0;
};

void read_ht_operation(cursor c, operation& op) {
    uint8_t primary = 0;
    uint8_t info = 0;
    // Both bytes are needed before op changes, so a short element has no effect.
    if (!c.u8(primary) || !c.u8(info)) return;
    op.primary = primary;
    // Bit 2 permits more than 20 MHz and the low two bits place the secondary channel. 0x05 gives
    // +1 and 0x07 gives -1, while 0x01 gives no secondary because bit 2 is clear.
    bool const any_width = (info & 0x04) != 0;
    if (any_width && (info & 0x03) == 1) op.ht_secondary = 1;
    if (any_width && (info & 0x03) == 3) op.ht_secondary = -1;
}

void read_vht_operation(cursor c, operation& op) {
    uint8_t width = 0;
    uint8_t seg0 = 0;
    uint8_t seg1 = 0;
    if (!c.u8(width) || !c.u8(seg0) || !c.u8(seg1)) return;
    // Width 0 matches neither branch and leaves op as it is, so the HT secondary offset can still
    // describe a 40 MHz channel.
    if (width == 1) {
        // 160 MHz is announced with the 80 MHz segment in seg0 and the 160 MHz centre in seg1.
        int const distance = seg1 > seg0 ? seg1 - seg0 : seg0 - seg1;
        // For channels 36 to 64, seg0 is 42 and seg1 is 50; the distance of 8 means one 160 MHz
        // channel centred on 50. With seg0 42 and seg1 155 the distance is 113, so only the 80 MHz
        // segment at 42 is kept.
        if (seg1 != 0 && distance == 8) {
            op.width = KESTRIX_CHANNEL_WIDTH_160;
            op.center = seg1;
        } else {
            op.width = KESTRIX_CHANNEL_WIDTH_80;
            op.center = seg0;
        }
    } else if (width == 2) {
        // Here the 160 MHz centre stands directly in seg0.
        op.width = KESTRIX_CHANNEL_WIDTH_160;
        op.center = seg0;
    }
}

void read_he_operation(cursor c, uint8_t band, operation& op) {
    uint8_t params[3];
    if (!c.bytes(params, sizeof params) || !c.skip(3)) return;  // BSS colour, basic HE-MCS set
    // The three parameter bytes form a 24-bit little-endian value, so bits 14, 15 and 17 can be
    // tested directly.
    uint32_t const flags = params[0] | params[1] << 8 | params[2] << 16;
    // The optional fields lie in front of the 6 GHz information. Each one present must be stepped
    // over, or the four bytes read below would come from the wrong place.
    if ((flags & (1u << 14)) != 0 && !c.skip(3)) return;  // VHT operation information
    if ((flags & (1u << 15)) != 0 && !c.skip(1)) return;  // max co-hosted BSSID indicator
    // Outside 6 GHz the channel is taken from the HT and VHT operation elements instead.
    if ((flags & (1u << 17)) == 0 || band != KESTRIX_RADIO_BAND_6G) return;
    uint8_t primary = 0;
    uint8_t control = 0;
    uint8_t seg0 = 0;
    uint8_t seg1 = 0;
    if (!c.u8(primary) || !c.u8(control) || !c.u8(seg0) || !c.u8(seg1)) return;
    op.primary = primary;
    switch (control & 0x03) {
        case 0:
            op.width = KESTRIX_CHANNEL_WIDTH_20;
            op.center = primary;
            break;
        case 1:
            op.width = KESTRIX_CHANNEL_WIDTH_40;
            op.center = seg0;
            break;
        case 2:
            op.width = KESTRIX_CHANNEL_WIDTH_80;
            op.center = seg0;
            break;
        default:
            op.width = KESTRIX_CHANNEL_WIDTH_160;
            // With primary 1, seg0 7 and seg1 15, the 160 MHz centre is 15; with seg1 zero, seg0
            // is taken as the centre.
            op.center = seg1 != 0 ? seg1 : seg0;
            break;
    }
}

void read_eht_operation(cursor c, operation& op) {
    uint8_t params = 0;
    // Bit 0 of params tells whether channel information follows. Without it, op keeps what earlier
    // elements supplied.
    if (!c.u8(params) || !c.skip(4) || (params & 0x01) == 0) return;  // basic EHT-MCS set
    uint8_t control = 0;
    uint8_t ccfs0 = 0;
    uint8_t ccfs1 = 0;
    if (!c.u8(control) || !c.u8(ccfs0) || !c.u8(ccfs1)) return;
    switch (control & 0x07) {
        case 0:
            op.width = KESTRIX_CHANNEL_WIDTH_20;
            // Relies on an HT or HE operation element earlier in the buffer having set primary.
            op.center = op.primary;
            break;
        case 1:
            op.width = KESTRIX_CHANNEL_WIDTH_40;
            op.center = ccfs0;
            break;
        case 2:
            op.width = KESTRIX_CHANNEL_WIDTH_80;
            op.center = ccfs0;
            break;
        case 3:
            op.width = KESTRIX_CHANNEL_WIDTH_160;
            op.center = ccfs1 != 0 ? ccfs1 : ccfs0;
            break;
        case 4:
            op.width = KESTRIX_CHANNEL_WIDTH_320;
            op.center = ccfs1;
            break;
        // An unknown width keeps the result of the earlier elements and ignores the puncturing
        // bitmap.
        default:
            return;
    }
    uint16_t disabled = 0;
    // Bit 1 announces the bitmap. If its two bytes are absent, the width and centre just stored
    // still stand.
    if ((params & 0x02) != 0 && c.u16(disabled)) op.puncture = disabled;
}

// Derives the legacy modes from a rate list. On 2.4 GHz a list holding both kinds of rate sets B
// and G together; on 6 GHz nothing is set.
uint32_t rates_mode(cursor c, uint8_t band) {
    uint32_t mode = 0;
    uint8_t rate = 0;
    while (c.u8(rate)) {
        // The top bit only marks a rate as basic: 0x8B becomes 11, which is 5.5 Mbit/s.
        uint8_t const value = rate & 0x7F;  // 500 kbit/s units
        bool const dsss = value == 2 || value == 4 || value == 11 || value == 22;
        if (band == KESTRIX_RADIO_BAND_2G4) {
            mode |= dsss ? KESTRIX_MODE_B : KESTRIX_MODE_G;
        } else if (band == KESTRIX_RADIO_BAND_5G && !dsss) {
            mode |= KESTRIX_MODE_A;
        }
    }
    return mode;
}

// Combines the primary frequency with the operation data. A width with its own centre takes
// precedence over the HT secondary offset, and whatever does not hold together falls back to 20
// MHz.
kestrix_channel_info_t channel_info_of(uint32_t primary_khz, uint8_t band, operation const& op) {
    kestrix_channel_info_t info{};
    // Without a primary frequency there is nothing to describe, and the caller gets an all-zero
    // info.
    if (primary_khz == 0) return info;
    uint16_t width = op.width;
    uint32_t center_khz = 0;
    if (width != 0 && op.center != 0) {
        center_khz = channel_frequency_mhz(band, op.center) * 1000;
    } else if (op.ht_secondary != 0) {
        width = KESTRIX_CHANNEL_WIDTH_40;
        // A 40 MHz centre lies 10 MHz from the primary: primary 5180000 kHz with the secondary
        // above gives 5190000.
        center_khz = op.ht_secondary > 0 ? primary_khz + 10000 : primary_khz - 10000;
    }
    // Width 20 and unknown centres go straight to the fallback, which derives its own centre.
    // Otherwise the call checks the block: primary 36 with width 80 and centre 42 is accepted as
    // channels 36 to 48.
    if (width != 0 && width != KESTRIX_CHANNEL_WIDTH_20 && center_khz != 0 &&
        kestrix_create_channel_info(primary_khz, width, center_khz, op.puncture, &info))
        return info;
    // Elements that contradict the channel plan leave the BSS described as a 20 MHz channel.
    if (!kestrix_create_channel_info(primary_khz, KESTRIX_CHANNEL_WIDTH_20, 0, 0, &info)) info = {};
    return info;
}

}  // namespace

extern "C" KESTRIX_API kestrix_status extract_scan_infos_from_beacon(const uint8_t* ies, size_t ies_length,
                                                                     uint16_t capability,
                                                                     kestrix_scan_entry_t* entry) {
    // A null buffer is accepted when its length is zero; the entry is then filled in as for a BSS
    // without elements.
    if (entry == nullptr || (ies == nullptr && ies_length != 0)) return KESTRIX_STATUS_INVALID;
    kestrix_scan_entry_t result = *entry;
    uint8_t const band = kestrix_frequency_to_radio_band(result.frequency);
    bool has_ssid = false;
    bool has_rsn = false;
    bool has_wpa = false;
    key_management rsn;
    key_management wpa;
    operation op;
    uint8_t ds_channel = 0;
    uint32_t mode = 0;
    static uint8_t const rsn_oui[3] = {0x00, 0x0F, 0xAC};
    static uint8_t const wpa_oui[3] = {0x00, 0x50, 0xF2};

    std::size_t offset = 0;
    while (offset < ies_length) {
        // An element header takes two bytes, id and length; a single leftover byte makes the
        // buffer malformed.
        if (ies_length - offset < 2) return KESTRIX_STATUS_INVALID;
        uint8_t const id = ies[offset];
        uint8_t const length = ies[offset + 1];
        // Comparing with what is left avoids adding to offset. With 5 bytes left and a length of
        // 4, only 3 remain after the header and the buffer is rejected.
        if (ies_length - offset - 2 < length) return KESTRIX_STATUS_INVALID;
        uint8_t const* data = ies + offset + 2;
        // Moves on before the switch, so a break in any case continues with the next element.
        offset += 2 + static_cast<std::size_t>(length);
        cursor c(data, length);
        switch (id) {
            case ie_ssid:
                // Tested before the repeat check, so an overlong SSID rejects the buffer even in a
                // later element.
                if (length > sizeof result.ssid.ssid) return KESTRIX_STATUS_INVALID;
                if (has_ssid) break;  // the first SSID element names the network
                has_ssid = true;
                // Clears the old name, so no bytes of a longer one remain behind the new one.
                std::memset(&result.ssid, 0, sizeof result.ssid);
                result.ssid.length = length;
                std::memcpy(result.ssid.ssid, data, length);
                break;
            case ie_supported_rates:
            case ie_extended_rates:
                mode |= rates_mode(c, band);
                break;
            case ie_ds_parameter_set:
                // The last such element wins; its channel is used only if neither the frequency
                // nor an operation element names one.
                if (length >= 1) ds_channel = data[0];
                break;
            case ie_ht_capabilities:
                mode |= KESTRIX_MODE_N;
                break;
            case ie_ht_operation:
                read_ht_operation(c, op);
                break;
            case ie_vht_capabilities:
                if (band != KESTRIX_RADIO_BAND_2G4) mode |= KESTRIX_MODE_AC;
                break;
            case ie_vht_operation:
                if (band == KESTRIX_RADIO_BAND_5G) read_vht_operation(c, op);
                break;
            case ie_rsn:
                if (has_rsn) break;
                if (!read_key_management(c, rsn_oui, false, rsn)) return KESTRIX_STATUS_INVALID;
                has_rsn = true;
                break;
            case ie_vendor:
                // A vendor element counts as WPA only with this OUI and type 1. The length test
                // guards both reads and keeps length - 4 from wrapping.
                if (!has_wpa && length >= 4 && std::memcmp(data, wpa_oui, 3) == 0 && data[3] == 1) {
                    if (!read_key_management(cursor(data + 4, length - 4u), wpa_oui, true, wpa))
                        return KESTRIX_STATUS_INVALID;
                    has_wpa = true;
                }
                break;
            case ie_extension:
                // The first data byte holds the extended id, so an empty element is ignored and
                // length - 1 below cannot wrap.
                if (length < 1) break;
                switch (data[0]) {
                    case ext_he_capabilities:
                        mode |= KESTRIX_MODE_AX;
                        break;
                    case ext_eht_capabilities:
                        mode |= KESTRIX_MODE_BE;
                        break;
                    case ext_he_operation:
                        read_he_operation(cursor(data + 1, length - 1u), band, op);
                        break;
                    case ext_eht_operation:
                        read_eht_operation(cursor(data + 1, length - 1u), op);
                        break;
                    default:
                        break;
                }
                break;
            default:
                break;
        }
    }

    // Without this, an SSID already in the caller's entry would survive a buffer that has no SSID
    // element.
    if (!has_ssid) std::memset(&result.ssid, 0, sizeof result.ssid);
    result.capability = capability;
    result.wlan_mode = mode;
    result.security = security_of(has_rsn, rsn, has_wpa, wpa, capability);
    uint32_t primary_khz = result.frequency;
    uint32_t channel = kestrix_frequency_to_channel(primary_khz);
    // The scanned frequency decides the channel where it can. Otherwise the announced primary is
    // used, then the DS channel, and the frequency for the channel info is computed from that;
    // result.frequency itself stays as supplied.
    if (channel == 0) {
        channel = op.primary != 0 ? op.primary : ds_channel;
        primary_khz = channel_frequency_mhz(band, channel) * 1000;
    }
    result.channel = static_cast<uint8_t>(channel <= UINT8_MAX ? channel : 0);
    result.channel_info = channel_info_of(primary_khz, band, op);
    *entry = result;
    return KESTRIX_STATUS_OK;
}
