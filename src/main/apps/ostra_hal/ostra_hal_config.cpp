#include "ostra_hal_config.hpp"

#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_role_sta.hpp"
#include "ostra_hal_timer.hpp"

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/handlers.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <set>
#include <type_traits>
#include <variant>

namespace qor::ostra_hal {

namespace {

// Parameter 20: a 32-bit count at payload offset 2, the addresses from offset 6.
constexpr std::size_t mac_list_count_offset = 2;
constexpr std::size_t mac_list_first_offset = 6;
constexpr std::size_t mac_size = 6;
constexpr std::size_t ssid_max_length = 32;
// Integer division, so leftover payload bytes too few for a whole address do not count as a slot.
constexpr std::size_t mac_list_capacity = (param_payload_size - mac_list_first_offset) / mac_size;

// Assembled byte by byte, so neither the host's byte order nor the alignment of the pointer
// matters: 01 02 00 00 gives 513. Four bytes must be readable at the pointer.
uint32_t read_le32(uint8_t const* bytes) noexcept {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::size_t param_length(kestrix_param const& param) noexcept {
    return std::min<std::size_t>(param.length, param_payload_size);
}

uint32_t param_bits(kestrix_param const& param) {
    std::size_t const length = std::min<std::size_t>(param_length(param), sizeof(uint32_t));
    if (length == 0) throw std::out_of_range("flag word without bytes");
    uint32_t bits = 0;
    for (std::size_t i = 0; i < length; ++i) bits |= static_cast<uint32_t>(param.payload[i]) << (8 * i);
    return bits;
}

std::string param_ssid_text(kestrix_param const& param, std::string const& who) {
    std::size_t const length = param_length(param);
    if (length == 0) throw std::out_of_range("SSID record without its length byte");
    std::size_t const ssid_length = param.payload[0];
    if (ssid_length > ssid_max_length) {
        OSTRA_LOG_ERROR(who << " is longer than " << ssid_max_length << " bytes: " << ssid_length);
        throw kestrix_status_exception(-22);
    }
    if (ssid_length > length - 1) {
        OSTRA_LOG_ERROR(who << " claims " << ssid_length << " bytes, its record holds " << length - 1);
        throw kestrix_status_exception(-22);
    }
    std::string ssid(reinterpret_cast<char const*>(param.payload + 1), ssid_length);
    if (ssid.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        OSTRA_LOG_ERROR(who << " holds a line break or a zero byte");
        throw kestrix_status_exception(-22);
    }
    return ssid;
}

wlan_config::wlan_config(kestrix_param_list const& list) {
    update(list);
}

// Stores the raw record only. mac_list_ and mld_links_ are derived in the list overload, so
// replacing parameter 3, 8 or 20 through this one leaves them as they were.
void wlan_config::update(kestrix_param const& param) {
    // A copy: the packed record's id may sit at any address.
    uint32_t const id = param.id;
    // The last record of an id wins; ids that a later list does not mention keep their earlier
    // value, so updates accumulate.
    parameters_[id] = param;
}

void wlan_config::update(kestrix_param_list const& list) {
    // For callers with no interest in multi-link changes, such as the constructor: the links are
    // still taken over, just the flag is dropped.
    bool changed = false;
    update(list, changed);
}

void wlan_config::update(kestrix_param_list const& list, bool& changed) {
    kestrix_paramlist_iter iterator{};
    if (kestrix_status const status = kestrix_paramlist_iter_init(&iterator, &list, 0); status != 0) {
        OSTRA_LOG_ERROR("kestrix_param_list is invalid");
        throw kestrix_status_exception(status);
    }
    // Only the links the whole list leaves behind count: parameter 8 without
    // the keep bit empties them and a parameter 3 may set them again, and a
    // resend of such a list must restart nothing.
    std::vector<int> const links_before = mld_links_;
    while (kestrix_param const* param = kestrix_paramlist_iter_next(&iterator)) {
        update(*param);
        switch (param->id) {
            case param_mac_list:
                update_mac_list(*param);
                break;
            case param_mld_links:
                update_mld_links(*param);
                break;
            case param_wlan_mode:
                update_wlan_mode(*param);
                break;
            default:
                break;
        }
    }
    if (mld_links_ != links_before) changed = true;
}

// The pointer leads into the map. A later update of the same id overwrites the record in place, so
// a holder then sees the new values.
kestrix_param const* wlan_config::find(uint32_t id) const noexcept {
    auto const found = parameters_.find(id);
    return found == parameters_.end() ? nullptr : &found->second;
}

void wlan_config::update_mac_list(kestrix_param const& param) {
    uint32_t count = read_le32(param.payload + mac_list_count_offset);
    // The count comes from the payload itself, so it is cut to what the array can hold before it
    // drives the loop; otherwise the reads below would run past the record.
    if (count > mac_list_capacity) {
        OSTRA_LOG_WARNING("MAC list claims " << count << " addresses; only " << mac_list_capacity << " fit");
        count = mac_list_capacity;
    }
    // A list replaces the previous one entirely, so a count of 0 empties it. Address i starts at 6
    // + 6 * i, the third one therefore at offset 18.
    mac_list_.clear();
    for (uint32_t i = 0; i < count; ++i)
        mac_list_.emplace_back(param.payload + mac_list_first_offset + i * mac_size);
}

void wlan_config::update_mld_links(kestrix_param const& param) {
    std::size_t const count = param_length(param) / sizeof(int32_t);
    mld_links_.clear();
    mld_links_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        mld_links_.push_back(static_cast<int32_t>(read_le32(param.payload + i * sizeof(int32_t))));
}

void wlan_config::update_wlan_mode(kestrix_param const& param) {
    if ((param.payload[0] & wlan_mode_keep_mld_links) == 0) mld_links_.clear();
}

// The passphrase is masked because this output may end up in a log. Hex digits come from a table
// so that the stream's format flags stay untouched; a byte of 0xa5 prints as "a5 ". The map is
// unordered, so the sequence of lines is not fixed.
std::ostream& operator<<(std::ostream& os, wlan_config const& config) {
    static char const digits[] = "0123456789abcdef";
    for (auto const& [id, param] : config.parameters()) {
        os << "- " << id << ": ";
        if (id == param_passphrase) {
            os << "********";
        } else {
            std::size_t const length = param_length(param);
            for (std::size_t i = 0; i < length; ++i)
                os << digits[param.payload[i] >> 4] << digits[param.payload[i] & 0x0f] << ' ';
        }
        os << '\n';
    }
    return os;
}

}  // namespace qor::ostra_hal

namespace qor::ostra_hal {

namespace {

constexpr char lifetest_country[] = "XC";

// Decides in update() whether an entry becomes a role_ap or goes to the radio's station. An opmode
// not listed here takes the station path, so a new access point mode has to be added to the cases.
bool is_access_point_mode(uint8_t opmode) noexcept {
    switch (opmode) {
        case KESTRIX_ROLE_OPMODE_AP:
        case KESTRIX_ROLE_OPMODE_AP_GUEST:
        case KESTRIX_ROLE_OPMODE_AP_HOTSPOT:
        case KESTRIX_ROLE_OPMODE_AP_MESH_BACKHAUL:
        case KESTRIX_ROLE_OPMODE_AP_MESH_FRONTHAUL:
        case KESTRIX_ROLE_OPMODE_AP_IOT:
            return true;
        default:
            return false;
    }
}

// Lifetest takes precedence, and the numeric country code is then not even looked up. An unknown
// code throws out of the constructor's initializer list, before any radio has been built.
std::string country_of(kestrix_hw_infos const& hw_infos) {
    if (hw_infos.lifetest) {
        OSTRA_LOG_INFO("Lifetest is active, selecting special country '" << lifetest_country << "'");
        return lifetest_country;
    }
    char const* const code = kestrix_get_iso3166_alpha_from_num(hw_infos.country_code);
    if (code == nullptr) {
        OSTRA_LOG_ERROR("Unknown country code: " << hw_infos.country_code);
        throw kestrix_status_exception(-22);
    }
    return code;
}

}  // namespace

global_config::global_config(kestrix_hw_infos const& hw_infos)
    : revision(hw_infos.revision, hw_infos.sub_revision),
      country(country_of(hw_infos)),
      lifetest(hw_infos.lifetest) {
    if (hw_infos.outdoor) OSTRA_LOG_WARNING("Outdoor mode not supported");
    // A null array is accepted as long as the count is 0; the registry then simply has no radios.
    if (hw_infos.count != 0 && hw_infos.infos == nullptr) {
        OSTRA_LOG_ERROR("hw_infos->infos is null");
        throw kestrix_status_exception(-22);
    }
    for (uint32_t i = 0; i < hw_infos.count; ++i) {
        kestrix_hw_info const& info = hw_infos.infos[i];
        // Built before the id is checked: an entry that cannot be a radio
        // fails the description even when its id repeats.
        auto built = std::make_unique<radio>(*this, info);
        // emplace keeps the radio already registered under an id, so the repeat is destroyed here.
        // While a radio is being built, the registry passed to it has revision, country and
        // lifetest set but holds only the earlier radios.
        radios.emplace(info.radio_id, std::move(built));
    }
    // Comes last because it also invalidates the channel list of each radio, which must be
    // registered by then.
    set_country(country);
}

// Defined here because the header only forward-declares radio and delayed_timer, and the
// unique_ptr members need the complete types to delete them.
global_config::~global_config() = default;

void global_config::set_country(std::string const& code) {
    OSTRA_LOG_INFO("Country: " << code);
    netlink_socket socket(NETLINK_GENERIC);
    nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_REQ_SET_REG);
    msg.put_string(NL80211_ATTR_REG_ALPHA2, code);
    socket.send_sync(std::move(msg));
    // Done after the request, since a channel list read again before it could still describe the
    // previous regulatory domain.
    for (auto const& [id, r] : radios) r->get_channels().invalidate_channel_list();
}

namespace {

// Runs as a callback beneath libnl, so exceptions are caught here rather than thrown through C
// frames. The context is the caller's std::string, which stays as it was when the message has no
// alpha2 attribute or cannot be parsed.
int collect_alpha2(nl_msg* msg, void* context) noexcept {
    try {
        auto const attrs = nl_msg_wrapper::parse_msg(msg);
        if (auto alpha2 = attr_string(attrs, NL80211_ATTR_REG_ALPHA2))
            *static_cast<std::string*>(context) = std::move(*alpha2);
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR("Failed to read the regulatory domain: " << e.what());
    }
    return NL_SKIP;
}

}  // namespace

// One radio, whichever the unordered map yields first, is asked on behalf of all. Without a radio
// there is no wiphy to name in the request, and the answer is false.
bool global_config::verify_country() const {
    if (radios.empty()) return false;
    netlink_socket socket(NETLINK_GENERIC);
    nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_GET_REG);
    msg.put_u32(NL80211_ATTR_WIPHY, radios.begin()->second->get_wiphy_index());
    std::string reported;
    socket.send_sync(std::move(msg), collect_alpha2, &reported);
    return reported == country;
}

HW_REVISION global_config::get_hw_revision() const noexcept {
    return static_cast<HW_REVISION>(revision.first);
}

std::map<int, wlan_config> global_config::update_roles(kestrix_hal_configuration const& configuration,
                                                       bool& mld_changed) {
    if (configuration.stations == nullptr) {
        OSTRA_LOG_ERROR("no station list given");
        throw kestrix_status_exception(-22);
    }
    if (radios.empty()) {
        OSTRA_LOG_ERROR("No radio found!");
        throw kestrix_status_exception(status_failure);
    }

    std::map<int, wlan_config> configs;
    std::set<int> seen_roles;
    for (uint32_t i = 0; i < configuration.count; ++i) {
        kestrix_cfg_station const& entry = configuration.stations[i];
        if (entry.params == nullptr) {
            OSTRA_LOG_ERROR("Invalid param list given for radio " << entry.radio_id);
            throw kestrix_status_exception(-22);
        }
        radio& owner = get_radio(entry.radio_id);
        // One id names one role: taking it onto a second radio would leave
        // the registry's lookups by id finding only one of them.
        for (auto const& [radio_id, other] : radios) {
            if (other.get() == &owner) continue;
            role_sta const* station = other->get_sta_role();
            if (other->get_roles().count(entry.role_id) != 0 ||
                (station != nullptr && station->get_id() == entry.role_id)) {
                OSTRA_LOG_ERROR("Role " << entry.role_id << " already belongs to radio " << radio_id
                                        << "; refused for radio " << entry.radio_id);
                throw kestrix_status_exception(-22);
            }
        }
        // Within one radio the first entry of an id is the one the map and
        // the role agree on.
        if (!seen_roles.insert(entry.role_id).second) {
            OSTRA_LOG_WARNING("Role " << entry.role_id << " given more than once; ignoring the repeat");
            continue;
        }
        if (is_access_point_mode(entry.opmode)) {
            configs.emplace(entry.role_id, wlan_config(*entry.params));
            // Built only when the radio does not hold the role yet.
            auto const [existing, created] = owner.get_roles().try_emplace(entry.role_id, owner, entry);
            if (!created) existing->second.update_config(entry, mld_changed);
            existing->second.set_tlvs(entry.tlvs);
        } else if (role_sta* station = owner.get_sta_role()) {
            station->update_config(entry, mld_changed);
        } else {
            owner.set_sta_role(std::make_unique<role_sta>(owner, entry));
        }
    }

    if (mld_changed) {
        OSTRA_LOG_INFO("MLD groups changed; restart all radios");
        for (auto const& [id, r] : radios)
            for (auto& [role_id, ap] : r->get_roles()) ap.set_mld_group(0);
    }
    number_mld_groups();
    return configs;
}

std::vector<int> global_config::update(kestrix_hal_configuration const& configuration, nl80211_event_handler&,
                                       hal_hapd_global_control& global_control) {
    bool mld_changed = false;
    std::map<int, wlan_config> const configs = update_roles(configuration, mld_changed);
    if (mld_changed)
        for (auto const& [id, r] : radios) r->disable_all_roles();

    std::vector<int> awaited;
    for (auto const& [id, r] : radios) {
        // A radio the daemon gives no access point stays as it is.
        if (r->get_roles().empty()) continue;
        auto const enabled = r->update(configs, global_control, mld_changed);
        awaited.insert(awaited.end(), enabled.begin(), enabled.end());
    }
    return awaited;
}

// Example with access points visited as 1, 2, 3, where 1 and 2 link to each other, and no numbers
// held yet: role 1 takes group 1 and passes it to role 2; role 2 keeps it, yet the counter moves
// on to 3, which role 3 receives. Numbers therefore may have gaps, and they depend on the map's
// iteration order.
void global_config::number_mld_groups() {
    unsigned counter = 1;
    for (auto const& [id, r] : radios) {
        for (auto& [role_id, ap] : r->get_roles()) {
            // A role and the roles it links to form one group; a number one
            // of them already holds is kept for all of them.
            std::vector<role*> members{&ap};
            // Links are looked up across all radios and may also name a station. An id that no
            // radio holds throws -22.
            for (int link : ap.get_config().mld_links()) members.push_back(&get_role(link));
            uint8_t group = 0;
            for (role const* member : members)
                if (member->get_mld_group() != 0) {
                    group = member->get_mld_group();
                    break;
                }
            if (group == 0) group = static_cast<uint8_t>(counter);
            // Only members without a number receive one; a member that already has a different
            // group keeps it.
            for (role* member : members)
                if (member->get_mld_group() == 0) member->set_mld_group(group);
            ++counter;
        }
    }
}

// Fills the caller's array in place, 1 for a 5 GHz radio and 0 for other bands. An unknown radio
// id throws std::out_of_range after the entries before it have been written.
void global_config::update_radio_info(kestrix_hal_radio_info_t& info) const {
    if (info.count != 0 && info.entries == nullptr) throw kestrix_status_exception(-22);
    for (uint32_t i = 0; i < info.count; ++i)
        info.entries[i].value =
            get_radio(info.entries[i].radio_id).get_band() == KESTRIX_RADIO_BAND_5G ? 1 : 0;
}

void global_config::update_role_info(kestrix_hal_role_info_t& info) const {
    if (info.count != 0 && info.entries == nullptr) throw kestrix_status_exception(-22);
    for (uint32_t i = 0; i < info.count; ++i) info.entries[i].value = 1;
}

// A disabled role counts as ready only when it is down, so this tests agreement with the
// configuration rather than plain up state. With no roles the first loop has nothing to object to,
// and the answer rests with the radios.
bool global_config::verify_all_roles_up() const {
    // The driver's up flags first: asking hostapd about every BSS while
    // another is still down would only repeat STATUS on each event.
    for (auto const& [id, r] : radios)
        for (auto const& [role_id, ap] : r->get_roles())
            if (ap.is_up() != ap.is_enabled()) return false;
    for (auto const& [id, r] : radios)
        if (!r->verify_all_roles_up()) return false;
    return true;
}

std::set<unsigned char> global_config::get_active_bands() const {
    std::set<unsigned char> bands;
    for (auto const& [id, r] : radios)
        for (auto const& [role_id, ap] : r->get_roles())
            if (ap.is_enabled()) {
                bands.insert(r->get_band());
                // One enabled access point is enough to make the band active; only the inner loop
                // ends, and the next radio is still examined.
                break;
            }
    return bands;
}

// An average over all radios in which idle ones add 0 but still count in the divisor: one radio up
// without greenap and one down give 100 / 2 = 50. The division truncates. With greenap, a revision
// or band that the power table does not list throws from at().
unsigned global_config::get_power_consumption() const {
    if (radios.empty()) return 0;
    unsigned sum = 0;
    for (auto const& [id, r] : radios) {
        radio_context const* context = r->get_context();
        if (!r->is_any_role_up() || context == nullptr) continue;
        sum += context->greenap_enabled ? power_table().at(get_hw_revision()).at(r->get_band()) : 100;
    }
    return sum / static_cast<unsigned>(radios.size());
}

// Throws std::out_of_range for an unknown id, whereas the searches by interface, wiphy or band
// throw -22. The reference is mutable although the method is const, because constness does not
// pass through the unique_ptr.
radio& global_config::get_radio(int id) const {
    return *radios.at(id);
}

radio& global_config::get_radio_by_ifindex(unsigned ifindex) const {
    // 0 is the index of every interface that does not exist.
    if (ifindex == 0) throw kestrix_status_exception(-22);
    for (auto const& [id, r] : radios)
        if (r->get_ifindex() == ifindex) return *r;
    throw kestrix_status_exception(-22);
}

// Without the zero check of the interface lookups, because wiphy numbering starts at 0.
radio& global_config::get_radio_by_wiphy(unsigned wiphy) const {
    for (auto const& [id, r] : radios)
        if (r->get_wiphy_index() == wiphy) return *r;
    throw kestrix_status_exception(-22);
}

// When several radios share a band, the first one the unordered map yields is returned, so callers
// should not count on a particular one.
radio& global_config::get_radio_by_band(unsigned char band) const {
    for (auto const& [id, r] : radios)
        if (r->get_band() == band) return *r;
    throw kestrix_status_exception(-22);
}

// The station is tried first since it is kept apart from the access point map. Unknown ids throw
// std::out_of_range here, but -22 in the overload that takes only a role id.
role& global_config::get_role(int radio_id, int role_id) const {
    radio& r = get_radio(radio_id);
    if (role_sta* station = r.get_sta_role(); station != nullptr && station->get_id() == role_id)
        return *station;
    return r.get_roles().at(role_id);
}

role_ap& global_config::get_role_ap(int radio_id, int role_id) const {
    return get_radio(radio_id).get_roles().at(role_id);
}

// Finding a role without its radio relies on an id belonging to one radio only, which update()
// enforces.
role& global_config::get_role(int role_id) const {
    for (auto const& [id, r] : radios) {
        if (role_sta* station = r->get_sta_role(); station != nullptr && station->get_id() == role_id)
            return *station;
        if (auto found = r->get_roles().find(role_id); found != r->get_roles().end()) return found->second;
    }
    throw kestrix_status_exception(-22);
}

role_ap& global_config::get_role_ap(int role_id) const {
    for (auto const& [id, r] : radios)
        if (auto found = r->get_roles().find(role_id); found != r->get_roles().end()) return found->second;
    throw kestrix_status_exception(-22);
}

role& global_config::get_role_by_ifindex(unsigned ifindex) const {
    if (ifindex == 0) throw kestrix_status_exception(-22);
    for (auto const& [id, r] : radios) {
        if (role_sta* station = r->get_sta_role(); station != nullptr && station->get_ifindex() == ifindex)
            return *station;
        for (auto& [role_id, ap] : r->get_roles())
            if (ap.get_ifindex() == ifindex) return ap;
    }
    throw kestrix_status_exception(-22);
}

role_ap& global_config::get_role_ap_by_ifindex(unsigned ifindex) const {
    if (ifindex == 0) throw kestrix_status_exception(-22);
    for (auto const& [id, r] : radios)
        for (auto& [role_id, ap] : r->get_roles())
            if (ap.get_ifindex() == ifindex) return ap;
    throw kestrix_status_exception(-22);
}

// The id must match as well: having a station on the radio is not enough, and a different id
// throws -22.
role_sta& global_config::get_role_sta(int radio_id, int role_id) const {
    role_sta* station = get_radio(radio_id).get_sta_role();
    if (station == nullptr || station->get_id() != role_id) throw kestrix_status_exception(-22);
    return *station;
}

role_sta& global_config::get_role_sta(int role_id) const {
    for (auto const& [id, r] : radios)
        if (role_sta* station = r->get_sta_role(); station != nullptr && station->get_id() == role_id)
            return *station;
    throw kestrix_status_exception(-22);
}

role_sta& global_config::get_role_sta_by_ifindex(unsigned ifindex) const {
    if (ifindex == 0) throw kestrix_status_exception(-22);
    for (auto const& [id, r] : radios)
        if (role_sta* station = r->get_sta_role(); station != nullptr && station->get_ifindex() == ifindex)
            return *station;
    throw kestrix_status_exception(-22);
}

mac_addr global_config::extract_client_from_hapd_request(hapd_request const& request) {
    if (auto const* measurement = std::get_if<kestrix_radio_measurement_req>(&request))
        return mac_addr(measurement->sta_mac);
    if (auto const* wnm = std::get_if<kestrix_wnm_req>(&request)) return mac_addr(wnm->sta_mac);
    // The variant has two alternatives, both handled above, so this is reached only by a variant
    // without a value, or by a new alternative added without a branch here.
    throw kestrix_status_exception(-22);
}

// If a multi-link client M is known to role 4 as address A and to role 6 as address B, asking for
// M yields (4, A) and (6, B). Being a set, the result holds a pair once even when the direct match
// and the multi-link match find the same entry.
std::set<global_config::client_link> global_config::resolve_client_links(role_ap const& ap,
                                                                         mac_addr const& client) const {
    std::set<client_link> links;
    if (ap.get_clients().count(client) != 0) links.emplace(ap.get_id(), client);
    for (auto const& [id, r] : radios)
        for (auto const& [role_id, other] : r->get_roles()) {
            if (!other.is_hapd_enabled()) continue;
            for (auto const& [mac, entry] : other.get_clients())
                if (entry.get_mld_mac() == client) links.emplace(role_id, mac);
        }
    return links;
}

// Checks the named role first, then tries the client's links in order of role id. The request may
// thus leave through a different access point than the one named, addressed to the client's
// address on that link.
void global_config::handle_hapd_request(int role_id, hapd_request const& request) const {
    role_ap const& ap = get_role_ap(role_id);
    if (!ap.is_hapd_enabled()) {
        OSTRA_LOG_ERROR(role_id << ": Role " << ap.get_name() << " not active yet!");
        throw kestrix_status_exception(status_failure);
    }
    mac_addr const client = extract_client_from_hapd_request(request);
    auto const links = resolve_client_links(ap, client);
    // Separates a client nobody knows, reported as -22, from a known client whose links all
    // declined, reported as status_failure at the end.
    if (links.empty()) {
        OSTRA_LOG_ERROR(role_id << ": Client " << client << " not in station list!");
        throw kestrix_status_exception(-22);
    }
    for (auto const& [link_role_id, address] : links) {
        role_ap const& link = get_role_ap(link_role_id);
        // A copy: lambdas of C++17 cannot capture structured bindings.
        mac_addr const link_mac = address;
        // Stands before the dereference of the hostapd control pointer below; a role that is not
        // enabled is passed over.
        if (!link.is_hapd_enabled()) continue;
        hal_hapd_role_control const& control = *link.get_hapd_control();
        bool const sent = std::visit(
            [&](auto const& req) {
                using request_type = std::decay_t<decltype(req)>;
                // if constexpr is needed because the lambda is instantiated for both request types
                // and each send call takes its own kind of params. A further alternative would
                // fall into the else branch.
                if constexpr (std::is_same_v<request_type, kestrix_radio_measurement_req>)
                    return control.send_beacon_request(link_mac, req.params);
                else
                    return control.send_bss_transition_request(link_mac, req.params);
            },
            request);
        // The first link that accepts ends the search, so the client gets the request once; a
        // refusal moves on to the next link.
        if (sent) return;
    }
    OSTRA_LOG_ERROR(ap.get_name() << ": no request could be sent for client " << client);
    throw kestrix_status_exception(status_failure);
}

std::ostream& operator<<(std::ostream& os, global_config const& config) {
    os << "configuration"
       << " {"
       << "revision=" << config.get_revision().first << "." << config.get_revision().second << ",\t"
       << "country=" << config.get_country() << "}" << '\n';
    for (auto const& [id, r] : config.get_radios()) os << *r;
    return os;
}

}  // namespace qor::ostra_hal
