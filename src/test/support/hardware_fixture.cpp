#include "hardware_fixture.hpp"

#include "logs.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_wrapper.hpp"

#include <runtime/runtime_sim.hpp>

namespace ostra_test {

void hardware_fixture::SetUp() {
    qor::runtime::reset();
    root_ = std::make_unique<qor::sim::board_root>("/bin/true");
    qor::ostra_hal::set_filesystem_root(root_->path());
    qor::ostra_hal::set_kernel(&kernel_);
}

void hardware_fixture::TearDown() {
    if (HasFailure()) print_logs();
    hardware_.reset();
    qor::runtime::run_until_idle();
    qor::ostra_hal::set_kernel(nullptr);
    qor::ostra_hal::set_filesystem_root("/");
}

void hardware_fixture::start_hardware() {
    state_.transition(qor::ostra_hal::global_state::module_initialized);
    hardware_ = std::make_unique<qor::ostra_hal::hardware_context>(*infos_.get(), state_);
}

}  // namespace ostra_test
