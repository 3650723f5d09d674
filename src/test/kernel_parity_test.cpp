// The simulated kernel against captures of Debian's kernel (cfg80211 with
// mac80211_hwsim radios) answering the library's standard nl80211 requests
// and sending the events the library reads: for every capture, the same
// request (or the same cause of the event) on a simulated kernel put in the
// guest's state, compared attribute by attribute for every attribute the
// library reads, and in layout. realkernel_parity_test takes the captures.
#include "kernel_parity.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostra_test {
namespace {

TEST(kernel_parity, simulated_kernel_answers_as_the_captured_real_one) {
    for (auto const& row : parity_rows()) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(std::filesystem::exists(capture_dir() / (row.name + ".nl"))) << row.name;
        auto const diff = compare_with_sim(row, capture_dir());
        EXPECT_TRUE(diff.empty()) << row.name
                                  << (row.kept_difference.empty() ? "" : " (" + row.kept_difference + ")")
                                  << ":\n"
                                  << join(diff);
    }
}

}  // namespace
}  // namespace ostra_test
