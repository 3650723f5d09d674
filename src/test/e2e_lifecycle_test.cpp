/*
 * Runs the module through init and deinit without starting any hardware, and inspects which
 * symbols the built library exports. The state moves from 0 to 1 on init and back to 0 on deinit;
 * a call made in the wrong state must leave it alone. Results are judged by return value, by state
 * and by counting log lines, so a duplicate message fails a test just as a missing one does.
 */
#include "hal_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rt = qor::runtime;

namespace {

using lifecycle = ostra_test::hal_test;

constexpr int32_t failure = static_cast<int32_t>(0x80000001);

TEST_F(lifecycle, init_twice_is_refused_and_logged_once) {
    EXPECT_EQ(hal().init(), 0);
    EXPECT_EQ(hal().init(), failure);
    EXPECT_EQ(hal().state(), 1u);
    EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "HAL module already initialised"), 1u);
    // The short prefix counts every transition, so the refused second init must not have logged
    // one; the check after it pins down which transition it was.
    EXPECT_EQ(count_logs(CLOG_LEVEL_INFO, "State transition from"), 1u);
    EXPECT_EQ(
        count_logs(CLOG_LEVEL_INFO,
                   "State transition from global_state::uninitialized to global_state::module_initialized"),
        1u);
    hal().deinit();
}

// No return value is checked for deinit, so the refusal is observed through the error line, the
// unchanged state and the absence of a transition.
TEST_F(lifecycle, deinit_before_init_is_refused) {
    hal().deinit();
    EXPECT_EQ(count_logs(CLOG_LEVEL_ERROR, "HAL module not initialised"), 1u);
    EXPECT_EQ(hal().state(), 0u);
    EXPECT_EQ(count_logs(CLOG_LEVEL_INFO, "State transition"), 0u);
}

TEST_F(lifecycle, init_then_deinit_returns_to_uninitialized_and_publishes_the_context_meanwhile) {
    auto** published = static_cast<void**>(hal().symbol("_ZN3qor9ostra_hal17aicmd_initialiser7contextE"));
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(*published, nullptr);
    ASSERT_EQ(hal().init(), 0);
    EXPECT_NE(*published, nullptr);
    hal().deinit();
    EXPECT_EQ(*published, nullptr);
    EXPECT_EQ(hal().state(), 0u);
    EXPECT_EQ(
        count_logs(CLOG_LEVEL_INFO,
                   "State transition from global_state::module_initialized to global_state::uninitialized"),
        1u);
    EXPECT_EQ(hal().init(), 0) << "the module can start again";
    hal().deinit();
}

TEST_F(lifecycle, trivial_exports_answer_in_every_state) {
    auto enable = hal().function<int32_t()>("lib_hal_enable_config_tracing");
    auto disable = hal().function<int32_t()>("lib_hal_disable_config_tracing");
    auto abbrev = hal().function<char const*()>("lib_hal_get_sanity_module_abbrev");
    // Round 0 runs before init and round 1 after it. The init that ends round 1 is refused and
    // leaves the state at 1, so a single deinit is enough.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(enable(), 0);
        EXPECT_EQ(disable(), 0);
        EXPECT_STREQ(abbrev(), "mtk");
        hal().init();
    }
    hal().deinit();
}

TEST_F(lifecycle, only_the_daemon_interface_is_exported) {
    std::string const command = std::string("nm -D --defined-only ") + OSTRA_HAL_SO;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    std::vector<std::string> exported;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string name(line);
        // The symbol name is the last column, and fgets keeps the newline: "0000 T lib_hal_init\n"
        // is cut to "lib_hal_init\n", and pop_back then drops the newline.
        name = name.substr(name.rfind(' ') + 1);
        name.pop_back();
        exported.push_back(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_FALSE(exported.empty());
    for (auto const& name : exported) {
        // Searching backwards from position 0 can match only at the start, which makes each of
        // these a prefix test.
        bool const allowed = name.rfind("lib_hal_", 0) == 0 || name.rfind("ostra_hal_sim_", 0) == 0 ||
                             name == "hal_global_state" || name == "hal_context" ||
                             name.rfind("_ZN3qor9ostra_hal17aicmd_initialiser7contextE", 0) == 0 ||
                             name.rfind("_ZN3qor9ostra_hal17sanity_report_map", 0) == 0 ||
                             name.rfind("OSTRA_HAL", 0) == 0;  // version node
        EXPECT_TRUE(allowed) << name;
    }
    EXPECT_NE(std::find(exported.begin(), exported.end(), "lib_hal_init"), exported.end());
}

}  // namespace
