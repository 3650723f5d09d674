// The antenna test's export before the system is configured.
#include "hal_fixture.hpp"

#include <gtest/gtest.h>

namespace rt = qor::runtime;

namespace {

using antenna_test = ostra_test::hal_test;

using antenna_test_fn = void(int, char const*, unsigned int, long, char const*);

// The export is called twice, before init() and after a successful init(), because initialising
// alone does not configure the hardware; the refusal and the silence must be the same in both
// states.
TEST_F(antenna_test, antenna_test_before_configuration_logs_and_sends_nothing) {
    for (bool initialised : {false, true}) {
        if (initialised) {
            ASSERT_EQ(hal().init(), 0);
        }
        // Drops whatever init() recorded, so the emptiness check below speaks of the export alone.
        rt::clear_events();
        hal().function<antenna_test_fn>("lib_hal_perform_antenna_test")(3, "/tmp/rssi.txt", 4, 500,
                                                                        "factory");
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "3: HAL HW not configured")) << initialised;
        EXPECT_TRUE(rt::events().empty()) << initialised;
    }
    hal().deinit();
}

}  // namespace
