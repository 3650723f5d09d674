// The simulated router: loads libostra_hal.so as the WLAN daemon does, plays
// a scenario against it and shows what a router engineer wants to see (the
// library's log, its state transitions and every event to the daemon), as
// text and optionally as JSON lines.
#include <runtime/qor_time.hpp>
#include <runtime/runtime_sim.hpp>

#include "ap_params.hpp"
#include "event_decoder.hpp"
#include "ostra_hal_sim.h"
#include "regulatory.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "sim_kernel_dfs.hpp"
#include "sim_kernel_interference.hpp"
#include "sim_kernel_scan.hpp"
#include "sim_kernel_station.hpp"

#include <dlfcn.h>
#include <linux/nl80211.h>
#include <signal.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace rt = qor::runtime;
using json = nlohmann::json;

namespace {

// What the command line selects. parse() leaves a member at its default here when its option is
// absent, so running the program without arguments is valid.
struct options {
    // A relative path, so it is looked up from the working directory the program is started in.
    std::string scenario = "scenarios/default.json";
    std::string library = OSTRA_HAL_SO;
    // Empty means that no JSON lines are written at all.
    std::string json_path;  // "-" for standard output
    bool real_time = false;
    bool keep_root = false;
};

// Goes to standard error, also for --help, so standard output carries nothing but the run's own
// lines.
void usage() {
    std::cerr
        << "usage: ostra_router [--real-time] [--json FILE|-] [--keep-root] [--lib PATH] [SCENARIO.json]\n";
}

// Reads the arguments from left to right. When a scenario or an option is given twice, the later
// one wins. Mistakes throw invalid_argument, which main() prints before it returns 1; --help
// leaves the program from here with status 0.
options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option or a scenario. That is how "--json -" works: "-" is consumed here, while a lone
        // "-" would be refused as an unknown option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--real-time")
            o.real_time = true;
        else if (arg == "--json")
            o.json_path = value();
        else if (arg == "--keep-root")
            o.keep_root = true;
        else if (arg == "--lib")
            o.library = value();
        else if (arg == "-h" || arg == "--help") {
            usage();
            std::exit(0);
        } else if (!arg.empty() && arg[0] == '-')
            throw std::invalid_argument("unknown option " + arg);
        else
            o.scenario = arg;
    }
    return o;
}

// Two lower-case digits per byte, high half first and without separators: the bytes 10 and 255
// give "0aff". No bytes give an empty string.
std::string hex(std::vector<uint8_t> const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// A passphrase, PSK or password that hostapd was given is not shown.
std::string without_secret(std::string const& command) {
    // Each name ends in a space, so the whole field name has to match, and rfind(name, 0) only
    // looks at the start of the command. "SET wpa_psk 0123" becomes "SET wpa_psk ********"; the
    // stars are a fixed eight, so they do not show the value's length.
    for (char const* name :
         {"SET wpa_passphrase ", "SET wpa_psk ", "SET sae_password ", "SET auth_server_shared_secret "})
        if (command.rfind(name, 0) == 0) return name + std::string("********");
    return command;
}

// Reports each occurrence twice: as a text line through text(), which also keeps it for the
// scenario's expectations, and as one JSON object through emit(), which drops it when no JSON was
// asked for. The public methods only put the two forms together, so a new kind of record needs
// both calls to show up in both places.
class output {
public:
    // json_ ends up at standard output, at the file or null. A file that cannot be opened throws
    // here, before any step has run.
    explicit output(std::string const& json_path) {
        if (json_path == "-")
            json_ = &std::cout;
        else if (!json_path.empty()) {
            // Opening truncates an existing file, so it holds the lines of one run.
            file_ = std::make_unique<std::ofstream>(json_path);
            if (!*file_) throw std::runtime_error("cannot write " + json_path);
            json_ = file_.get();
        }
    }

    // main() installs this as the runtime's log echo, so it runs while the library is logging,
    // between the lines of the step that caused it. The logger's name is only in the JSON form.
    void log(rt::log_record const& r) {
        text(time(r.time_ms) + " log " + rt::level_name(r.level) + " " + r.file + ":" +
             std::to_string(r.line) + " " + r.function + ": " + r.text);
        emit({{"t_ms", r.time_ms},
              {"kind", "log"},
              {"level", rt::level_name(r.level)},
              {"logger", r.logger},
              {"file", r.file},
              {"function", r.function},
              {"line", r.line},
              {"text", r.text}});
    }

    void event(rt::event_record const& e) {
        text(time(e.time_ms) + " event " + qor::sim::event_to_text(e));
        // The JSON form is decoded separately from the text, so that work is left out when nobody
        // reads it.
        if (json_ != nullptr) {
            // The decoder returns finished JSON text. It is parsed again so that the common fields
            // can be added; a field of the same name from the decoder would be overwritten by
            // them.
            json line = json::parse(qor::sim::event_to_json(e));
            line["kind"] = "event";
            line["t_ms"] = e.time_ms;
            // The undecoded record goes along, so a reader can check the decoded fields against
            // the bytes.
            line["bytes"] = hex(e.data);
            emit(line);
        }
    }

    // A result of 0 is success and adds nothing to the text; an errno of 8 adds " -> errno 8". The
    // JSON object carries the result in both cases.
    void module(uint64_t now, std::string const& name, std::string const& parameters, int result) {
        text(time(now) + " kernel insmod " + name + (parameters.empty() ? "" : " " + parameters) +
             (result == 0 ? "" : " -> errno " + std::to_string(result)));
        emit({{"t_ms", now},
              {"kind", "module"},
              {"name", name},
              {"parameters", parameters},
              {"result", result}});
    }

    // The unload flags are only in the JSON object, not in the text that expectations are matched
    // against.
    void module_unload(uint64_t now, std::string const& name, unsigned flags, int result) {
        text(time(now) + " kernel rmmod " + name +
             (result == 0 ? "" : " -> errno " + std::to_string(result)));
        emit(
            {{"t_ms", now}, {"kind", "module_unload"}, {"name", name}, {"flags", flags}, {"result", result}});
    }

    void prepare(uint64_t now, std::string const& argument) {
        text(time(now) + " script wlan_driver_prepare.sh " + argument);
        emit({{"t_ms", now}, {"kind", "prepare_script"}, {"argument", argument}});
    }

    void hostapd_start(uint64_t now, std::vector<std::string> const& argv, pid_t pid) {
        // Each argument brings its own leading space, so the list follows the colon directly.
        // Arguments are not quoted in the text; the JSON array keeps their boundaries.
        std::string joined;
        for (auto const& a : argv) joined += " " + a;
        text(time(now) + " hostapd started (pid " + std::to_string(pid) + "):" + joined);
        emit({{"t_ms", now}, {"kind", "hostapd_start"}, {"argv", argv}, {"pid", pid}});
    }

    void hostapd_signal(uint64_t now, std::string const& signal) {
        text(time(now) + " hostapd received " + signal);
        emit({{"t_ms", now}, {"kind", "hostapd_signal"}, {"signal", signal}});
    }

    void hostapd_exit(uint64_t now, int code) {
        text(time(now) + " hostapd exited with " + std::to_string(code));
        emit({{"t_ms", now}, {"kind", "hostapd_exit"}, {"code", code}});
    }

    // The value is masked before either form is built, so the text, the JSON and the lines kept
    // for expectations all show the same masked command.
    void hostapd_command(uint64_t now, std::string const& socket, std::string const& received) {
        std::string const command = without_secret(received);
        text(time(now) + " hostapd " + socket + " <- " + command);
        emit({{"t_ms", now}, {"kind", "hostapd_command"}, {"socket", socket}, {"command", command}});
    }

    // The caller passes the attributes in both forms. attributes_text() starts each attribute with
    // a space, which is why nothing is put between it and the command.
    void netlink_request(uint64_t now, std::string const& what, std::string const& attributes_text,
                         json const& attributes) {
        text(time(now) + " kernel nl80211 <- " + what + attributes_text);
        emit({{"t_ms", now}, {"kind", "nl80211_request"}, {"command", what}, {"attributes", attributes}});
    }

    // Besides the scenario's steps, this prints what the simulated driver does and the lines of
    // reports, profiles and recordings, so all of these can be matched by "expect".
    void step(uint64_t now, std::string const& what) {
        text(time(now) + " step " + what);
        emit({{"t_ms", now}, {"kind", "step"}, {"step", what}});
    }

    void channel_map(uint64_t now, int radio, std::string const& channels, json const& entries) {
        text(time(now) + " channels radio " + std::to_string(radio) + ":" + channels);
        emit({{"t_ms", now}, {"kind", "channel_map"}, {"radio", radio}, {"channels", entries}});
    }

    void error(uint64_t now, std::string const& what) {
        text(time(now) + " error " + what);
        emit({{"t_ms", now}, {"kind", "error"}, {"text", what}});
    }

    // Every text line so far, for a scenario's expectations.
    std::vector<std::string> const& lines() const noexcept { return lines_; }

private:
    // When the JSON lines take standard output, the text moves to standard error, so a program
    // reading the JSON is not given mixed lines. Each line is kept without its newline, whichever
    // stream it went to.
    void text(std::string const& line) {
        (json_ == &std::cout ? std::cerr : std::cout) << line << "\n";
        lines_.push_back(line);
    }
    // Loop time in seconds with three decimals: 15000 ms gives "[  15.000]". The width of 8 is a
    // minimum, so from 10000 s on the column grows by a digit; the longest uint64_t value still
    // fits the buffer.
    static std::string time(uint64_t ms) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "[%8.3f]", static_cast<double>(ms) / 1000.0);
        return buffer;
    }
    // dump() without an indent escapes newlines inside strings, so an object takes exactly one
    // line and a reader can split the output at line ends.
    void emit(json const& line) {
        if (json_ != nullptr) *json_ << line.dump() << "\n";
    }

    // Set only when the JSON lines go to a file.
    std::unique_ptr<std::ofstream> file_;
    // Not owned: it points at std::cout or at the stream in file_, and is null without JSON
    // output.
    std::ostream* json_ = nullptr;
    std::vector<std::string> lines_;
};

// Holds the loaded library. It must outlive each router, whose destructor still calls into it;
// main() therefore declares it outside the router's block.
class library {
public:
    // RTLD_NOW resolves the library's undefined functions while loading, so a missing one is
    // reported here with dlerror()'s text instead of ending the run at its first call. RTLD_LOCAL
    // keeps its exports out of the global lookup, so they are reached through get().
    explicit library(std::string const& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load library: ") + dlerror());
    }
    ~library() { dlclose(handle_); }
    // A copy would close the same handle a second time.
    library(library const&) = delete;
    library& operator=(library const&) = delete;

    // F is the exported function's type, such as int32_t(), or void for a data symbol. dlsym()
    // knows nothing of types, so F has to agree with the library's own declaration; a mismatch is
    // not detected by the compiler or here. A missing name throws and so fails the step that
    // needed it.
    template <class F>
    F* get(char const* name) const {
        void* address = dlsym(handle_, name);
        if (address == nullptr) throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<F*>(address);
    }

private:
    void* handle_;
};

// The match is on the exact text, so "5" is accepted and "5.0" or "5GHz" is refused.
uint8_t band_code(std::string const& band) {
    if (band == "2.4") return KESTRIX_RADIO_BAND_2G4;
    if (band == "5") return KESTRIX_RADIO_BAND_5G;
    if (band == "6") return KESTRIX_RADIO_BAND_6G;
    throw std::invalid_argument("unknown band \"" + band + "\"");
}

// ---- decoding what the kernel received ----

char const* attribute_name(int type) {
    // Names for the top-level attributes that the output spells out. Null is not an error: it
    // tells attribute_key() to use the number.
    switch (type) {
        case NL80211_ATTR_WIPHY:
            return "WIPHY";
        case NL80211_ATTR_IFINDEX:
            return "IFINDEX";
        case NL80211_ATTR_IFNAME:
            return "IFNAME";
        case NL80211_ATTR_REG_ALPHA2:
            return "REG_ALPHA2";
        case NL80211_ATTR_WIPHY_FREQ:
            return "WIPHY_FREQ";
        case NL80211_ATTR_CHANNEL_WIDTH:
            return "CHANNEL_WIDTH";
        case NL80211_ATTR_CENTER_FREQ1:
            return "CENTER_FREQ1";
        case NL80211_ATTR_MAC:
            return "MAC";
        case NL80211_ATTR_VENDOR_ID:
            return "VENDOR_ID";
        case NL80211_ATTR_VENDOR_SUBCMD:
            return "VENDOR_SUBCMD";
        case NL80211_ATTR_VENDOR_DATA:
            return "VENDOR_DATA";
        default:
            return nullptr;
    }
}

// Attributes nested in vendor data are numbered by the vendor, not by nl80211, so they must not be
// given nl80211's names. Type 1 is "WIPHY" at the top level but "1" inside vendor data.
std::string attribute_key(int type, bool nested) {
    char const* name = nested ? nullptr : attribute_name(type);
    return name != nullptr ? name : std::to_string(type);
}

// A payload as the number, text or bytes it most likely is.
json payload_value(std::vector<uint8_t> const& bytes) {
    // Low byte first: 0x34 0x12 gives 4660. Each byte is widened to 64 bits before the shift,
    // otherwise the upper bytes of an 8-byte value would be lost.
    auto le = [&](std::size_t n) {
        uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= uint64_t(bytes[i]) << (8 * i);
        return v;
    };
    // The size alone decides first, so a 4-byte text also shows as a number; "US" with its ending
    // zero has three bytes and shows as text. The empty payload has to be dealt with here, because
    // back() below needs at least one byte.
    switch (bytes.size()) {
        case 0:
            return true;  // a flag
        case 1:
            return le(1);
        case 2:
            return le(2);
        case 4:
            return le(4);
        case 8:
            return le(8);
        default:
            break;
    }
    // Text only if all bytes before the final zero are printable; the zero itself is dropped. A
    // 6-byte MAC address normally fails this and shows as hex.
    if (bytes.back() == 0) {
        bool printable = true;
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) printable = printable && std::isprint(bytes[i]);
        if (printable) return std::string(bytes.begin(), bytes.end() - 1);
    }
    return hex(bytes);
}

// The JSON object sorts its keys as text, so attributes appear in that order and not as they were
// sent, and among numbers "10" comes before "2".
json decode_attributes(qor::sim::attributes const& attrs, bool nested) {
    json out = json::object();
    for (auto const& [type, bytes] : attrs.all()) out[attribute_key(type, nested)] = payload_value(bytes);
    return out;
}

// Decodes all top-level attributes first and then replaces the plain value of VENDOR_DATA by its
// decoded content: a WAPP record when the request carries a WAPP id, nested attributes otherwise.
json decode_request(qor::sim::request const& r) {
    json out = decode_attributes(r.attrs, false);
    if (r.attrs.has(NL80211_ATTR_VENDOR_DATA)) {
        if (r.wapp_req_id) {
            // The WAPP record: id, reserved byte, interface index, payload
            // (shown up to its last non-zero byte).
            std::size_t used = r.wapp.size();
            while (used > 6 && r.wapp[used - 1] == 0) --used;
            // Bytes 2 to 5 of the record, low byte first. The second condition keeps a record
            // shorter than 6 bytes from being read past its end; the absent bytes count as 0.
            uint32_t ifindex = 0;
            for (std::size_t i = 0; i < 4 && 2 + i < r.wapp.size(); ++i)
                ifindex |= uint32_t(r.wapp[2 + i]) << (8 * i);
            // The payload starts at byte 6. If it is 01 00 02 00 00, `used` has gone back to 9 and
            // "010002" is shown. When nothing but zeros follows, or the record is shorter than
            // that, the payload is empty and no range is formed.
            out["VENDOR_DATA"] = {
                {"wapp_req_id", *r.wapp_req_id},
                {"ifindex", ifindex},
                {"payload",
                 used > 6 ? hex(std::vector<uint8_t>(r.wapp.begin() + 6, r.wapp.begin() + used)) : ""}};
        } else {
            out["VENDOR_DATA"] = decode_attributes(r.vendor_data, true);
        }
    }
    return out;
}

// Gives for example " IFINDEX=11 WIPHY_FREQ=5180". Strings are written as they are, since dump()
// would put quotes around them; numbers, flags and nested objects use their JSON form.
std::string attributes_text(json const& attrs) {
    std::string text;
    for (auto const& [key, value] : attrs.items())
        text += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
    return text;
}

// ---- scenario fields ----

// A step or peer object with only the fields named; anything else is a
// mistake in the scenario, not something to ignore.
void check_fields(json const& object, std::initializer_list<char const*> allowed, std::string const& where) {
    // Only the names are checked. Whether a needed field is there and has the right type is left
    // to field().
    if (!object.is_object()) throw std::invalid_argument(where + " is not an object");
    for (auto const& [key, value] : object.items()) {
        bool known = false;
        for (char const* name : allowed) known = known || key == name;
        if (!known) throw std::invalid_argument(where + ": unknown field \"" + key + "\"");
    }
}

// Reads a required field. Both failures become an invalid_argument that starts with `where`, so
// the message names the step or list entry; the JSON library's own exception would not.
template <class T>
T field(json const& object, char const* name, std::string const& where) {
    if (!object.contains(name)) throw std::invalid_argument(where + ": missing field \"" + name + "\"");
    try {
        return object.at(name).get<T>();
    } catch (json::exception const&) {
        throw std::invalid_argument(where + ": field \"" + name + "\" has the wrong type");
    }
}

// The fallback stands for an absent field only. A field that is there with the wrong type, null
// included, still throws instead of quietly becoming the default.
template <class T>
T field(json const& object, char const* name, T fallback, std::string const& where) {
    return object.contains(name) ? field<T>(object, name, where) : fallback;
}

// Fields absent from the scenario keep the values board_description starts with. A scenario
// without a board section is read as an empty object and gives a board without radios.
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
    // The entry's number goes into `where`, so a mistake in the first radio is reported as
    // "board.radios[0]".
    for (json const& r : field<json>(b, "radios", json::array(), "board")) {
        std::string const where = "board.radios[" + std::to_string(n++) + "]";
        check_fields(r, {"id", "band", "interface", "mac", "chip_type"}, where);
        qor::sim::radio_description radio;
        // Radios need distinct ids: band_of() takes the first radio with the id, channel_maps_ is
        // keyed by it, and the driver's interface index is derived from it as 10 + id.
        radio.id = field<int>(r, "id", 0, where);
        radio.band = band_code(field<std::string>(r, "band", std::string("2.4"), where));
        radio.interface = field<std::string>(r, "interface", std::string(), where);
        radio.mac = field<std::string>(r, "mac", std::string(), where);
        radio.chip_type = field<uint8_t>(r, "chip_type", 30, where);
        board.radios.push_back(radio);
    }
    return board;
}

// Turns the "reply" field into a scripted answer: an integer, one of five words, or {"text": ...}
// for a reply sent word for word.
qor::sim::hostapd::reply hostapd_reply(json const& value, std::string const& where) {
    namespace hapd = qor::sim::hostapd;
    if (value.is_number_integer()) return hapd::reply::number(value.get<long>());
    // Anything that is not a string gets the empty name, which matches none of the words, so an
    // object reaches the check below and other values reach the error.
    std::string const name = value.is_string() ? value.get<std::string>() : "";
    if (name == "ok") return hapd::reply::ok();
    if (name == "fail") return hapd::reply::fail();
    if (name == "none") return hapd::reply::none();
    if (name == "crash") return hapd::reply::crash();
    if (name == "standard") return hapd::reply::standard();
    if (value.is_object()) {
        check_fields(value, {"text"}, where);
        return hapd::reply::raw(field<std::string>(value, "text", where));
    }
    throw std::invalid_argument(
        where + ": reply must be ok, fail, none, crash, standard, a number or {\"text\": ...}");
}

// The library takes its clock as a plain function pointer, so this has to be a free function and
// not a capturing lambda.
uint64_t loop_now_ms() {
    return qor::runtime::now_ms();
}

// STOP suspends the process instead of ending it, so a scenario can show a hostapd that is there
// but no longer answers.
int signal_number(std::string const& name, std::string const& where) {
    if (name == "KILL") return SIGKILL;
    if (name == "TERM") return SIGTERM;
    if (name == "SEGV") return SIGSEGV;
    if (name == "STOP") return SIGSTOP;
    throw std::invalid_argument(where + ": unknown signal \"" + name + "\"");
}

// The simulated peers of one run and what of theirs has been shown so far.
class router {
public:
    // board_ is declared before infos_, which is built from it. The peers are arranged before the
    // library is given the root, the kernel and the clock, so a mistake in the board or peers
    // section throws while the library holds no pointer into this object. `hal` and `out` are kept
    // as references and must outlive the router.
    router(json const& scenario, library const& hal, output& out, bool keep_root)
        : board_(read_board(scenario)), infos_(board_), root_(SIM_HOSTAPD_PROGRAM), hal_(hal), out_(out) {
        if (keep_root) root_.keep();
        arrange_peers(scenario.value("peers", json::object()));
        hal_.get<void(char const*)>("ostra_hal_sim_set_root")(root_.path().c_str());
        hal_.get<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(&kernel_);
        hal_.get<void(uint64_t(*)())>("ostra_hal_sim_set_clock")(&loop_now_ms);
        // The driver's CAC and NOP ends run on the loop's clock.
        qor::sim::dfs(kernel_).set_scheduler([this](uint64_t delay_ms, std::function<void()> fire) {
            // Held by pointer, so a timer keeps its address when driver_timers_ grows. Nothing
            // removes a timer from that list; it stays there for the router's life, also after it
            // has fired.
            auto timer = std::make_unique<qor::time::Timer>();
            if (!timer->start(delay_ms, false, std::move(fire)))
                throw std::runtime_error("the runtime refused the driver's DFS timer");
            driver_timers_.push_back(std::move(timer));
        });
    }
    ~router() {
        // The library must let go of the peers before they go.
        try {
            // An exception must not leave a destructor, so a failing teardown is only reported.
            // After a failed step play() has already torn down; this call then does just what the
            // library's state still asks for.
            teardown();
        } catch (std::exception const& e) {
            std::cerr << "ostra_router: teardown failed: " << e.what() << "\n";
        }
        // The members go away after this body, so the library is given null for the clock, the
        // kernel and the root first. It has to follow the teardown, which still uses all three.
        // The constructor looked up the same exports, so get() finds them here.
        hal_.get<void(uint64_t(*)())>("ostra_hal_sim_set_clock")(nullptr);
        hal_.get<void(qor::ostra_hal::kernel_seam*)>("ostra_hal_sim_set_kernel")(nullptr);
        hal_.get<void(char const*)>("ostra_hal_sim_set_root")(nullptr);
    }
    // The library has the address of kernel_ and the DFS scheduler has captured `this`, so the
    // object must stay where it was made.
    router(router const&) = delete;
    router& operator=(router const&) = delete;

    std::filesystem::path const& root() const noexcept { return root_.path(); }

    // Plays every step; a step that fails ends the run with the library torn
    // down. Returns the failure's text, empty when every step ran.
    std::string play(json const& scenario) {
        // Counts from 1 for the messages, so the first step is "step 1".
        std::size_t index = 0;
        for (json const& step : scenario.value("steps", json::array())) {
            ++index;
            // A step that is not an object, or has no "do", gets an empty name. It shows as "?"
            // and run_step() then refuses it as unknown.
            std::string const name = step.is_object() ? step.value("do", std::string()) : std::string();
            std::string const where =
                "step " + std::to_string(index) + " (" + (name.empty() ? "?" : name) + ")";
            try {
                // The loop is run until idle before the peers are shown, so the requests and
                // commands that the step only scheduled are still listed under that step. The
                // channel maps come last, because they ask the library for its settled state.
                run_step(name, step, where);
                rt::run_until_idle();
                show_peers();
                show_channel_maps();
            } catch (std::exception const& e) {
                std::string const what = e.what();
                // The error line comes first, then what the peers had received up to the failure,
                // then the teardown. The steps after the failed one are not played.
                out_.error(rt::now_ms(), what);
                show_peers();
                teardown();
                return what;
            }
        }
        // After a run without failure the library stays up here; the destructor tears it down.
        show_peers();
        return {};
    }

    // Stops the hardware and the module as the daemon would before it exits.
    void teardown() {
        // Undoes the start in reverse order. state() is read again after each call because the
        // call may lower it: from 2 on the hardware is stopped first, from 1 on the module is
        // left, and at 0 there is nothing to do. Calling this twice is therefore harmless.
        if (state() >= 2) {
            out_.step(rt::now_ms(), "teardown: lib_hal_hardware_deinit");
            hal_.get<void()>("lib_hal_hardware_deinit")();
        }
        if (state() >= 1) {
            out_.step(rt::now_ms(), "teardown: lib_hal_deinit");
            hal_.get<void()>("lib_hal_deinit")();
        }
        // Lets the work that the calls left in the loop finish, so that its requests and commands
        // are printed too.
        rt::run_until_idle();
        show_peers();
    }

private:
    // Reads the library's exported state variable afresh on each call. get<void> gives its bare
    // address and memcpy takes its first four bytes, so no type of the library's is needed here.
    uint32_t state() const {
        uint32_t value = 0;
        std::memcpy(&value, hal_.get<void>("hal_global_state"), sizeof value);
        return value;
    }

    // Dispatches on the step's name. Each branch checks its field names before it does anything,
    // so a misspelt field fails the step without a half-done effect. Where the library returns a
    // status, the line is printed after the call to show it.
    void run_step(std::string const& name, json const& step, std::string const& where) {
        if (name == "init") {
            check_fields(step, {"do"}, where);
            int32_t const status = hal_.get<int32_t()>("lib_hal_init")();
            // The status is shown and not judged: a failing status does not fail the step. A
            // scenario that cares has to match the line with "expect". The same holds for the
            // other statuses printed below.
            out_.step(rt::now_ms(), "lib_hal_init -> " + std::to_string(status));
        } else if (name == "deinit") {
            check_fields(step, {"do"}, where);
            hal_.get<void()>("lib_hal_deinit")();
            out_.step(rt::now_ms(), "lib_hal_deinit");
        } else if (name == "hardware_init") {
            check_fields(step, {"do", "wait_ms"}, where);
            hardware_init(field<uint64_t>(step, "wait_ms", 15000, where));
        } else if (name == "hardware_deinit") {
            check_fields(step, {"do"}, where);
            out_.step(rt::now_ms(), "lib_hal_hardware_deinit");
            hal_.get<void()>("lib_hal_hardware_deinit")();
        } else if (name == "wait") {
            check_fields(step, {"do", "ms"}, where);
            uint64_t const ms = field<uint64_t>(step, "ms", where);
            out_.step(rt::now_ms(), "wait " + std::to_string(ms) + " ms");
            // In steps of a second, so each change of the channel maps shows when it came.
            for (uint64_t left = ms; left > 0;) {
                // 2500 ms is played as 1000, 1000 and 500. A wait of 0 makes no pass at all.
                uint64_t const now = std::min<uint64_t>(left, 1000);
                rt::advance(now);
                left -= now;
                show_peers();
                show_channel_maps();
            }
        } else if (name == "kernel_fail_next") {
            check_fields(step, {"do", "command", "number", "errno"}, where);
            std::string const kind = field<std::string>(step, "command", where);
            unsigned const number = field<unsigned>(step, "number", where);
            int const errnum = field<int>(step, "errno", where);
            // The same number means different commands in the three spaces, so the kind chooses
            // the space. An unknown kind throws inside the expression, before the failure is
            // armed.
            qor::sim::command c =
                kind == "standard" ? qor::sim::command::standard(number)
                : kind == "vendor" ? qor::sim::command::vendor(number)
                : kind == "wapp"
                    ? qor::sim::command::wapp(number)
                    : throw std::invalid_argument(where + ": command must be standard, vendor or wapp");
            std::ostringstream what;
            what << "kernel refuses the next " << c << " with errno " << errnum;
            out_.step(rt::now_ms(), what.str());
            kernel_.fail_next(c, errnum);
        } else if (name == "kernel_refuse_connect" || name == "kernel_refuse_membership" ||
                   name == "kernel_refuse_send") {
            // libnl's error numbers (NLE_*), as the kernel seam returns them.
            check_fields(step, {"do", "nl_error"}, where);
            int const nl_error = field<int>(step, "nl_error", where);
            // The scenario gives the number positive and it is negated below, since libnl's
            // functions report errors as negative values: 5 is handed on as -5. Zero would mean
            // success, so it is refused.
            if (nl_error <= 0) throw std::invalid_argument(where + ": nl_error is a positive NLE_ number");
            out_.step(rt::now_ms(), name + " with libnl error " + std::to_string(nl_error));
            if (name == "kernel_refuse_connect")
                kernel_.fail_next_connect(-nl_error);
            else if (name == "kernel_refuse_membership")
                kernel_.fail_next_membership(-nl_error);
            else
                kernel_.fail_next_send(-nl_error);
        } else if (name == "kernel_refuse_buffer_size") {
            check_fields(step, {"do", "errno", "buffer"}, where);
            int const errnum = field<int>(step, "errno", where);
            std::string const buffer = field<std::string>(step, "buffer", std::string("any"), where);
            // The socket option picks the buffer whose next resize fails; 0 stands for either of
            // the two.
            int const option =
                buffer == "receive" ? SO_RCVBUF
                : buffer == "send"  ? SO_SNDBUF
                : buffer == "any"
                    ? 0
                    : throw std::invalid_argument(where + ": buffer must be receive, send or any");
            out_.step(rt::now_ms(), "kernel refuses the next " + buffer + " buffer size with errno " +
                                        std::to_string(errnum));
            kernel_.fail_next_buffer_size(errnum, option);
        } else if (name == "kernel_family") {
            check_fields(step, {"do", "registered"}, where);
            bool const registered = field<bool>(step, "registered", where);
            out_.step(rt::now_ms(),
                      std::string("kernel nl80211 family ") + (registered ? "registered" : "missing"));
            kernel_.set_family_registered(registered);
        } else if (name == "kill_hostapd") {
            check_fields(step, {"do", "signal"}, where);
            // KILL is the default signal.
            kill_hostapd(
                signal_number(field<std::string>(step, "signal", std::string("KILL"), where), where));
        } else if (name == "set_configuration") {
            check_fields(step, {"do", "access_points", "wait_ms"}, where);
            // 35000 ms on the loop's clock is the longest wait for the configuration to be
            // reported done, unless the step sets its own.
            set_configuration(field<json>(step, "access_points", where),
                              field<uint64_t>(step, "wait_ms", 35000, where), where);
        } else if (name == "check_configuration") {
            check_fields(step, {"do"}, where);
            out_.step(rt::now_ms(), "lib_hal_check_configuration");
            hal_.get<void()>("lib_hal_check_configuration")();
        } else if (name == "radar") {
            check_fields(step, {"do", "interface", "channel", "move_to"}, where);
            radar(step, where);
        } else if (name == "set_channel") {
            check_fields(step, {"do", "role", "channel", "center", "width"}, where);
            int const role = field<int>(step, "role", where);
            unsigned const channel = field<unsigned>(step, "channel", where);
            // Zero-initialised, so members the step does not fill are 0 and not left over from the
            // stack.
            kestrix_channel_info_t info{};
            // The library takes kHz where channel_mhz() gives MHz: channel 36 is 5180 MHz and is
            // passed as 5180000. The centre is given as a channel number too, such as 42 for the
            // 80 MHz block from 36 to 48, which becomes 5210000.
            info.primary_frequency = channel_mhz(channel, where) * 1000;
            info.center_frequency = channel_mhz(field<unsigned>(step, "center", where), where) * 1000;
            info.channel_width = field<uint16_t>(step, "width", where);
            int32_t const status =
                hal_.get<int32_t(int, kestrix_channel_info_t const*)>("lib_hal_set_channel")(role, &info);
            out_.step(rt::now_ms(), "lib_hal_set_channel (role " + std::to_string(role) + ", channel " +
                                        std::to_string(channel) + ") -> " + std::to_string(status));
        } else if (name == "sanity_report") {
            check_fields(step, {"do", "quota"}, where);
            sanity_report(field<long>(step, "quota", 65536, where));
        } else if (name == "client") {
            check_fields(step, {"do", "interface", "mac", "rssi", "connected"}, where);
            std::string const ifname = field<std::string>(step, "interface", where);
            std::string const text = field<std::string>(step, "mac", where);
            qor::sim::mac_bytes const mac = mac_of(text, where);
            // The driver's interfaces exist before hostapd reports the client.
            for (auto const& r : board_.radios)
                if (kernel_.if_nametoindex(r.interface.c_str()) == 0)
                    kernel_.add_interface(r.interface, 10 + static_cast<unsigned>(r.id));
            // Only the board's own interfaces were added above, as index 10 + radio id, so any
            // other name that the kernel does not know fails the step here. set_configuration()
            // uses the same numbering, so it does not matter which of the two steps comes first.
            uint32_t const index = interface_index(ifname, where);
            if (field<bool>(step, "connected", true, where)) {
                // One reading serves for all four receive chains.
                auto const rssi = static_cast<int8_t>(field<int>(step, "rssi", -60, where));
                qor::sim::stations(kernel_).connect(
                    index, qor::sim::sta_info_block(mac).rssi({rssi, rssi, rssi, rssi}));
                out_.step(rt::now_ms(), "driver: client " + text + " on " + ifname);
            } else {
                qor::sim::stations(kernel_).disconnect(index, mac);
                out_.step(rt::now_ms(), "driver: client " + text + " left " + ifname);
            }
        } else if (name == "wps_push_button") {
            check_fields(step, {"do", "role"}, where);
            int const role = field<int>(step, "role", where);
            out_.step(rt::now_ms(), "lib_hal_pbc_start (role " + std::to_string(role) + ")");
            hal_.get<void(int)>("lib_hal_pbc_start")(role);
            // hostapd sends the push-button's events before it replies, so the
            // loop has them once the call returned.
        } else if (name == "interference") {
            check_fields(step, {"do", "interface", "type"}, where);
            std::string const ifname = field<std::string>(step, "interface", where);
            uint32_t const type = field<uint32_t>(step, "type", 1, where);
            out_.step(rt::now_ms(), "driver: interference of type " + std::to_string(type) + " on " + ifname);
            qor::sim::report_interference(kernel_, interface_index(ifname, where), type);
        } else if (name == "interfere_radio") {
            check_fields(step, {"do", "radio", "kind", "channel"}, where);
            int const radio = field<int>(step, "radio", where);
            std::string const kind = field<std::string>(step, "kind", where);
            // The library takes the kind as a number: 1 for radar, 2 for interference.
            uint8_t const code =
                kind == "radar" ? 1
                : kind == "interference"
                    ? 2
                    : throw std::invalid_argument(where + ": kind must be radar or interference");
            uint32_t const khz = channel_mhz(field<unsigned>(step, "channel", where), where) * 1000;
            int32_t const status =
                hal_.get<int32_t(int, uint8_t, uint32_t)>("lib_hal_interfere_radio")(radio, code, khz);
            out_.step(rt::now_ms(), "lib_hal_interfere_radio (radio " + std::to_string(radio) + ", " + kind +
                                        ", " + std::to_string(khz) + " kHz) -> " + std::to_string(status));
        } else if (name == "antenna_test") {
            check_fields(step, {"do", "radio", "count", "period_ms", "ssid"}, where);
            int const radio = field<int>(step, "radio", where);
            unsigned const count = field<unsigned>(step, "count", where);
            long const period = field<long>(step, "period_ms", where);
            std::string const ssid = field<std::string>(step, "ssid", where);
            out_.step(rt::now_ms(), "lib_hal_perform_antenna_test (radio " + std::to_string(radio) + ", " +
                                        std::to_string(count) + " x " + std::to_string(period) + " ms)");
            // recording() returns a temporary string that lives until this call has returned, so
            // the path pointer is good for the duration of the call only.
            hal_.get<void(int, char const*, unsigned, long, char const*)>("lib_hal_perform_antenna_test")(
                radio, recording().c_str(), count, period, ssid.c_str());
        } else if (name == "rssi") {
            check_fields(step, {"do", "interface", "chains"}, where);
            std::string const ifname = field<std::string>(step, "interface", where);
            std::vector<int> const chains = field<std::vector<int>>(step, "chains", where);
            // The record has exactly four places for readings, bytes 13 to 16, and the loop below
            // reads four.
            if (chains.size() != 4) throw std::invalid_argument(where + ": chains holds four readings");
            // The driver's beacon RSSI record: event 89 at 2, the interface at 3, the chains from 13.
            std::vector<uint8_t> record(17, 0);
            record[2] = 89;
            uint32_t const index = interface_index(ifname, where);
            // Offset 3 is not aligned for a 32-bit value, so the index is copied and not assigned
            // through a pointer.
            std::memcpy(record.data() + 3, &index, sizeof index);
            std::string text;
            for (std::size_t i = 0; i < 4; ++i) {
                // The reading is stored as a signed byte in two's complement: -60 becomes 196.
                record[13 + i] = static_cast<uint8_t>(static_cast<int8_t>(chains[i]));
                text += (i ? "," : "") + std::to_string(chains[i]);
            }
            out_.step(rt::now_ms(), "driver: beacon RSSI " + text + " on " + ifname);
            kernel_.queue_event("vendor", qor::sim::message::vendor(2)
                                              .begin_nest(NL80211_ATTR_VENDOR_DATA)
                                              .put_data(1, record)
                                              .end_nest());
        } else if (name == "bss_on_air") {
            check_fields(step, {"do", "wiphy", "bssid", "channel", "ssid", "signal_dbm"}, where);
            uint32_t const wiphy = field<uint32_t>(step, "wiphy", where);
            std::string const text = field<std::string>(step, "bssid", where);
            unsigned const channel = field<unsigned>(step, "channel", where);
            // Wiphy 0 is the 2.4 GHz band, where channel 6 gives 2437 MHz; the other wiphys go
            // through channel_mhz(), which accepts 5 GHz channels only.
            unsigned const mhz = wiphy == 0 ? 2407 + 5 * channel : channel_mhz(channel, where);
            qor::sim::sim_bss bss(mac_of(text, where), mhz);
            bss.with_ssid(field<std::string>(step, "ssid", where));
            // The signal is kept in hundredths of a dBm, so -60 dBm is -6000.
            bss.signal(100 * field<int32_t>(step, "signal_dbm", -60, where));
            qor::sim::scans(kernel_).set_clock([] { return rt::now_ms(); });
            qor::sim::scans(kernel_).add_bss(wiphy, bss);
            out_.step(rt::now_ms(), "driver: BSS " + text + " heard on " + std::to_string(mhz) + " MHz");
        } else if (name == "scan") {
            check_fields(step, {"do", "radio"}, where);
            int const radio = field<int>(step, "radio", where);
            out_.step(rt::now_ms(), "lib_hal_scan_start (radio " + std::to_string(radio) + ")");
            hal_.get<void(int, kestrix_scan_parameter_t const*)>("lib_hal_scan_start")(radio, nullptr);
        } else if (name == "finish_scan") {
            check_fields(step, {"do", "wiphy", "aborted"}, where);
            uint32_t const wiphy = field<uint32_t>(step, "wiphy", where);
            bool const aborted = field<bool>(step, "aborted", false, where);
            bool const ran =
                aborted ? qor::sim::abort_scan(kernel_, wiphy) : qor::sim::finish_scan(kernel_, wiphy);
            // Ending a scan that nobody started is a mistake in the scenario, so it fails the
            // step.
            if (!ran) throw std::invalid_argument(where + ": no scan runs on wiphy " + std::to_string(wiphy));
            out_.step(rt::now_ms(), std::string("driver: scan ") + (aborted ? "aborted" : "finished") +
                                        " on wiphy " + std::to_string(wiphy));
        } else if (name == "steer") {
            check_fields(step, {"do", "role", "mac", "target", "channel"}, where);
            int const role = field<int>(step, "role", where);
            std::string const client = field<std::string>(step, "mac", where);
            std::string const target = field<std::string>(step, "target", where);
            // The candidate and the request live on this stack frame, and the request points at
            // the candidate, so both are valid only while the library's call runs.
            kestrix_btm_candidate_t candidate{};
            qor::sim::mac_bytes const bssid = mac_of(target, where);
            std::memcpy(candidate.bssid, bssid.data(), bssid.size());
            candidate.channel = static_cast<uint8_t>(field<unsigned>(step, "channel", where));
            // The highest value a candidate's preference can have, so the client is asked to
            // favour this target.
            candidate.preference = 255;
            kestrix_wnm_req request{};
            qor::sim::mac_bytes const sta = mac_of(client, where);
            std::memcpy(request.sta_mac, sta.data(), sta.size());
            request.params.dialog_token = 1;
            request.params.request_mode = 1;  // a preferred candidate list
            request.params.candidate_count = 1;
            request.params.candidates = &candidate;
            int32_t const status = hal_.get<int32_t(int, kestrix_wnm_req const*)>(
                "lib_hal_request_bss_transition_wnm")(role, &request);
            out_.step(rt::now_ms(), "lib_hal_request_bss_transition_wnm (role " + std::to_string(role) +
                                        ", " + client + " to " + target + ") -> " + std::to_string(status));
        } else if (name == "show_recording") {
            check_fields(step, {"do"}, where);
            // If no antenna test has written the file, the stream fails at once; no line is
            // printed and the step still succeeds.
            std::ifstream in(recording());
            for (std::string line; std::getline(in, line);) out_.step(rt::now_ms(), "recording: " + line);
        } else {
            throw std::invalid_argument(where + ": unknown step \"" + name + "\"");
        }
    }

    // Reads six hex numbers of one or two digits with colons between them. sscanf() returns how
    // many it converted, so fewer than six is refused. It stores into unsigned ints, as %x
    // demands, and the values are narrowed to bytes afterwards.
    static qor::sim::mac_bytes mac_of(std::string const& text, std::string const& where) {
        qor::sim::mac_bytes mac{};
        unsigned b[6];
        if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) !=
            6)
            throw std::invalid_argument(where + ": a MAC address is six hex bytes");
        for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
        return mac;
    }

    // Where the antenna test records its readings.
    std::string recording() const { return (root_.path() / "antenna-test.txt").string(); }

    // On a radar channel that has not passed its check the driver runs the
    // in-band CAC first, which puts the interface on the channel.
    void start_beaconing(std::string const& ifname, uint32_t index, uint32_t wiphy, uint32_t channel,
                         unsigned mhz, uint16_t width) {
        // Stays false for a frequency that the wiphy does not list, which then starts beaconing at
        // once like a channel without radar rules.
        bool needs_cac = false;
        for (auto const& c : qor::sim::regulatory(kernel_).channels(wiphy))
            if (c.mhz == mhz)
                needs_cac = (c.flags & qor::sim::reg_flag::dfs) != 0 && c.dfs_state != NL80211_DFS_AVAILABLE;
        if (!needs_cac) {
            qor::sim::operate_interface(kernel_, ifname, index, wiphy, mhz, nl80211_width(width));
            return;
        }
        // The WAPP request has its own width codes: 1, 2 and 3 for 40, 80 and 160 MHz, and 0 for
        // the rest.
        uint8_t const wapp_width = width == KESTRIX_CHANNEL_WIDTH_40    ? 1
                                   : width == KESTRIX_CHANNEL_WIDTH_80  ? 2
                                   : width == KESTRIX_CHANNEL_WIDTH_160 ? 3
                                                                        : 0;
        // Known to the driver's wiphy, on no channel until the CAC sets one.
        qor::sim::operate_interface(kernel_, ifname, index, wiphy, 0, nl80211_width(width));
        qor::sim::dfs_request request;
        request.ifindex = index;
        request.control = qor::sim::dfs_control{2, 1, static_cast<uint8_t>(channel), wapp_width, 1};
        out_.step(rt::now_ms(),
                  "driver: in-band CAC on channel " + std::to_string(channel) + " of " + ifname);
        // A refusal is shown and not thrown, so the remaining access points of the configuration
        // are still started.
        if (auto const refused = qor::sim::dfs_command(kernel_, request))
            out_.step(rt::now_ms(), "driver: the CAC is refused with errno " + std::to_string(*refused));
    }

    // The daemon's printf-like writer, collecting the report.
    static int collect(void* context, char const* format, ...) {
        // Formats twice: the first pass only measures, the second writes. "abc" gives n = 3, a
        // buffer of 4 for the ending zero, and the zero is taken off again before the text is
        // appended to the string behind `context`. An empty or failed format appends nothing, and
        // its result is returned as it is.
        va_list args;
        va_start(args, format);
        // The measuring pass uses up its argument list, so the second pass needs a copy made
        // before it.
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

    // The router's own iw, mwctl and dmesg: they print what the simulated
    // driver holds, in the tools' layout, so a report shows recognisable output.
    void install_tools() {
        // Writes the tools anew for each report, so they show the driver's state at that moment.
        // They are shell scripts with the text already in them and do not ask the driver when they
        // run.
        std::filesystem::path const bin = root_.path() / "usr/bin";
        std::filesystem::create_directories(bin);
        std::string devices;
        // Starts with the interfaces of the last configuration and adds those of the board's
        // radios that are not among them, so none is listed twice.
        std::vector<std::string> names = names_;
        for (auto const& r : board_.radios)
            if (std::find(names.begin(), names.end(), r.interface) == names.end())
                names.push_back(r.interface);
        auto const& interfaces = qor::sim::regulatory(kernel_).interfaces;
        for (std::string const& name : names) {
            unsigned const index = kernel_.if_nametoindex(name.c_str());
            auto const found = interfaces.find(index);
            // Skips an interface that the kernel does not know, or one that has not been put on a
            // wiphy yet.
            if (index == 0 || found == interfaces.end()) continue;
            auto const& channel = found->second;
            devices += "phy#" + std::to_string(channel.wiphy) + "\n\tInterface " + name + "\n\t\tifindex " +
                       std::to_string(index) + "\n\t\ttype AP\n";
            // A frequency of 0 means that the interface is known but has no channel, as
            // start_beaconing() leaves it before a CAC; the channel line is then left out.
            if (channel.frequency_mhz != 0)
                devices += "\t\tchannel " + std::to_string(channel.frequency_mhz) +
                           " MHz, center1: " + std::to_string(channel.center_freq1_mhz) + " MHz\n";
        }
        auto const tool = [&](char const* name, std::string const& body) {
            std::filesystem::path const path = bin / name;
            // The stream is a temporary and closes at the end of this statement, so the script is
            // completely written before it is made executable.
            std::ofstream(path) << "#!/bin/sh\n" << body;
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        };
        // Only "iw dev" is answered; any other subcommand exits with 1. printf with '%s' prints
        // the text as it is, without reading percent signs or backslashes in it.
        tool("iw", "[ \"$1\" = dev ] || exit 1\nprintf '%s' '" + devices + "'\n");
        tool("mwctl", "echo \"$1: show $3 (simulated driver)\"\n");
        tool("dmesg", "echo '[    0.000000] mt7992: simulated driver loaded'\n");
    }

    // Puts the directory of the simulated tools in front of PATH for the length of the call, so
    // that programs started by name are looked up there first, and restores PATH afterwards.
    void sanity_report(long quota) {
        install_tools();
        std::string const path = (root_.path() / "usr/bin").string() + ":" + std::getenv("PATH");
        // A copy and not the pointer from getenv(), since setenv() may replace the storage that
        // pointer refers to.
        std::string const saved = std::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
        std::string report;
        out_.step(rt::now_ms(), "lib_hal_write_sanity_report (quota " + std::to_string(quota) + ")");
        hal_.get<void(int (*)(void*, char const*, ...), void*, long, void*)>("lib_hal_write_sanity_report")(
            &collect, &report, quota, nullptr);
        ::setenv("PATH", saved.c_str(), 1);
        // The report is one string; each of its lines becomes an output line of its own, so that
        // an expectation can match a single line.
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) out_.step(rt::now_ms(), "report: " + line);
    }

    uint8_t band_of(int32_t radio, std::string const& where) const {
        for (auto const& r : board_.radios)
            if (r.id == radio) return r.band;
        // Reached when a configuration names a radio id that the board section does not have.
        throw std::invalid_argument(where + ": the board has no radio " + std::to_string(radio));
    }

    // From the library's width values to nl80211's. A value not listed counts as 20 MHz.
    static uint32_t nl80211_width(uint16_t width) {
        switch (width) {
            case KESTRIX_CHANNEL_WIDTH_40:
                return NL80211_CHAN_WIDTH_40;
            case KESTRIX_CHANNEL_WIDTH_80:
                return NL80211_CHAN_WIDTH_80;
            case KESTRIX_CHANNEL_WIDTH_160:
                return NL80211_CHAN_WIDTH_160;
            case KESTRIX_CHANNEL_WIDTH_320:
                return NL80211_CHAN_WIDTH_320;
            default:
                return NL80211_CHAN_WIDTH_20;
        }
    }

    // Index 0 is how if_nametoindex() says that there is no such interface. It becomes a failure
    // of the step here, so the callers always get a usable index.
    uint32_t interface_index(std::string const& ifname, std::string const& where) {
        uint32_t const index = kernel_.if_nametoindex(ifname.c_str());
        if (index == 0)
            throw std::invalid_argument(where + ": the driver has no interface \"" + ifname + "\"");
        return index;
    }

    // A 5 GHz channel number; radar is only seen there.
    static unsigned channel_mhz(unsigned channel, std::string const& where) {
        // Returns MHz: 36 gives 5180, and the limits 32 and 177 give 5160 and 5885. Callers that
        // need kHz multiply by 1000.
        if (channel < 32 || channel > 177) throw std::invalid_argument(where + ": not a 5 GHz channel");
        return 5000 + 5 * channel;
    }

    // Without "move_to", `move_to` stays empty and the driver is not told to change channel by
    // itself. The target channel is converted before the line is printed, so a bad number fails
    // the step first.
    void radar(json const& step, std::string const& where) {
        std::string const ifname = field<std::string>(step, "interface", where);
        unsigned const channel = field<unsigned>(step, "channel", where);
        std::optional<unsigned> move_to;
        if (step.contains("move_to")) move_to = channel_mhz(field<unsigned>(step, "move_to", where), where);
        out_.step(rt::now_ms(), "driver: radar on channel " + std::to_string(channel) + " of " + ifname +
                                    (move_to ? ", the driver moves to " +
                                                   std::to_string(field<unsigned>(step, "move_to", where))
                                             : std::string()));
        // False means that the driver has no operating channel on record for the interface, which
        // fails the step.
        if (!qor::sim::inject_radar(kernel_, interface_index(ifname, where), channel_mhz(channel, where),
                                    move_to))
            throw std::runtime_error(where + ": the driver does not know " + ifname);
    }

    // The channel map of each radio as the library reports it to the daemon,
    // printed when it differs from the last one shown.
    void show_channel_maps() {
        // Below state 2 the hardware is not up, so the library is not asked for its channels.
        if (state() < 2) return;
        auto const get = hal_.get<int32_t(int, kestrix_channel_list**)>("lib_hal_env_get_channel_list");
        for (auto const& r : board_.radios) {
            kestrix_channel_list* list = nullptr;
            // A radio whose list cannot be had is passed over and keeps its last shown map, so the
            // next good answer is compared with that.
            if (get(r.id, &list) != 0 || list == nullptr) continue;
            // The list belongs to the caller, so it is freed at the end of each pass, also on the
            // `continue` below and when an exception passes through.
            std::unique_ptr<kestrix_channel_list, void (*)(kestrix_channel_list*)> owner(
                list, kestrix_types_channel_list_free);
            std::string text;
            json entries = json::array();
            for (uint32_t i = 0; i < list->count; ++i) {
                kestrix_channel_entry const& e = list->entries[i];
                unsigned const mhz = e.frequency / 1000;
                // The frequency back to a channel number: 2484 MHz is channel 14, outside the 5
                // MHz raster of the others; 2437 gives (2437 - 2407) / 5 = 6, and 5180 gives (5180
                // - 5000) / 5 = 36.
                unsigned const channel = mhz == 2484 ? 14 : mhz < 3000 ? (mhz - 2407) / 5 : (mhz - 5000) / 5;
                json states = json::array();
                std::string tags;
                // Adds a name to both forms at once, the JSON list and the text. The calls below
                // have a fixed order, so equal states always give equal text, which the comparison
                // further down relies on.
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
                // A channel reads for example " 36[active primary]", and one without a tag just "
                // 40".
                text += " " + std::to_string(channel) + (tags.empty() ? "" : "[" + tags + "]");
                entries.push_back({{"channel", channel},
                                   {"khz", e.frequency},
                                   {"dfs", (e.capabilities & KESTRIX_CHANNEL_CAP_DFS) != 0},
                                   {"states", states}});
            }
            // The first look at a radio creates an empty entry, so its first map is printed unless
            // the list is empty.
            std::string& last = channel_maps_[r.id];
            // The text alone decides whether something changed. The exact frequency and the DFS
            // flag are only in the JSON entries, so a change of these alone prints nothing.
            if (text == last) continue;
            last = text;
            out_.channel_map(rt::now_ms(), r.id, text, entries);
        }
    }

    // One access point of a configuration: its parameter list as the daemon
    // builds it, from a few readable fields.
    ostra_test::param_list_builder access_point_list(json const& ap, std::string const& at) {
        check_fields(ap,
                     {"role", "radio", "interface", "mac_last", "ssid", "security", "passphrase", "channel",
                      "width", "enabled", "guest", "wps"},
                     at);
        // Starts with the helper's defaults. Passphrase and width keep them when the scenario
        // leaves them out; radio number, role, SSID, channel and security must be given by each
        // access point.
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
        // In each case the second number of the record is the same as s.pmf, so the two must be
        // changed together. The transition case shows the layout: mode 2, PMF 2, then key
        // managements 1 and 2, which are those of wpa2 and wpa3.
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
        // The limit counts bytes and not characters, so an SSID with multi-byte UTF-8 letters
        // reaches it sooner.
        if (s.ssid.empty() || s.ssid.size() > 32)
            throw std::invalid_argument(at + ": ssid has 1 to 32 bytes");
        // The SSID as the types library's record: its length byte, which the
        // profile reads, then the text that hostapd is given, zero-terminated.
        std::vector<uint8_t> ssid(s.ssid.size() + 2, 0);
        // Two bytes more than the text: "home" becomes 4, h, o, m, e, 0. The vector was filled
        // with zeros, so the ending zero is already in place. With at most 32 bytes the length
        // fits its byte.
        ssid[0] = static_cast<uint8_t>(s.ssid.size());
        std::copy(s.ssid.begin(), s.ssid.end(), ssid.begin() + 1);
        return ostra_test::ap_param_list(s).add(19, ssid);
    }

    // Builds the library's records from the scenario and hands them over, then plays the driver:
    // for each enabled access point it waits until hostapd is told to enable it, reports the BSS
    // started and puts it on its channel. Finally it runs the loop until the library reports the
    // configuration done, and shows the results.
    void set_configuration(json const& aps, uint64_t wait_ms, std::string const& where) {
        if (!aps.is_array() || aps.empty()) throw std::invalid_argument(where + ": access_points is a list");
        // The driver's interfaces of the board's radios.
        for (auto const& r : board_.radios)
            if (kernel_.if_nametoindex(r.interface.c_str()) == 0)
                kernel_.add_interface(r.interface, 10 + static_cast<unsigned>(r.id));
        // The records of the previous configuration are released only now, so they stay valid
        // between two such steps.
        lists_.clear();
        // The names are reserved in full next because a growing vector would move its strings, and
        // the pointers taken from them for the configuration would no longer be valid.
        names_.clear();
        // The entries point at these names.
        names_.reserve(aps.size());
        ostra_test::configuration_builder configuration;
        std::vector<std::string> enabled;
        struct channel_wish {
            uint8_t band;
            uint32_t channel;
            uint16_t width;
        };
        // What each interface shall beacon on, looked up by name once hostapd has enabled it.
        std::map<std::string, channel_wish> operating;
        role_entries_.clear();
        for (std::size_t i = 0; i < aps.size(); ++i) {
            std::string const at = where + ".access_points[" + std::to_string(i) + "]";
            json const& ap = aps[i];
            // Each list is allocated by itself, so its address stays the same when lists_ grows;
            // the configuration keeps a pointer to it.
            lists_.push_back(std::make_unique<ostra_test::param_list_builder>(access_point_list(ap, at)));
            names_.push_back(field<std::string>(ap, "interface", at));
            int32_t const role = field<int32_t>(ap, "role", at);
            configuration.role(
                role, field<int32_t>(ap, "radio", at),
                field<bool>(ap, "guest", false, at) ? KESTRIX_ROLE_OPMODE_AP_GUEST : KESTRIX_ROLE_OPMODE_AP,
                names_.back().c_str(), lists_.back().get());
            role_entries_.push_back({role, 0, {}});
            // A disabled access point is part of the configuration as well, but nobody waits for
            // its ENABLE and no BSS start is reported for it.
            if (field<bool>(ap, "enabled", true, at)) enabled.push_back(names_.back());
            operating[names_.back()] = {band_of(field<int32_t>(ap, "radio", at), at),
                                        field<uint32_t>(ap, "channel", at),
                                        field<uint16_t>(ap, "width", KESTRIX_CHANNEL_WIDTH_20, at)};
        }
        radio_entries_.clear();
        for (auto const& r : board_.radios) radio_entries_.push_back({r.id, 0});
        // The addresses of the entries are taken only after both vectors are filled, since adding
        // an entry could move them. The vectors are members, so the entries are still there when
        // the radio values are printed after the wait.
        kestrix_hal_radio_info_t radio_info{static_cast<uint32_t>(radio_entries_.size()),
                                            radio_entries_.data()};
        kestrix_hal_role_info_t role_info{static_cast<uint32_t>(role_entries_.size()), role_entries_.data()};

        // Counted before the call, so that an event sent during the call already ends the wait at
        // the end of this method.
        std::size_t const before = count("set_config");
        out_.step(rt::now_ms(),
                  "lib_hal_set_configuration (" + std::to_string(aps.size()) + " access points)");
        hal_.get<void(kestrix_hal_configuration const*, kestrix_hal_radio_info_t*, kestrix_hal_role_info_t*)>(
            "lib_hal_set_configuration")(&configuration.get(), &radio_info, &role_info);
        show_peers();

        // The driver reports a BSS started once hostapd has been told to
        // enable it; hostapd is a real child, so its commands are awaited on
        // the real clock.
        namespace hapd = qor::sim::hostapd;
        std::filesystem::path const report_path = root_.path() / "hostapd.report";
        for (std::string const& ifname : enabled) {
            // Reads hostapd's report file again on each try, as the other process keeps adding to
            // it. Its per-interface control socket is recognised by the interface's name.
            auto const enable_sent = [&] {
                for (auto const& c : hapd::report::read(report_path).commands)
                    if (c.socket == ifname && c.text == "ENABLE") return true;
                return false;
            };
            // Up to 5 seconds of real time. If the command does not come, the driver reports no
            // BSS and does not beacon for this interface; the step goes on with the next one, and
            // the printed line lets a scenario expect this case.
            if (!rt::wait_real(enable_sent, 5000)) {
                out_.step(rt::now_ms(), "driver: " + ifname + " not enabled by hostapd; no BSS state");
                continue;
            }
            show_peers();
            // Laid out like the beacon RSSI record at its start: the event number in byte 2 and
            // the interface index in bytes 3 to 6. The state is byte 11.
            std::vector<uint8_t> record(15, 0);
            record[2] = 25;  // BSS state
            uint32_t const index = kernel_.if_nametoindex(ifname.c_str());
            std::memcpy(record.data() + 3, &index, 4);
            record[11] = 1;  // started
            kernel_.queue_event("vendor", qor::sim::message::vendor(2)
                                              .begin_nest(NL80211_ATTR_VENDOR_DATA)
                                              .put_data(1, record)
                                              .end_nest());
            out_.step(rt::now_ms(),
                      "driver: BSS " + ifname + " started (ifindex " + std::to_string(index) + ")");
            // The driver beacons on the configured channel from now on; each
            // band is its own wiphy, numbered as nl80211 numbers the bands.
            channel_wish const& wish = operating.at(ifname);
            // nl80211 numbers the bands 0 for 2.4 GHz, 1 for 5 GHz and 3 for 6 GHz, because 2 is
            // the 60 GHz band. The wiphy of a 6 GHz radio is therefore 3.
            unsigned const nl_band = wish.band == KESTRIX_RADIO_BAND_2G4  ? NL80211_BAND_2GHZ
                                     : wish.band == KESTRIX_RADIO_BAND_5G ? NL80211_BAND_5GHZ
                                                                          : NL80211_BAND_6GHZ;
            unsigned const mhz = qor::sim::channel_to_mhz(nl_band, wish.channel);
            // A frequency of 0 means that the channel number has none in this band; the interface
            // is then not put on a channel.
            if (mhz != 0) start_beaconing(ifname, index, nl_band, wish.channel, mhz, wish.width);
        }
        // Waits for a further set_config event, not just for one, since an earlier configuration
        // may have left some. Running out of time is not an error here: the values and profiles
        // are shown as they are.
        rt::run_until([&] { return count("set_config") > before; }, wait_ms);
        show_peers();
        for (std::size_t i = 0; i < radio_entries_.size(); ++i)
            out_.step(rt::now_ms(), "radio info " + std::to_string(radio_entries_[i].radio_id) + " = " +
                                        std::to_string(radio_entries_[i].value));
        show_profiles();
    }

    // The driver profile files the library wrote, line by line.
    void show_profiles() {
        // With the error code, a directory that does not exist yet gives an empty loop and no
        // exception, so nothing is printed.
        std::filesystem::path const dir = root_.path() / "var/tmp/wireless/mediatek";
        std::error_code error;
        std::vector<std::filesystem::path> files;
        for (auto const& entry : std::filesystem::directory_iterator(dir, error))
            if (entry.is_regular_file(error)) files.push_back(entry.path());
        // The order in which a directory lists its files is not defined. Sorting makes the output
        // repeatable, which expectations need because they are matched in order.
        std::sort(files.begin(), files.end());
        for (auto const& file : files) {
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line))
                out_.step(rt::now_ms(), "profile " + file.filename().string() + ": " + line);
        }
    }

    // How the simulated peers behave from the start, for scenarios of failures:
    // {"prepare_exit": 1, "modules": {"mt_wifi": 8},
    //  "hostapd": {"never_bind": true, "start_delay_ms": 2500, "sigterm": "ignore",
    //              "answers": [{"socket": "global", "prefix": "PING", "reply": "none"}]}}
    void arrange_peers(json const& peers) {
        // Runs from the constructor, so the behaviour is in place before the first step can load a
        // module or start hostapd. An empty or absent section leaves all peers at their normal
        // behaviour.
        std::string const where = "peers";
        check_fields(peers, {"prepare_exit", "modules", "hostapd"}, where);
        root_.set_prepare_exit_code(field<int>(peers, "prepare_exit", 0, where));
        json const modules = peers.value("modules", json::object());
        if (!modules.is_object())
            throw std::invalid_argument("peers.modules maps module names to errno values");
        // Maps a module's name to the errno that loading it shall give; modules not named are not
        // touched.
        for (auto const& [name, errnum] : modules.items())
            kernel_.script_module(name, field<int>(modules, name.c_str(), "peers.modules"));
        json const hostapd = peers.value("hostapd", json::object());
        std::string const at = "peers.hostapd";
        check_fields(hostapd,
                     {"never_bind", "stock", "start_delay_ms", "sigterm", "sigterm_delay_ms", "answers",
                      "log", "events", "stations"},
                     at);
        namespace hapd = qor::sim::hostapd;
        // Collects all of hostapd's behaviour; it takes effect with install() at the end.
        hapd::script script;
        if (field<bool>(hostapd, "never_bind", false, at)) script.never_bind();
        // Refuses the target build's extensions, as stock hostapd 2.10 does.
        if (field<bool>(hostapd, "stock", false, at)) script.stock();
        if (auto const delay = field<unsigned>(hostapd, "start_delay_ms", 0, at); delay != 0)
            script.start_delay(std::chrono::milliseconds(delay));
        // "exit" is the default and sets nothing in the script. The delay is used by "late" alone
        // and is ignored for the other two.
        std::string const sigterm = field<std::string>(hostapd, "sigterm", std::string("exit"), at);
        auto const sigterm_delay =
            std::chrono::milliseconds(field<unsigned>(hostapd, "sigterm_delay_ms", 0, at));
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
            // Checked here because at() would throw the JSON library's own error, which does not
            // say which answer is meant.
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
        // The counter starts again for each list, so the message gives the position within that
        // list.
        n = 0;
        for (json const& event : field<json>(hostapd, "events", json::array(), at)) {
            std::string const e = at + ".events[" + std::to_string(n++) + "]";
            check_fields(event, {"socket", "prefix", "target", "line"}, e);
            // Also the default for "target", so an event without one names the socket whose
            // command brought it about.
            std::string const socket = field<std::string>(event, "socket", e);
            script.event(socket, field<std::string>(event, "prefix", e),
                         field<std::string>(event, "target", socket, e),
                         field<std::string>(event, "line", e));
        }
        n = 0;
        for (json const& station : field<json>(hostapd, "stations", json::array(), at)) {
            std::string const e = at + ".stations[" + std::to_string(n++) + "]";
            check_fields(station, {"interface", "mac"}, e);
            script.station(field<std::string>(station, "interface", e),
                           field<std::string>(station, "mac", e));
        }
        // Comes last, once everything has been added. The second path is the report that
        // show_peers(), set_configuration() and kill_hostapd() read back.
        script.install(root_.path() / "hostapd.script", root_.path() / "hostapd.report");
    }

    // Starts the hardware and plays the loop second by second until the library reports the start
    // done or wait_ms has passed. Running out of time does not fail the step; the missing event is
    // for the scenario to notice.
    void hardware_init(uint64_t wait_ms) {
        out_.step(rt::now_ms(), "lib_hal_hardware_init (revision " + std::to_string(board_.revision) + ", " +
                                    std::to_string(board_.radios.size()) + " radios)");
        // Taken before the call, because the event may already come during it, and compared with
        // the later count, because a scenario may start the hardware more than once.
        std::size_t const before = count("hw_init");
        auto const real_start = std::chrono::steady_clock::now();
        uint64_t const virtual_start = rt::now_ms();
        hal_.get<void(kestrix_hw_infos const*)>("lib_hal_hardware_init")(infos_.get());
        show_peers();
        // hostapd is a real child: until it has bound, the virtual clock may
        // not run ahead of the real time since its start, or a slow start
        // would read as one that never came.
        uint64_t const deadline = rt::now_ms() + wait_ms;
        // hostapd's global control socket in the root is the sign that it accepts commands.
        auto const bound = [&] { return std::filesystem::exists(root_.path() / "var/run/hostapd/global"); };
        while (count("hw_init") == before && rt::now_ms() < deadline) {
            // The virtual time since the start as it will be after the coming second. In the first
            // pass this is 1000; if 40 ms of real time have passed, the wait below lasts at most
            // 960 ms and ends early once the socket is there. Later passes run without waiting.
            uint64_t const next = rt::now_ms() + 1000 - virtual_start;
            auto const real_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - real_start)
                                          .count();
            // The comparison is made with signed numbers, and the subtraction is done only when
            // `next` is the larger, so it cannot wrap round.
            if (static_cast<int64_t>(next) > real_elapsed && !bound())
                rt::wait_real(bound, next - static_cast<uint64_t>(real_elapsed));
            // Always a full second, with the deadline checked before it, so a wait_ms of 1500 runs
            // the clock on to 2000. The peers are shown after each second, which keeps the printed
            // times close to when things happened.
            rt::advance(1000);
            show_peers();
        }
    }

    void kill_hostapd(int signal) {
        auto const report = qor::sim::hostapd::report::read(root_.path() / "hostapd.report");
        // Besides meaning that hostapd has not started, a pid of 0 or below must not reach kill(),
        // which would then signal a whole group of processes.
        if (report.pid <= 0) throw std::runtime_error("kill_hostapd: hostapd has not started");
        out_.step(rt::now_ms(),
                  "kill hostapd (pid " + std::to_string(report.pid) + ") with " + strsignal(signal));
        if (::kill(report.pid, signal) != 0)
            throw std::runtime_error(std::string("kill_hostapd: ") + std::strerror(errno));
        // Only these two are waited for. TERM may be ignored or obeyed late, as the scenario's
        // "sigterm" says, and STOP leaves the process in place.
        if (signal == SIGKILL || signal == SIGSEGV) {
            // Gone once only the library's unreaped entry is left.
            std::string const stat = "/proc/" + std::to_string(report.pid) + "/stat";
            qor::sim::hostapd::wait_for([&] {
                // The line reads "123 (hostapd) Z ...". The name may itself contain a bracket, so
                // the last ")" is searched, and the state letter is two places after it. Z is a
                // process that has ended but has not been collected by its parent; a file that
                // cannot be read means it is gone altogether.
                std::ifstream in(stat);
                std::string line;
                std::getline(in, line);
                auto const end = line.rfind(')');
                return !in || (end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'Z');
            });
        }
    }

    // How many events the runtime has recorded on this channel so far. Callers compare two counts
    // instead of asking for any event.
    static std::size_t count(std::string const& channel) {
        std::size_t n = 0;
        for (auto const& e : rt::events()) n += e.channel == channel;
        return n;
    }

    // Prints what the peers have received since the last call. Each list only grows, and its
    // counter remembers how far it has been shown. Lines carry the time of showing, and one call
    // prints peer by peer, so the order between two peers within a call is not the order of
    // events; expectations have to follow the printed order.
    void show_peers() {
        uint64_t const now = rt::now_ms();
        auto const runs = root_.prepare_runs();
        for (; prepare_shown_ < runs.size(); ++prepare_shown_) out_.prepare(now, runs[prepare_shown_]);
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
        auto const& requests = kernel_.requests();
        for (; requests_shown_ < requests.size(); ++requests_shown_) {
            std::ostringstream what;
            what << requests[requests_shown_].what();
            json const attrs = decode_request(requests[requests_shown_]);
            out_.netlink_request(now, what.str(), attributes_text(attrs), attrs);
        }
        std::filesystem::path const report_path = root_.path() / "hostapd.report";
        // The file appears only once hostapd has run. The rest of the method is about hostapd
        // alone, so it can stop here.
        if (!std::filesystem::exists(report_path)) return;
        auto const report = qor::sim::hostapd::report::read(report_path);
        // Shown once per router, like the exit below. An empty argv means that the report does not
        // tell of a start yet.
        if (!hostapd_shown_ && !report.argv.empty()) {
            hostapd_shown_ = true;
            out_.hostapd_start(now, report.argv, report.pid);
        }
        // The whole report is read each time and the counter skips the commands already printed.
        for (; commands_shown_ < report.commands.size(); ++commands_shown_) {
            auto const& c = report.commands[commands_shown_];
            out_.hostapd_command(now, c.socket, c.text);
        }
        for (; signals_shown_ < report.signals.size(); ++signals_shown_)
            out_.hostapd_signal(now, report.signals[signals_shown_]);
        if (!exit_shown_ && report.exit_code) {
            exit_shown_ = true;
            out_.hostapd_exit(now, *report.exit_code);
        }
    }

    // The members are built in this order, and infos_ needs the finished board_. The order must be
    // kept.
    qor::sim::board_description board_;
    qor::sim::hw_infos infos_;
    // The library holds this object's address from the constructor until the destructor takes it
    // back.
    qor::sim::sim_kernel kernel_;
    qor::sim::board_root root_;
    // Both references belong to main(), which keeps them longer than the router.
    library const& hal_;
    output& out_;
    // How many entries of each peer's list show_peers() has printed; the counters are not reset
    // within a run.
    std::size_t prepare_shown_ = 0;
    std::size_t modules_shown_ = 0;
    std::size_t unloads_shown_ = 0;
    std::size_t requests_shown_ = 0;
    std::size_t commands_shown_ = 0;
    std::size_t signals_shown_ = 0;
    bool hostapd_shown_ = false;
    bool exit_shown_ = false;
    // The records of the last configuration handed to the library.
    std::vector<std::unique_ptr<ostra_test::param_list_builder>> lists_;
    // The interface names of the last configuration. The library's records point into these
    // strings, and install_tools() lists them.
    std::vector<std::string> names_;
    std::vector<kestrix_hal_radio_info_entry_t> radio_entries_;
    std::vector<kestrix_hal_role_info_entry_t> role_entries_;
    // The text of the channel map last printed for each radio id, by which show_channel_maps()
    // finds a change.
    std::map<int, std::string> channel_maps_;
    // Declared last and so destroyed first, while kernel_, whose DFS model supplied the callbacks,
    // still exists.
    std::vector<std::unique_ptr<qor::time::Timer>> driver_timers_;
};

// A scenario may state what the run must show: "expect" lists patterns that
// text lines must match, in this order; "expect_error" a pattern the step
// failure must match (a scenario that shows how the router fails).
std::string unmet_expectation(json const& scenario, std::vector<std::string> const& lines,
                              std::string const& failure) {
    // Returns what is wrong, or an empty string if the run was as stated. Without "expect_error"
    // any failure is returned as it is. With it, a failure that matches counts as wanted, and the
    // "expect" patterns are still checked after it.
    std::string const expected_error = scenario.value("expect_error", std::string());
    if (expected_error.empty() && !failure.empty()) return failure;
    // The pattern may match anywhere in the failure's text. The two messages keep apart a run that
    // did not fail and one that failed in another way.
    if (!expected_error.empty() && !std::regex_search(failure, std::regex(expected_error)))
        return failure.empty() ? "no step failed, expected an error matching \"" + expected_error + "\""
                               : "the error \"" + failure + "\" does not match \"" + expected_error + "\"";
    // The next line to look at. It only moves forward: with the lines A, B, A the patterns B, A
    // are met, while A, B, B are not.
    std::size_t at = 0;
    for (json const& pattern : scenario.value("expect", json::array())) {
        std::regex const re(pattern.get<std::string>());
        while (at < lines.size() && !std::regex_search(lines[at], re)) ++at;
        if (at == lines.size()) return "expected a line matching \"" + pattern.get<std::string>() + "\"";
        // Moves past the matched line, so that one line cannot satisfy two patterns.
        ++at;
    }
    return {};
}

}  // namespace

// Returns 0 when the run showed what the scenario states, and 1 for unmet expectations and for
// everything that throws, from a bad option or scenario to a library that cannot be loaded.
int main(int argc, char** argv) {
    try {
        options const opts = parse(argc, argv);
        std::ifstream file(opts.scenario);
        if (!file) throw std::runtime_error("cannot read scenario " + opts.scenario);
        json const scenario = json::parse(file);
        check_fields(scenario, {"name", "board", "peers", "steps", "expect", "expect_error"}, "scenario");

        // Sets the clock before the first line is printed, since each line carries its time.
        rt::reset(opts.real_time ? rt::clock_mode::real_time : rt::clock_mode::virtual_time);
        output out(opts.json_path);
        // The echoes refer to `out` directly, so they may be called only while it exists.
        rt::set_log_echo([&](rt::log_record const& r) { out.log(r); });
        rt::set_event_echo([&](rt::event_record const& e) { out.event(e); });

        // The scenario's path stands in when it has no name.
        out.step(rt::now_ms(), "scenario: " + scenario.value("name", opts.scenario));
        qor::sim::hostapd::private_network_namespace();
        library hal(opts.library);
        std::string failure;
        {
            // The block ends the router, and with it tears the library down, before the
            // expectations are checked. Lines printed during the teardown can therefore be
            // expected too.
            router board(scenario, hal, out, opts.keep_root);
            failure = board.play(scenario);
            if (opts.keep_root) std::cerr << "ostra_router: root kept at " << board.root().string() << "\n";
        }
        // Cleared only after the router is gone, so that the library's log and events during the
        // teardown are still shown, and before `out` goes away.
        rt::set_log_echo(nullptr);
        rt::set_event_echo(nullptr);
        if (std::string const unmet = unmet_expectation(scenario, out.lines(), failure); !unmet.empty()) {
            std::cerr << "ostra_router: " << unmet << "\n";
            return 1;
        }
        return 0;
    } catch (std::exception const& e) {
        std::cerr << "ostra_router: " << e.what() << "\n";
        return 1;
    }
}
