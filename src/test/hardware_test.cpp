// Hardware teardown from every state that has hardware, reached directly on
// the library's state machine (configuration arrives through its own calls).
#include "include/ostra_hal.h"
#include "ostra_hal_config.hpp"
#include "ostra_hal_context.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_wrapper.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;

namespace {

// Each round initializes the library, puts a hardware context in place, moves to the state under
// test, tears the hardware down and deinitializes again, so the next round starts from
// uninitialized.
TEST(hardware_teardown, from_every_hardware_state_sends_hw_deinit_0_and_returns_to_module_initialized) {
    qor::sim::sim_kernel kernel;
    qor::sim::board_root root("/bin/true");
    qor::sim::hw_infos infos(qor::sim::default_board());
    set_filesystem_root(root.path());
    set_kernel(&kernel);
    for (global_state state :
         {global_state::hardware_initialized, global_state::configuring, global_state::configured}) {
        // The printed state labels failures and is also the second line expected in the context
        // dump below.
        std::ostringstream name;
        name << state;
        // Clearing recorded events here is what lets the check after teardown demand exactly one.
        rt::reset();
        ASSERT_EQ(lib_hal_init(), 0);
        // The hardware context is given the global state machine itself, so the transition on the
        // next line acts on the object it was built with.
        hal_context->hardware() = std::make_unique<hardware_context>(*infos.get(), hal_global_state);
        hal_global_state.transition(state);
        std::ostringstream registry, context;
        registry << hal_context->hardware()->config();
        context << *hal_context;
        EXPECT_FALSE(registry.str().empty());
        EXPECT_EQ(context.str(),
                  "global context:\n" + name.str() + "\nhardware context:\n" + registry.str() + "\n");

        lib_hal_hardware_deinit();
        ASSERT_EQ(rt::events().size(), 1u) << name.str();
        EXPECT_EQ(rt::events()[0].channel, "hw_deinit") << name.str();
        // Starting at -1 keeps the check for 0 from passing on the initial value.
        int32_t status = -1;
        std::memcpy(&status, rt::events()[0].data.data(), sizeof status);
        EXPECT_EQ(status, 0) << name.str();
        EXPECT_EQ(hal_global_state.state(), global_state::module_initialized) << name.str();
        EXPECT_EQ(hal_context->hardware(), nullptr) << name.str();
        EXPECT_EQ(rt::watched_descriptors(), 0u) << name.str() << ": the nl80211 receiver is gone";
        lib_hal_deinit();
        EXPECT_EQ(hal_global_state.state(), global_state::uninitialized) << name.str();
    }
    // The kernel is a local of this test, so the library must let go of its address before the
    // function returns.
    set_kernel(nullptr);
    set_filesystem_root("/");
}

}  // namespace
