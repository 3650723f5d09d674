#include "router.hpp"

#include "router_params.hpp"

#include "ostra_hal_sim.h"
#include "regulatory.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_dfs.hpp"
#include "sim_kernel_interference.hpp"
#include "sim_kernel_scan.hpp"

#include <linux/nl80211.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace ostra_router {

namespace {

uint8_t band_code(std::string const& band) {
    if (band == "2.4") return KESTRIX_RADIO_BAND_2G4;
    if (band == "5") return KESTRIX_RADIO_BAND_5G;
    if (band == "6") return KESTRIX_RADIO_BAND_6G;
    throw std::invalid_argument("unknown band \"" + band + "\"");
}

qor::sim::board_description read_board(json const& scenario) {
    qor::sim::board_description board;
    json const b = scenario.value("board", json::object());
    check_fields(b, {"revision", "sub_revision", "country", "lifetest", "outdoor", "radios"}, "board");
    board.revision = field<uint32_t>(b, "revision", board.revision, "board");
    board.sub_revision = field<uint32_t>(b, "sub_revision", board.sub_revision, "board");
    board.country = field<uint16_t>(b, "country", board.country, "board");
    board.lifetest = field<bool>(b, "lifetest", board.lifetest, "board");
    board.outdoor = field<bool>(b, "outdoor", board.outdoor, "board");
    std::size_t n = 0;
    for (json const& r : field<json>(b, "radios", json::array(), "board")) {
        std::string const where = "board.radios[" + std::to_string(n++) + "]";
        check_fields(r, {"id", "band", "interface", "mac", "chip_type"}, where);
        qor::sim::radio_description radio;
        radio.id = field<int>(r, "id", 0, where);
        radio.band = band_code(field<std::string>(r, "band", std::string("2.4"), where));
        radio.interface = field<std::string>(r, "interface", std::string(), where);
        radio.mac = field<std::string>(r, "mac", std::string(), where);
        radio.chip_type = field<uint8_t>(r, "chip_type", 30, where);
        board.radios.push_back(radio);
    }
    return board;
}

qor::sim::hostapd::reply hostapd_reply(json const& value, std::string const& where) {
    namespace hapd = qor::sim::hostapd;
    if (value.is_number_integer()) return hapd::reply::number(value.get<long>());
    std::string const name = value.is_string() ? value.get<std::string>() : "";
    if (name == "ok") return hapd::reply::ok();
    if (name == "fail") return hapd::reply::fail();
    if (name == "none") return hapd::reply::none();
    if (name == "crash") return hapd::reply::crash();
    if (name == "kill") return hapd::reply::kill();
    if (name == "stop") return hapd::reply::stop();
    if (name == "standard") return hapd::reply::standard();
    if (value.is_object()) {
        check_fields(value, {"text"}, where);
        return hapd::reply::raw(field<std::string>(value, "text", where));
    }
    throw std::invalid_argument(
        where + ": reply must be ok, fail, none, crash, kill, stop, standard, a number or {\"text\": ...}");
}

uint64_t loop_now_ms() {
    return qor::runtime::now_ms();
}

}  // namespace

router::router(json const& scenario, library const& hal, output& out, bool keep_root)
    : board_(read_board(scenario)),
      infos_(board_),
      root_(SIM_HOSTAPD_PROGRAM),
      hal_(hal),
      out_(out),
      hostapd_report_(root_.path() / "hostapd.report"),
      driver_(kernel_, out_) {
    if (keep_root) root_.keep();
    out_.set_root(root_.path().string());
    arrange_peers(scenario.value("peers", json::object()));
    hal_.get<void(char const*)>("ostra_hal_sim_set_root")(root_.path().c_str());
    hal_.get<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(&kernel_);
    hal_.get<void(uint64_t(*)())>("ostra_hal_sim_set_clock")(&loop_now_ms);
    // The driver's CAC and NOP ends run on the loop's clock.
    qor::sim::dfs(kernel_).set_scheduler([this](uint64_t delay_ms, std::function<void()> fire) {
        auto timer = std::make_unique<qor::time::Timer>();
        if (!timer->start(delay_ms, false, std::move(fire)))
            throw std::runtime_error("the runtime refused the driver's DFS timer");
        driver_timers_.push_back(std::move(timer));
    });
}

router::~router() {
    // The library must let go of the peers before they go.
    try {
        teardown();
    } catch (std::exception const& e) {
        std::cerr << "ostra_router: teardown failed: " << e.what() << "\n";
    }
    hal_.get<void(uint64_t(*)())>("ostra_hal_sim_set_clock")(nullptr);
    hal_.get<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(nullptr);
    hal_.get<void(char const*)>("ostra_hal_sim_set_root")(nullptr);
}

std::string router::play(json const& scenario) {
    std::size_t index = 0;
    for (json const& step : scenario.value("steps", json::array())) {
        ++index;
        std::string const name = step.is_object() ? step.value("do", std::string()) : std::string();
        std::string const where = "step " + std::to_string(index) + " (" + (name.empty() ? "?" : name) + ")";
        try {
            auto const& table = steps();
            auto const kind =
                std::find_if(table.begin(), table.end(), [&](step_kind const& k) { return name == k.name; });
            if (kind == table.end()) throw std::invalid_argument(where + ": unknown step \"" + name + "\"");
            std::vector<std::string> allowed = kind->fields;
            allowed.push_back("do");
            check_fields(step, allowed, where);
            (this->*kind->play)(step, where);
            rt::run_until_idle();
            show_peers();
            show_channel_maps();
        } catch (std::exception const& e) {
            std::string const what = e.what();
            out_.error(rt::now_ms(), what);
            show_peers();
            teardown();
            return what;
        }
    }
    show_peers();
    return {};
}

void router::teardown() {
    if (state() >= 2) {
        out_.step(rt::now_ms(), "teardown: lib_hal_hardware_deinit");
        hal_.get<void()>("lib_hal_hardware_deinit")();
    }
    if (state() >= 1) {
        out_.step(rt::now_ms(), "teardown: lib_hal_deinit");
        hal_.get<void()>("lib_hal_deinit")();
    }
    rt::run_until_idle();
    show_peers();
}

uint32_t router::state() const {
    uint32_t value = 0;
    std::memcpy(&value, hal_.get<void>("hal_global_state"), sizeof value);
    return value;
}

qor::sim::mac_bytes router::mac_of(std::string const& text, std::string const& where) {
    qor::sim::mac_bytes mac{};
    unsigned b[6];
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        throw std::invalid_argument(where + ": a MAC address is six hex bytes");
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
    return mac;
}

int router::collect(void* context, char const* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int const n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        std::string part(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(part.data(), part.size(), format, again);
        part.pop_back();
        *static_cast<std::string*>(context) += part;
    }
    va_end(again);
    return n;
}

void router::install_tools() {
    std::filesystem::path const bin = root_.path() / "usr/bin";
    std::filesystem::create_directories(bin);
    std::string devices;
    std::vector<std::string> names;
    for (auto const& [id, role] : configured_) names.push_back(role.ifname);
    for (auto const& r : board_.radios)
        if (std::find(names.begin(), names.end(), r.interface) == names.end()) names.push_back(r.interface);
    auto const& interfaces = qor::sim::regulatory(kernel_).interfaces;
    for (std::string const& name : names) {
        unsigned const index = kernel_.if_nametoindex(name.c_str());
        auto const found = interfaces.find(index);
        if (index == 0 || found == interfaces.end()) continue;
        auto const& channel = found->second;
        devices += "phy#" + std::to_string(channel.wiphy) + "\n\tInterface " + name + "\n\t\tifindex " +
                   std::to_string(index) + "\n\t\ttype AP\n";
        if (channel.frequency_mhz != 0)
            devices += "\t\tchannel " + std::to_string(channel.frequency_mhz) +
                       " MHz, center1: " + std::to_string(channel.center_freq1_mhz) + " MHz\n";
    }
    auto const tool = [&](char const* name, std::string const& body) {
        std::filesystem::path const path = bin / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    };
    tool("iw", "[ \"$1\" = dev ] || exit 1\nprintf '%s' '" + devices + "'\n");
    tool("mwctl", "echo \"$1: show $3 (simulated driver)\"\n");
    tool("dmesg", "echo '[    0.000000] mt7992: simulated driver loaded'\n");
}

void router::sanity_report(long quota) {
    install_tools();
    std::string const path = (root_.path() / "usr/bin").string() + ":" + std::getenv("PATH");
    std::string const saved = std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    std::string report;
    out_.step(rt::now_ms(), "lib_hal_write_sanity_report (quota " + std::to_string(quota) + ")");
    hal_.get<void(int (*)(void*, char const*, ...), void*, long, void*)>("lib_hal_write_sanity_report")(
        &collect, &report, quota, nullptr);
    ::setenv("PATH", saved.c_str(), 1);
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) out_.step(rt::now_ms(), "report: " + line);
}

uint8_t router::band_of(int32_t radio, std::string const& where) const {
    for (auto const& r : board_.radios)
        if (r.id == radio) return r.band;
    throw std::invalid_argument(where + ": the board has no radio " + std::to_string(radio));
}

uint32_t router::interface_index(std::string const& ifname, std::string const& where) {
    uint32_t const index = kernel_.if_nametoindex(ifname.c_str());
    if (index == 0) throw std::invalid_argument(where + ": the driver has no interface \"" + ifname + "\"");
    return index;
}

unsigned router::channel_mhz(unsigned channel, std::string const& where) {
    if (channel < 32 || channel > 177) throw std::invalid_argument(where + ": not a 5 GHz channel");
    return 5000 + 5 * channel;
}

void router::radar(json const& step, std::string const& where) {
    std::string const ifname = field<std::string>(step, "interface", where);
    unsigned const channel = field<unsigned>(step, "channel", where);
    std::optional<unsigned> move_to;
    if (step.contains("move_to")) move_to = channel_mhz(field<unsigned>(step, "move_to", where), where);
    out_.step(rt::now_ms(), "driver: radar on channel " + std::to_string(channel) + " of " + ifname +
                                (move_to ? ", the driver moves to " +
                                               std::to_string(field<unsigned>(step, "move_to", where))
                                         : std::string()));
    if (!qor::sim::inject_radar(kernel_, interface_index(ifname, where), channel_mhz(channel, where),
                                move_to))
        throw std::runtime_error(where + ": the driver does not know " + ifname);
}

void router::show_channel_maps() {
    if (state() < 2) return;
    auto const get = hal_.get<int32_t(int, kestrix_channel_list**)>("lib_hal_env_get_channel_list");
    // The library's answer, but the requests it sends for it are the
    // observer's: shown apart and leaving injected faults to the library.
    struct observing {
        qor::sim::sim_kernel& kernel;
        explicit observing(qor::sim::sim_kernel& k) : kernel(k) { kernel.set_observing(true); }
        ~observing() { kernel.set_observing(false); }
        observing(observing const&) = delete;
        observing& operator=(observing const&) = delete;
    } const guard(kernel_);
    for (auto const& r : board_.radios) {
        kestrix_channel_list* list = nullptr;
        if (get(r.id, &list) != 0 || list == nullptr) continue;
        std::unique_ptr<kestrix_channel_list, void (*)(kestrix_channel_list*)> owner(
            list, kestrix_types_channel_list_free);
        std::string text;
        json entries = json::array();
        for (uint32_t i = 0; i < list->count; ++i) {
            kestrix_channel_entry const& e = list->entries[i];
            unsigned const mhz = e.frequency / 1000;
            unsigned const channel = mhz == 2484 ? 14 : mhz < 3000 ? (mhz - 2407) / 5 : (mhz - 5000) / 5;
            json states = json::array();
            std::string tags;
            auto tag = [&](bool on, char const* name) {
                if (!on) return;
                states.push_back(name);
                tags += (tags.empty() ? "" : " ") + std::string(name);
            };
            tag(e.capabilities & KESTRIX_CHANNEL_CAP_DFS_WEATHER, "weather");
            tag(e.state & KESTRIX_CHANNEL_STATE_ACTIVE, "active");
            tag(e.state & KESTRIX_CHANNEL_STATE_PRIMARY, "primary");
            tag(e.state & KESTRIX_CHANNEL_STATE_TODO, "todo");
            tag(e.state & KESTRIX_CHANNEL_STATE_CAC, "cac");
            tag(e.state & KESTRIX_CHANNEL_STATE_CLEAR, "clear");
            tag(e.state & KESTRIX_CHANNEL_STATE_RADAR, "radar");
            tag(e.state & KESTRIX_CHANNEL_STATE_INTERFERENCE, "interference");
            tag(e.state & KESTRIX_CHANNEL_STATE_PUNCTURED, "punctured");
            text += " " + std::to_string(channel) + (tags.empty() ? "" : "[" + tags + "]");
            entries.push_back({{"channel", channel},
                               {"khz", e.frequency},
                               {"dfs", (e.capabilities & KESTRIX_CHANNEL_CAP_DFS) != 0},
                               {"states", states}});
        }
        std::string& last = channel_maps_[r.id];
        if (text == last) continue;
        last = text;
        out_.channel_map(rt::now_ms(), r.id, text, entries);
    }
}

ostra_test::param_list_builder router::access_point_list(json const& ap, std::string const& at) {
    ostra_test::ap_settings s;
    s.mac_last = field<uint8_t>(ap, "mac_last", at);
    s.enabled = field<bool>(ap, "enabled", true, at) ? 1 : 0;
    s.ssid = field<std::string>(ap, "ssid", at);
    s.passphrase = field<std::string>(ap, "passphrase", s.passphrase, at);
    s.channel = field<uint32_t>(ap, "channel", at);
    s.width = field<uint16_t>(ap, "width", s.width, at);
    s.wps = field<bool>(ap, "wps", false, at) ? 1 : 0;
    // Security record: mode, PMF, key management x3, group x2, group
    // management x2, pairwise x2.
    std::string const security = field<std::string>(ap, "security", at);
    if (security == "open") {
        s.security = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        s.pmf = 1;
    } else if (security == "wpa2") {
        s.security = {2, 1, 1, 0, 0, 2, 0, 0, 0, 2, 0};
        s.pmf = 1;
    } else if (security == "wpa3") {
        s.security = {2, 3, 2, 0, 0, 2, 0, 1, 0, 2, 0};
        s.pmf = 3;
    } else if (security == "transition") {
        // WPA2 and WPA3 clients side by side: both key managements, protection optional.
        s.security = {2, 2, 1, 2, 0, 2, 0, 1, 0, 2, 0};
        s.pmf = 2;
    } else {
        throw std::invalid_argument(at + ": security must be open, wpa2, wpa3 or transition");
    }
    // A guest network keeps its clients from each other.
    if (field<bool>(ap, "guest", false, at)) s.features |= 1u << 2;
    if (s.ssid.empty() || s.ssid.size() > 32) throw std::invalid_argument(at + ": ssid has 1 to 32 bytes");
    return ostra_test::ap_param_list(s);
}

void router::set_configuration(json const& step, std::string const& where) {
    json const aps = field<json>(step, "access_points", where);
    if (!aps.is_array() || aps.empty()) throw std::invalid_argument(where + ": access_points is a list");
    std::vector<role_config> roles;
    for (std::size_t i = 0; i < aps.size(); ++i) {
        std::string const at = where + ".access_points[" + std::to_string(i) + "]";
        json const& ap = aps[i];
        role_config role;
        role.id = field<int32_t>(ap, "role", at);
        role.radio = field<int32_t>(ap, "radio", at);
        role.ifname = field<std::string>(ap, "interface", at);
        band_of(role.radio, at);
        if (field<bool>(ap, "station", false, at)) {
            // A station-mode uplink: its parameters are all given by id.
            check_fields(ap, {"role", "radio", "interface", "station", "parameters"}, at);
            role.opmode = KESTRIX_ROLE_OPMODE_STA;
        } else {
            check_fields(ap,
                         {"role", "radio", "interface", "mac_last", "ssid", "security", "passphrase",
                          "channel", "width", "enabled", "guest", "wps", "parameters"},
                         at);
            role.opmode =
                field<bool>(ap, "guest", false, at) ? KESTRIX_ROLE_OPMODE_AP_GUEST : KESTRIX_ROLE_OPMODE_AP;
            role.list = access_point_list(ap, at);
            driver_.configure(role.ifname, band_of(role.radio, at),
                              field<uint16_t>(ap, "width", KESTRIX_CHANNEL_WIDTH_20, at));
        }
        // Given by id, they follow the readable ones and so win over them.
        if (ap.contains("parameters")) add_parameters(role.list, ap.at("parameters"), at);
        roles.push_back(std::move(role));
    }
    add_radio_parameters(roles, step, where);
    configured_.clear();
    for (auto const& role : roles) configured_[role.id] = {role.radio, role.opmode, role.ifname};
    apply_configuration(roles, field<uint64_t>(step, "wait_ms", 35000, where),
                        std::to_string(roles.size()) + " roles");
}

void router::update(json const& step, std::string const& where) {
    std::vector<role_config> roles;
    json const aps = field<json>(step, "access_points", json::array(), where);
    if (!aps.is_array()) throw std::invalid_argument(where + ": access_points is a list");
    for (std::size_t i = 0; i < aps.size(); ++i) {
        std::string const at = where + ".access_points[" + std::to_string(i) + "]";
        json const& ap = aps[i];
        check_fields(ap, {"role", "parameters"}, at);
        role_config role;
        role.id = field<int32_t>(ap, "role", at);
        auto const known = configured_.find(role.id);
        if (known == configured_.end())
            throw std::invalid_argument(at + ": role " + std::to_string(role.id) + " was never configured");
        role.radio = known->second.radio;
        role.opmode = known->second.opmode;
        role.ifname = known->second.ifname;
        add_parameters(role.list, field<json>(ap, "parameters", where), at);
        roles.push_back(std::move(role));
    }
    add_radio_parameters(roles, step, where);
    if (roles.empty()) throw std::invalid_argument(where + ": an update names roles or radios");
    apply_configuration(roles, field<uint64_t>(step, "wait_ms", 35000, where),
                        "a diff of " + std::to_string(roles.size()) + " roles");
}

// A radio's settings travel in the list of its first role (the lowest id),
// where the library reads them; in a diff that role is sent for them alone
// when it has nothing else.
void router::add_radio_parameters(std::vector<role_config>& roles, json const& step,
                                  std::string const& where) {
    json const radios = field<json>(step, "radios", json::array(), where);
    if (!radios.is_array()) throw std::invalid_argument(where + ": radios is a list");
    for (std::size_t i = 0; i < radios.size(); ++i) {
        std::string const at = where + ".radios[" + std::to_string(i) + "]";
        json const& r = radios[i];
        check_fields(r, {"radio", "parameters"}, at);
        int32_t const radio = field<int32_t>(r, "radio", at);
        band_of(radio, at);
        role_config* first = nullptr;
        for (auto& role : roles)
            if (role.radio == radio && (first == nullptr || role.id < first->id)) first = &role;
        std::optional<int32_t> first_configured;
        for (auto const& [id, known] : configured_)
            if (known.radio == radio && !first_configured) first_configured = id;
        if (first_configured && (first == nullptr || *first_configured < first->id)) {
            auto const& known = configured_.at(*first_configured);
            role_config role;
            role.id = *first_configured;
            role.radio = radio;
            role.opmode = known.opmode;
            role.ifname = known.ifname;
            roles.push_back(std::move(role));
            first = &roles.back();
        }
        if (first == nullptr)
            throw std::invalid_argument(at + ": radio " + std::to_string(radio) +
                                        " has no role to carry them");
        add_parameters(first->list, field<json>(r, "parameters", at), at);
    }
}

void router::apply_configuration(std::vector<role_config>& roles, uint64_t wait_ms, std::string const& what) {
    // The driver's interfaces of the board's radios.
    for (auto const& r : board_.radios)
        if (kernel_.if_nametoindex(r.interface.c_str()) == 0)
            kernel_.add_interface(r.interface, 10 + static_cast<unsigned>(r.id));
    ostra_test::configuration_builder configuration;
    role_entries_.clear();
    for (auto& role : roles) {
        configuration.role(role.id, role.radio, role.opmode, role.ifname.c_str(), &role.list);
        role_entries_.push_back({role.id, 0, {}});
    }
    radio_entries_.clear();
    for (auto const& r : board_.radios) radio_entries_.push_back({r.id, 0});
    kestrix_hal_radio_info_t radio_info{static_cast<uint32_t>(radio_entries_.size()), radio_entries_.data()};
    kestrix_hal_role_info_t role_info{static_cast<uint32_t>(role_entries_.size()), role_entries_.data()};

    std::size_t const before = out_.events("set_config");
    out_.step(rt::now_ms(), "lib_hal_set_configuration (" + what + ")");
    hal_.get<void(kestrix_hal_configuration const*, kestrix_hal_radio_info_t*, kestrix_hal_role_info_t*)>(
        "lib_hal_set_configuration")(&configuration.get(), &radio_info, &role_info);
    show_peers();

    // The driver starts each BSS as hostapd enables it, which for a second
    // BSS comes only after the first one's AP-ENABLED reached the library.
    rt::run_until(
        [&] {
            show_peers();
            return out_.events("set_config") > before;
        },
        wait_ms);
    show_peers();
    for (std::size_t i = 0; i < radio_entries_.size(); ++i)
        out_.step(rt::now_ms(), "radio info " + std::to_string(radio_entries_[i].radio_id) + " = " +
                                    std::to_string(radio_entries_[i].value));
    show_profiles();
}

void router::show_profiles() {
    std::filesystem::path const dir = root_.path() / "var/tmp/wireless/mediatek";
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(dir, error))
        if (entry.is_regular_file(error)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (auto const& file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            out_.step(rt::now_ms(), "profile " + file.filename().string() + ": " + line);
    }
}

void router::arrange_peers(json const& peers) {
    std::string const where = "peers";
    check_fields(peers, {"prepare_exit", "modules", "hostapd"}, where);
    root_.set_prepare_exit_code(field<int>(peers, "prepare_exit", 0, where));
    json const modules = peers.value("modules", json::object());
    if (!modules.is_object()) throw std::invalid_argument("peers.modules maps module names to errno values");
    for (auto const& [name, errnum] : modules.items())
        kernel_.script_module(name, field<int>(modules, name.c_str(), "peers.modules"));
    json const hostapd = peers.value("hostapd", json::object());
    std::string const at = "peers.hostapd";
    check_fields(hostapd,
                 {"never_bind", "stock", "start_delay_ms", "sigterm", "sigterm_delay_ms", "answers", "log",
                  "events", "stations"},
                 at);
    namespace hapd = qor::sim::hostapd;
    hapd::script script;
    if (field<bool>(hostapd, "never_bind", false, at)) script.never_bind();
    // Refuses the target build's extensions, as stock hostapd 2.10 does.
    if (field<bool>(hostapd, "stock", false, at)) script.stock();
    if (auto const delay = field<unsigned>(hostapd, "start_delay_ms", 0, at); delay != 0)
        script.start_delay(std::chrono::milliseconds(delay));
    std::string const sigterm = field<std::string>(hostapd, "sigterm", std::string("exit"), at);
    auto const sigterm_delay = std::chrono::milliseconds(field<unsigned>(hostapd, "sigterm_delay_ms", 0, at));
    if (sigterm == "ignore")
        script.on_sigterm(hapd::sigterm_mode::ignore);
    else if (sigterm == "late")
        script.on_sigterm(hapd::sigterm_mode::late, sigterm_delay);
    else if (sigterm != "exit")
        throw std::invalid_argument(at + ": sigterm must be exit, late or ignore");
    std::size_t n = 0;
    for (json const& answer : field<json>(hostapd, "answers", json::array(), at)) {
        std::string const a = at + ".answers[" + std::to_string(n++) + "]";
        check_fields(answer, {"socket", "prefix", "reply", "delay_ms", "times"}, a);
        if (!answer.contains("reply")) throw std::invalid_argument(a + ": missing field \"reply\"");
        script.answer(field<std::string>(answer, "socket", std::string("*"), a),
                      field<std::string>(answer, "prefix", a), hostapd_reply(answer.at("reply"), a),
                      std::chrono::milliseconds(field<unsigned>(answer, "delay_ms", 0, a)),
                      field<int>(answer, "times", 0, a));
    }
    for (json const& line : field<json>(hostapd, "log", json::array(), at)) {
        if (!line.is_string()) throw std::invalid_argument(at + ".log: lines are strings");
        script.log(line.get<std::string>());
    }
    n = 0;
    for (json const& event : field<json>(hostapd, "events", json::array(), at)) {
        std::string const e = at + ".events[" + std::to_string(n++) + "]";
        check_fields(event, {"socket", "prefix", "target", "line"}, e);
        std::string const socket = field<std::string>(event, "socket", e);
        script.event(socket, field<std::string>(event, "prefix", e),
                     field<std::string>(event, "target", socket, e), field<std::string>(event, "line", e));
    }
    n = 0;
    for (json const& station : field<json>(hostapd, "stations", json::array(), at)) {
        std::string const e = at + ".stations[" + std::to_string(n++) + "]";
        check_fields(station, {"interface", "mac"}, e);
        script.station(field<std::string>(station, "interface", e), field<std::string>(station, "mac", e));
    }
    script.air(root_.path() / "hostapd.air");
    // A sanitizer build's simulated hostapd dies of a SIGSEGV as hostapd does,
    // rather than reporting it and exiting with 1.
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan.empty() ? asan : asan + ":").append("handle_segv=0").c_str(), 1);
    script.install(root_.path() / "hostapd.script", root_.path() / "hostapd.report");
}

void router::hardware_init(uint64_t wait_ms) {
    out_.step(rt::now_ms(), "lib_hal_hardware_init (revision " + std::to_string(board_.revision) + ", " +
                                std::to_string(board_.radios.size()) + " radios)");
    std::size_t const before = out_.events("hw_init");
    auto const real_start = std::chrono::steady_clock::now();
    uint64_t const virtual_start = rt::now_ms();
    hal_.get<void(kestrix_hw_infos const*)>("lib_hal_hardware_init")(infos_.get());
    // hostapd writes its start to its report at once; waiting for it (once
    // the library made hostapd's log FIFO, which it does just before it
    // starts it) shows the start at the same place in every run.
    std::size_t const starts = hostapd_starts_;
    if (std::filesystem::exists(root_.path() / "tmp/hostapd.log"))
        rt::wait_real(
            [&] {
                show_peers();
                return hostapd_starts_ > starts;
            },
            5000);
    show_peers();
    // hostapd is a real child: until it has bound, the virtual clock may
    // not run ahead of the real time since its start, or a slow start
    // would read as one that never came.
    uint64_t const deadline = rt::now_ms() + wait_ms;
    // A socket that answers a connect: the file alone may be what a killed
    // hostapd left behind.
    auto const bound = [&] { return qor::sim::hostapd::bound(root_.path() / "var/run/hostapd/global"); };
    while (out_.events("hw_init") == before && rt::now_ms() < deadline) {
        uint64_t const next = rt::now_ms() + 1000 - virtual_start;
        auto const real_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - real_start)
                                      .count();
        if (static_cast<int64_t>(next) > real_elapsed && !bound())
            rt::wait_real(bound, next - static_cast<uint64_t>(real_elapsed));
        rt::advance(1000);
        show_peers();
    }
}

void router::kill_hostapd(int signal) {
    show_peers();
    if (hostapd_pid_ <= 0) throw std::runtime_error("kill_hostapd: hostapd has not started");
    out_.step(rt::now_ms(),
              "kill hostapd" +
                  (out_.stable() ? std::string() : " (pid " + std::to_string(hostapd_pid_) + ")") + " with " +
                  strsignal(signal));
    if (::kill(hostapd_pid_, signal) != 0)
        throw std::runtime_error(std::string("kill_hostapd: ") + std::strerror(errno));
    if (signal == SIGKILL || signal == SIGSEGV || signal == SIGSTOP) {
        // Gone (only the library's unreaped entry left) or stopped, as the
        // kernel tells the parent, without taking it from the library.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(hostapd_pid_), &info,
                 (signal == SIGSTOP ? WSTOPPED : WEXITED) | WNOWAIT);
    }
    show_peers();
}

bool router::hostapd_exited() const {
    if (hostapd_pid_ <= 0) return false;
    siginfo_t info{};
    // Reaped by the library already: as gone.
    if (::waitid(P_PID, static_cast<id_t>(hostapd_pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;
    return info.si_pid == hostapd_pid_;
}

void router::show_peers() {
    uint64_t const now = rt::now_ms();
    // The script runs inside a call of the library, which logs it.
    if (out_.activity() != prepare_checked_) {
        prepare_checked_ = out_.activity();
        std::error_code missing;
        auto const size = std::filesystem::file_size(root_.path() / "prepare.log", missing);
        if (!missing && size != prepare_size_) {
            prepare_size_ = size;
            auto const runs = root_.prepare_runs();
            for (; prepare_shown_ < runs.size(); ++prepare_shown_) out_.prepare(now, runs[prepare_shown_]);
        }
    }
    auto const& loads = kernel_.module_loads();
    for (; modules_shown_ < loads.size(); ++modules_shown_) {
        auto const& load = loads[modules_shown_];
        out_.module(now, load.name, load.parameters, load.result);
    }
    auto const& unloads = kernel_.module_unloads();
    for (; unloads_shown_ < unloads.size(); ++unloads_shown_) {
        auto const& unload = unloads[unloads_shown_];
        out_.module_unload(now, unload.name, unload.flags, unload.result);
    }
    // Shown, then dropped: a long run keeps its memory flat.
    for (auto const& request : kernel_.requests()) {
        std::ostringstream what;
        what << request.what();
        json const attrs = decode_request(request);
        out_.netlink_request(now, what.str(), attributes_text(attrs), attrs, request.observer);
    }
    kernel_.drop_records();
    rt::clear_logs();
    rt::clear_events();
    // hostapd's report, record by record as it was written; the driver below
    // hostapd follows what its BSSs do.
    for (auto const& record : hostapd_report_.next()) {
        std::string const& key = record[0];
        auto const field = [&](std::size_t i) { return i < record.size() ? record[i] : std::string(); };
        if (key == "argv") {
            hostapd_argv_.push_back(field(1));
        } else if (key == "pid") {
            hostapd_pid_ = std::atoi(field(1).c_str());
            ++hostapd_starts_;
            hostapd_gone_ = false;
            out_.hostapd_start(now, hostapd_argv_, hostapd_pid_);
            hostapd_argv_.clear();
        } else if (key == "cmd") {
            // The library's keepalive, every 10 s: not worth a line each.
            if (field(1) != "global" || field(3) != "PING") out_.hostapd_command(now, field(1), field(3));
        } else if (key == "signal") {
            out_.hostapd_signal(now, field(1));
        } else if (key == "air") {
            ++air_heard_;
            air_outcome_ = field(4);
        } else if (key == "exit") {
            out_.hostapd_exit(now, std::atoi(field(1).c_str()));
        }
        driver_.hostapd_record(record);
    }
    if (!hostapd_gone_ && hostapd_exited()) {
        hostapd_gone_ = true;
        driver_.authenticator_gone();
    }
    driver_.follow();
}
}  // namespace ostra_router
