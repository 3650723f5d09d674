#include "ostra_hal_role.hpp"

#include "ostra_hal_kernel.hpp"

#include <cstring>
#include <ostream>
#include <stdexcept>

namespace qor::ostra_hal {

namespace {

std::string interface_name(char const (&text)[KESTRIX_IFNAME_SIZE]) {
    return std::string(text, strnlen(text, sizeof(text)));
}

kestrix_param_list const& parameter_list(kestrix_cfg_station const& entry) {
    if (entry.params == nullptr) {
        OSTRA_LOG_ERROR("Invalid param list given for role " << entry.role_id);
        throw kestrix_status_exception(-22);
    }
    return *entry.params;
}

}  // namespace

role::role(radio const& owner, kestrix_cfg_station const& entry)
    : id(entry.role_id),
      owner(owner),
      opmode(entry.opmode),
      name(interface_name(entry.ifname)),
      config(parameter_list(entry)),
      mac(config.at(param_own_mac).payload),
      mld_address(std::make_unique<mac_addr>()) {}

role::~role() = default;

unsigned role::get_ifindex() const {
    if (ifindex == 0) ifindex = kernel().if_nametoindex(name.c_str());
    return ifindex;
}

void role::update_config(kestrix_cfg_station const& entry, bool& changed) {
    config.update(parameter_list(entry), changed);
}

void role::update_config(kestrix_cfg_station const& entry) {
    bool changed = false;
    update_config(entry, changed);
}

void role::reset_interface() noexcept {
    ifindex = 0;
}

bool role::is_enabled() const {
    return config.at(param_enabled).payload[0] != 0;
}

std::ostream& operator<<(std::ostream& os, role const& r) {
    char const* const opmode = kestrix_str_role_opmode(r.get_opmode());
    os << "role " << r.get_id() << '\n'
       << "name: " << r.get_name() << ", idx: " << r.get_ifindex() << ", opmode: " << (opmode ? opmode : "")
       << ", mac: " << r.get_mac() << ", state: " << (r.is_enabled() ? "enabled" : "disabled") << "/"
       << (r.is_up() ? "active" : "inactive");
    return os;
}

}  // namespace qor::ostra_hal
