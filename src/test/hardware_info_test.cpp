/*
 * Checks how radio turns a hardware description into an antenna configuration number, and a chip
 * revision plus wiphy index into the path of a driver profile. The boards are built in memory with
 * hw_description and passed straight to the static lookups. Accepted input is compared by return
 * value. Refused antenna lookups are recognised by their exception and the error line in the
 * runtime's log, refused path lookups by the exception text alone.
 */
#include "ostra_hal_hardware_info.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ostra_test::hw_description;
using qor::ostra_hal::kestrix_status_exception;
using qor::ostra_hal::radio;

class hardware_info_test : public ::testing::Test {
protected:
    void SetUp() override { qor::runtime::reset(); }
};

TEST_F(hardware_info_test, antenna_configuration_from_the_5ghz_chip) {
    struct antenna_case {
        char const* name;
        hw_description board;
        int expect;  // configuration, or 0 for the -22 failure
        std::string line;
    };
    // The third radio argument is the chip type, and the first 5 GHz entry picks the result: 30
    // gives 4, 36 gives 3, 31 is refused. In first_5ghz_entry_decides the chips are 36, 30, 36,
    // and the answer is 4, so neither the 2.4 GHz entry before it nor the 5 GHz entry after it
    // counts.
    std::vector<antenna_case> cases{
        {"mt7992_board",
         hw_description(295)
             .radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0")
             .radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1"),
         4, ""},
        {"mt7993_board", hw_description(302).radio(1, KESTRIX_RADIO_BAND_5G, 36, "wlan1"), 3, ""},
        {"first_5ghz_entry_decides",
         hw_description(309)
             .radio(0, KESTRIX_RADIO_BAND_2G4, 36, "wlan0")
             .radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1")
             .radio(2, KESTRIX_RADIO_BAND_5G, 36, "wlan2"),
         4, ""},
        {"no_5ghz_entry",
         hw_description(295)
             .radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0")
             .radio(2, KESTRIX_RADIO_BAND_6G, 30, "wlan2"),
         0, "No (5 GHz) hardware found (number of entries = 2)"},
        {"no_entries", hw_description(295), 0, "hw_infos->infos is null"},
        {"unsupported_chip", hw_description(295).radio(1, KESTRIX_RADIO_BAND_5G, 31, "wlan1"), 0,
         "Unsupported chip type: 31"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so the log is emptied here; otherwise a line from
        // an earlier row could satisfy the check below.
        qor::runtime::clear_logs();
        if (c.expect != 0) {
            EXPECT_EQ(radio::get_antenna_configuration(c.board.get()), static_cast<unsigned>(c.expect));
            continue;
        }
        try {
            radio::get_antenna_configuration(c.board.get());
            ADD_FAILURE() << "accepted";
        } catch (kestrix_status_exception const& e) {
            EXPECT_EQ(e.status(), -22);
        }
        EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, c.line));
    }
}

TEST_F(hardware_info_test, entry_count_without_list_is_refused) {
    hw_description board(295);
    auto& infos = board.get();
    // The count now claims three entries while the list pointer is still null, so the refusal has
    // to come from the pointer and not from a count of zero.
    infos.count = 3;
    EXPECT_THROW(radio::get_antenna_configuration(infos), kestrix_status_exception);
    EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "hw_infos->infos is null"));
}

TEST_F(hardware_info_test, profile_path_per_revision_and_radio) {
    struct path_case {
        uint32_t revision;
        int wiphy;
        std::string expect;  // "" for an unknown revision
    };
    // The revision picks the chip name and the wiphy index the digit after "b": 302 with wiphy 1
    // gives mt7993.b1. Revisions 302 and 309 share mt7993, while 300, although it lies between
    // known ones, is refused.
    std::vector<path_case> const cases{
        {295, 0, "/var/tmp/wireless/mediatek/mt7992.b0.dat"},
        {295, 1, "/var/tmp/wireless/mediatek/mt7992.b1.dat"},
        {302, 1, "/var/tmp/wireless/mediatek/mt7993.b1.dat"},
        {309, 0, "/var/tmp/wireless/mediatek/mt7993.b0.dat"},
        {300, 0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.revision) + "/" + std::to_string(c.wiphy));
        auto const revision = static_cast<qor::ostra_hal::HW_REVISION>(c.revision);
        if (c.expect.empty()) {
            try {
                radio::get_profile_path(c.wiphy, revision);
                ADD_FAILURE() << "accepted";
            } catch (std::runtime_error const& e) {
                // The number in the message is fixed, so a further unknown revision in the table
                // needs its own expected text.
                EXPECT_EQ(std::string(e.what()), "Unknown HW revision: 300");
            }
        } else {
            EXPECT_EQ(radio::get_profile_path(c.wiphy, revision), c.expect);
        }
    }
}

TEST_F(hardware_info_test, profile_path_lies_below_the_filesystem_root) {
    qor::ostra_hal::set_filesystem_root("/tmp/r");
    auto const path = radio::get_profile_path(1, qor::ostra_hal::HW_REVISION_295);
    // The root stays set after the call, so it is cleared before the check; paths expected
    // elsewhere without a prefix would not match otherwise.
    qor::ostra_hal::set_filesystem_root({});
    EXPECT_EQ(path, "/tmp/r/var/tmp/wireless/mediatek/mt7992.b1.dat");
}

}  // namespace
