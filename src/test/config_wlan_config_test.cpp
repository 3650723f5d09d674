#include "ostra_hal_config.hpp"
#include "param_list_builder.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ostra_test::mac_bytes;
using ostra_test::param_list_builder;
using qor::ostra_hal::kestrix_status_exception;
using qor::ostra_hal::mac_addr;
using qor::ostra_hal::wlan_config;

class wlan_config_test : public ::testing::Test {
protected:
    // Starts from a fresh simulated runtime, so a message logged by an earlier test cannot satisfy
    // a logged() check here.
    void SetUp() override { qor::runtime::reset(); }
};

std::string print(wlan_config const& config) {
    std::ostringstream out;
    out << config;
    return out.str();
}

// Each step applies one list to the same configuration.
struct mld_step {
    std::vector<int32_t> links;  // parameter 3 when `has_links`
    // Separates a list without parameter 3 from one that carries it with no links; both leave
    // `links` empty.
    bool has_links;
    int wlan_mode_byte;  // parameter 8 first byte, -1 for none; placed before 3 when `mode_first`
    bool mode_first;
    // Concerns this step alone, since the flag starts as false again for every step.
    bool expect_changed;
    std::vector<int> expect_links;
};

struct mld_case {
    char const* name;
    std::vector<mld_step> steps;
};

TEST_F(wlan_config_test, mld_link_list_and_change_flag) {
    std::vector<mld_case> const cases{
        {"new_links_then_same_again",
         {{{4, 5}, true, -1, false, true, {4, 5}}, {{4, 5}, true, -1, false, false, {4, 5}}}},
        {"different_links",
         {{{4, 5}, true, -1, false, true, {4, 5}}, {{4, 6}, true, -1, false, true, {4, 6}}}},
        {"shorter_links", {{{4, 5}, true, -1, false, true, {4, 5}}, {{4}, true, -1, false, true, {4}}}},
        {"negative_ids_signed", {{{-1, 7}, true, -1, false, true, {-1, 7}}}},
        {"mode_without_keep_bit_on_empty_list",
         {{{}, false, 0x00, false, false, {}}, {{}, false, 0x00, false, false, {}}}},
        {"mode_without_keep_bit_after_empty_links",
         {{{}, true, 0x00, false, false, {}}, {{}, true, 0x00, false, false, {}}}},
        {"mode_without_keep_bit_empties_links",
         {{{4, 5}, true, -1, false, true, {4, 5}}, {{}, false, 0x01, false, true, {}}}},
        {"mode_with_keep_bit_keeps_links",
         {{{4, 5}, true, -1, false, true, {4, 5}}, {{}, false, 0x40, false, false, {4, 5}}}},
        {"links_after_clearing_mode", {{{4, 5}, true, 0x00, true, true, {4, 5}}}},
        {"clearing_mode_after_links_leaves_none", {{{4, 5}, true, 0x00, false, false, {}}}},
        {"links_after_clearing_mode_resent",
         {{{4, 5}, true, 0x00, true, true, {4, 5}},
          {{4, 5}, true, 0x00, true, false, {4, 5}},
          {{4, 5}, true, 0x00, true, false, {4, 5}}}},
        {"clearing_mode_after_links_resent",
         {{{4, 5}, true, -1, false, true, {4, 5}},
          {{4, 5}, true, 0x00, false, true, {}},
          {{4, 5}, true, 0x00, false, false, {}},
          {{4, 5}, true, 0x00, false, false, {}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        wlan_config config;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            auto const& step = c.steps[i];
            param_list_builder builder;
            if (step.mode_first && step.wlan_mode_byte >= 0)
                builder.add_u8(qor::ostra_hal::param_wlan_mode, static_cast<uint8_t>(step.wlan_mode_byte));
            if (step.has_links) builder.add_role_ids(qor::ostra_hal::param_mld_links, step.links);
            if (!step.mode_first && step.wlan_mode_byte >= 0)
                builder.add_u8(qor::ostra_hal::param_wlan_mode, static_cast<uint8_t>(step.wlan_mode_byte));
            bool changed = false;
            config.update(builder.list(), changed);
            EXPECT_EQ(changed, step.expect_changed);
            EXPECT_EQ(config.mld_links(), step.expect_links);
        }
    }
}

// Mode 0x40 on an empty link list changes nothing, yet the flag must stay true. A caller can
// therefore pass one flag through several update() calls and learn whether any of them made a
// change.
TEST_F(wlan_config_test, change_flag_is_never_reset) {
    wlan_config config;
    param_list_builder builder;
    builder.add_u8(qor::ostra_hal::param_wlan_mode, 0x40);
    bool changed = true;
    config.update(builder.list(), changed);
    EXPECT_TRUE(changed);
}

// Six records share three ids. The second record of each id replaces the first as a whole:
// parameter 5 ends as 1, the links as {2, 3} instead of {1, 2, 3}, and the MAC list holds only the
// two later addresses.
TEST_F(wlan_config_test, repeated_ids_later_wins_and_each_occurrence_counts) {
    param_list_builder builder;
    builder.add_u8(5, 0)
        .add_role_ids(qor::ostra_hal::param_mld_links, {1})
        .add_u8(5, 1)
        .add_mac_list(qor::ostra_hal::param_mac_list, 1, 1, {{1, 2, 3, 4, 5, 6}})
        .add_role_ids(qor::ostra_hal::param_mld_links, {2, 3})
        .add_mac_list(qor::ostra_hal::param_mac_list, 1, 1, {{6, 5, 4, 3, 2, 1}, {1, 1, 1, 1, 1, 1}});
    bool changed = false;
    wlan_config config;
    config.update(builder.list(), changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(config.at(5).payload[0], 1);
    EXPECT_EQ(config.mld_links(), (std::vector<int>{2, 3}));
    mac_bytes const first{6, 5, 4, 3, 2, 1};
    mac_bytes const second{1, 1, 1, 1, 1, 1};
    EXPECT_EQ(config.mac_list(), (std::vector<mac_addr>{mac_addr(first.data()), mac_addr(second.data())}));
    EXPECT_EQ(config.parameters().size(), 3u);
}

// The count stored in the record decides the size of the list, capped at 25. A count of 1000
// yields 25, and so does 0xffffffff with no address supplied, which also guards against the size
// calculation overflowing.
TEST_F(wlan_config_test, mac_list_follows_its_count) {
    // Thirty addresses are more than the expected 25, so running out of input cannot be what
    // limits the result.
    std::vector<mac_bytes> const many(30, mac_bytes{0x02, 0, 0, 0, 0, 0x07});
    struct mac_case {
        char const* name;
        uint32_t count;
        std::vector<mac_bytes> macs;
        std::size_t expect_size;
    };
    std::vector<mac_case> const cases{
        {"count_zero_empties", 0, {}, 0},
        {"two_addresses", 2, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, 2},
        {"count_above_payload_clamped", 1000, many, 25},
        {"count_max_u32_clamped", 0xffffffffu, {}, 25},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        wlan_config config;
        // Puts one address in first; without it the count-zero case would pass even if update()
        // ignored the record and left the list untouched.
        param_list_builder seed;
        seed.add_mac_list(qor::ostra_hal::param_mac_list, 1, 1, {{9, 9, 9, 9, 9, 9}});
        config.update(seed.list());
        ASSERT_EQ(config.mac_list().size(), 1u);

        param_list_builder builder;
        builder.add_mac_list_claiming(qor::ostra_hal::param_mac_list, c.count, c.macs);
        config.update(builder.list());
        ASSERT_EQ(config.mac_list().size(), c.expect_size);
        // Bounded by both sizes: the clamped case compares 25 of its 30 addresses, and the
        // maximum-count case has none to compare.
        for (std::size_t i = 0; i < c.expect_size && i < c.macs.size(); ++i)
            EXPECT_EQ(config.mac_list()[i], mac_addr(c.macs[i].data()));
    }
}

// Two of the cases begin with a well-formed parameter 5, so storing records while still checking
// the list would leave it behind and fail the emptiness check.
TEST_F(wlan_config_test, inconsistent_list_is_refused_before_anything_is_stored) {
    struct bad_case {
        char const* name;
        // Returns a reference, which is why the lambdas spell out their return type; a deduced one
        // would be a copy that cannot bind here.
        std::function<kestrix_param_list&(param_list_builder&)> build;
    };
    std::vector<bad_case> const cases{
        {"count_larger_than_buffer",
         [](param_list_builder& b) -> kestrix_param_list& {
             return b.add_u8(5, 1).add_u8(8, 0).list_claiming(3);
         }},
        {"length_beyond_payload",
         [](param_list_builder& b) -> kestrix_param_list& {
             return b.add_u8(5, 1).add_claiming(3, 400, {1, 0, 0, 0}).list();
         }},
        {"records_without_buffer",
         [](param_list_builder& b) -> kestrix_param_list& {
             auto& list = b.list_claiming(1);
             list.params = nullptr;
             return list;
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case expects the same message, so one left over from the previous case would hide
        // a missing log.
        qor::runtime::clear_logs();
        param_list_builder builder;
        wlan_config config;
        bool changed = false;
        // Caught by hand so that the status can be checked as well as the type; -22 is -EINVAL.
        try {
            config.update(c.build(builder), changed);
            ADD_FAILURE() << "accepted";
        } catch (kestrix_status_exception const& e) {
            EXPECT_EQ(e.status(), -22);
        }
        EXPECT_TRUE(config.parameters().empty());
        EXPECT_FALSE(changed);
        EXPECT_TRUE(qor::runtime::logged(CLOG_LEVEL_ERROR, "kestrix_param_list is invalid"));
    }
}

// A zeroed list has no buffer but also claims no records, so it is accepted, unlike the missing
// buffer with a count of 1 above.
TEST_F(wlan_config_test, empty_list_stores_nothing) {
    kestrix_param_list list{};
    wlan_config config(list);
    EXPECT_TRUE(config.parameters().empty());
}

// The length field, not the payload content, decides how many bytes appear: length 0 prints none
// although the first byte is 0x01, and 0xffff stops at the 160 bytes the payload holds. Parameter
// 17 prints a fixed eight-star mask, which gives away neither its text nor its length of 9.
TEST_F(wlan_config_test, printing) {
    struct print_case {
        char const* name;
        kestrix_param param;
        std::string expect;
    };
    // Sets the length independently of the bytes, so a record can claim more or less than it
    // holds. The copy is unchecked: `bytes` must not exceed the payload's 160.
    auto record = [](uint32_t id, uint16_t length, std::vector<uint8_t> const& bytes) {
        kestrix_param p{};
        p.id = id;
        p.length = length;
        std::copy(bytes.begin(), bytes.end(), p.payload);
        return p;
    };
    std::string all_160;
    for (int i = 0; i < 160; ++i) all_160 += "ab ";
    std::vector<print_case> const cases{
        {"enabled_flag", record(5, 1, {0x01}), "- 5: 01 \n"},
        {"empty_payload", record(9, 0, {0x01}), "- 9: \n"},
        {"hex_lowercase", record(10, 2, {0xab, 0x0f}), "- 10: ab 0f \n"},
        {"passphrase_masked", record(17, 9, {0, 's', 'e', 'c', 'r', 'e', 't', '!', 0}), "- 17: ********\n"},
        {"claimed_length_beyond_payload", record(40, 0xffff, std::vector<uint8_t>(160, 0xab)),
         "- 40: " + all_160 + "\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        wlan_config config;
        config.update(c.param);
        EXPECT_EQ(print(config), c.expect);
    }
}

}  // namespace
