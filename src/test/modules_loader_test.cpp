/*
 * Checks how kernel module files are looked up, how one module is loaded and unloaded, and how a
 * loader brings up the whole driver stack for a hardware revision. Each test works on a temporary
 * directory that serves as the filesystem root and on a simulated kernel that records load and
 * unload calls. Both are installed through process-wide setters in SetUp and withdrawn in
 * TearDown, so a test that installs a kernel of its own puts the fixture's kernel back before its
 * own goes out of scope. Results are judged by the kernel's records, the captured log lines and
 * the status inside kestrix_status_exception.
 */
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_modules.hpp"
#include "ostra_hal_wrapper.hpp"
#include "sim_kernel.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qor::ostra_hal::HW_REVISION;
using qor::ostra_hal::kernel_module;
using qor::ostra_hal::kestrix_status_exception;
using qor::sim::sim_kernel;

// Decides only which files exist on disk. The order in which they must be loaded is stated
// separately in expected_order, so a module added to the stack has to be entered in both places.
std::vector<std::string> const logan_modules{"npu",     "hostadpt",  "compat",  "cfg80211",  "mt_wifi_osal",
                                             "mt_wifi", "mtk_hwifi", "mtk_pci", "connac_if", "en_npu"};
// Files of both chips are installed together, so a loader that picked the wrong pair would still
// find them and only the comparison of names would reveal it. The _dbg modules appear in no
// expected load order.
std::vector<std::string> const chip_modules{"mt7992_dbg", "mt7992", "mt799a",
                                            "mt7993_dbg", "mt7993", "mt799b"};

// A filesystem root with a module tree; every module file's image names its
// module ("name=<module>"), so the kernel's record shows which file was loaded.
class module_tree_test : public ::testing::Test {
protected:
    void SetUp() override {
        qor::runtime::reset();
        // mkdtemp overwrites the six trailing X in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/okmXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        modules = root / "lib/modules/6.1.0";
        fs::create_directories(modules);
        qor::ostra_hal::set_filesystem_root(root);
        qor::ostra_hal::set_kernel(&kernel);
    }
    // The kernel member is destroyed soon after this returns. Clearing the global pointer first
    // keeps later code from reaching a dead object.
    void TearDown() override {
        qor::ostra_hal::set_kernel(nullptr);
        qor::ostra_hal::set_filesystem_root({});
        fs::remove_all(root);
    }

    // Creates the parent directories first, because std::ofstream creates none and would drop the
    // text without any error here.
    void write_module(fs::path const& relative, std::string const& module_name) {
        fs::path const path = modules / relative;
        fs::create_directories(path.parent_path());
        // For npu the file holds ELF, a zero byte, name=npu, another zero byte and then "image of
        // npu". The zeros are streamed as single characters, since a zero inside a literal would
        // end the text early.
        std::ofstream(path) << "ELF" << '\0' << "name=" << module_name << '\0' << "image of " << module_name;
    }
    // Uses two separate subtrees, so a full load succeeds only if the lookup searches the whole
    // module tree.
    void install_driver_stack() {
        for (auto const& m : logan_modules) write_module("kernel/drivers/net/wireless/" + m + ".ko", m);
        for (auto const& m : chip_modules) write_module("extra/mediatek/" + m + ".ko", m);
    }

    std::vector<std::string> loaded_names() const {
        std::vector<std::string> names;
        for (auto const& load : kernel.module_loads()) names.push_back(load.name);
        return names;
    }
    // Keeps the order in which the lines were logged, so a caller can compare a complete sequence
    // as well as a count.
    std::vector<std::string> info_lines() const {
        std::vector<std::string> lines;
        for (auto const& record : qor::runtime::logs())
            if (record.level == CLOG_LEVEL_INFO) lines.push_back(record.text);
        return lines;
    }

    fs::path root;
    fs::path modules;
    sim_kernel kernel;
};

enum class entry_kind { file, directory, link_to_file, link_to_directory };
// One item to create before a lookup. For the two link kinds, path becomes the link itself and
// target the real file or directory, which lies outside the searched tree and so can be reached
// only through the link.
struct tree_entry {
    std::string path;  // below the module tree
    entry_kind kind;
    std::string target;  // for links: below the root, outside the module tree
};

// Every case rebuilds the tree and looks up one name. A hit must give the full path of the file; a
// miss must give status -2, which is -ENOENT on Linux, together with an error line naming the
// module.
TEST_F(module_tree_test, lookup_takes_only_regular_ko_files) {
    struct lookup_case {
        char const* name;
        std::vector<tree_entry> tree;
        std::string module;
        std::string expect;  // path below the module tree, "" for not found
    };
    // The cases with two entries pair a decoy with the real module. Directory iteration has no
    // guaranteed order, so whichever entry comes first, the decoy must neither be returned nor end
    // the search.
    std::vector<lookup_case> const cases{
        {"deep_file", {{"x/y/z/mt_wifi.ko", entry_kind::file, ""}}, "mt_wifi", "x/y/z/mt_wifi.ko"},
        {"compressed_is_not_a_module", {{"a/mt_wifi.ko.xz", entry_kind::file, ""}}, "mt_wifi", ""},
        {"object_file_is_not_a_module", {{"a/cfg80211.o", entry_kind::file, ""}}, "cfg80211", ""},
        {"other_extension_then_module",
         {{"a/cfg80211.o", entry_kind::file, ""}, {"b/cfg80211.ko", entry_kind::file, ""}},
         "cfg80211",
         "b/cfg80211.ko"},
        {"prefix_name_does_not_match", {{"a/mt_wifi_osal.ko", entry_kind::file, ""}}, "mt_wifi", ""},
        {"directory_named_like_module", {{"mtk_pci.ko", entry_kind::directory, ""}}, "mtk_pci", ""},
        {"directory_named_like_module_then_file",
         {{"a/mtk_pci.ko", entry_kind::directory, ""}, {"b/mtk_pci.ko", entry_kind::file, ""}},
         "mtk_pci",
         "b/mtk_pci.ko"},
        {"symlinked_file", {{"a/npu.ko", entry_kind::link_to_file, "elsewhere/npu.ko"}}, "npu", ""},
        {"symlinked_directory", {{"linked", entry_kind::link_to_directory, "outside"}}, "compat", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(modules);
        // Link targets lie beside the module tree, and remove_all deletes a link without following
        // it. They are removed separately so that no case inherits files from an earlier one.
        fs::remove_all(root / "elsewhere");
        fs::remove_all(root / "outside");
        fs::create_directories(modules);
        for (auto const& e : c.tree) {
            fs::path const path = modules / e.path;
            fs::create_directories(path.parent_path());
            switch (e.kind) {
                case entry_kind::file:
                    std::ofstream(path) << "name=" << c.module;
                    break;
                case entry_kind::directory:
                    fs::create_directories(path);
                    break;
                case entry_kind::link_to_file:
                    fs::create_directories((root / e.target).parent_path());
                    std::ofstream(root / e.target) << "name=" << c.module;
                    fs::create_symlink(root / e.target, path);
                    break;
                case entry_kind::link_to_directory:
                    fs::create_directories(root / e.target);
                    // The linked directory really holds a matching file, so the expected miss
                    // shows that the search does not descend through a directory link.
                    std::ofstream(root / e.target / (c.module + ".ko")) << "name=" << c.module;
                    fs::create_directory_symlink(root / e.target, path);
                    break;
            }
        }
        // Several cases expect the same line about mt_wifi, so a line left over from an earlier
        // case would satisfy the check below.
        qor::runtime::clear_logs();
        if (c.expect.empty()) {
            try {
                qor::ostra_hal::lookup_module_path(c.module);
                ADD_FAILURE() << "found";
            } catch (kestrix_status_exception const& e) {
                EXPECT_EQ(e.status(), -2);
            }
            EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "No module named '" + c.module + "' found"));
        } else {
            EXPECT_EQ(qor::ostra_hal::lookup_module_path(c.module), modules / c.expect);
        }
    }
}

// A missing tree is told apart from a tree that lacks the module: the first surfaces as
// fs::filesystem_error, the second as a kestrix_status_exception with status -2.
TEST_F(module_tree_test, missing_module_tree_raises_the_filesystem_error) {
    fs::remove_all(root / "lib");
    EXPECT_THROW(qor::ostra_hal::lookup_module_path("npu"), fs::filesystem_error);
}

TEST_F(module_tree_test, insmod_hands_the_image_and_parameters_to_the_kernel) {
    write_module("kernel/connac_if.ko", "connac_if");
    kernel_module("connac_if").insmod("phy_alloc_mode=0");

    ASSERT_EQ(kernel.module_loads().size(), 1u);
    auto const& load = kernel.module_loads()[0];
    EXPECT_EQ(load.name, "connac_if");
    EXPECT_EQ(load.parameters, "phy_alloc_mode=0");
    std::ifstream file(modules / "kernel/connac_if.ko", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The file is read back in full, so the comparison also covers the bytes after
    // the embedded zeros.
    std::vector<std::uint8_t> const on_disk((std::istreambuf_iterator<char>(file)),
                                            std::istreambuf_iterator<char>());
    EXPECT_EQ(load.image, on_disk);
    EXPECT_TRUE(qor::runtime::logged(
        CLOG_LEVEL_INFO, "insmod \"" + (modules / "kernel/connac_if.ko").string() + "\" phy_alloc_mode=0"));
}

TEST_F(module_tree_test, insmod_outcomes) {
    struct outcome_case {
        char const* name;
        int kernel_result;
        int expect_status;  // 0: no exception
        clog_level level;
        std::string line;
    };
    // A nonzero kernel result is a positive errno, and the exception carries it negated: ENOEXEC
    // is 8 and gives -8, EPERM is 1 and gives -1. EEXIST is the exception, since a module that is
    // already there counts as success and leaves only a warning.
    std::vector<outcome_case> const cases{
        {"loaded", 0, 0, CLOG_LEVEL_INFO, "insmod "},
        {"already_loaded", EEXIST, 0, CLOG_LEVEL_WARNING, "Module \"npu\" already loaded; ignoring"},
        {"exec_format", ENOEXEC, -8, CLOG_LEVEL_ERROR,
         std::string("Failed to load module \"npu\": ") + std::strerror(ENOEXEC)},
        {"not_permitted", EPERM, -1, CLOG_LEVEL_ERROR,
         std::string("Failed to load module \"npu\": ") + std::strerror(EPERM)},
    };
    write_module("npu.ko", "npu");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        qor::runtime::clear_logs();
        kernel.script_module("npu", c.kernel_result);
        int status = 0;
        try {
            kernel_module("npu").insmod("");
        } catch (kestrix_status_exception const& e) {
            status = e.status();
        }
        EXPECT_EQ(status, c.expect_status);
        EXPECT_TRUE(qor::runtime::logged(c.level, c.line));
        // A refused load is recorded as well, so back() is the call made by this case.
        EXPECT_EQ(kernel.module_loads().back().parameters, "");
    }
    // An empty parameter text leaves the blank after the path.
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_INFO, "insmod \"" + (modules / "npu.ko").string() + "\" "));
}

TEST_F(module_tree_test, rmmod_asks_the_kernel_without_blocking) {
    write_module("npu.ko", "npu");
    kernel_module("npu").insmod("");
    kernel_module("npu").rmmod();
    ASSERT_EQ(kernel.module_unloads().size(), 1u);
    EXPECT_EQ(kernel.module_unloads()[0].name, "npu");
    // With O_NONBLOCK, delete_module fails at once for a module still in use instead of waiting
    // for it to be released.
    EXPECT_EQ(kernel.module_unloads()[0].flags, static_cast<unsigned>(O_NONBLOCK));
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_INFO, "rmmod npu"));
}

TEST_F(module_tree_test, rmmod_refusal_raises_minus_errno) {
    qor::runtime::clear_logs();
    int status = 0;
    try {
        kernel_module("never_loaded").rmmod();
    } catch (kestrix_status_exception const& e) {
        status = e.status();
    }
    ASSERT_EQ(kernel.module_unloads().size(), 1u);
    // The errno is taken from the kernel's record, so the test pins down the sign change and the
    // message rather than one particular error.
    int const error = kernel.module_unloads()[0].result;
    // With a zero here the status comparison would hold even if nothing had been thrown.
    ASSERT_NE(error, 0);
    EXPECT_EQ(status, -error);
    EXPECT_TRUE(qor::runtime::logged(
        CLOG_LEVEL_ERROR, std::string("Error unloading module 'never_loaded': ") + std::strerror(error)));
}

// Ten shared modules come first, then the chip module at index 10 and the glue module at index 11.
// Other tests rely on these positions for the parameters and for the point where a load stops.
std::vector<std::string> expected_order(std::string const& chip, std::string const& glue) {
    return {"npu",       "hostadpt", "compat",    "cfg80211", "mt_wifi_osal", "mt_wifi",
            "mtk_hwifi", "mtk_pci",  "connac_if", "en_npu",   chip,           glue};
}

TEST_F(module_tree_test, each_revision_loads_its_stack_in_order) {
    struct revision_case {
        uint32_t revision;
        std::string chip;
        std::string glue;
    };
    std::vector<revision_case> const cases{
        {295, "mt7992", "mt799a"},
        {302, "mt7993", "mt799b"},
        {309, "mt7993", "mt799b"},
    };
    install_driver_stack();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.revision);
        // A new kernel for each revision starts with empty records and no loaded modules, so no
        // case meets the modules of the one before.
        sim_kernel fresh;
        qor::ostra_hal::set_kernel(&fresh);
        qor::runtime::clear_logs();
        auto loader = qor::ostra_hal::make_loader(static_cast<HW_REVISION>(c.revision));
        ASSERT_NE(loader, nullptr);

        std::vector<std::string> names;
        std::vector<std::string> parameters;
        for (auto const& load : fresh.module_loads()) {
            names.push_back(load.name);
            parameters.push_back(load.parameters);
        }
        EXPECT_EQ(names, expected_order(c.chip, c.glue));
        // Index 8 is connac_if and index 10 the chip module in expected_order; the remaining ten
        // modules are loaded with an empty parameter text.
        std::vector<std::string> expect_parameters(12, "");
        expect_parameters[8] = "phy_alloc_mode=0";
        expect_parameters[10] = "option_type=1 rro_mode=5 intr_option_set=4";
        EXPECT_EQ(parameters, expect_parameters);
        // One line for each of the twelve modules, so the loader adds no info lines of its own
        // while loading.
        EXPECT_EQ(info_lines().size(), 12u);

        qor::runtime::clear_logs();
        // Destroying the loader reports the chip part before the shared part, the reverse of the
        // load order. The kernel is not asked to unload anything, as the check on module_unloads
        // shows.
        loader.reset();
        EXPECT_EQ(info_lines(),
                  (std::vector<std::string>{"Start unloading " + c.chip + " driver",
                                            "Done unloading " + c.chip + " driver",
                                            "Start unloading logan driver", "Done unloading logan driver"}));
        EXPECT_TRUE(fresh.module_unloads().empty());
        qor::ostra_hal::set_kernel(&kernel);
    }
}

// 300 lies between the known revisions 295 and 302, so a range comparison in place of an exact
// match would show up here. The files are installed, which rules out a missing module as the
// reason for the empty record. The caller gets a null loader, not an exception.
TEST_F(module_tree_test, unknown_revision_loads_nothing) {
    install_driver_stack();
    EXPECT_EQ(qor::ostra_hal::make_loader(static_cast<HW_REVISION>(300)), nullptr);
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "Unknown HW revision: 300: no driver loaded"));
    EXPECT_TRUE(kernel.module_loads().empty());
}

// The first loader is destroyed at once but leaves its modules in the kernel. The second therefore
// makes twelve more attempts, 24 in total, and each of those twelve ends in a warning instead of
// an error.
TEST_F(module_tree_test, repeated_start_finds_everything_loaded) {
    install_driver_stack();
    qor::ostra_hal::make_loader(HW_REVISION(295)).reset();
    qor::runtime::clear_logs();
    auto loader = qor::ostra_hal::make_loader(HW_REVISION(295));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(kernel.module_loads().size(), 24u);
    std::size_t warnings = 0;
    for (auto const& record : qor::runtime::logs())
        if (record.level == CLOG_LEVEL_WARNING &&
            record.text.find("already loaded; ignoring") != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 12u);
}

TEST_F(module_tree_test, failing_step_stops_the_load) {
    struct stop_case {
        char const* name;
        std::string module;
        bool remove_file;
        int kernel_result;
        int expect_status;
        std::string line;
    };
    // Stops the load at two depths and in two ways: the file cannot be found, or the kernel
    // refuses it. In both, the status and the error line of the failing step must reach the caller
    // of make_loader.
    std::vector<stop_case> const cases{
        {"fifth_module_missing", "mt_wifi_osal", true, 0, -2, "No module named 'mt_wifi_osal' found"},
        {"fifth_module_refused", "mt_wifi_osal", false, EINVAL, -EINVAL,
         std::string("Failed to load module \"mt_wifi_osal\": ") + std::strerror(EINVAL)},
        {"chip_module_refused", "mt7993", false, ENOEXEC, -ENOEXEC,
         std::string("Failed to load module \"mt7993\": ") + std::strerror(ENOEXEC)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case deletes a file, so the tree is rebuilt for each case.
        fs::remove_all(modules);
        install_driver_stack();
        sim_kernel fresh;
        qor::ostra_hal::set_kernel(&fresh);
        qor::runtime::clear_logs();
        // A removed file makes the lookup fail before the kernel is asked. A scripted result lets
        // the call reach the kernel, which then refuses it.
        if (c.remove_file)
            fs::remove(modules / "kernel/drivers/net/wireless" / (c.module + ".ko"));
        else
            fresh.script_module(c.module, c.kernel_result);

        int status = 0;
        try {
            qor::ostra_hal::make_loader(HW_REVISION(302));
            ADD_FAILURE() << "loaded";
        } catch (kestrix_status_exception const& e) {
            status = e.status();
        }
        EXPECT_EQ(status, c.expect_status);
        EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, c.line));

        auto const order = expected_order("mt7993", "mt799b");
        // The number of modules that load before the failing one: 4 for mt_wifi_osal and 10 for
        // mt7993.
        auto const stop = std::find(order.begin(), order.end(), c.module) - order.begin();
        // Keeps only successful loads, because a refused attempt is recorded too and would
        // otherwise appear as one name too many.
        auto const names = [&] {
            std::vector<std::string> v;
            for (auto const& load : fresh.module_loads())
                if (load.result == 0) v.push_back(load.name);
            return v;
        }();
        EXPECT_EQ(names, std::vector<std::string>(order.begin(), order.begin() + stop));
        // Nothing after the failing step is attempted.
        std::size_t const attempts = fresh.module_loads().size();
        // A missing fifth module leaves 4 attempts, a refused fifth module 5, and a refused chip
        // module 11.
        EXPECT_EQ(attempts, static_cast<std::size_t>(stop) + (c.remove_file ? 0 : 1));
        // Nothing is unloaded, neither by the abandoned loader.
        EXPECT_TRUE(fresh.module_unloads().empty());
        qor::ostra_hal::set_kernel(&kernel);
    }
}

}  // namespace
