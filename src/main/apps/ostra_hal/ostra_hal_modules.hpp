// Kernel modules of the MediaTek driver stack and the loaders that bring
// them up in the order each chip family needs.
#pragma once

#include "ostra_hal_hardware_info.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace qor::ostra_hal {

// First regular file "<name>.ko" anywhere below the module tree; -2 when none.
std::filesystem::path lookup_module_path(std::string const& name);

class kernel_module {
public:
    explicit kernel_module(std::string&& name) : name_(std::move(name)) {}

    // A module the kernel already holds counts as loaded.
    void insmod(std::string&& parameters);
    void rmmod();

    std::string const& name() const noexcept { return name_; }

private:
    std::string name_;
};

// Loading happens in the constructors; the modules stay loaded for the life
// of the system, so destruction only marks the end of the driver's use.
class logan_loader {
public:
    logan_loader();
    logan_loader(logan_loader const&) = delete;
    logan_loader& operator=(logan_loader const&) = delete;
    virtual ~logan_loader();

protected:
    kernel_module npu{"npu"};
    kernel_module hostadpt{"hostadpt"};
    kernel_module compat{"compat"};
    kernel_module cfg80211{"cfg80211"};
    kernel_module mt_wifi_osal{"mt_wifi_osal"};
    kernel_module mt_wifi{"mt_wifi"};
    kernel_module mtk_hwifi{"mtk_hwifi"};
    kernel_module connac_if{"connac_if"};
    kernel_module mtk_pci{"mtk_pci"};
    kernel_module en_npu{"en_npu"};
};

class mt7992_loader : public logan_loader {
public:
    mt7992_loader();
    ~mt7992_loader() override;

private:
    kernel_module mt7992_dbg{"mt7992_dbg"};
    kernel_module mt7992{"mt7992"};
    kernel_module mt799a{"mt799a"};
};

class mt7993_loader : public logan_loader {
public:
    mt7993_loader();
    ~mt7993_loader() override;

private:
    kernel_module mt7993_dbg{"mt7993_dbg"};
    kernel_module mt7993{"mt7993"};
    kernel_module mt799b{"mt799b"};
};

// Empty for a revision without a driver; the hardware start goes on without one.
std::unique_ptr<logan_loader> make_loader(HW_REVISION revision);

}  // namespace qor::ostra_hal
