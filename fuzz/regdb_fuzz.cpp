// Arbitrary bytes as the regulatory database: read with its bounds checked,
// then every country it holds turned into channel answers for each band.
#include "regulatory.hpp"

#include <linux/nl80211.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace qor::sim;
    regulatory_db db;
    try {
        db = parse_regulatory_db(data, size);
    } catch (regdb_error const&) {
        // A refused file is the answer to bad bytes; only crashes count.
        return 0;
    }
    for (auto const& [code, domain] : db)
        for (unsigned band : {NL80211_BAND_2GHZ, NL80211_BAND_5GHZ, NL80211_BAND_6GHZ})
            (void)derive_channels(domain, band, driver_channels(band));
    return 0;
}
