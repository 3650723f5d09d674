// Tests against Debian's kernel with mac80211_hwsim radios. They run inside
// the guest of scripts/realkernel.sh, which sets OSTRA_REALKERNEL=1; anywhere
// else they skip. Inside the guest nothing skips: a missing radio fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace ostra_test {

inline bool in_real_kernel_guest() {
    char const* marker = std::getenv("OSTRA_REALKERNEL");
    return marker != nullptr && std::string_view(marker) == "1";
}

}  // namespace ostra_test

// In a test body or SetUp.
#define OSTRA_REQUIRE_REAL_KERNEL()                                                             \
    do {                                                                                        \
        if (!ostra_test::in_real_kernel_guest())                                                \
            GTEST_SKIP() << "needs the real-kernel guest: scripts/realkernel-tests.sh runs it"; \
    } while (false)
