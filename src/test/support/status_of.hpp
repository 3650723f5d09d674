// The status a call throws as kestrix_status_exception, 0 when it returns.
#pragma once

#include "ostra_hal_types.hpp"

#include <cstdint>

namespace ostra_test {

template <class F>
int32_t status_of(F&& f) {
    try {
        f();
    } catch (qor::ostra_hal::kestrix_status_exception const& e) {
        return e.status();
    }
    return 0;
}

}  // namespace ostra_test
