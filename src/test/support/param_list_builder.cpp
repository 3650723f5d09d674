/*
 * Collects records in vectors and hands out C structs whose pointers aim into those vectors. The
 * adding calls return the builder for chaining; list(), list_claiming() and the two get() methods
 * fill in counts and pointers last, because a growing vector may move its storage. After a further
 * add, the struct has to be fetched again. Claimed lengths and counts are stored as given, while
 * copies are bounded by the real sizes.
 */
#include "param_list_builder.hpp"

#include <algorithm>
#include <cstring>

namespace ostra_test {

namespace {

// Shifting byte by byte gives little-endian output on any host and needs no alignment: 0x01020304
// becomes 04 03 02 01.
void put_le32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

param_list_builder& param_list_builder::add(uint32_t id, std::vector<uint8_t> const& payload) {
    // The length is capped along with the bytes, so an oversized payload becomes a full record
    // rather than one that claims more than it holds.
    auto const length = std::min<std::size_t>(payload.size(), sizeof(kestrix_param::payload));
    return add_claiming(id, static_cast<uint16_t>(length), payload);
}

param_list_builder& param_list_builder::add_claiming(uint32_t id, uint16_t length,
                                                     std::vector<uint8_t> const& payload) {
    // Zeroed first, so a record that claims 8 bytes but was given 4 reads as zeros in the rest.
    kestrix_param record{};
    record.id = id;
    record.length = length;
    // Bounded by the vector and the array, never by the claimed length, so a false claim cannot
    // make this copy overrun.
    std::copy_n(payload.begin(), std::min(payload.size(), sizeof(record.payload)), record.payload);
    records_.push_back(record);
    return *this;
}

param_list_builder& param_list_builder::add_u8(uint32_t id, uint8_t value) {
    return add(id, {value});
}

param_list_builder& param_list_builder::add_u32(uint32_t id, uint32_t value) {
    std::vector<uint8_t> bytes(4);
    put_le32(bytes.data(), value);
    return add(id, bytes);
}

// Four bytes per id, with negatives in two's complement: -1 becomes FF FF FF FF. Ids past the
// payload's capacity are cut by add().
param_list_builder& param_list_builder::add_role_ids(uint32_t id, std::vector<int32_t> const& ids) {
    std::vector<uint8_t> bytes(ids.size() * 4);
    for (std::size_t i = 0; i < ids.size(); ++i)
        put_le32(bytes.data() + 4 * i, static_cast<uint32_t>(ids[i]));
    return add(id, bytes);
}

param_list_builder& param_list_builder::add_mac_list(uint32_t id, uint8_t enabled, uint8_t policy,
                                                     std::vector<mac_bytes> const& macs) {
    // Six header bytes, then six per address: two addresses make 18 bytes, the second starting at
    // offset 12.
    std::vector<uint8_t> bytes(6 + 6 * macs.size());
    bytes[0] = enabled;
    bytes[1] = policy;
    put_le32(bytes.data() + 2, static_cast<uint32_t>(macs.size()));
    for (std::size_t i = 0; i < macs.size(); ++i)
        std::copy(macs[i].begin(), macs[i].end(), bytes.begin() + 6 + 6 * i);
    return add(id, bytes);
}

param_list_builder& param_list_builder::add_mac_list_claiming(uint32_t id, uint32_t count,
                                                              std::vector<mac_bytes> const& macs) {
    add_mac_list(id, 1, 1, macs);
    // Overwrites only the count in the record just appended; its length still fits the real
    // addresses. One address with a claimed count of 200 keeps length 12.
    put_le32(records_.back().payload + 2, count);
    return *this;
}

kestrix_param_list& param_list_builder::list() {
    return list_claiming(static_cast<uint32_t>(records_.size()));
}

kestrix_param_list& param_list_builder::list_claiming(uint32_t claimed_count) {
    list_.count = claimed_count;
    // Follows the real records even when the count is claimed, so the two fields can disagree.
    list_.size = static_cast<uint32_t>(records_.size() * sizeof(kestrix_param));
    list_.params = records_.empty() ? nullptr : records_.data();
    return list_;
}

hw_description::hw_description(uint32_t revision, uint16_t country_code) {
    infos_.revision = revision;
    infos_.country_code = country_code;
}

hw_description& hw_description::radio(int32_t radio_id, uint8_t band, uint8_t chip_type, char const* ifname,
                                      mac_bytes const& mac) {
    kestrix_hw_info info{};
    info.radio_id = radio_id;
    info.band = band;
    info.chip_type = chip_type;
    // The struct is zeroed and the last byte is left alone, so a name that is too long is cut but
    // still terminated.
    std::strncpy(info.ifname, ifname, sizeof(info.ifname) - 1);
    std::copy(mac.begin(), mac.end(), info.mac);
    entries_.push_back(info);
    return *this;
}

hw_description& hw_description::lifetest(bool on) {
    infos_.lifetest = on;
    return *this;
}

hw_description& hw_description::outdoor(bool on) {
    infos_.outdoor = on;
    return *this;
}

hw_description& hw_description::sub_revision(uint32_t value) {
    infos_.sub_revision = value;
    return *this;
}

hw_description& hw_description::country(uint16_t code) {
    infos_.country_code = code;
    return *this;
}

kestrix_hw_infos& hw_description::get() {
    infos_.count = static_cast<uint32_t>(entries_.size());
    infos_.infos = entries_.empty() ? nullptr : entries_.data();
    return infos_;
}

configuration_builder& configuration_builder::role(int32_t role_id, int32_t radio_id, uint8_t opmode,
                                                   char const* ifname, param_list_builder* params) {
    kestrix_cfg_station entry{};
    entry.role_id = role_id;
    entry.radio_id = radio_id;
    entry.opmode = opmode;
    std::strncpy(entry.ifname, ifname, sizeof(entry.ifname) - 1);
    // Stores the address of the list inside params, so that builder must outlive this
    // configuration and should be filled before this call: records added later are not in the
    // count taken here.
    entry.params = params == nullptr ? nullptr : &params->list();
    entries_.push_back(entry);
    // The three vectors share one index per role, so each role needs its slot even when it gets no
    // TLVs.
    tlvs_.emplace_back();
    tlv_values_.emplace_back();
    return *this;
}

configuration_builder& configuration_builder::tlv(uint8_t type, std::vector<uint8_t> const& value) {
    // Belongs to the role added last, so role() must come first; back() on an empty vector is
    // undefined.
    tlv_values_.back().push_back({type, value});
    return *this;
}

kestrix_hal_configuration& configuration_builder::get() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // Rebuilt from the stored values each time, so a second get() does not double the TLVs.
        tlvs_[i].clear();
        for (auto& [type, value] : tlv_values_[i])
            tlvs_[i].push_back(kestrix_tlv_t{type, static_cast<uint8_t>(value.size()), value.data()});
        entries_[i].tlvs.count = static_cast<uint32_t>(tlvs_[i].size());
        entries_[i].tlvs.capacity = entries_[i].tlvs.count;
        entries_[i].tlvs.entries = tlvs_[i].empty() ? nullptr : tlvs_[i].data();
    }
    configuration_.count = static_cast<uint32_t>(entries_.size());
    configuration_.stations = entries_.empty() ? nullptr : entries_.data();
    return configuration_;
}

}  // namespace ostra_test
