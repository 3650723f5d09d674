// Owning C++ handle for one record of the types library.
#pragma once

#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace qor::kestrix {

// The functions of one record type: create, clone, clear, free, compare.
template <typename Record>
struct type_function_package;

// Pastes name into the library's function names, so channel_info reaches
// kestrix_types_channel_info_clone. The record type is a separate argument because some type names
// end in _t and others do not. create is left to the two macros below, since only tables take a
// count.
#define KESTRIX_TYPE_FUNCTION_PACKAGE_COMMON(name, record)      \
    using type = record;                                        \
    static type* clone(type const* r) noexcept {                \
        return kestrix_types_##name##_clone(r);                 \
    }                                                           \
    static void clear(type* r) noexcept {                       \
        kestrix_types_##name##_clear(r);                        \
    }                                                           \
    static void free(type* r) noexcept {                        \
        kestrix_types_##name##_free(r);                         \
    }                                                           \
    static int compare(type const* a, type const* b) noexcept { \
        return kestrix_types_##name##_compare(a, b);            \
    }

// For records with a fixed create(): passing a count to the wrapper of such a record does not
// compile.
#define KESTRIX_TYPE_FUNCTION_PACKAGE(name, record)                                \
    template <>                                                                    \
    struct type_function_package<record> {                                         \
        KESTRIX_TYPE_FUNCTION_PACKAGE_COMMON(name, record)                         \
        static type* create() noexcept { return kestrix_types_##name##_create(); } \
    };

// Tables take the number of entries to make room for (0 by default).
#define KESTRIX_TYPE_FUNCTION_PACKAGE_TABLE(name, record)                                                 \
    template <>                                                                                           \
    struct type_function_package<record> {                                                                \
        KESTRIX_TYPE_FUNCTION_PACKAGE_COMMON(name, record)                                                \
        static type* create(uint32_t count = 0) noexcept { return kestrix_types_##name##_create(count); } \
    };

// Each line specialises type_function_package for one record. The primary template is only
// declared, so owned<> of a record without a line here fails to compile. New records must be added
// before the #undef lines, as tables or plain records according to their create function.
KESTRIX_TYPE_FUNCTION_PACKAGE(channel_info, kestrix_channel_info_t)
KESTRIX_TYPE_FUNCTION_PACKAGE(ssid, kestrix_ssid_t)
KESTRIX_TYPE_FUNCTION_PACKAGE(station_entry, kestrix_station_entry_t)
KESTRIX_TYPE_FUNCTION_PACKAGE(scan_entry, kestrix_scan_entry_t)
KESTRIX_TYPE_FUNCTION_PACKAGE(scan_parameter, kestrix_scan_parameter_t)
KESTRIX_TYPE_FUNCTION_PACKAGE(scan_results, kestrix_scan_results_t)
KESTRIX_TYPE_FUNCTION_PACKAGE(event_scan_results, kestrix_event_scan_results_t)
KESTRIX_TYPE_FUNCTION_PACKAGE(hw_infos, kestrix_hw_infos)
KESTRIX_TYPE_FUNCTION_PACKAGE(hal_configuration, kestrix_hal_configuration)
KESTRIX_TYPE_FUNCTION_PACKAGE(param_list, kestrix_param_list)
KESTRIX_TYPE_FUNCTION_PACKAGE(radio_measurement_req, kestrix_radio_measurement_req)
KESTRIX_TYPE_FUNCTION_PACKAGE(wnm_req, kestrix_wnm_req)
KESTRIX_TYPE_FUNCTION_PACKAGE(priv_acs_settings, kestrix_priv_acs_settings)
KESTRIX_TYPE_FUNCTION_PACKAGE(cfg_security_extended, kestrix_cfg_security_extended_t)
KESTRIX_TYPE_FUNCTION_PACKAGE_TABLE(channel_list, kestrix_channel_list)
KESTRIX_TYPE_FUNCTION_PACKAGE_TABLE(station_table, kestrix_station_table_t)
KESTRIX_TYPE_FUNCTION_PACKAGE_TABLE(radio_load_table, kestrix_radio_load_table_t)
KESTRIX_TYPE_FUNCTION_PACKAGE_TABLE(tlv_table, kestrix_tlv_table_t)

#undef KESTRIX_TYPE_FUNCTION_PACKAGE_TABLE
#undef KESTRIX_TYPE_FUNCTION_PACKAGE
#undef KESTRIX_TYPE_FUNCTION_PACKAGE_COMMON

// Owns one record: created by the constructor (std::bad_alloc when the
// library cannot allocate it), deep-copied on copy, released by the
// destructor. A moved-from wrapper holds no record.
template <typename Package>
class cpp_wrapper {
public:
    using type = typename Package::type;

    // Arguments go to the package's create (a table's entry count).
    template <typename... Args,
              typename = std::enable_if_t<!(sizeof...(Args) == 1 &&
                                            (std::is_same_v<std::decay_t<Args>, cpp_wrapper> || ...))>>
    explicit cpp_wrapper(Args&&... args) : record_(Package::create(std::forward<Args>(args)...)) {
        // A null result from create means that nothing was allocated, so there is nothing to
        // release before throwing.
        if (record_ == nullptr) throw std::bad_alloc();
    }

    // Takes over a record the library made (null allowed).
    static cpp_wrapper adopt(type* record) noexcept { return cpp_wrapper(record, adopt_tag{}); }

    // Copies of a non-const wrapper arrive here too, because the forwarding constructor excludes a
    // single cpp_wrapper argument.
    cpp_wrapper(cpp_wrapper const& other) : record_(nullptr) {
        // An empty wrapper copies to an empty one. Without this test the null that clone returns
        // for a null record would be taken for lack of memory.
        if (other.record_ == nullptr) return;
        record_ = Package::clone(other.record_);
        if (record_ == nullptr) throw std::bad_alloc();
    }
    // Emptying the source keeps the record from being freed twice.
    cpp_wrapper(cpp_wrapper&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    cpp_wrapper& operator=(cpp_wrapper const& other) {
        if (this != &other) {
            // The clone is made before anything changes, so if it throws, this wrapper keeps its
            // record. After the swap, copy's destructor frees the old one.
            cpp_wrapper copy(other);
            std::swap(record_, copy.record_);
        }
        return *this;
    }
    cpp_wrapper& operator=(cpp_wrapper&& other) noexcept {
        // Without this test a self-move would free the record and then store the freed pointer
        // again.
        if (this != &other) {
            Package::free(record_);
            record_ = std::exchange(other.record_, nullptr);
        }
        return *this;
    }
    // Also runs for empty wrappers; the library's free functions ignore null.
    ~cpp_wrapper() { Package::free(record_); }

    // Lends the record without giving it up: the caller must not free it, and the pointer dies
    // with the record when the wrapper is destroyed or assigned to. A const wrapper still gives
    // write access to the record.
    type* get() const noexcept { return record_; }
    type* operator->() const noexcept { return record_; }
    // Needs a record. After a move, release() or adopt(nullptr) there is none, so test the wrapper
    // first.
    type& operator*() const noexcept { return *record_; }
    explicit operator bool() const noexcept { return record_ != nullptr; }

    // Hands the record over (to the daemon, for instance); the wrapper is empty afterwards.
    type* release() noexcept { return std::exchange(record_, nullptr); }
    // Releases what the record owns and zeroes it; the record itself stays.
    void clear() noexcept { Package::clear(record_); }

    // Compares contents, not pointers: a wrapper and its copy are equal although they own separate
    // records.
    friend bool operator==(cpp_wrapper const& a, cpp_wrapper const& b) noexcept {
        return Package::compare(a.record_, b.record_) == 0;
    }
    friend bool operator!=(cpp_wrapper const& a, cpp_wrapper const& b) noexcept { return !(a == b); }

private:
    // Private tag that separates taking over an existing record from the forwarding constructor,
    // which would hand its arguments to create.
    struct adopt_tag {};
    cpp_wrapper(type* record, adopt_tag) noexcept : record_(record) {}

    // Either null or a record that this wrapper alone must free.
    type* record_;
};

// Shorthand by record type: owned<kestrix_channel_list>(16) creates a list with room for 16
// entries and none in use.
template <typename Record>
using owned = cpp_wrapper<type_function_package<Record>>;

}  // namespace qor::kestrix
