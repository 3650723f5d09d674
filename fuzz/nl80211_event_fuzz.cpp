// Arbitrary driver events through the receiver's dispatch: whole datagrams,
// standard commands with arbitrary attributes, vendor events with arbitrary
// vendor data, and WAPP records of any length and content.
#include "ostra_hal_context.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_nl80211_events.hpp"
#include "ostra_hal_wrapper.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <runtime/runtime_sim.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace qor::ostra_hal;

// One hardware context for the whole run: building it loads the simulated
// driver, which is slow and not what is under test.
struct world {
    world() : root("/bin/true"), infos(qor::sim::default_board()) {
        qor::runtime::reset();
        set_filesystem_root(root.path());
        set_kernel(&kernel);
        kernel.add_interface("ra0", 16);
        kernel.add_interface("rai0", 17);
        state.transition(global_state::module_initialized);
        hardware = std::make_unique<hardware_context>(*infos.get(), state);
    }

    qor::sim::sim_kernel kernel;
    qor::sim::board_root root;
    qor::sim::hw_infos infos;
    global_state_machine state;
    std::unique_ptr<hardware_context> hardware;
};

world& the_world() {
    static world* w = new world();
    return *w;
}

std::vector<std::uint8_t> datagram(std::uint8_t cmd, std::vector<std::uint8_t> const& attributes) {
    std::vector<std::uint8_t> bytes(NLMSG_HDRLEN + GENL_HDRLEN + attributes.size());
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
    header.nlmsg_type = qor::sim::sim_kernel::nl80211_family_id;
    std::memcpy(bytes.data(), &header, sizeof header);
    genlmsghdr genl{};
    genl.cmd = cmd;
    genl.version = 1;
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &genl, sizeof genl);
    if (!attributes.empty())
        std::memcpy(bytes.data() + NLMSG_HDRLEN + GENL_HDRLEN, attributes.data(), attributes.size());
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 2) return 0;
    world& w = the_world();
    qor::runtime::clear_logs();
    qor::runtime::clear_events();
    std::vector<std::uint8_t> const rest(data + 2, data + size);
    switch (data[0] % 4) {
        case 0:
            w.kernel.inject_event_bytes("vendor", rest);
            break;
        case 1:
            w.kernel.inject_event_bytes("mlme", datagram(data[1], rest));
            break;
        case 2: {
            // The top bit flips the radio, so that any sub-command reaches both.
            unsigned const radio = (data[1] & 1u) ^ (data[1] >> 7);
            w.kernel.queue_event("vendor", qor::sim::message::vendor(data[1] & 0x7Fu)
                                               .put_u32(NL80211_ATTR_WIPHY, radio)
                                               .put_u32(NL80211_ATTR_IFINDEX, 16 + radio)
                                               .put_data(NL80211_ATTR_VENDOR_DATA, rest));
            break;
        }
        default: {
            // A WAPP record for the radios' and unknown interfaces.
            std::vector<std::uint8_t> record = rest;
            if (record.size() >= 7) record[3] = static_cast<std::uint8_t>(15 + (data[1] + record[0]) % 4);
            if (record.size() >= 3) record[2] = data[1];
            w.kernel.queue_event("vendor", qor::sim::message::vendor(2)
                                               .begin_nest(NL80211_ATTR_VENDOR_DATA)
                                               .put_data(1, record)
                                               .end_nest());
            break;
        }
    }
    qor::runtime::run_until_idle();
    // The daemon owns a sanity finding's attachment and frees it with its report.
    for (auto const& e : qor::runtime::events()) {
        if (e.channel != "sanity" || e.data.size() < sizeof(ostra_hal_event_sanity_t)) continue;
        ostra_hal_event_sanity_t record{};
        std::memcpy(&record, e.data.data(), sizeof record);
        delete record.attachment;
    }
    return 0;
}
