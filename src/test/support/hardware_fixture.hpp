// The library's hardware context in the test's own process, on the simulated
// default board: a root of its own whose hostapd does nothing, the simulated
// kernel behind the seam, and the registry, nl80211 receiver and loaders the
// hardware start builds. A test arranges the kernel, then starts the hardware.
#pragma once

#include "ostra_hal_context.hpp"
#include "sim_board.hpp"
#include "sim_kernel.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace ostra_test {

class hardware_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    // The library's log is printed when the test failed.
    void TearDown() override;

    // The hardware context of the board, the state module_initialized.
    void start_hardware();

    qor::sim::sim_kernel kernel_;
    std::unique_ptr<qor::sim::board_root> root_;
    qor::sim::hw_infos infos_{qor::sim::default_board()};
    qor::ostra_hal::global_state_machine state_;
    std::unique_ptr<qor::ostra_hal::hardware_context> hardware_;
};

}  // namespace ostra_test
