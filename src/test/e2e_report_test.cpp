// The sanity report and the support data through the exported functions: the
// sections and their markers, the commands run, the byte budget and the
// attachment a sanity event carried.
#include "board_fixture.hpp"
#include "ostra_hal_events.hpp"
#include "sim_board.hpp"
#include "sim_hostapd_control.hpp"
#include "sim_kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace rt = qor::runtime;
namespace fs = std::filesystem;
namespace hapd = qor::sim::hostapd;
using qor::ostra_hal::fw_reset_info;
using qor::ostra_hal::sanity_attachment;

namespace {

using print_fn = int(void*, char const*, ...);
using sanity_report_fn = void(print_fn*, void*, long, void*);
using support_data_fn = void(print_fn*, void*);

// The daemon's writer: collects the text; may be told to fail from a call on.
struct writer {
    std::string text;
    // Counted only while fail_from_call is zero or more, because the short-circuit in collect()
    // skips the increment otherwise.
    int calls = 0;
    // Zero-based number of the first call that fails, and every later call fails too; a negative
    // value means the writer does not fail on purpose.
    int fail_from_call = -1;
};

// Formats in two passes: the first only measures, the second prints into a buffer of exactly that
// size, so a piece of any length arrives whole. Like printf it returns the number of characters,
// without the terminator.
int collect(void* context, char const* format, ...) {
    auto& w = *static_cast<writer*>(context);
    // With fail_from_call at 1, call 0 compares 0 >= 1 and goes through, call 1 compares 1 >= 1
    // and returns -1 without adding any text.
    if (w.fail_from_call >= 0 && w.calls++ >= w.fail_from_call) return -1;
    va_list args;
    va_start(args, format);
    // A va_list may not be reused once vsnprintf has walked it, so the measuring pass gets its own
    // copy.
    va_list copy;
    va_copy(copy, args);
    int const size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // The extra byte is for the terminator vsnprintf writes; the resize below takes it off again
    // so that no zero byte lands in the collected text.
    std::string piece(static_cast<size_t>(size) + 1, '\0');
    std::vsnprintf(piece.data(), piece.size(), format, args);
    va_end(args);
    piece.resize(static_cast<size_t>(size));
    w.text += piece;
    return size;
}

// Names of the sections in the order their begin markers appear.
std::vector<std::string> sections(std::string const& text) {
    std::vector<std::string> names;
    std::string const begin = "--BEGIN_";
    for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        size_t const end = text.find("--\n", at + begin.size());
        // A marker cut short before its closing dashes and line break is not counted and ends the
        // scan.
        if (end == std::string::npos) break;
        names.push_back(text.substr(at + begin.size(), end - at - begin.size()));
    }
    return names;
}

// Gives the text strictly between the two markers. A section that is there but empty gives an
// empty string, while the two bracketed words tell a failed comparison which marker was absent.
std::string section(std::string const& text, std::string const& name) {
    std::string const begin = "--BEGIN_" + name + "--\n";
    std::string const end = "--END_" + name + "--\n";
    size_t const from = text.find(begin);
    if (from == std::string::npos) return "<missing>";
    size_t const to = text.find(end, from);
    if (to == std::string::npos) return "<unterminated>";
    return text.substr(from + begin.size(), to - from - begin.size());
}

class report : public ostra_test::board_test {
protected:
    void SetUp() override {
        // The base fixture goes first because install_tools() writes below root().
        ostra_test::board_test::SetUp();
        install_tools();
    }

    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ostra_test::board_test::TearDown();
    }

    // The platform's tools, as stand-ins that name themselves and record each run.
    void install_tools() {
        // The directory is put in front of PATH further down, so commands looked up by name find
        // these scripts before the real tools.
        fs::path const bin = root() / "tools";
        fs::create_directories(bin);
        // Each script first appends its name and arguments to tool.runs, then runs its body. The
        // space after the name is written even without arguments, which is why a bare dmesg is
        // recorded as "dmesg " with a trailing blank.
        auto tool = [&](char const* name, std::string const& body) {
            fs::path const path = bin / name;
            std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> "
                                << (root() / "tool.runs").string() << "\n"
                                << body << "\n";
            // Without the execute permission the lookup through PATH would pass over the script.
            fs::permissions(path, fs::perms::owner_all);
        };
        tool("iw", "echo \"phy#0 Interface wl0\"");
        // In "mwctl rai0 show channelinfo" the third argument is the topic, so the output shows
        // which of the queries produced it.
        tool("mwctl", "echo \"mwctl says $3\"");
        tool("dmesg", "echo \"kernel line one\"; echo \"kernel line two\"");
        tool("bzip2", "cat \"$2\"");
        // The absolute path matters: a plain "tail" would find this script again through PATH and
        // never end. The real tool is needed because the byte count it is given has to take
        // effect.
        tool("tail", "exec /usr/bin/tail \"$@\"");
        // Must be read before PATH is changed below, since TearDown() puts this value back for the
        // tests that follow in the same process.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    }

    // One entry per run, oldest first. When no tool ran the file does not exist, the stream fails
    // to open and the result is empty, which is what the tests without commands check.
    std::vector<std::string> tool_runs() const {
        std::vector<std::string> runs;
        std::ifstream in(root() / "tool.runs");
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        return runs;
    }

    // The attachment is handed over: the report frees it, so callers pass a fresh heap object and
    // do not delete it. Pass a writer to make it fail or to inspect it afterwards; otherwise a
    // local one collects the text.
    std::string sanity_report(long quota, sanity_attachment* attachment = nullptr, writer* out = nullptr) {
        writer local;
        writer& w = out ? *out : local;
        hal().function<sanity_report_fn>("lib_hal_write_sanity_report")(collect, &w, quota, attachment);
        return w.text;
    }

    std::string saved_path_;
};

TEST_F(report, after_hardware_start_has_every_section_in_order_with_its_commands) {
    start_hardware();
    // One mebibyte is far more than these sections need, so nothing is cut.
    std::string const text = sanity_report(1 << 20);

    EXPECT_EQ(sections(text), (std::vector<std::string>{"OSTRA_HAL_STATE", "WLAN_DEVICES",
                                                        "WLAN_DRIVER_STATE", "HOSTAPD", "DMESG"}));
    EXPECT_NE(section(text, "OSTRA_HAL_STATE").find("radio "), std::string::npos)
        << "the registry is printed";
    EXPECT_EQ(section(text, "WLAN_DEVICES"), "phy#0 Interface wl0\n");
    EXPECT_EQ(section(text, "WLAN_DRIVER_STATE"),
              "mwctl says channelinfo\nmwctl says dfschinfo\nmwctl says driverinfo\n");
    EXPECT_EQ(section(text, "DMESG"), "kernel line one\nkernel line two\n");

    std::vector<std::string> const runs = tool_runs();
    // One run of iw, three of mwctl and the two ends of the dmesg pipe. The assertion stops the
    // test here if the count differs, as the indexing below would run past the end.
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_EQ(runs[0], "iw dev");
    EXPECT_EQ(runs[1], "mwctl rai0 show channelinfo");
    EXPECT_EQ(runs[2], "mwctl rai0 show dfschinfo");
    EXPECT_EQ(runs[3], "mwctl rai0 show driverinfo");
    // The two ends of the pipe start side by side: either may record first.
    std::vector<std::string> pipe{runs[4], runs[5]};
    std::sort(pipe.begin(), pipe.end());
    EXPECT_EQ(pipe[0], "dmesg ");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the number after -c depends on the budget left and is checked in a test of its own.
    EXPECT_EQ(pipe[1].rfind("tail -c", 0), 0u) << "dmesg's tail is cut to the budget";
}

TEST_F(report, before_init_names_the_state) {
    std::string const text = sanity_report(4096);
    EXPECT_EQ(section(text, "OSTRA_HAL_STATE"), "global_state::uninitialized\n");
}

TEST_F(report, firmware_assert_attaches_the_dumps_instead_of_hostapd) {
    fs::create_directories(root() / "var/tmp/wireless/debug");
    std::ofstream(root() / "var/tmp/wireless/debug/fw_dump_wmcpu.cmm") << "wmcpu";
    std::ofstream(root() / "var/tmp/wireless/debug/wfdma_dump.log") << "wfdma";
    time_t const when = 1'700'000'000;
    // The kind of attachment chooses the fourth section: with a fw_reset_info it is FW_CRASHES,
    // without one it is HOSTAPD.
    std::string const text = sanity_report(1 << 20, new sanity_attachment(fw_reset_info{when}));

    EXPECT_EQ(sections(text), (std::vector<std::string>{"OSTRA_HAL_STATE", "WLAN_DEVICES",
                                                        "WLAN_DRIVER_STATE", "FW_CRASHES", "DMESG"}));
    std::tm parts{};
    // Local time, as in the report, so the expected stamp holds in whatever time zone the test
    // runs.
    localtime_r(&when, &parts);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%F %T %Z", &parts);
    // Each dump follows its name as one line of Base64. The test's bzip2 copies its input, so the
    // lines encode the five characters written to each file above.
    EXPECT_EQ(section(text, "FW_CRASHES"),
              std::string("FW assert detected at ") + stamp +
                  "\nFW file: fw_dump_wmcpu.cmm\nd21jcHU=\nFW file: wfdma_dump.log\n"
                  "d2ZkbWE=\n");
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "sanity report: fw_reset_info 1700000000"));
    // Runs 0 to 3 are iw and the three mwctl queries, so the first dump is compressed at index 4.
    EXPECT_EQ(tool_runs().at(4),
              "bzip2 -c " + (root() / "var/tmp/wireless/debug/fw_dump_wmcpu.cmm").string());
}

TEST_F(report, quota_cuts_the_report_and_ends_it) {
    struct row {
        char const* name;
        long quota;
    } const rows[] = {
        {"inside the first section", 100},
        {"inside the first marker", 5},
        {"nothing", 0},
        {"negative", -3},
    };
    start_hardware();
    // The uncut report is the reference: every shorter one must be an exact prefix of it, down to
    // the byte, with no end marker added after the cut.
    std::string const whole = sanity_report(1 << 20);
    for (auto const& r : rows) {
        // The reference run above did start commands, and their record would spoil the check that
        // none runs here.
        fs::remove(root() / "tool.runs");
        // The warning text is looked up per row, so one logged for an earlier quota must not
        // count.
        rt::clear_logs();
        std::string const text = sanity_report(r.quota, new sanity_attachment());
        // Zero and negative quotas both mean an empty report; the sign is tested before the cast,
        // which would turn -3 into a huge length. A quota of 5 leaves just "--BEG".
        size_t const expected = r.quota > 0 ? static_cast<size_t>(r.quota) : 0;
        EXPECT_EQ(text, whole.substr(0, expected)) << r.name;
        EXPECT_TRUE(tool_runs().empty()) << r.name << ": no command runs once the budget is used";
        EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING,
                               "sanity report: quota exceeded (" + std::to_string(r.quota) + " bytes total)"))
            << r.name;
    }
}

TEST_F(report, dmesg_tail_takes_what_the_budget_leaves) {
    std::string const text = sanity_report(4096);
    std::string const marker = "--BEGIN_DMESG--\n";
    // Everything up to and including the begin marker has been charged to the budget when tail is
    // started. If the marker ended at byte 1000, the command would be "tail -c3096".
    size_t const written_before = text.find(marker) + marker.size();
    // Keeps the unsigned subtraction below from wrapping round.
    ASSERT_LT(written_before, 4096u);
    EXPECT_EQ(section(text, "DMESG"), "kernel line one\nkernel line two\n");
    std::vector<std::string> const runs = tool_runs();
    EXPECT_NE(std::find(runs.begin(), runs.end(), "tail -c" + std::to_string(4096 - written_before)),
              runs.end());
}

TEST_F(report, failing_writer_ends_the_report_without_raising_the_budget) {
    writer w;
    // The first call carries the whole begin marker and succeeds; the second fails. So one section
    // name is found although the section has no body.
    w.fail_from_call = 1;
    sanity_report(1 << 20, nullptr, &w);
    EXPECT_EQ(sections(w.text), (std::vector<std::string>{"OSTRA_HAL_STATE"}));
    EXPECT_TRUE(tool_runs().empty()) << "nothing more is run for a writer that failed";
    // The number is 0x80000001 read as a signed 32-bit integer. The writer's -1 must end the
    // report and not be subtracted as a byte count, which would add to the budget.
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "Exception while writing sanity report: -2147483647"));
}

TEST_F(report, support_data_is_the_whole_state_without_commands) {
    start_hardware();
    writer w;
    hal().function<support_data_fn>("lib_hal_write_support_data")(collect, &w);
    EXPECT_EQ(sections(w.text), (std::vector<std::string>{"OSTRA_HAL_STATE"}));
    EXPECT_GT(w.text.size(), 100u);
    std::string const end = "--END_OSTRA_HAL_STATE--\n";
    // The text has to finish with the end marker exactly, which shows that the state was not cut
    // and that nothing follows it.
    EXPECT_EQ(w.text.compare(w.text.size() - end.size(), end.size(), end), 0);
    EXPECT_TRUE(tool_runs().empty());
}

}  // namespace
