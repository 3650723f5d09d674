// The driver's WAPP events as a test builds them: the record, and the vendor
// event (sub-command 2) that carries it.
#pragma once

#include "sim_kernel.hpp"

#include <linux/nl80211.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace ostra_test {

// A WAPP event record: id at 2, interface index at 3, data from 7.
inline std::vector<uint8_t> wapp_record(uint8_t id, uint32_t ifindex, std::size_t size,
                                        std::vector<std::pair<std::size_t, uint8_t>> const& bytes = {}) {
    std::vector<uint8_t> record(size, 0);
    record[2] = id;
    std::memcpy(record.data() + 3, &ifindex, 4);
    for (auto const& [offset, value] : bytes) record.at(offset) = value;
    return record;
}

inline qor::sim::message wapp_message(std::vector<uint8_t> const& record) {
    return qor::sim::message::vendor(2).begin_nest(NL80211_ATTR_VENDOR_DATA).put_data(1, record).end_nest();
}

}  // namespace ostra_test
