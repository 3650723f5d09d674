// The simulated router's parameters by id: each kind of value becomes the
// payload the daemon's record carries, and a wrong id or shape is refused
// naming the field.
#include "router_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

struct row {
    char const* name;
    char const* parameters;        // JSON
    std::vector<uint8_t> payload;  // of the one record; empty for a refusal
    char const* error = "";        // part of the refusal's text
};

std::vector<uint8_t> payload_of(kestrix_param const& p) {
    return std::vector<uint8_t>(p.payload, p.payload + p.length);
}

TEST(router_params, values_become_the_records_payloads) {
    std::vector<row> const rows{
        {"u8", R"({"16": 3})", {3}},
        {"u16", R"({"9": 772})", {0x04, 0x03}},
        {"u32", R"({"47": 65540})", {0x04, 0x00, 0x01, 0x00}},
        {"passphrase text", R"({"17": "ab"})", {0, 'a', 'b', 0}},
        {"ssid record", R"({"19": "ab"})", {2, 'a', 'b', 0}},
        {"name", R"({"29": "Os"})", {2, 'O', 's'}},
        {"mac", R"({"109": "02:00:00:00:00:0a"})", {2, 0, 0, 0, 0, 10}},
        {"role ids", R"({"3": [4, -1]})", {4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"security record",
         R"({"110": [2, 1, 1, 0, 0, 2, 0, 0, 0, 2, 0]})",
         {2, 1, 1, 0, 0, 2, 0, 0, 0, 2, 0}},
        {"uuid",
         R"({"31": "00010203-0405-0607-0809-0a0b0c0d0e0f"})",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"unknown id", R"({"4242": 1})", {}, "unknown parameter id \"4242\""},
        {"not an id", R"({"ssid": "x"})", {}, "unknown parameter id \"ssid\""},
        {"u8 too big", R"({"16": 256})", {}, "\"16\" is a number from 0 to 255"},
        {"negative number", R"({"5": -1})", {}, "\"5\" is a number"},
        {"text for a number", R"({"10": "36"})", {}, "\"10\" is a number"},
        {"ssid too long",
         R"({"19": "123456789012345678901234567890123"})",
         {},
         "\"19\" is a text of at most 32"},
        {"short security record", R"({"110": [2, 1]})", {}, "\"110\" is a list of 11 byte values"},
        {"bad mac", R"({"99": "02:00:00"})", {}, "\"99\" is a MAC address"},
        {"unknown filter field", R"({"20": {"enabled": 1, "deny": true}})", {}, "unknown field \"deny\""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        ostra_test::param_list_builder list;
        if (r.payload.empty()) {
            try {
                ostra_router::add_parameters(list, json::parse(r.parameters), "step 3 (update)");
                ADD_FAILURE() << "accepted";
            } catch (std::invalid_argument const& e) {
                std::string const what = e.what();
                EXPECT_NE(what.find("step 3 (update).parameters"), std::string::npos) << what;
                EXPECT_NE(what.find(r.error), std::string::npos) << what;
            }
            continue;
        }
        ostra_router::add_parameters(list, json::parse(r.parameters), "step 3 (update)");
        ASSERT_EQ(list.records().size(), 1u);
        EXPECT_EQ(payload_of(list.records()[0]), r.payload);
    }
}

TEST(router_params, mac_filter_is_enabled_policy_and_addresses) {
    ostra_test::param_list_builder list;
    ostra_router::add_parameters(
        list, json::parse(R"({"20": {"enabled": 1, "policy": 2, "macs": ["02:aa:00:00:00:01"]}})"), "step 1");
    ostra_test::param_list_builder expected;
    expected.add_mac_list(20, 1, 2, {{0x02, 0xaa, 0, 0, 0, 1}});
    ASSERT_EQ(list.records().size(), 1u);
    EXPECT_EQ(payload_of(list.records()[0]), payload_of(expected.records()[0]));
}

}  // namespace
