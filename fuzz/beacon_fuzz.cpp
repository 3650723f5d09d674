// Arbitrary beacon and probe-response elements, as a scan reports them,
// through the types library's scan-entry extraction.
#include <kestrix/kestrix_types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 2) return 0;
    uint16_t const capability = static_cast<uint16_t>(data[0] | (data[1] << 8));
    // An exactly sized copy, so that any read past the elements is caught.
    std::vector<std::uint8_t> const ies(data + 2, data + size);
    kestrix_scan_entry_t entry{};
    (void)extract_scan_infos_from_beacon(ies.empty() ? nullptr : ies.data(), ies.size(), capability, &entry);
    return 0;
}
