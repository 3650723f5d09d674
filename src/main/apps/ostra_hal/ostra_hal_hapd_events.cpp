#include "ostra_hal_hapd_events.hpp"

#include "ostra_hal_events.hpp"
#include "ostra_hal_information_elements.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>

namespace qor::ostra_hal {

hal_hapd_event_socket::hal_hapd_event_socket(std::filesystem::path const& socket_path, hapd_event_sink& owner)
    : hapd_event_source(socket_path, [](hal_hapd_socket&) {}), role(owner) {
    watch = std::make_unique<csock_wrapper>(get_fd(), get_name(), handle_events_cb, this);
    hostapd_connect(false, true);
    attach();
    hapd_event_queue::add(*this);
}

hal_hapd_event_socket::~hal_hapd_event_socket() {
    hapd_event_queue::remove(*this);
}

std::optional<std::string> hal_hapd_event_socket::receive_event() const {
    char buffer[reply_buffer_size];
    ssize_t const received = ::recv(get_fd(), buffer, reply_buffer_size - 1, MSG_DONTWAIT);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            OSTRA_LOG_ERROR(*this << "error while receiving hostapd event");
        return std::nullopt;
    }
    std::size_t length = ::strnlen(buffer, static_cast<size_t>(received));
    // hostapd ends its lines with nothing, but a build or relay that adds a
    // line break must not change the event's name.
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
    return std::string(buffer, length);
}

hal_hapd_event_socket::handler_handle hal_hapd_event_socket::register_hapd_event_cb(std::string_view event,
                                                                                    event_handler handler) {
    handler_handle const handle = next_handle++;
    temporary_handlers[std::string(event)].emplace_back(handle,
                                                        std::make_shared<event_handler>(std::move(handler)));
    return handle;
}

void hal_hapd_event_socket::unregister_hapd_event_cb(std::string_view event, handler_handle handle) {
    auto found = temporary_handlers.find(std::string(event));
    if (found == temporary_handlers.end()) {
        OSTRA_LOG_WARNING("Attempt to unregister callback for unknown event type '" << event << "'");
        return;
    }
    auto& handlers = found->second;
    auto const entry = std::find_if(handlers.begin(), handlers.end(),
                                    [handle](auto const& registered) { return registered.first == handle; });
    if (entry == handlers.end()) {
        OSTRA_LOG_WARNING("Attempt to unregister unknown callback for event type '" << event << "'");
        return;
    }
    handlers.erase(entry);
}

std::string hal_hapd_event_socket::extract_event_type(std::string const& line) {
    std::size_t const prefix_end = line.find('>');
    std::size_t const start = prefix_end == std::string::npos ? 0 : prefix_end + 1;
    auto const end = std::find_if(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(),
                                  [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    return std::string(line.begin() + static_cast<std::ptrdiff_t>(start), end);
}

namespace {

// Events whose state the driver's own events carry; the temporary handlers
// still see them.
constexpr std::string_view nop_events[] = {
    "AP-CSA-FINISHED",
    "DFS-CAC-COMPLETED",
    "DFS-CAC-START",
    "DFS-NOP-FINISHED",
    "DFS-RADAR-DETECTED",
    "EAPOL-4WAY-HS-COMPLETED",
    "CTRL-EVENT-CHANNEL-SWITCH",
    "WPS-ENROLLEE-SEEN",
    "BEACON-RESP-RX-DONE",
    "BEACON-REQ-TX-STATUS",
    "AP-STA-DISCONNECTED",
    "CTRL-EVENT-EAP-STARTED",
    "WPS-PBC-DISABLE",
    "CTRL-EVENT-EAP-PROPOSED-METHOD",
    "WPS-SUCCESS",
    "CTRL-EVENT-EAP-FAILURE",
};

bool is_hex_digit(char c) noexcept {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_space(char c) noexcept {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The text of the first "<key>" followed by at least one character for
// which `accept` holds, up to the first one for which it does not.
template <typename Accept>
std::optional<std::string> first_field(std::string const& line, std::string_view key, Accept accept,
                                       std::size_t from = 0, std::size_t* end_out = nullptr) {
    for (std::size_t at = line.find(key, from); at != std::string::npos; at = line.find(key, at + 1)) {
        std::size_t const start = at + key.size();
        std::size_t end = start;
        while (end < line.size() && accept(line[end])) ++end;
        if (end == start) continue;
        if (end_out != nullptr) *end_out = end;
        return line.substr(start, end - start);
    }
    return std::nullopt;
}

// A field the record keeps in one byte: a larger value would wrap into a
// different meaning (status 256 into 0, "accept"), so the line is refused.
uint8_t one_byte(std::string_view name, unsigned long long value, std::string_view text) {
    if (value <= 0xff) return static_cast<uint8_t>(value);
    constexpr std::size_t shown_max = 24;
    OSTRA_LOG_WARNING("hostapd event field " << name << "=" << text.substr(0, shown_max)
                                             << " does not fit in one byte; event dropped");
    throw kestrix_status_exception(-EINVAL);
}

// The value of a run of digits of that base; once past one byte it stops
// growing, so no length of digits overflows.
unsigned long long digits_value(std::string_view digits, unsigned base) {
    unsigned long long value = 0;
    for (char c : digits) {
        unsigned const digit =
            c <= '9' ? static_cast<unsigned>(c - '0')
                     : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
        value = value * base + digit;
        if (value > 0xff) break;
    }
    return value;
}

uint8_t first_number(std::string const& line, std::string_view key) {
    auto const digits = first_field(line, key, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return 0;
    return one_byte(key.substr(0, key.size() - 1), digits_value(*digits, 10), *digits);
}

void put_le32(std::vector<uint8_t>& out, std::size_t at, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
T get_le(std::vector<unsigned char> const& bytes, std::size_t at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T(bytes.at(at + i)) << (8 * i));
    return value;
}

// Neighbor report element: BSSID, BSSID information, operating class,
// channel, PHY type, then sub-elements.
constexpr std::size_t neighbor_fixed_size = 13;
constexpr std::size_t btm_response_size = 20;
constexpr std::size_t btm_candidate_size = 24;
constexpr std::size_t beacon_report_response_size = 48;
// Operating class to parent TSF, the fixed part of a beacon report.
constexpr std::size_t beacon_report_size = 26;

}  // namespace

void hal_hapd_event_socket::handle_events(std::string const& line) {
    std::string const type = extract_event_type(line);
    try {
        if (!run_fixed_handler(type, line)) {
            if (std::find(std::begin(nop_events), std::end(nop_events), type) != std::end(nop_events))
                OSTRA_LOG_INFO(*this << type << " received (nop)");
            else
                OSTRA_LOG_ERROR(*this << "Unknown Event-Type: " << printable(type));
        }
    } catch (kestrix_status_exception const& e) {
        OSTRA_LOG_WARNING(*this << "Exception while processing hostapd event " << printable(type) << ": "
                                << e.status());
    } catch (std::exception const& e) {
        OSTRA_LOG_WARNING(*this << "Exception while processing hostapd event " << printable(type) << ": "
                                << e.what());
    }

    run_temporary_handlers(type, line);
}

void hal_hapd_event_socket::run_temporary_handlers(std::string const& type, std::string const& line) {
    auto const found = temporary_handlers.find(type);
    if (found == temporary_handlers.end() || found->second.empty()) return;
    // A handler may unregister itself or others and register new ones: walk
    // a copy, and run only those still registered when their turn comes.
    auto const snapshot = found->second;
    for (auto const& [handle, handler] : snapshot) {
        auto const is_this = [handle = handle](auto const& registered) { return registered.first == handle; };
        auto& live = temporary_handlers[type];
        if (std::find_if(live.begin(), live.end(), is_this) == live.end()) continue;
        bool done = false;
        try {
            done = (*handler)(line);
        } catch (std::exception const& e) {
            OSTRA_LOG_WARNING(*this << "Exception in temporary handler of hostapd event '" << printable(type)
                                    << "': " << e.what());
            done = true;
        }
        if (done) temporary_handlers[type].remove_if(is_this);
    }
}

void hal_hapd_event_socket::client_mismatch(std::string const& line,
                                            void (*send)(event_mgr_ev_client_connect_info&)) const {
    event_mgr_ev_client_connect_info record{};
    extract_mac(line).copy_to_kestrix_mac(record.mac);
    std::strncpy(record.ifname, role.bss_name().c_str(), event_ifname_max);
    send(record);
}

bool hal_hapd_event_socket::run_fixed_handler(std::string const& type, std::string const& line) {
    auto const wps_stop = [this](char const* why) {
        bool const active = role.is_wps_active();
        if (active) OSTRA_LOG_INFO(*this << "WPS stop due to " << why);
        role.set_wps_active(false);
        return active;
    };
    if (type == "AP-STA-CONNECTED") {
        role.client_connected(extract_mac(line));
    } else if (type == "AP-DISABLED") {
        OSTRA_LOG_INFO(*this << "Role is down!");
    } else if (type == "AP-ENABLED") {
        OSTRA_LOG_INFO(*this << "Role is up!");
        role.bss_enabled();
    } else if (type == "AP-STA-POSSIBLE-PSK-MISMATCH") {
        client_mismatch(line, ostra_event_client_psk_mismatch);
    } else if (type == "QOR-AP-STA-SAE-MISMATCH") {
        client_mismatch(line, ostra_event_client_sae_mismatch);
    } else if (type == "QOR-AP-PROBE-REQ-RECEIVED") {
        ostra_event_client_probe_req_received(extract_mac(line), role.bss_mac());
    } else if (type == "BSS-TM-RESP") {
        ostra_event_send_btm_resp(parse_bss_tm_response(line));
    } else if (type == "WPS-REG-SUCCESS") {
        if (role.is_wps_active()) {
            mac_addr const client = extract_mac(line);
            wps_stop("SUCCESS");
            ostra_event_wps_pbc_success(role.bss_id(), client);
        }
    } else if (type == "WPS-TIMEOUT") {
        if (wps_stop("TIMEOUT")) ostra_event_wps_pbc_timeout(role.bss_id());
    } else if (type == "WPS-OVERLAP-DETECTED") {
        role.set_last_wps_overlap(std::chrono::steady_clock::now());
        if (wps_stop("OVERLAP")) ostra_event_wps_pbc_overlap(role.bss_id());
    } else if (type == "WPS-PBC-ACTIVE") {
        OSTRA_LOG_INFO(*this << "WPS start");
        role.set_wps_active(true);
    } else if (type == "WPS-CANCEL") {
        OSTRA_LOG_INFO(*this << "WPS stop");
        role.set_wps_active(false);
    } else if (type == "WPS-FAIL") {
        OSTRA_LOG_INFO(*this << "WPS start FAILED");
        role.set_wps_active(false);
    } else if (type == "BEACON-RESP-RX") {
        ostra_event_send_beacon_report_resp(parse_beacon_response(line));
    } else {
        return false;
    }
    return true;
}

mac_addr hal_hapd_event_socket::extract_mac(std::string const& line) {
    constexpr std::size_t text_size = 17;
    for (std::size_t at = 0; at + text_size <= line.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < text_size && match; ++i)
            match = i % 3 == 2 ? line[at + i] == ':' : is_hex_digit(line[at + i]);
        if (match) return mac_addr(line.substr(at, text_size));
    }
    throw kestrix_status_exception(status_failure);
}

uint8_t hal_hapd_event_socket::parse_dialog_token(std::string const& line) {
    return first_number(line, "dialog_token=");
}

uint8_t hal_hapd_event_socket::parse_status_code(std::string const& line) {
    return first_number(line, "status_code=");
}

uint8_t hal_hapd_event_socket::parse_bss_termination_delay(std::string const& line) {
    return first_number(line, "bss_termination_delay=");
}

mac_addr hal_hapd_event_socket::parse_target_bssid(std::string const& line) {
    auto const text = first_field(line, "target_bssid=", [](char c) { return !is_space(c); });
    return text ? mac_addr(*text) : mac_addr();
}

std::vector<kestrix_btm_candidate_t> hal_hapd_event_socket::parse_neighbor_hex_entries(
    std::string const& line) {
    std::vector<kestrix_btm_candidate_t> candidates;
    std::size_t from = 0;
    while (auto const text = first_field(
               line, "neighbor=", [](char c) { return !is_space(c); }, from, &from)) {
        if (text->size() <= 1) continue;
        for (wifi_ie const& element : wifi_ie::parse_wifi_ies(hexstr2bytevector(*text))) {
            auto const& data = element.get_data();
            if (element.get_id() != wifi_ie_id::neighbor_report) {
                OSTRA_LOG_ERROR("Unknown IE: " << static_cast<unsigned>(element.get_id()));
                continue;
            }
            if (data.size() < neighbor_fixed_size) continue;
            kestrix_btm_candidate_t candidate{};
            std::copy(data.begin(), data.begin() + 6, candidate.bssid);
            candidate.bssid_info = get_le<uint32_t>(data, 6);
            candidate.operating_class = data[10];
            candidate.channel = data[11];
            candidate.phy_type = data[12];
            if (data.size() > neighbor_fixed_size) {
                std::vector<unsigned char> const rest(data.begin() + neighbor_fixed_size, data.end());
                for (wifi_ie const& sub : wifi_ie::parse_wifi_ies(rest)) {
                    auto const& sub_data = sub.get_data();
                    if (sub.get_id() == wifi_ie_id::bss_transition_candidate_preference) {
                        if (sub_data.empty())
                            OSTRA_LOG_ERROR("Preference Sub-IE has no data");
                        else
                            candidate.preference = sub_data[0];
                    } else if (sub.get_id() == wifi_ie_id::basic_multi_link) {
                        // Control (2 bytes), common-info length, MLD address.
                        if (sub_data.size() <= 8) {
                            OSTRA_LOG_ERROR("Basic Multi-Link sub-element too short: " << sub_data.size());
                        } else if (sub_data[2] <= 6) {
                            OSTRA_LOG_ERROR(
                                "Common Info Length too small: " << static_cast<unsigned>(sub_data[2]));
                        } else {
                            std::copy(sub_data.begin() + 3, sub_data.begin() + 9, candidate.mld_mac);
                        }
                    } else {
                        OSTRA_LOG_ERROR("Unknown Sub-IE: " << static_cast<unsigned>(sub.get_id()));
                    }
                }
            }
            if (!mac_addr(candidate.bssid).is_empty()) candidates.push_back(candidate);
        }
    }
    return candidates;
}

std::vector<uint8_t> hal_hapd_event_socket::parse_bss_tm_response(std::string const& line) {
    auto const candidates = parse_neighbor_hex_entries(line);
    if (candidates.size() > 0xff) throw kestrix_status_exception(status_failure);
    std::vector<uint8_t> record(btm_response_size + btm_candidate_size * candidates.size());
    extract_mac(line).copy_to_kestrix_mac(record.data());
    record[6] = parse_dialog_token(line);
    record[7] = parse_status_code(line);
    record[8] = parse_bss_termination_delay(line);
    parse_target_bssid(line).copy_to_kestrix_mac(record.data() + 9);
    record[16] = static_cast<uint8_t>(candidates.size());
    std::size_t at = btm_response_size;
    for (auto const& candidate : candidates) {
        std::copy(std::begin(candidate.bssid), std::end(candidate.bssid), record.begin() + at);
        put_le32(record, at + 8, candidate.bssid_info);
        record[at + 12] = candidate.operating_class;
        record[at + 13] = candidate.channel;
        record[at + 14] = candidate.phy_type;
        record[at + 15] = candidate.preference;
        std::copy(std::begin(candidate.mld_mac), std::end(candidate.mld_mac), record.begin() + at + 16);
        at += btm_candidate_size;
    }
    return record;
}

std::vector<uint8_t> hal_hapd_event_socket::parse_beacon_response(std::string const& line) {
    std::istringstream words(line);
    std::string event;
    mac_addr client;
    std::string token_text;
    std::string mode_text;
    auto const all_of = [](std::string const& text, int (*is)(int)) {
        return std::all_of(text.begin(), text.end(), [is](unsigned char c) { return is(c) != 0; });
    };
    if (!(words >> event >> client >> token_text >> mode_text) || !all_of(token_text, std::isdigit) ||
        !all_of(mode_text, std::isxdigit)) {
        OSTRA_LOG_ERROR("Invalid report received");
        throw kestrix_status_exception(status_failure);
    }
    uint8_t const token = one_byte("dialog_token", digits_value(token_text, 10), token_text);
    uint8_t const mode = one_byte("report_mode", digits_value(mode_text, 16), mode_text);
    std::string report;
    std::getline(words, report, '\0');
    auto const first = std::find_if_not(report.begin(), report.end(), is_space);
    auto const last = std::find_if_not(report.rbegin(), report.rend(), is_space).base();
    report = first < last ? std::string(first, last) : std::string();

    kestrix_beacon_report_entry_t entry{};
    entry.dialog_token = token;
    entry.report_mode = mode;
    // Bits 1 and 2: the client could not or would not measure.
    constexpr unsigned incapable_or_refused = 0x02 | 0x04;
    if ((mode & incapable_or_refused) == 0 && !report.empty()) {
        std::vector<unsigned char> const bytes = hexstr2bytevector(report);
        if (bytes.size() < beacon_report_size) {
            OSTRA_LOG_ERROR("Invalid report received");
            throw kestrix_status_exception(status_failure);
        }
        entry.operating_class = bytes[0];
        entry.channel = bytes[1];
        entry.measurement_start_time = get_le<uint64_t>(bytes, 2);
        entry.measurement_duration = get_le<uint16_t>(bytes, 10);
        entry.reported_frame_info = bytes[12];
        entry.rcpi = bytes[13];
        entry.rsni = bytes[14];
        std::copy(bytes.begin() + 15, bytes.begin() + 21, entry.bssid);
        entry.antenna_id = bytes[21];
        entry.parent_tsf = get_le<uint32_t>(bytes, 22);
    }
    return create_beacon_report_resp_buffer(client, 1, entry);
}

std::vector<uint8_t> hal_hapd_event_socket::create_beacon_report_resp_buffer(
    mac_addr const& client, int32_t count, kestrix_beacon_report_entry_t const& entry) {
    std::vector<uint8_t> record(beacon_report_response_size);
    client.copy_to_kestrix_mac(record.data());
    put_le32(record, 8, static_cast<uint32_t>(count));
    uint8_t* const out = record.data() + 16;
    out[0] = entry.dialog_token;
    out[1] = entry.report_mode;
    out[2] = entry.operating_class;
    out[3] = entry.channel;
    for (std::size_t i = 0; i < 8; ++i)
        out[8 + i] = static_cast<uint8_t>(entry.measurement_start_time >> (8 * i));
    out[16] = static_cast<uint8_t>(entry.measurement_duration);
    out[17] = static_cast<uint8_t>(entry.measurement_duration >> 8);
    out[18] = entry.reported_frame_info;
    out[19] = entry.rcpi;
    out[20] = entry.rsni;
    std::copy(std::begin(entry.bssid), std::end(entry.bssid), out + 21);
    out[27] = entry.antenna_id;
    for (std::size_t i = 0; i < 4; ++i) out[28 + i] = static_cast<uint8_t>(entry.parent_tsf >> (8 * i));
    return record;
}

void hal_hapd_event_socket::handle_events_cb(csock* sock, void* context) {
    auto& self = *static_cast<hal_hapd_event_socket*>(context);
    try {
        int const reported = csock_fileno(sock);
        if (reported != self.get_fd()) {
            OSTRA_LOG_ERROR(self << "handle_events called with invalid fd: " << reported
                                 << " != " << self.get_fd());
            return;
        }
        // Lines read during a command's wait come first.
        if (auto line = self.receive_event()) hapd_event_queue::push(self, std::move(*line));
        hapd_event_queue::dispatch();
    } catch (std::exception const& e) {
        OSTRA_LOG_ERROR(self << "hostapd event not handled: " << e.what());
    }
}

}  // namespace qor::ostra_hal
