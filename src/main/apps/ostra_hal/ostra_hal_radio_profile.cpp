#include "ostra_hal_radio_profile.hpp"

#include "ostra_hal_config.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_wrapper.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace qor::ostra_hal {

namespace {

// Repeat count of a profile setting: once per access point, or fixed.
constexpr int per_bss = 0;
constexpr int once = 1;

// Parameters only the profile reads.
constexpr uint32_t param_skip_12_13 = 13;
constexpr uint32_t param_power_level = 16;
constexpr uint32_t param_mld_address = 109;

struct static_setting {
    char const* key;
    char const* value;
    int repeat;
};

// Settings the driver needs that no configuration changes.
constexpr static_setting static_settings[] = {
    {"AckPolicy", "0", 4},
    {"APACM", "0", 4},
    {"APAifsn", "3;7;1;1", once},
    {"ApCliMuOfdmaDlEnable", "1", once},
    {"ApCliMuOfdmaUlEnable", "0", once},
    {"ApCliMuMimoDlEnable", "0", once},
    {"ApCliMuMimoUlEnable", "0", once},
    {"APCwmax", "6;10;4;3", once},
    {"APCwmin", "4;4;3;2", once},
    {"APSDCapable", "1", per_bss},
    {"APTxop", "0;0;94;47", once},
    {"BasicRate", "15", once},
    {"BeaconPeriod", "100", once},
    {"BFBACKOFFenable", "0", once},
    {"BGProtection", "0", once},
    {"BSSACM", "0", 4},
    {"BSSAifsn", "3;7;2;2", once},
    {"BSSCwmax", "10;10;4;3", once},
    {"BSSCwmin", "4;4;3;2", once},
    {"BSSTxop", "0;0;94;47", once},
    {"CalCacheApply", "0", once},
    {"CP_SUPPORT", "2", once},
    {"CSPeriod", "6", once},
    {"DefaultKeyID", "1", once},
    {"DisableOLBC", "0", once},
    {"DtimPeriod", "1", per_bss},
    {"E2pAccessMode", "4", once},
    {"EDCCAEnable", "1", once},
    {"EthConvertMode", "dongle", once},
    {"EtherTrafficBand", "0", once},
    {"ETxBfEnCond", "1", once},
    {"FragThreshold", "2346", per_bss},
    {"FtSupport", "0", per_bss},
    {"HT_AMSDU", "1", per_bss},
    {"AMSDU_NUM", "5", per_bss},
    {"HT_AutoBA", "1", per_bss},
    {"HT_BADecline", "0", per_bss},
    {"HT_BAWinSize", "1024", per_bss},
    {"HT_DisallowTKIP", "1", once},
    {"HT_EXTCHA", "0", per_bss},
    {"HT_GI", "1", per_bss},
    {"HT_LDPC", "1", per_bss},
    {"HT_MCS", "33", per_bss},
    {"HT_PROTECT", "1", per_bss},
    {"HT_STBC", "1", per_bss},
    {"IcapMode", "0", once},
    {"IEEE8021X", "0", per_bss},
    {"IgmpSnEnable", "1", per_bss},
    {"ITxBfEn", "0", once},
    {"LinkTestSupport", "0", once},
    {"MACRepeaterOuiMode", "2", once},
    {"MUTxRxEnable", "0", once},
    {"NoForwardingBTNBSSID", "0", once},
    {"HairpinMode", "1", once},
    {"PcieAspm", "0", once},
    {"PERCENTAGEenable", "1", once},
    {"PMFSHA256", "0", per_bss},
    {"PMKCachePeriod", "10", per_bss},
    {"PowerUpHT20", "0:0:0:0:0:0:0", once},
    {"PowerUpHT40", "0:0:0:0:0:0:0", once},
    {"PowerUpVHT160", "0:0:0:0:0:0:0", once},
    {"PowerUpVHT20", "0:0:0:0:0:0:0", once},
    {"PowerUpVHT40", "0:0:0:0:0:0:0", once},
    {"PowerUpVHT80", "0:0:0:0:0:0:0", once},
    {"PreAuth", "0", per_bss},
    {"RED_Enable", "1", once},
    {"RekeyInterval", "3600", per_bss},
    {"RekeyMethod", "DISABLE", per_bss},
    {"RRMEnable", "1", per_bss},
    {"RTSThreshold", "2347", per_bss},
    {"session_timeout_interval", "0", per_bss},
    {"ShortSlot", "1", once},
    {"SKUenable", "1", once},
    {"SREnable", "1", once},
    {"SRDPDEnable", "0", once},
    {"SRMode", "0", once},
    {"SRSDEnable", "1", once},
    {"PPEnable", "1", once},
    {"StationKeepAlive", "0", once},
    {"TGnWifiTest", "0", once},
    {"TWTSupport", "3", once},
    {"TWTInfoFrame", "1", once},
    {"TxBurst", "0", once},
    {"TxPreamble", "1", once},
    {"VLANID", "0", once},
    {"VLANPriority", "0", once},
    {"VLANTag", "1", once},
    {"WCNTest", "0", once},
    {"WdsEnable", "0", per_bss},
    {"WdsEncrypType", "NONE", once},
    {"WdsPhyMode", "0", once},
    {"WmmCapable", "1", per_bss},
    {"WscConfMode", "0", per_bss},
    {"WscConfStatus", "1", per_bss},
    {"TxCmdMode", "1", once},
    {"MuOfdmaDlEnable", "1", per_bss},
    {"MuOfdmaUlEnable", "1", per_bss},
    {"MuMimoDlEnable", "1", per_bss},
    {"MuMimoUlEnable", "1", per_bss},
    {"MapMode", "0", once},
    {"MlmeMultiQEnable", "1", once},
    {"RROSupport", "1", once},
    {"ApcliMloDisable", "1", once},
    {"BSSColorValue", "255", once},
    {"ApCliPMFMFPR", "0", once},
    {"TxRate", "0", per_bss},
    {"ApCliPMFMFPC", "0", once},
    {"Dot11vMbssid", "0", 16},
    {"ApCliPweMethod", "0", once},
    {"PweMethod", "0", per_bss},
    {"EHT_ApNsepPriAccess", "1", per_bss},
    {"EHT_ApOmCtrl", "1", once},
    {"EHT_ApTxopSharing", "0", per_bss},
    {"EHT_ApEmlsr_mr", "1", per_bss},
    {"EHT_ApEmlsr_mr_OMN", "0", per_bss},
    {"EHT_ApEmlsr_mr_trans_to", "0", per_bss},
    {"EHT_ApScsTraffic", "1", once},
    {"EHT_ApT2lmNegoSupport", "1", per_bss},
    {"TidMapping", "255", per_bss},
    {"Single_RNR", "1", once},
    {"Lp1RPD_DeferTime", "5", once},
    {"Lp1RPD_mode", "0", once},
    {"Lp1RPD_RSSI_TH", "-80", once},
    {"LpPst", "1", once},
    {"LpTpo", "1", once},
    {"MinTxTpo", "1", once},
    {"PbTpo", "1", once},
};

uint8_t u8_of(role const& r, uint32_t id) {
    return param_value<uint8_t>(r.get_config().at(id));
}
uint16_t u16_of(role const& r, uint32_t id) {
    return param_value<uint16_t>(r.get_config().at(id));
}
uint32_t u32_of(role const& r, uint32_t id) {
    return param_value<uint32_t>(r.get_config().at(id));
}
uint32_t flags_of(role const& r) {
    return param_bits(r.get_config().at(param_features));
}
unsigned bit_of(uint32_t word, uint32_t bit) noexcept {
    return (word & bit) != 0 ? 1 : 0;
}

std::string profile_ssid(std::string const& radio_name, role const& r) {
    return param_ssid_text(r.get_config().at(param_ssid),
                           radio_name + ": SSID of role " + std::to_string(r.get_id()));
}

// The value written once per access point, separated by ";".
template <class T>
std::string per_role(T const& value, std::size_t count) {
    std::ostringstream text;
    for (std::size_t i = 0; i < count; ++i) text << (i == 0 ? "" : ";") << value;
    return text.str();
}

void setting(std::ostream& os, std::string_view key, std::string_view value) {
    os << key << '=' << value << '\n';
}
template <class T>
void setting(std::ostream& os, std::string_view key, T const& value, std::size_t count = 1) {
    os << key << '=' << per_role(value, count) << '\n';
}

// 2.4 GHz has no radar channels: both blocks end with the DFS machinery off.
void write_2ghz_dfs_settings(std::ostream& os, std::size_t n) {
    setting(os, "HT_MpduDensity", 4, n);
    setting(os, "IEEE80211H", 1);
    setting(os, "DfsCalibration", 0);
    setting(os, "DfsEnable", 0);
    setting(os, "DfsFalseAlarmPrevent", 1);
    setting(os, "DfsZeroWait", 0);
    setting(os, "DfsZeroWaitCacTime", 255);
    setting(os, "OcacEnable", 0);
    setting(os, "DfsSlaveEn", 0);
    setting(os, "Band4DfsEnable", 0);
}

struct pmf_setting {
    unsigned capable;
    unsigned required;
};
pmf_setting driver_pmf(uint8_t mode) {
    switch (mode) {
        case 1:
            return {0, 0};
        case 2:
            return {1, 0};
        case 3:
            return {1, 1};
        default:
            OSTRA_LOG_ERROR("Invalid PMF mode: " << static_cast<unsigned>(mode));
            throw kestrix_status_exception(-22);
    }
}

// Wider channels are configured as 80 MHz in the VHT and EHT settings.
uint16_t capped_at_80(uint16_t width) noexcept {
    return std::min<uint16_t>(width, KESTRIX_CHANNEL_WIDTH_80);
}

// The first role's channel as the driver may start on it: never a DFS
// channel on 5 GHz, never 0 elsewhere.
unsigned profile_channel(radio const& r, role const& first) {
    unsigned const channel = u32_of(first, radio_param_channel);
    unsigned char const band = r.get_band();
    if (band == KESTRIX_RADIO_BAND_5G) return r.get_channels().get_non_dfs_channel(channel);
    if (channel != 0) return channel;
    unsigned const current =
        channel_of(frequency(r.get_channels().get_kestrix_channel_info().primary_frequency));
    return current != 0 ? current : 1;
}

[[noreturn]] void profile_write_failed(std::filesystem::path const& path, char const* what, int error) {
    OSTRA_LOG_ERROR("Failed to " << what << " driver profile " << path.string() << ": "
                                 << std::strerror(error));
    throw kestrix_status_exception(status_failure);
}

// Written beside the old file and renamed over it: the driver reads either
// the old profile or the whole new one.
void replace_file(std::filesystem::path const& path, std::string const& content) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) profile_write_failed(path, "create the directory of", ec.value());

    std::string temporary = path.string() + ".XXXXXX";
    fd_wrapper file(::mkstemp(temporary.data()));
    if (file.get_fd() < 0) profile_write_failed(path, "open a temporary file for", errno);
    auto fail = [&](char const* what, int error) {
        ::unlink(temporary.c_str());
        profile_write_failed(path, what, error);
    };
    // mkstemp creates the file readable by its owner only.
    if (::fchmod(file.get_fd(), 0644) != 0) fail("open a temporary file for", errno);
    for (std::size_t written = 0; written < content.size();) {
        ssize_t const n = ::write(file.get_fd(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write", n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    file = fd_wrapper();
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("rename", errno);
}

}  // namespace

unsigned kestrix_to_driver_mode(unsigned int mode) {
    switch (mode) {
        case 1:
            return 2;
        case 2:
            return 1;
        case 4:
            return 4;
        case 6:
            return 0;
        case 9:
            return 8;
        case 12:
            return 7;
        case 14:
            return 9;
        case 25:
            return 15;
        case 32:
            return 17;
        case 44:
            return 16;
        case 57:
            return 17;
        case 96:
            return 23;
        case 108:
            return 22;
        case 121:
            return 23;
        default:
            OSTRA_LOG_ERROR("Invalid kestrix_mode given: " << mode);
            throw kestrix_status_exception(-22);
    }
}

unsigned radio::get_sku_idx_from_country(std::string_view country) const {
    static std::map<std::string_view, unsigned> const sku_index{
        {"AD", 0}, {"AR", 1}, {"AT", 0}, {"AU", 2}, {"BA", 0}, {"BE", 0}, {"BW", 3}, {"CH", 0}, {"CY", 0},
        {"CZ", 0}, {"DE", 0}, {"DK", 0}, {"EE", 0}, {"ES", 0}, {"FI", 0}, {"FR", 0}, {"GB", 4}, {"GR", 0},
        {"HR", 0}, {"HU", 0}, {"IE", 0}, {"IL", 0}, {"IT", 0}, {"LU", 0}, {"LV", 0}, {"ME", 0}, {"MK", 0},
        {"NA", 0}, {"NG", 6}, {"NL", 0}, {"NO", 0}, {"NZ", 5}, {"PL", 0}, {"PT", 0}, {"SE", 0}, {"SI", 0},
        {"SK", 0}, {"TH", 8}, {"TZ", 7}, {"UG", 0}, {"ZA", 0},
    };
    auto const found = sku_index.find(country);
    if (found != sku_index.end()) return found->second;
    OSTRA_LOG_WARNING(name << ": Did not find SKU table mapping for " << country << " -> 0");
    return 0;
}

std::ostream& radio::write_driver_profile_dynamic(std::ostream& os) const {
    role_ap const& first = roles.begin()->second;
    std::size_t const n = roles.size();
    uint8_t const enabled = u8_of(first, param_enabled);
    uint32_t const flags = flags_of(first);

    setting(os, "RadioOn", unsigned(enabled));
    setting(os, "APEnable", unsigned(enabled), n);
    setting(os, "GreenAP", 0);
    for (char const* key : {"HT_RxStream", "HT_TxStream", "CCKTxStream"}) setting(os, key, hw_nss);
    setting(os, "TxPower", power_level_enum_to_percentage(u8_of(first, param_power_level)));
    std::size_t position = 1;
    for (auto const& [id, role] : roles)
        setting(os, "SSID" + std::to_string(position++), profile_ssid(name, role));
    setting(os, "HideSSID", bit_of(flags, feature_hidden_ssid), n);
    setting(os, "AuthMode", "WPA3PSK", n);
    // The key itself reaches hostapd only; the driver reads a placeholder.
    for (position = 1; position <= n; ++position)
        setting(os, "WPAPSK" + std::to_string(position), "********");
    setting(os, "EncrypType", "AES", n);
    std::string no_forwarding;
    for (auto const& [id, role] : roles)
        no_forwarding += (no_forwarding.empty() ? "" : ";") +
                         std::to_string(bit_of(flags_of(role), feature_client_isolation));
    setting(os, "NoForwarding", no_forwarding);
    pmf_setting const pmf = driver_pmf(u8_of(first, param_pmf));
    setting(os, "PMFMFPC", pmf.capable, n);
    setting(os, "PMFMFPR", pmf.required, n);
    setting(os, "WirelessMode", kestrix_to_driver_mode(u32_of(first, param_wlan_mode)), n);
    setting(os, "Channel", profile_channel(*this, first));
    setting(os, "AutoChannelSelect", 3);
    setting(os, "BW_Root", 0);
    uint16_t const width = u16_of(first, radio_param_channel_width);
    setting(os, "HT_BW", kestrix_to_driver_ht_channel_width(width), n);
    setting(os, "HT_OpMode", 1, n);
    setting(os, "VHT_BW", kestrix_to_driver_vht_channel_width(capped_at_80(width)), n);
    setting(os, "VHT_BW_SIGNAL", 0, n);
    setting(os, "EHT_ApBw", kestrix_to_driver_eht_channel_width(capped_at_80(width)), n);
    std::string const& country = config.get_country();
    unsigned const sku = get_sku_idx_from_country(country);
    OSTRA_LOG_INFO(name << ": SKU table mapping " << country << " -> " << sku);
    setting(os, "SkuTableIdx", sku);
    setting(os, "BandSteering", 1);
    setting(os, "ApMWDS", 1);
    std::string groups;
    for (auto const& [id, role] : roles) groups += std::to_string(role.get_mld_group()) + ";";
    setting(os, "MldGroup", groups);
    position = 1;
    for (auto const& [id, role] : roles) {
        kestrix_param const* address = role.get_config().find(param_mld_address);
        mac_addr const mld =
            address != nullptr && param_length(*address) >= 6 ? mac_addr(address->payload) : mac_addr();
        setting(os, "MldAddr" + std::to_string(position++), mld);
    }

    if (band == KESTRIX_RADIO_BAND_2G4) {
        setting(os, "AutoChannelSkipList", u8_of(first, param_skip_12_13) != 0 ? "" : "12;13");
        setting(os, "SeamlessCSA", 0);
        setting(os, "IgmpSnEnable", 1);
        setting(os, "HT_BSSCoexistence", bit_of(flags, feature_coex_20_40));
        setting(os, "G_BAND_256QAM", 1);
        setting(os, "Vht1024QamSupport", 0);
        write_2ghz_dfs_settings(os, n);
    } else if (band == KESTRIX_RADIO_BAND_5G) {
        setting(os, "G_BAND_256QAM", 0);
        setting(os, "Vht1024QamSupport", 0);
        setting(os, "VHT_LDPC", 1, n);
        setting(os, "VHT_Sec80_Channel", 0);
        setting(os, "VHT_SGI", 1, n);
        setting(os, "VHT_STBC", 1, n);
        setting(os, "HT_MpduDensity", 3);
        setting(os, "IEEE80211H", 1);
        setting(os, "DfsApiModeEnable", 1);
        setting(os, "DfsEnable", 1);
        setting(os, "DfsCalibration", 0);
        setting(os, "DfsFalseAlarmPrevent", 1);
        setting(os, "DfsSlaveEn", 0);
        setting(os, "DfsZeroWaitCacTime", 255);
        setting(os, "DfsZeroWait", 1);
        setting(os, "ZeroWaitBandidx", 1);
        setting(os, "DfsDedicatedZeroWait", 4);
        setting(os, "OcacEnable", 0);
        setting(os, "Band4DfsEnable", 0);
        setting(os, "CACMemoEn", 1);
        setting(os, "SyncCfgChannelList", 1);
        if (chip_type == chip_type_3_chains) setting(os, "DfsDedicatedRxDynamicSwitch", 1);
        setting(os, "DfsChSelPrefer", 2);
        setting(os, "DfsNopExpireSetChPolicy", 0);
        setting(os, "DfsZeroWaitDefault", 0);
    }
    return os;
}

std::ostream& radio::write_driver_profile_lifetest(std::ostream& os) const {
    role_ap const& first = roles.begin()->second;
    std::size_t const n = roles.size();

    setting(os, "RadioOn", 1);
    setting(os, "APEnable", unsigned(u8_of(first, param_enabled)), n);
    setting(os, "GreenAP", 0);
    setting(os, "HT_RxStream", 2);
    setting(os, "HT_TxStream", 2);
    setting(os, "TxPower", 6);
    std::string const ssid = profile_ssid(name, first);
    for (std::size_t position = 1; position <= n; ++position)
        setting(os, "SSID" + std::to_string(position), ssid);
    setting(os, "HideSSID", 0, n);
    setting(os, "AuthMode", "WPA3PSK", n);
    for (std::size_t position = 1; position <= n; ++position)
        setting(os, "WPAPSK" + std::to_string(position), "********");
    setting(os, "EncrypType", "AES", n);
    setting(os, "SkuTableIdx", 0);
    setting(os, "WirelessMode", kestrix_to_driver_mode(u32_of(first, param_wlan_mode)), n);
    setting(os, "Channel", u32_of(first, radio_param_channel));
    setting(os, "BW_Root", 0);
    setting(os, "HT_BW", 1, n);
    setting(os, "HT_OpMode", 1, n);
    setting(os, "VHT_BW", 2, n);
    setting(os, "EHT_ApBw", 3, n);

    if (band == KESTRIX_RADIO_BAND_2G4) {
        write_2ghz_dfs_settings(os, n);
    } else if (band == KESTRIX_RADIO_BAND_5G) {
        setting(os, "Vht1024QamSupport", 1);
        setting(os, "VHT_LDPC", 1, n);
        setting(os, "VHT_Sec80_Channel", 0);
        setting(os, "VHT_SGI", 1, n);
        setting(os, "VHT_STBC", 1, n);
        setting(os, "HT_MpduDensity", 3, n);
        setting(os, "Band4DfsEnable", 0);
        setting(os, "DfsCalibration", 0);
        setting(os, "DfsEnable", 0);
        setting(os, "DfsFalseAlarmPrevent", 1);
        setting(os, "IEEE80211H", 0);
        setting(os, "DfsSlaveEn", 0);
        setting(os, "DfsZeroWaitCacTime", 255);
        setting(os, "CACMemoEn", 1);
        setting(os, "DfsZeroWait", 0);
    }
    return os;
}

std::ostream& radio::write_driver_profile_static(std::ostream& os) const {
    std::size_t const n = roles.size();
    for (int i = 0; i < 16; ++i) setting(os, "AccessPolicy" + std::to_string(i), 0);
    for (static_setting const& s : static_settings) {
        if (s.repeat == once)
            setting(os, s.key, std::string_view(s.value));
        else
            setting(os, s.key, s.value, s.repeat == per_bss ? n : static_cast<std::size_t>(s.repeat));
    }
    return os;
}

void radio::write_driver_profile() {
    if (roles.empty()) throw kestrix_status_exception(status_failure);
    bool const lifetest_mode = config.is_lifetest();
    // The first configuration finds the list empty, and the "Channel" of a
    // 5 GHz radio is chosen from it.
    if (!lifetest_mode && band == KESTRIX_RADIO_BAND_5G && channels.get_channel_list().empty())
        channels.update_channel_list_from_get_wiphy();

    std::ostringstream profile;
    profile << "#The word of \"Default\" must not be removed\n"
            << "Default\n";
    if (lifetest_mode)
        write_driver_profile_lifetest(profile);
    else
        write_driver_profile_dynamic(profile);
    write_driver_profile_static(profile);
    replace_file(*profile_path, profile.str());
}

}  // namespace qor::ostra_hal
