// A simulated board: the filesystem root the library sees (driver
// preparation script, module tree, hostapd), the hardware description the
// daemon hands to hardware start, and the simulated kernel behind the seam.
#pragma once

#include <kestrix/kestrix_types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qor::sim {

struct radio_description {
    int id = 0;
    uint8_t band = KESTRIX_RADIO_BAND_2G4;
    std::string interface;
    std::string mac;  // "02:00:00:00:01:00"
    uint8_t chip_type = 30;
};

struct board_description {
    uint32_t revision = 295;
    uint32_t sub_revision = 0;
    uint16_t country = 276;
    bool lifetest = false;
    bool outdoor = false;
    std::vector<radio_description> radios;
};

// An mt7992 with a 2.4 GHz and a 5 GHz radio.
board_description default_board();

// The description as the daemon passes it; owns the radio array.
class hw_infos {
public:
    explicit hw_infos(board_description const& board);
    kestrix_hw_infos const* get() const noexcept { return &infos_; }
    kestrix_hw_infos* get() noexcept { return &infos_; }

private:
    std::vector<kestrix_hw_info> radios_;
    kestrix_hw_infos infos_{};
};

// The module names of both chip families, each as a small image whose
// "name=" field the simulated kernel reads.
std::vector<std::string> const& driver_module_names();

// A short temporary directory standing for "/": sbin/wlan_driver_prepare.sh
// (records each argument in prepare.log and exits with the code written to
// prepare.exit, 0 by default), lib/modules/<release>/ with every driver
// module, sbin/hostapd linked to `hostapd`, and the run and tmp directories.
// Removed by the destructor unless kept.
class board_root {
public:
    explicit board_root(std::filesystem::path const& hostapd);
    board_root(board_root const&) = delete;
    board_root& operator=(board_root const&) = delete;
    ~board_root();

    std::filesystem::path const& path() const noexcept { return root_; }
    void set_prepare_exit_code(int code) const;
    // The arguments the preparation script was run with, one per run.
    std::vector<std::string> prepare_runs() const;
    // Leaves the directory in place for inspection.
    void keep() noexcept { keep_ = true; }

private:
    std::filesystem::path root_;
    bool keep_ = false;
};

}  // namespace qor::sim
