// Arbitrary parameter lists from the daemon: a claimed record count, then
// the record buffer. Walks the list with the iterator and folds it into a
// configuration twice (the second time over the stored state), and reads
// the SSID record and the flag word from what it stored.
#include "ostra_hal_config.hpp"

#include <runtime/runtime_sim.hpp>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

// Undefined behaviour is a finding, not a note in the log.
extern "C" char const* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < sizeof(uint32_t)) return 0;
    qor::runtime::reset();

    kestrix_param_list list{};
    std::memcpy(&list.count, data, sizeof(list.count));
    // An exact-size copy, so a read past the records is caught.
    std::vector<uint8_t> records(data + sizeof(uint32_t), data + size);
    list.size = static_cast<uint32_t>(records.size());
    list.params = records.empty() ? nullptr : reinterpret_cast<kestrix_param*>(records.data());

    kestrix_paramlist_iter iterator{};
    if (kestrix_paramlist_iter_init(&iterator, &list, 0) == 0) {
        uint32_t sum = 0;
        while (kestrix_param const* param = kestrix_paramlist_iter_next(&iterator)) {
            sum += param->id;
            for (std::size_t i = 0; i < qor::ostra_hal::param_length(*param); ++i) sum += param->payload[i];
        }
        (void)sum;
    }

    try {
        qor::ostra_hal::wlan_config config;
        bool changed = false;
        config.update(list, changed);
        config.update(list, changed);
        std::ostringstream out;
        out << config;
        for (auto const& mac : config.mac_list()) out << mac;
        // The readers of the SSID record and the flag word, which hostapd's
        // commands and the driver profile share.
        if (kestrix_param const* ssid = config.find(qor::ostra_hal::param_ssid)) {
            try {
                out << qor::ostra_hal::param_ssid_text(*ssid, "fuzz");
            } catch (qor::ostra_hal::kestrix_status_exception const&) {
            } catch (std::out_of_range const&) {
            }
        }
        if (kestrix_param const* features = config.find(qor::ostra_hal::param_features)) {
            try {
                out << qor::ostra_hal::param_bits(*features);
            } catch (std::out_of_range const&) {
            }
        }
    } catch (qor::ostra_hal::kestrix_status_exception const&) {
    }
    return 0;
}
