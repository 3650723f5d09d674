// Loads the built libostra_hal.so as the daemon does (dlopen) and drives it
// only through its exported C functions; the runtime's log sink and event
// recorder show what it did, on the virtual clock.
#pragma once

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ostra_test {

class loaded_hal {
public:
    loaded_hal();
    loaded_hal(loaded_hal const&) = delete;
    loaded_hal& operator=(loaded_hal const&) = delete;
    ~loaded_hal();

    // Resolves an exported symbol; fails the test when it is missing.
    void* symbol(char const* name) const;
    template <class F>
    F* function(char const* name) const {
        return reinterpret_cast<F*>(symbol(name));
    }

    int32_t init() const { return function<int32_t()>("lib_hal_init")(); }
    void deinit() const { function<void()>("lib_hal_deinit")(); }
    // The lifecycle state as the exported state object holds it.
    uint32_t state() const;

private:
    void* handle_;
};

class hal_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    loaded_hal& hal() { return *hal_; }
    // Log records of the library whose text contains `part`.
    std::size_t count_logs(qor::runtime::clog_level level, std::string const& part) const;

private:
    std::unique_ptr<loaded_hal> hal_;
};

}  // namespace ostra_test
