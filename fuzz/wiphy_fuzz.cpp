// Arbitrary attributes of a driver's GET_WIPHY and GET_INTERFACE replies
// through the channel list: the list is loaded from them, and then split,
// chosen from and printed, as a radar or a channel request would do.
#include "../src/test/support/fake_channel_owner.hpp"
#include "ostra_hal_channel_block.hpp"
#include "ostra_hal_channel_info.hpp"
#include "ostra_hal_netlink_socket.hpp"

#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <runtime/runtime_sim.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>

namespace {

using namespace qor::ostra_hal;

using fuzz_radio = ostra_test::fake_channel_owner;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 2) return 0;
    static unsigned char const bands[] = {KESTRIX_RADIO_BAND_2G4, KESTRIX_RADIO_BAND_5G,
                                          KESTRIX_RADIO_BAND_6G};
    fuzz_radio radio;
    radio.band = bands[data[0] % 3];
    radio.preferred = data[1];
    qor::runtime::clear_logs();

    std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(nlmsg_alloc_size(size + 64), &nlmsg_free);
    if (!msg) return 0;
    if (genlmsg_put(msg.get(), 0, 0, 0x1c, 0, 0, NL80211_CMD_NEW_WIPHY, 1) == nullptr) return 0;
    if (nlmsg_append(msg.get(), const_cast<std::uint8_t*>(data + 2), size - 2, NLMSG_ALIGNTO) != 0) return 0;

    channel_info info(radio);
    try {
        // Twice: the second pass is a refresh of what the first loaded.
        for (int pass = 0; pass < 2; ++pass) {
            channel_info::reported_frequencies reported;
            info.process_wiphy_message(msg.get(), reported);
            info.drop_unreported(reported);
        }
        kestrix_channel_info_t current{};
        channel_info::parse_channel_info_from_nlattr(current, nl_msg_wrapper::parse_msg(msg.get()));
        info.set_current_info(current);
        std::ostringstream text;
        text << info;
        for (auto const& block : info.split_into_blocks()) text << block;
        (void)info.get_kestrix_channel_list(true);
        frequency const chosen = info.get_biggest_available_frequency();
        (void)info.get_available_bandwidth(chosen);
    } catch (std::exception const&) {
        // Refusals are the library's answer to bad data; only crashes count.
    }
    return 0;
}
