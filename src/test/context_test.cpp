/*
 * Exercises the library's global state machine, the context text built on it, and the frame that
 * exported functions run in. The state decides whether deinitialisation is accepted and whether
 * run_export() calls the work it is given. Several tests drive the process-wide hal_global_state
 * and hal_context directly, so the fixture has to put them back after each test. Tests that only
 * need a state or its text use a local machine instead.
 */
#include "ostra_hal_api.hpp"
#include "ostra_hal_context.hpp"

#include "include/ostra_hal.h"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_wrapper.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

using namespace qor::ostra_hal;
namespace rt = qor::runtime;

namespace {

class context_test : public ::testing::Test {
protected:
    void SetUp() override { rt::reset(); }
    // These globals outlive a test, so each one is put back by hand. The kernel pointer may refer
    // to a local of the test body, which is already destroyed at this point, and must not reach
    // the next test.
    void TearDown() override {
        hal_context.reset();
        set_kernel(nullptr);
        set_filesystem_root("/");
        hal_global_state.transition(global_state::uninitialized);
    }
};

std::string text_of(global_state state) {
    std::ostringstream os;
    os << state;
    return os.str();
}

// The predicates build on each other: configuring and configured both count as initialised with
// hardware up, but exclude one another. So is_configured() is false while a configuration is still
// in progress.
TEST_F(context_test, state_names_and_predicates) {
    struct row {
        global_state state;
        char const* name;
        bool initialised, hw, configuring, configured;
    } const rows[] = {
        {global_state::uninitialized, "global_state::uninitialized", false, false, false, false},
        {global_state::module_initialized, "global_state::module_initialized", true, false, false, false},
        {global_state::hardware_initialized, "global_state::hardware_initialized", true, true, false, false},
        {global_state::configuring, "global_state::configuring", true, true, true, false},
        {global_state::configured, "global_state::configured", true, true, false, true},
    };
    for (auto const& r : rows) {
        // A new machine for each row is moved straight to the state under test, leaving
        // hal_global_state alone.
        global_state_machine machine;
        machine.transition(r.state);
        EXPECT_EQ(text_of(r.state), r.name);
        EXPECT_EQ(machine.is_initialised(), r.initialised) << r.name;
        EXPECT_EQ(machine.is_hw_initialised(), r.hw) << r.name;
        EXPECT_EQ(machine.is_configuring(), r.configuring) << r.name;
        EXPECT_EQ(machine.is_configured(), r.configured) << r.name;
    }
    // A value that matches no state prints as empty text instead of throwing.
    EXPECT_EQ(text_of(static_cast<global_state>(5)), "");
}

TEST_F(context_test, transition_logs_even_to_the_same_state) {
    global_state_machine machine;
    machine.transition(global_state::uninitialized);
    EXPECT_TRUE(rt::logged(
        CLOG_LEVEL_INFO, "State transition from global_state::uninitialized to global_state::uninitialized"));
    // Stops the test here if nothing was logged, since back() on an empty container is undefined.
    ASSERT_FALSE(rt::logs().empty());
    auto const& record = rt::logs().back();
    EXPECT_EQ(record.logger, "ostra_hal");
    EXPECT_EQ(record.function, "transition");
    // Searches for the file name only, because the recorded path may have directories in front of
    // it.
    EXPECT_NE(record.file.find("ostra_hal_context.hpp"), std::string::npos);
    EXPECT_GT(record.line, 0);
}

// The state is forced to configured after a plain init, which is enough for lib_hal_deinit() to
// refuse. A refusal must leave everything in place: the state, the owned context and the raw
// pointer in aicmd_initialiser.
TEST_F(context_test, deinit_is_refused_while_hardware_is_up) {
    ASSERT_EQ(lib_hal_init(), 0);
    hal_global_state.transition(global_state::configured);
    lib_hal_deinit();
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "HAL HW still initialised"));
    EXPECT_EQ(hal_global_state.state(), global_state::configured);
    // Comparing the state alone would miss a move to uninitialized and back; the log would show
    // it.
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_INFO, "to global_state::uninitialized"));
    EXPECT_NE(hal_context, nullptr);
    EXPECT_EQ(aicmd_initialiser::context, hal_context.get());
}

// Without a hardware context the text ends after the state line; the next test covers the longer
// form.
TEST_F(context_test, context_text) {
    global_state_machine machine;
    machine.transition(global_state::module_initialized);
    global_context context(machine);
    std::ostringstream os;
    os << context;
    EXPECT_EQ(os.str(), "global context:\nglobal_state::module_initialized\n");
}

// The text the sanity report shows for the default board, as a router
// engineer reads it; not derived from the registry's own printing.
TEST_F(context_test, default_board_context_text) {
    qor::sim::sim_kernel kernel;
    qor::sim::board_root root("/bin/true");
    qor::sim::hw_infos infos(qor::sim::default_board());
    set_filesystem_root(root.path());
    set_kernel(&kernel);
    ASSERT_EQ(lib_hal_init(), 0);
    // Installed directly instead of through an exported call, so the matching state transition is
    // made by hand below. It has to come before printing, as the second line of the text names the
    // state.
    hal_context->hardware() = std::make_unique<hardware_context>(*infos.get(), hal_global_state);
    hal_global_state.transition(global_state::hardware_initialized);
    std::ostringstream os;
    os << *hal_context;
    // Released while the simulated kernel, board root and hardware infos still exist. They are
    // locals of this test and would be gone by the time TearDown resets hal_context.
    hal_context->hardware().reset();
    // The radios come in the registry's hash-map order; no channel list is
    // read before a configuration.
    EXPECT_EQ(os.str(),
              "global context:\n"
              "global_state::hardware_initialized\n"
              "hardware context:\n"
              "configuration {revision=295.0,\tcountry=DE}\n"
              "radio 1ifname rai0: Channel list (0):\n"
              "\n"
              "No station interface\n"
              "\n"
              "radio 0ifname ra0: Channel list (0):\n"
              "\n"
              "No station interface\n"
              "\n"
              "\n");
}

// Whatever the work throws must come out as a return code. Negative codes pass through (-11 stays
// -11) and a positive errno is negated (EBUSY, 16, becomes -16). A code of 0 or 70000 names no
// usable error and becomes the generic 0x80000001, which reads as -2147483647 in a signed 32-bit
// integer. Other exceptions give that same code, with the what() text logged when there is one.
TEST_F(context_test, export_frame_translates_every_failure) {
    // Satisfies needs::configured, so every row gets past the state check and reaches its work.
    hal_global_state.transition(global_state::configured);
    struct row {
        char const* name;
        // A lambda that only throws would deduce void, so those rows state int32_t to fit this
        // signature.
        std::function<int32_t()> work;
        int32_t result;
        char const* logged;
    } const rows[] = {
        {"success", [] { return 0; }, 0, nullptr},
        {"status exception", []() -> int32_t { throw kestrix_status_exception(-11); }, -11,
         "7: Error while setting channel: -11"},
        {"driver refusal as a positive errno", []() -> int32_t { throw kestrix_status_exception(EBUSY); },
         -EBUSY, "7: Error while setting channel: -16"},
        {"generic failure", []() -> int32_t { throw kestrix_status_exception(int32_t(0x80000001)); },
         int32_t(0x80000001), "7: Error while setting channel: -2147483647"},
        {"status exception without a cause", []() -> int32_t { throw kestrix_status_exception(0); },
         int32_t(0x80000001), "7: Error while setting channel: -2147483647"},
        {"positive code outside errno", []() -> int32_t { throw kestrix_status_exception(70000); },
         int32_t(0x80000001), "7: Error while setting channel: -2147483647"},
        {"standard exception", []() -> int32_t { throw std::out_of_range("no radio 9"); },
         int32_t(0x80000001), "7: Unknown error while setting channel: no radio 9"},
        {"anything else", []() -> int32_t { throw 3; }, int32_t(0x80000001),
         "7: Unknown error while setting channel"},
    };
    for (auto const& r : rows) {
        rt::clear_logs();
        EXPECT_EQ(run_export(needs::configured, export_id(7), "setting channel", r.work), r.result) << r.name;
        // Null in the success row, which expects no particular message.
        if (r.logged != nullptr) {
            EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, r.logged)) << r.name;
        }
    }
}

// A refused call returns the same generic code as a failed one, so the result alone cannot show
// whether the work ran; `ran` records that separately. The configuring state meets
// needs::hw_initialised but not needs::configured, and needs::any passes even when uninitialized.
TEST_F(context_test, export_frame_refuses_by_state_without_running_the_work) {
    struct row {
        global_state state;
        needs need;
        bool allowed;
    } const rows[] = {
        {global_state::hardware_initialized, needs::configured, false},
        {global_state::configuring, needs::configured, false},
        {global_state::configured, needs::configured, true},
        {global_state::module_initialized, needs::hw_initialised, false},
        {global_state::configuring, needs::hw_initialised, true},
        {global_state::uninitialized, needs::any, true},
    };
    for (auto const& r : rows) {
        hal_global_state.transition(r.state);
        // Comes after the transition, which logs as well, and drops any refusal left by the
        // previous row.
        rt::clear_logs();
        bool ran = false;
        int32_t const result = run_export(r.need, export_id(3), "reading", [&] {
            ran = true;
            return 0;
        });
        EXPECT_EQ(ran, r.allowed) << text_of(r.state);
        EXPECT_EQ(result, r.allowed ? 0 : int32_t(0x80000001)) << text_of(r.state);
        // The message must appear exactly when the call is refused. Its wording is the same for
        // both kinds of need, even where only the hardware was required.
        EXPECT_EQ(rt::logged(CLOG_LEVEL_ERROR, "3: HAL HW not configured"), !r.allowed) << text_of(r.state);
    }
    // These helpers log and return the code in one call, so an export can return their result
    // directly: -22 is -EINVAL and -16 is -EBUSY.
    EXPECT_EQ(invalid_argument(export_id(4), "Invalid sta_info"), -22);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "4: Invalid sta_info"));
    EXPECT_EQ(role_not_active("wlan0"), -16);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Role wlan0 not active yet!"));
}

}  // namespace
