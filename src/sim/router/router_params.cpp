#include "router_params.hpp"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace ostra_router {

namespace {

using json = nlohmann::json;

enum class kind {
    u8,
    u16,
    u32,
    text,        // byte 0 unread, then the text and its zero byte
    ssid,        // length byte, the text, a zero byte
    ssid_34,     // the 34-byte SSID record: length byte and text
    name,        // length byte, then the text
    mac,         // six bytes, "02:00:00:00:00:01"
    role_ids,    // a list of role ids, 32-bit each
    mac_filter,  // {"enabled", "policy", "macs"}
    bytes,       // a list of byte values of a fixed size
    uuid,        // 16 bytes, "12345678-9abc-def0-1234-56789abcdef0"
};

struct parameter {
    kind k;
    std::size_t size = 0;  // for bytes
};

// The ids the library reads, and how their payloads are laid out.
std::map<unsigned, parameter> const& known() {
    static std::map<unsigned, parameter> const table{
        {3, {kind::role_ids}}, {5, {kind::u8}},          {8, {kind::u32}},         {9, {kind::u16}},
        {10, {kind::u32}},     {13, {kind::u8}},         {16, {kind::u8}},         {17, {kind::text}},
        {19, {kind::ssid}},    {20, {kind::mac_filter}}, {21, {kind::u8}},         {22, {kind::u8}},
        {23, {kind::mac}},     {24, {kind::ssid_34}},    {25, {kind::u32}},        {27, {kind::u8}},
        {29, {kind::name}},    {31, {kind::uuid}},       {47, {kind::u32}},        {68, {kind::u8}},
        {99, {kind::mac}},     {109, {kind::mac}},       {110, {kind::bytes, 11}}, {111, {kind::bytes, 22}},
        {121, {kind::u8}},
    };
    return table;
}

ostra_test::mac_bytes mac_value(json const& value, std::string const& at) {
    unsigned b[6];
    ostra_test::mac_bytes mac{};
    if (!value.is_string() || std::sscanf(value.get<std::string>().c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0],
                                          &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        throw std::invalid_argument(at + " is a MAC address, six hex bytes");
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
    return mac;
}

uint64_t number(json const& value, uint64_t max, std::string const& at) {
    if (!value.is_number_unsigned() && !(value.is_boolean()))
        throw std::invalid_argument(at + " is a number from 0 to " + std::to_string(max));
    uint64_t const n = value.is_boolean() ? value.get<bool>() : value.get<uint64_t>();
    if (n > max) throw std::invalid_argument(at + " is a number from 0 to " + std::to_string(max));
    return n;
}

std::string text(json const& value, std::size_t max, std::string const& at) {
    if (!value.is_string() || value.get<std::string>().size() > max)
        throw std::invalid_argument(at + " is a text of at most " + std::to_string(max) + " bytes");
    return value.get<std::string>();
}

std::vector<uint8_t> little_endian(uint64_t value, std::size_t size) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

void add_one(ostra_test::param_list_builder& list, unsigned id, parameter const& p, json const& value,
             std::string const& at) {
    // A record's payload holds 160 bytes.
    constexpr std::size_t payload = 160;
    switch (p.k) {
        case kind::u8:
            list.add(id, little_endian(number(value, 0xff, at), 1));
            return;
        case kind::u16:
            list.add(id, little_endian(number(value, 0xffff, at), 2));
            return;
        case kind::u32:
            list.add(id, little_endian(number(value, 0xffffffff, at), 4));
            return;
        case kind::text: {
            std::string const t = text(value, payload - 2, at);
            // Sized up front: growing a one-byte vector makes GCC 12 at -O3
            // warn of a copy out of its bounds.
            std::vector<uint8_t> bytes(t.size() + 2, 0);
            std::copy(t.begin(), t.end(), bytes.begin() + 1);
            list.add(id, bytes);
            return;
        }
        case kind::ssid:
        case kind::ssid_34: {
            std::string const t = text(value, 32, at);
            std::vector<uint8_t> bytes(p.k == kind::ssid ? t.size() + 2 : 34, 0);
            bytes[0] = static_cast<uint8_t>(t.size());
            std::copy(t.begin(), t.end(), bytes.begin() + 1);
            list.add(id, bytes);
            return;
        }
        case kind::name: {
            std::string const t = text(value, 32, at);
            std::vector<uint8_t> bytes(t.size() + 1, static_cast<uint8_t>(t.size()));
            std::copy(t.begin(), t.end(), bytes.begin() + 1);
            list.add(id, bytes);
            return;
        }
        case kind::mac: {
            auto const mac = mac_value(value, at);
            list.add(id, std::vector<uint8_t>(mac.begin(), mac.end()));
            return;
        }
        case kind::role_ids: {
            if (!value.is_array() || value.size() > payload / 4)
                throw std::invalid_argument(at + " is a list of at most 40 role ids");
            std::vector<int32_t> ids;
            for (json const& role : value) {
                if (!role.is_number_integer()) throw std::invalid_argument(at + " is a list of role ids");
                ids.push_back(role.get<int32_t>());
            }
            list.add_role_ids(id, ids);
            return;
        }
        case kind::mac_filter: {
            if (!value.is_object())
                throw std::invalid_argument(at + " is {\"enabled\", \"policy\", \"macs\"}");
            for (auto const& [key, field] : value.items())
                if (key != "enabled" && key != "policy" && key != "macs")
                    throw std::invalid_argument(at + ": unknown field \"" + key + "\"");
            std::vector<ostra_test::mac_bytes> macs;
            json const addresses = value.value("macs", json::array());
            if (!addresses.is_array() || addresses.size() > 25)
                throw std::invalid_argument(at + ".macs is a list of at most 25 MAC addresses");
            for (json const& mac : addresses) macs.push_back(mac_value(mac, at + ".macs"));
            list.add_mac_list(
                id, static_cast<uint8_t>(number(value.value("enabled", json(false)), 1, at + ".enabled")),
                static_cast<uint8_t>(number(value.value("policy", json(0u)), 0xff, at + ".policy")), macs);
            return;
        }
        case kind::bytes: {
            if (!value.is_array() || value.size() != p.size)
                throw std::invalid_argument(at + " is a list of " + std::to_string(p.size) + " byte values");
            std::vector<uint8_t> bytes;
            for (json const& b : value) bytes.push_back(static_cast<uint8_t>(number(b, 0xff, at)));
            list.add(id, bytes);
            return;
        }
        case kind::uuid: {
            std::string hex;
            if (value.is_string())
                for (char c : value.get<std::string>())
                    if (c != '-') hex += c;
            std::vector<uint8_t> bytes;
            for (std::size_t i = 0; hex.size() == 32 && i < 32; i += 2) {
                unsigned b = 0;
                if (std::sscanf(hex.c_str() + i, "%2x", &b) != 1) break;
                bytes.push_back(static_cast<uint8_t>(b));
            }
            if (bytes.size() != 16) throw std::invalid_argument(at + " is a UUID, 32 hex digits");
            list.add(id, bytes);
            return;
        }
    }
}

}  // namespace

void add_parameters(ostra_test::param_list_builder& list, json const& parameters, std::string const& where) {
    std::string const at = where + ".parameters";
    if (!parameters.is_object()) throw std::invalid_argument(at + " maps parameter ids to values");
    for (auto const& [key, value] : parameters.items()) {
        std::string const field = at + ".\"" + key + "\"";
        std::size_t used = 0;
        unsigned long id = 0;
        try {
            id = std::stoul(key, &used);
        } catch (std::exception const&) {
            used = 0;
        }
        auto const found = used == key.size() ? known().find(static_cast<unsigned>(id)) : known().end();
        if (found == known().end())
            throw std::invalid_argument(at + ": unknown parameter id \"" + key + "\"");
        add_one(list, found->first, found->second, value, field);
    }
}

}  // namespace ostra_router
