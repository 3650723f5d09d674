#include "param_list_builder.hpp"

#include <algorithm>
#include <cstring>

namespace ostra_test {

namespace {

void put_le32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

param_list_builder& param_list_builder::add(uint32_t id, std::vector<uint8_t> const& payload) {
    auto const length = std::min<std::size_t>(payload.size(), sizeof(kestrix_param::payload));
    return add_claiming(id, static_cast<uint16_t>(length), payload);
}

param_list_builder& param_list_builder::add_claiming(uint32_t id, uint16_t length,
                                                     std::vector<uint8_t> const& payload) {
    kestrix_param record{};
    record.id = id;
    record.length = length;
    std::memcpy(record.payload, payload.data(), std::min(payload.size(), sizeof(record.payload)));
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

param_list_builder& param_list_builder::add_role_ids(uint32_t id, std::vector<int32_t> const& ids) {
    std::vector<uint8_t> bytes(ids.size() * 4);
    for (std::size_t i = 0; i < ids.size(); ++i)
        put_le32(bytes.data() + 4 * i, static_cast<uint32_t>(ids[i]));
    return add(id, bytes);
}

param_list_builder& param_list_builder::add_mac_list(uint32_t id, uint8_t enabled, uint8_t policy,
                                                     std::vector<mac_bytes> const& macs) {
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
    put_le32(records_.back().payload + 2, count);
    return *this;
}

kestrix_param_list& param_list_builder::list() {
    return list_claiming(static_cast<uint32_t>(records_.size()));
}

kestrix_param_list& param_list_builder::list_claiming(uint32_t claimed_count) {
    list_.count = claimed_count;
    list_.size = static_cast<uint32_t>(records_.size() * sizeof(kestrix_param));
    list_.params = records_.empty() ? nullptr : records_.data();
    return list_;
}

}  // namespace ostra_test
