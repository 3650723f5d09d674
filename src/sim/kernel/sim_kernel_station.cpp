/*
 * Answers two vendor commands about the clients of a simulated BSS from a per-interface model that
 * tests fill beforehand. Each handler runs the shared request check, looks the interface up in the
 * kernel's station model, and builds its reply inside a vendor-data nest that a helper opens and
 * the handler must close. A client's address exists only as the first six bytes of its information
 * block, so storing, finding and removing clients compare those bytes. Lookups on an interface
 * without clients give empty results and create no entry.
 */
#include "sim_kernel_station.hpp"

#include "regulatory.hpp"

#include <linux/nl80211.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace qor::sim {

namespace {

// Byte offsets from the start of the block. The highest byte written through these names is 372,
// the link id's offset plus two, which fits the default size of 379.
constexpr std::size_t offset_bandwidth = 8;
constexpr std::size_t offset_rssi = 48;
constexpr std::size_t offset_tx_rate = 56;
constexpr std::size_t offset_rx_rate = 64;
constexpr std::size_t offset_mld_mac = 74;
constexpr std::size_t offset_security = 304;
constexpr std::size_t offset_phy_mode = 312;
constexpr std::size_t offset_capabilities = 316;
constexpr std::size_t offset_streams = 320;
constexpr std::size_t offset_max_rate = 328;
constexpr std::size_t offset_link_id = 370;

// Namespace-scope empties, because the const accessors return references and need an object that
// outlives the call when the interface has no entry.
std::vector<sim_station> const no_clients;
std::set<int> const no_modes;

bool same_mac(sim_station const& s, mac_bytes const& mac) {
    return s.info.mac() == mac;
}

// A vendor command's answer as cfg80211 builds it: the wiphy and the
// driver's attributes inside NL80211_ATTR_VENDOR_DATA.
message vendor_reply(sim_kernel& k, std::uint32_t ifindex) {
    // The vendor-data nest is still open on return: the caller adds its attributes and then calls
    // end_nest(). An interface the regulatory model does not list is reported as wiphy 0.
    message m(NL80211_CMD_VENDOR);
    auto const& interfaces = regulatory(k).interfaces;
    auto const found = interfaces.find(ifindex);
    m.put_u32(NL80211_ATTR_WIPHY, found != interfaces.end() ? found->second.wiphy : 0);
    m.begin_nest(NL80211_ATTR_VENDOR_DATA);
    return m;
}

// What every vendor command on a BSS needs first: a do request (these
// sub-commands have no dump) for a known interface.
std::optional<int> check_request(request const& req, sim_kernel const& k) {
    // Empty means the request may proceed, otherwise the value is the errno to answer with. The
    // handlers dereference the interface index without a test of their own, so they must call this
    // first.
    if (req.is_dump()) return EOPNOTSUPP;
    if (!req.ifindex) return EINVAL;
    if (!k.has_interface_index(*req.ifindex)) return ENODEV;
    return std::nullopt;
}

outcome get_sta(request const& req, sim_kernel& k) {
    if (auto const refused = check_request(req, k)) return outcome::error(*refused);
    auto const mac = req.vendor_data.bytes(get_sta_attr_info);
    // The length must be exactly 6 before the copy below, which writes into a fixed six-byte
    // array.
    if (!mac || mac->size() != 6) return outcome::error(EINVAL);
    mac_bytes wanted{};
    std::copy(mac->begin(), mac->end(), wanted.begin());
    // As cfg80211's station lookup: a client the BSS does not have is ENOENT.
    sim_station const* station = stations(k).find(*req.ifindex, wanted);
    if (station == nullptr) return outcome::error(ENOENT);
    message m = vendor_reply(k, *req.ifindex);
    m.put_data(get_sta_attr_info, station->info.bytes());
    m.end_nest();
    return outcome::reply(m);
}

outcome get_connected_sta_mld(request const& req, sim_kernel& k) {
    if (auto const refused = check_request(req, k)) return outcome::error(*refused);
    station_model const& model = stations(k);
    message m = vendor_reply(k, *req.ifindex);
    // The mode flags sit directly in the vendor data, beside the client list and not inside it.
    for (int flag : model.mld_modes(*req.ifindex)) m.put_flag(flag);
    bool listed = false;
    // Counts listed clients only: with a plain client between two multi-link ones, the entries are
    // numbered 1 and 2.
    int index = 1;
    for (sim_station const& s : model.clients(*req.ifindex)) {
        if (!s.mld_entry) continue;
        // The list is opened at the first multi-link client, so a BSS without any sends no list
        // attribute, not an empty one.
        if (!listed) m.begin_nest(sta_mld_attr_clients);
        listed = true;
        m.begin_nest(index++);
        mac_bytes const mac = s.info.mac();
        m.put_data(sta_mld_attr_client_mac, mac.data(), mac.size());
        for (auto const& [type, payload] : *s.mld_entry) m.put_data(type, payload);
        m.end_nest();
    }
    // Closes the list if it was opened; the next call closes the nest from vendor_reply.
    if (listed) m.end_nest();
    m.end_nest();
    return outcome::reply(m);
}

handler_registration const get_sta_registration{command::vendor(get_sta_subcmd), get_sta};
handler_registration const get_connected_sta_mld_registration{command::vendor(get_connected_sta_mld_subcmd),
                                                              get_connected_sta_mld};

}  // namespace

sta_info_block::sta_info_block(mac_bytes const& mac) : bytes_(default_size, 0) {
    std::copy(mac.begin(), mac.end(), bytes_.begin());
}

mac_bytes sta_info_block::mac() const {
    mac_bytes mac{};
    // A block resized below six bytes yields an address padded with zeros.
    std::copy_n(bytes_.begin(), std::min(bytes_.size(), mac.size()), mac.begin());
    return mac;
}

sta_info_block& sta_info_block::byte(std::size_t offset, std::uint8_t value) {
    // Every field setter writes through here, so setting a field beyond a shortened block throws
    // and never grows it.
    if (offset >= bytes_.size()) throw std::out_of_range("sta_info_block: offset beyond the block");
    bytes_[offset] = value;
    return *this;
}

sta_info_block& sta_info_block::put_u32(std::size_t offset, std::uint32_t value) {
    // Lowest byte first, whatever the host's byte order: 1200 (0x04B0) is stored as B0 04 00 00.
    for (std::size_t i = 0; i < 4; ++i) byte(offset + i, static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

sta_info_block& sta_info_block::bandwidth(std::uint8_t first, std::uint8_t second) {
    return byte(offset_bandwidth, first).byte(offset_bandwidth + 1, second);
}

sta_info_block& sta_info_block::rssi(std::array<std::int8_t, 4> const& chains) {
    for (std::size_t i = 0; i < chains.size(); ++i)
        byte(offset_rssi + i, static_cast<std::uint8_t>(chains[i]));
    return *this;
}

sta_info_block& sta_info_block::rates(std::uint32_t tx, std::uint32_t rx, std::uint32_t max) {
    return put_u32(offset_tx_rate, tx).put_u32(offset_rx_rate, rx).put_u32(offset_max_rate, max);
}

sta_info_block& sta_info_block::mld(mac_bytes const& mld_mac, std::uint8_t link_id, std::uint8_t t2lm_ul,
                                    std::uint8_t t2lm_dl) {
    // The address at the start of the block stays as it was, and clients are still looked up by
    // that one, not by the MLD address.
    for (std::size_t i = 0; i < mld_mac.size(); ++i) byte(offset_mld_mac + i, mld_mac[i]);
    return byte(offset_link_id, link_id).byte(offset_link_id + 1, t2lm_ul).byte(offset_link_id + 2, t2lm_dl);
}

sta_info_block& sta_info_block::security(std::uint32_t mode) {
    return put_u32(offset_security, mode);
}

sta_info_block& sta_info_block::phy_mode(std::uint32_t mode) {
    return put_u32(offset_phy_mode, mode);
}

sta_info_block& sta_info_block::capabilities(std::uint32_t bits) {
    return put_u32(offset_capabilities, bits);
}

sta_info_block& sta_info_block::streams(std::uint8_t count) {
    return byte(offset_streams, count);
}

sta_info_block& sta_info_block::resize(std::size_t size) {
    // Growth adds zero bytes; shrinking discards the fields past the end. Set fields before
    // shrinking: after resize(328), rates() stores both current rates and then throws on the
    // maximum at 328.
    bytes_.resize(size, 0);
    return *this;
}

sim_station& station_model::add(std::uint32_t ifindex, sta_info_block info) {
    auto& clients = bsses_[ifindex].clients;
    mac_bytes const mac = info.mac();
    auto found =
        std::find_if(clients.begin(), clients.end(), [&](auto const& s) { return same_mac(s, mac); });
    if (found != clients.end()) {
        // Replacing the block keeps the client's place in the list and its old mld_entry, which
        // connect() and connect_mld() then overwrite.
        found->info = std::move(info);
        return *found;
    }
    clients.push_back({std::move(info), std::nullopt});
    // The reference is good only until the client list next changes, since another insertion may
    // move the elements.
    return clients.back();
}

void station_model::connect(std::uint32_t ifindex, sta_info_block info) {
    // The reset takes a client that was connected as multi-link before out of the multi-link
    // answer.
    add(ifindex, std::move(info)).mld_entry.reset();
}

void station_model::connect_mld(std::uint32_t ifindex, sta_info_block info,
                                std::map<int, std::vector<std::uint8_t>> entry_attributes) {
    add(ifindex, std::move(info)).mld_entry = std::move(entry_attributes);
}

bool station_model::disconnect(std::uint32_t ifindex, mac_bytes const& mac) {
    auto const found = bsses_.find(ifindex);
    // Uses find() because operator[] would create an entry for an unknown interface.
    if (found == bsses_.end()) return false;
    auto& clients = found->second.clients;
    auto const before = clients.size();
    // The remaining clients keep their order, but pointers obtained from find() may no longer
    // refer to the same client.
    clients.erase(
        std::remove_if(clients.begin(), clients.end(), [&](auto const& s) { return same_mac(s, mac); }),
        clients.end());
    return clients.size() != before;
}

void station_model::set_mld_modes(std::uint32_t ifindex, std::set<int> flags) {
    // All flags are checked before anything is stored, so a rejected set leaves the earlier modes
    // in place.
    for (int flag : flags)
        if (flag < sta_mld_attr_mode_first || flag > sta_mld_attr_mode_last)
            throw std::invalid_argument("multi-link mode flags are attributes 3 to 6");
    bsses_[ifindex].mld_modes = std::move(flags);
}

std::vector<sim_station> const& station_model::clients(std::uint32_t ifindex) const {
    auto const found = bsses_.find(ifindex);
    // Both branches are const lvalues of one type, so the reference binds to the stored vector and
    // not to a temporary copy.
    return found == bsses_.end() ? no_clients : found->second.clients;
}

sim_station const* station_model::find(std::uint32_t ifindex, mac_bytes const& mac) const {
    auto const& list = clients(ifindex);
    auto const found =
        std::find_if(list.begin(), list.end(), [&](auto const& s) { return same_mac(s, mac); });
    return found == list.end() ? nullptr : &*found;
}

std::set<int> const& station_model::mld_modes(std::uint32_t ifindex) const {
    auto const found = bsses_.find(ifindex);
    return found == bsses_.end() ? no_modes : found->second.mld_modes;
}

station_model& stations(sim_kernel& kernel) {
    return kernel.state<station_model>();
}

}  // namespace qor::sim
