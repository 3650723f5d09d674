#include "router_decode.hpp"

#include <linux/nl80211.h>

#include <cctype>

namespace ostra_router {

using json = nlohmann::json;

std::string hex(std::vector<uint8_t> const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

namespace {

char const* attribute_name(int type) {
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

std::string attribute_key(int type, bool nested) {
    char const* name = nested ? nullptr : attribute_name(type);
    return name != nullptr ? name : std::to_string(type);
}

// A payload as the number, text or bytes it most likely is.
json payload_value(std::vector<uint8_t> const& bytes) {
    auto le = [&](std::size_t n) {
        uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= uint64_t(bytes[i]) << (8 * i);
        return v;
    };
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
    if (bytes.back() == 0) {
        bool printable = true;
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) printable = printable && std::isprint(bytes[i]);
        if (printable) return std::string(bytes.begin(), bytes.end() - 1);
    }
    return hex(bytes);
}

json decode_attributes(qor::sim::attributes const& attrs, bool nested) {
    json out = json::object();
    for (auto const& [type, bytes] : attrs.all()) out[attribute_key(type, nested)] = payload_value(bytes);
    return out;
}

}  // namespace

json decode_request(qor::sim::request const& r) {
    json out = decode_attributes(r.attrs, false);
    if (r.attrs.has(NL80211_ATTR_VENDOR_DATA)) {
        if (r.wapp_req_id) {
            // The WAPP record: id, reserved byte, interface index, payload
            // (shown up to its last non-zero byte).
            std::size_t used = r.wapp.size();
            while (used > 6 && r.wapp[used - 1] == 0) --used;
            uint32_t ifindex = 0;
            for (std::size_t i = 0; i < 4 && 2 + i < r.wapp.size(); ++i)
                ifindex |= uint32_t(r.wapp[2 + i]) << (8 * i);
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

std::string attributes_text(json const& attrs) {
    std::string text;
    for (auto const& [key, value] : attrs.items())
        text += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
    return text;
}

}  // namespace ostra_router
