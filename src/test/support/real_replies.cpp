#include "real_replies.hpp"

#include "fake_channel_owner.hpp"
#include "ostra_hal_channel_info.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/msg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace ostra_test {

namespace oh = qor::ostra_hal;

std::vector<std::string> channel_model(unsigned char band, std::uint32_t wiphy) {
    fake_channel_owner owner;
    owner.band = band;
    owner.wiphy = wiphy;
    oh::channel_info info{owner};
    info.update_channel_list_from_get_wiphy();
    std::vector<std::string> lines;
    for (auto const& [f, entry] : info.get_channel_list()) {
        std::ostringstream os;
        os << f.as_kHz() << " kHz capabilities 0x" << std::hex << entry.get_capabilities() << std::dec
           << " power " << entry.get_power().as_dBm() << " dBm state 0x" << std::hex << entry.get_state();
        lines.push_back(os.str());
    }
    return lines;
}

std::vector<kestrix_scan_entry_t> scan_records(unsigned ifindex) {
    kestrix_scan_results_t* results = kestrix_types_scan_results_create();
    oh::scan_dump dump(results->table);
    oh::netlink_socket socket(NETLINK_GENERIC);
    oh::nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_GET_SCAN);
    msg.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    nlmsg_hdr(msg.get())->nlmsg_flags |= NLM_F_DUMP;
    socket.send_sync(std::move(msg), oh::process_scan_entry_cb, &dump);
    std::vector<kestrix_scan_entry_t> records(results->table.entries,
                                              results->table.entries + results->table.count);
    kestrix_types_scan_results_free(results);
    return records;
}

namespace {

std::string ssid_of(kestrix_scan_entry_t const& e) {
    return std::string(reinterpret_cast<char const*>(e.ssid.ssid), std::min<std::size_t>(e.ssid.length, 32));
}

}  // namespace

void expect_guest_access_points(std::vector<kestrix_scan_entry_t> const& records) {
    struct expected {
        std::string ssid;  // as the beacon carries it: empty for the hidden BSS
        std::uint8_t bssid_last[2];
        std::uint32_t khz;
        std::uint8_t security;
    };
    expected const all[] = {
        {"a", {0x01, 0x00}, 2412000, KESTRIX_SECURITY_OPEN},
        {"", {0x01, 0x01}, 2412000, KESTRIX_SECURITY_OPEN},
        {"kparity-wpa2-thirty-two-bytes-xy", {0x02, 0x00}, 2437000, KESTRIX_SECURITY_WPA2_PSK},
    };
    EXPECT_EQ(records.size(), std::size(all));
    for (auto const& want : all) {
        auto const found = std::find_if(records.begin(), records.end(), [&](kestrix_scan_entry_t const& e) {
            return e.bssid[4] == want.bssid_last[0] && e.bssid[5] == want.bssid_last[1];
        });
        ASSERT_NE(found, records.end()) << "no record of the BSS \"" << want.ssid << "\"";
        EXPECT_EQ(ssid_of(*found), want.ssid);
        EXPECT_EQ(found->ssid.length, want.ssid.size());
        EXPECT_EQ(found->frequency, want.khz) << want.ssid;
        EXPECT_EQ(found->security, want.security) << want.ssid;
        // hwsim hears every radio of the guest at -30 dBm.
        EXPECT_EQ(found->signal, -30) << want.ssid;
        EXPECT_EQ(found->channel, want.khz == 2412000 ? 1 : 6) << want.ssid;
    }
}

}  // namespace ostra_test
