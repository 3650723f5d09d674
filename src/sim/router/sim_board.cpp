/*
 * Builds what a test needs to stand in for a board: a hardware description in the daemon's C
 * layout and a temporary directory tree used as the filesystem root. A board description passes
 * from default_board to hw_infos, which flattens it into C records. board_root fills its tree
 * while it is constructed; after that, it and the preparation script communicate through files,
 * with the exit code written before a run and the logged arguments read back after it.
 */
#include "sim_board.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace qor::sim {

namespace fs = std::filesystem;

board_description default_board() {
    board_description board;
    board.radios = {{0, KESTRIX_RADIO_BAND_2G4, "ra0", "02:00:00:00:01:00", 30},
                    {1, KESTRIX_RADIO_BAND_5G, "rai0", "02:00:00:00:02:00", 30}};
    return board;
}

hw_infos::hw_infos(board_description const& board) {
    for (auto const& r : board.radios) {
        kestrix_hw_info info{};
        info.radio_id = r.id;
        info.band = r.band;
        info.chip_type = r.chip_type;
        // Copying one byte less than the array holds keeps the zero from `info{}` at the end, so
        // an overlong name is cut but still terminated.
        std::strncpy(info.ifname, r.interface.c_str(), sizeof info.ifname - 1);
        // An empty MAC skips the parser and leaves the zeroed address; other text must parse or
        // construction fails.
        if (!r.mac.empty() && !kestrix_mac_from_str(r.mac.c_str(), info.mac, 0))
            throw std::invalid_argument("bad MAC address " + r.mac);
        radios_.push_back(info);
    }
    infos_.country_code = board.country;
    infos_.lifetest = board.lifetest;
    infos_.outdoor = board.outdoor;
    infos_.revision = board.revision;
    infos_.sub_revision = board.sub_revision;
    infos_.count = static_cast<uint32_t>(radios_.size());
    // Taken only after the loop, because push_back may move the array while it grows.
    infos_.infos = radios_.empty() ? nullptr : radios_.data();
}

std::vector<std::string> const& driver_module_names() {
    static std::vector<std::string> const names{"npu",          "hostadpt",   "compat",     "cfg80211",
                                                "mt_wifi_osal", "mt_wifi",    "mtk_hwifi",  "connac_if",
                                                "mtk_pci",      "en_npu",     "mt7992_dbg", "mt7992",
                                                "mt799a",       "mt7993_dbg", "mt7993",     "mt799b"};
    return names;
}

namespace {

void write_file(fs::path const& path, std::string const& content,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    // ofstream does not create directories, so the parents must exist first.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.close();
    fs::permissions(path, perms);
}

}  // namespace

board_root::board_root(fs::path const& hostapd) {
    char pattern[] = "/tmp/ohXXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    try {
        for (char const* dir : {"var/run/hostapd", "tmp", "var/tmp/wireless/mediatek", "sys/class/net"})
            fs::create_directories(root_ / dir);
        write_file(root_ / "prepare.exit", "0\n");
        // The script finds the root from its own path by stripping two components, so it must stay
        // one directory below the root.
        write_file(root_ / "sbin/wlan_driver_prepare.sh",
                   "#!/bin/sh\n"
                   "root=$(dirname \"$(dirname \"$0\")\")\n"
                   "echo \"$*\" >> \"$root/prepare.log\"\n"
                   "exit \"$(cat \"$root/prepare.exit\")\"\n",
                   fs::perms::owner_all);
        for (auto const& name : driver_module_names()) {
            // A modinfo string: NUL-separated "key=value" fields.
            std::string image =
                "\x7f"
                "ELF simulated module";
            // The NULs are pushed one by one because appending a C string would stop at the first
            // of them.
            image.push_back('\0');
            image += "name=" + name;
            image.push_back('\0');
            write_file(root_ / "lib/modules/6.6.0-sim/extra" / (name + ".ko"), image);
        }
        fs::create_symlink(fs::absolute(hostapd), root_ / "sbin/hostapd");
    } catch (...) {
        // A destructor does not run for an object whose constructor threw, so the partial tree is
        // removed here. The error_code overload keeps a failed removal from replacing the original
        // exception.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        throw;
    }
}

board_root::~board_root() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void board_root::set_prepare_exit_code(int code) const {
    write_file(root_ / "prepare.exit", std::to_string(code));
}

std::vector<std::string> board_root::prepare_runs() const {
    std::vector<std::string> runs;
    // Before the first run there is no log; the open fails and the result is empty.
    std::ifstream in(root_ / "prepare.log");
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
}

}  // namespace qor::sim
