/*
 * Finds driver modules below the module tree and loads them into the kernel, through kernel() so
 * that a replacement kernel sees the same calls. make_loader picks a loader by hardware revision;
 * constructing it runs the logan_loader constructor first, which loads the shared stack, and then
 * the chip's own modules. A failed load throws out of the constructor and leaves the modules
 * loaded so far in the kernel.
 */
#include "ostra_hal_modules.hpp"

#include "ostra_hal_kernel.hpp"
#include "ostra_hal_types.hpp"
#include "ostra_hal_wrapper.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace qor::ostra_hal {

namespace {

constexpr char module_extension[] = ".ko";
constexpr char chip_module_parameters[] = "option_type=1 rro_mode=5 intr_option_set=4";

}  // namespace

// The name must match exactly: "mt_wifi" finds mt_wifi.ko, but not mt_wifi.ko.xz, whose extension
// is .xz. With several matches the directory iteration order decides.
std::filesystem::path lookup_module_path(std::string const& name) {
    for (auto const& entry : std::filesystem::recursive_directory_iterator(target_path("/lib/modules"))) {
        auto const& path = entry.path();
        if (path.stem() != name || path.extension() != module_extension) continue;
        // The file is opened without following links, so a link or a
        // directory named like the module would only fail later.
        if (!std::filesystem::is_regular_file(entry.symlink_status())) continue;
        return path;
    }
    OSTRA_LOG_ERROR("No module named '" << name << "' found");
    throw kestrix_status_exception(-ENOENT);
}

void kernel_module::insmod(std::string&& parameters) {
    auto const path = lookup_module_path(name_);
    fd_wrapper file(path, O_RDONLY | O_NOFOLLOW);
    auto const size = static_cast<unsigned long>(file.get_file_stats().st_size);
    mmap_wrapper image(nullptr, size, PROT_READ, MAP_SHARED, file.get_fd(), 0);

    OSTRA_LOG_INFO("insmod " << path << " " << parameters);
    if (kernel().init_module(image.address(), size, parameters.c_str()) == 0) return;
    // Saved at once, because the logging below may change errno.
    int const error = errno;
    if (error == EEXIST) {
        OSTRA_LOG_WARNING("Module " << path.stem() << " already loaded; ignoring");
        return;
    }
    OSTRA_LOG_ERROR("Failed to load module " << path.stem() << ": " << std::strerror(error));
    throw kestrix_status_exception(-error);
}

void kernel_module::rmmod() {
    OSTRA_LOG_INFO("rmmod " << name_);
    // With O_NONBLOCK a module still in use fails at once instead of being waited for.
    if (kernel().delete_module(name_.c_str(), O_NONBLOCK) == 0) return;
    int const error = errno;
    OSTRA_LOG_ERROR("Error unloading module '" << name_ << "': " << std::strerror(error));
    throw kestrix_status_exception(-error);
}

// The order of these calls is the load order; the order of the members in the class plays no part.
logan_loader::logan_loader() {
    npu.insmod("");
    hostadpt.insmod("");
    compat.insmod("");
    cfg80211.insmod("");
    mt_wifi_osal.insmod("");
    mt_wifi.insmod("");
    mtk_hwifi.insmod("");
    // Before connac_if, although declared after it.
    mtk_pci.insmod("");
    connac_if.insmod("phy_alloc_mode=0");
    en_npu.insmod("");
}

logan_loader::~logan_loader() {
    OSTRA_LOG_INFO("Start unloading logan driver");
    OSTRA_LOG_INFO("Done unloading logan driver");
}

mt7992_loader::mt7992_loader() {
    mt7992.insmod(chip_module_parameters);
    mt799a.insmod("");
}

mt7992_loader::~mt7992_loader() {
    OSTRA_LOG_INFO("Start unloading mt7992 driver");
    OSTRA_LOG_INFO("Done unloading mt7992 driver");
}

mt7993_loader::mt7993_loader() {
    mt7993.insmod(chip_module_parameters);
    mt799b.insmod("");
}

mt7993_loader::~mt7993_loader() {
    OSTRA_LOG_INFO("Start unloading mt7993 driver");
    OSTRA_LOG_INFO("Done unloading mt7993 driver");
}

// The result may be null, so callers have to test it; a failed module load arrives as an exception
// instead.
std::unique_ptr<logan_loader> make_loader(HW_REVISION revision) {
    switch (revision) {
        case HW_REVISION_302:
        case HW_REVISION_309:
            return std::make_unique<mt7993_loader>();
        case HW_REVISION_295:
            return std::make_unique<mt7992_loader>();
    }
    OSTRA_LOG_ERROR("Unknown HW revision: " << static_cast<uint32_t>(revision) << ": no driver loaded");
    return nullptr;
}

}  // namespace qor::ostra_hal
