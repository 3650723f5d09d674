#include "hal_fixture.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace ostra_test {

loaded_hal::loaded_hal() : handle_(dlopen(OSTRA_HAL_SO, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) ADD_FAILURE() << "dlopen " << OSTRA_HAL_SO << ": " << dlerror();
}

loaded_hal::~loaded_hal() {
    if (handle_ != nullptr) dlclose(handle_);
}

void* loaded_hal::symbol(char const* name) const {
    void* address = handle_ == nullptr ? nullptr : dlsym(handle_, name);
    if (address == nullptr) ADD_FAILURE() << "missing export " << name;
    return address;
}

uint32_t loaded_hal::state() const {
    // The state machine's first member is the 32-bit state.
    uint32_t value = 0;
    if (void const* object = symbol("hal_global_state")) std::memcpy(&value, object, sizeof value);
    return value;
}

void hal_test::SetUp() {
    qor::runtime::reset(qor::runtime::clock_mode::virtual_time);
    hal_ = std::make_unique<loaded_hal>();
}

void hal_test::TearDown() {
    // A failing test shows what the library said.
    if (HasFailure())
        for (auto const& r : qor::runtime::logs())
            std::fprintf(stderr, "  [%s] %s:%d %s: %s\n", qor::runtime::level_name(r.level), r.file.c_str(),
                         r.line, r.function.c_str(), r.text.c_str());
    // Work the library queued (a stopped timer's deferred destruction) runs
    // while its code is still loaded.
    qor::runtime::run_until_idle();
    hal_.reset();
    qor::runtime::reset(qor::runtime::clock_mode::virtual_time);
}

std::size_t hal_test::count_logs(qor::runtime::clog_level level, std::string const& part) const {
    std::size_t count = 0;
    for (auto const& record : qor::runtime::logs())
        if (record.logger == "ostra_hal" && record.level == level &&
            record.text.find(part) != std::string::npos)
            ++count;
    return count;
}

}  // namespace ostra_test
