/*
 * Turns a WAPP request to simulate interference into the event a driver would send for a detected
 * one. The handler checks the request, logs the radio in the model and calls report_interference,
 * which a test can also call directly with a type of its choice. The type sent on request comes
 * from the model, so a test sets it there beforehand.
 */
#include "sim_kernel_interference.hpp"

#include "regulatory.hpp"

#include <linux/nl80211.h>

#include <cerrno>

namespace qor::sim {

namespace {

constexpr unsigned vendor_event_wapp = 2;
constexpr std::size_t wapp_request_size = 642;
constexpr std::size_t wapp_request_ifindex = 2;
// The event record: id at 2, the radio's index at 3, the type at 7.
constexpr std::size_t wapp_event_size = 11;

// The caller must leave four bytes after the offset; the type at 7 ends exactly at the event's 11
// bytes.
void put_le32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

outcome simulate_interference(request const& req, sim_kernel& k) {
    if (!req.ifindex) return outcome::error(EINVAL);
    if (!k.has_interface_index(*req.ifindex)) return outcome::error(ENODEV);
    if (req.wapp.size() != wapp_request_size) return outcome::error(EINVAL);
    // The request holds two indexes: the one it was addressed to, and the radio's in bytes 2 to 5
    // of the record, low byte first. Both must be known, and the report goes out for the radio.
    std::uint32_t radio = 0;
    for (std::size_t i = 0; i < 4; ++i) radio |= std::uint32_t{req.wapp[wapp_request_ifindex + i]} << (8 * i);
    if (!k.has_interface_index(radio)) return outcome::error(ENODEV);
    interference_model& model = interference(k);
    // The request is logged and its event queued before the acknowledgement is returned.
    model.requests.push_back(radio);
    report_interference(k, radio, model.simulated_type);
    return outcome::ack();
}

handler_registration const simulate_interference_registration{command::wapp(wapp_simulate_interference),
                                                              simulate_interference};

}  // namespace

interference_model& interference(sim_kernel& kernel) {
    return kernel.state<interference_model>();
}

// Neither the index nor the type is checked here, so a test can report values the request handler
// would refuse or not produce.
void report_interference(sim_kernel& kernel, std::uint32_t ifindex, std::uint32_t type) {
    std::vector<std::uint8_t> record(wapp_event_size, 0);
    record[2] = wapp_event_interference;
    put_le32(record, 3, ifindex);
    put_le32(record, 7, type);
    message event = message::vendor(vendor_event_wapp);
    // The wiphy is known only for interfaces in the regulatory state; for others the event goes
    // out without that attribute.
    auto const& interfaces = regulatory(kernel).interfaces;
    if (auto const found = interfaces.find(ifindex); found != interfaces.end())
        event.put_u32(NL80211_ATTR_WIPHY, found->second.wiphy);
    event.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    event.begin_nest(NL80211_ATTR_VENDOR_DATA).put_data(1, record).end_nest();
    kernel.queue_event("vendor", event);
}

}  // namespace qor::sim
