// The loaded library on the simulated default board: a root of its own, the
// simulated kernel behind the seam (with the radios' interfaces) and, once
// the hardware starts, the simulated hostapd as the library's child.
#pragma once

#include "hal_fixture.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"

#include <filesystem>
#include <memory>

namespace ostra_test {

class board_test : public hal_test {
protected:
    // Interface indexes the simulated kernel gives the radios' interfaces.
    static constexpr unsigned ra0_index = 4;
    static constexpr unsigned rai0_index = 5;

    void SetUp() override;
    void TearDown() override;

    // Module and hardware started, hostapd ready; nothing configured.
    void start_hardware(qor::sim::hostapd::script const& script = qor::sim::hostapd::script());

    std::filesystem::path const& root() const { return root_->path(); }

    qor::sim::sim_kernel kernel_;
    std::unique_ptr<qor::sim::board_root> root_;
};

}  // namespace ostra_test
