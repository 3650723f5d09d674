/*
 * Turns a regulatory.db image into a map from country code to rules. The parser checks the header,
 * walks the country table, and follows pointers from each entry to its collection and on to the
 * rules, reading through a bounds-checked view of the bytes. Two kinds of failure are kept apart:
 * a malformed structure throws and abandons the whole parse, while a country whose rules are well
 * formed but unusable is only dropped. The machine's own file is located, parsed on first use and
 * then kept for the life of the process.
 */
#include "regulatory_db.hpp"

#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

namespace qor::sim {

namespace {

constexpr std::uint32_t regdb_magic = 0x52474442;  // "RGDB"
constexpr std::uint32_t regdb_version = 20;
constexpr std::size_t header_size = 8;
constexpr std::size_t country_size = 4;
constexpr std::size_t collection_min_len = 3;  // len, n_rules, dfs_region
constexpr std::size_t rule_min_len = 16;       // up to max_bw
constexpr std::size_t rule_cac_len = 18;
constexpr std::size_t rule_wmm_len = 20;
constexpr std::size_t wmm_rule_size = 32;  // 4 access categories, client and AP, 4 bytes each
constexpr std::size_t max_rules = 128;     // NL80211_MAX_SUPP_REG_RULES

// Big-endian reads that refuse to leave the image.
class image {
public:
    image(std::uint8_t const* data, std::size_t size) noexcept : data_(data), size_(size) {}
    std::size_t size() const noexcept { return size_; }
    bool holds(std::size_t offset, std::size_t length) const noexcept {
        // Comparing with the bytes left after offset, instead of adding offset and length, keeps a
        // huge value from wrapping round and passing.
        return offset <= size_ && length <= size_ - offset;
    }
    std::uint8_t u8(std::size_t offset) const { return static_cast<std::uint8_t>(be(offset, 1)); }
    std::uint16_t u16(std::size_t offset) const { return static_cast<std::uint16_t>(be(offset, 2)); }
    std::uint32_t u32(std::size_t offset) const { return static_cast<std::uint32_t>(be(offset, 4)); }

private:
    std::uint64_t be(std::size_t offset, std::size_t width) const {
        if (!holds(offset, width)) throw regdb_error("read past the end at byte " + std::to_string(offset));
        std::uint64_t value = 0;
        // The first byte ends up most significant: 0x01 0x2c gives 1 * 256 + 44 = 300.
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data_[offset + i];
        return value;
    }
    std::uint8_t const* data_;
    std::size_t size_;
};

// Pointers in the file count 4-byte words.
std::size_t at(std::uint16_t pointer) noexcept {
    return static_cast<std::size_t>(pointer) * 4;
}

// Only validates: the WMM values are not kept, since reg_rule has no field for them.
void check_wmm(image const& db, std::size_t offset) {
    if (!db.holds(offset, wmm_rule_size)) throw regdb_error("WMM rule outside the file");
    for (std::size_t ac = 0; ac < wmm_rule_size; ac += 4) {
        unsigned const ecw = db.u8(offset + ac);
        // Each nibble is an exponent: 0x4a gives a minimum of 15 and a maximum of 1023, which
        // passes, while 0x44 gives 15 for both and is refused.
        unsigned const cw_min = (1u << (ecw >> 4)) - 1;
        unsigned const cw_max = (1u << (ecw & 0x0f)) - 1;
        if (cw_min >= cw_max || db.u8(offset + ac + 1) < 1) throw regdb_error("invalid WMM rule");
    }
}

reg_rule read_rule(image const& db, std::size_t offset) {
    if (!db.holds(offset, 1)) throw regdb_error("rule outside the file");
    std::size_t const len = db.u8(offset);
    // A rule states its own length. Longer rules are accepted, and the optional fields below are
    // read only when that length covers them.
    if (len < rule_min_len) throw regdb_error("rule too short");
    if (!db.holds(offset, len)) throw regdb_error("rule runs past the end of the file");
    reg_rule rule;
    rule.flags = db.u8(offset + 1);
    rule.max_eirp_mbm = db.u16(offset + 2);
    rule.start_khz = db.u32(offset + 4);
    rule.end_khz = db.u32(offset + 8);
    rule.max_bw_khz = db.u32(offset + 12);
    // The file counts the CAC time in seconds.
    if (len >= rule_cac_len) rule.cac_ms = 1000u * db.u16(offset + 16);
    if (len >= rule_wmm_len) check_wmm(db, at(db.u16(offset + 18)));
    return rule;
}

reg_domain read_collection(image const& db, std::size_t offset, std::string alpha2) {
    if (!db.holds(offset, 2)) throw regdb_error("collection of " + alpha2 + " outside the file");
    std::size_t const len = db.u8(offset);
    std::size_t const n_rules = db.u8(offset + 1);
    // The rule pointers start at the next even distance after the collection's own bytes: len 3
    // puts them at offset + 4, and so does len 4.
    std::size_t const rules_at = offset + ((len + 1) & ~std::size_t{1});
    if (!db.holds(rules_at, 2 * n_rules)) throw regdb_error("rules of " + alpha2 + " outside the file");
    if (len < collection_min_len) throw regdb_error("collection of " + alpha2 + " too short");
    // alpha2 is moved away here, so the checks that name it in their errors have to come first.
    reg_domain domain{std::move(alpha2), db.u8(offset + 2), {}};
    for (std::size_t i = 0; i < n_rules; ++i)
        domain.rules.push_back(read_rule(db, at(db.u16(rules_at + 2 * i))));
    return domain;
}

// What the kernel checks before it applies a country's rules.
bool applicable(reg_domain const& domain) noexcept {
    if (domain.rules.empty() || domain.rules.size() > max_rules) return false;
    for (auto const& r : domain.rules) {
        // This must precede the width test: with end above start, the unsigned subtraction below
        // cannot wrap.
        if (r.start_khz == 0 || r.end_khz <= r.start_khz) return false;
        if (r.max_bw_khz > r.end_khz - r.start_khz) return false;
    }
    return true;
}

}  // namespace

regulatory_db parse_regulatory_db(std::uint8_t const* data, std::size_t size) {
    image const db(data, size);
    if (!db.holds(0, header_size)) throw regdb_error("shorter than its header");
    if (db.u32(0) != regdb_magic) throw regdb_error("not a regulatory database");
    if (db.u32(4) != regdb_version) throw regdb_error("version " + std::to_string(db.u32(4)) + " not known");
    regulatory_db countries;
    // Kept apart from countries so that a code whose first entry was dropped still blocks later
    // entries of the same code.
    std::set<std::string> seen;
    // The table ends at a zero pointer or when fewer than four bytes remain.
    for (std::size_t entry = header_size; db.holds(entry, country_size); entry += country_size) {
        std::uint16_t const pointer = db.u16(entry + 2);
        if (pointer == 0) break;
        std::string alpha2{static_cast<char>(db.u8(entry)), static_cast<char>(db.u8(entry + 1))};
        // Read before the duplicate test, so a malformed collection raises an error even under a
        // repeated code.
        reg_domain domain = read_collection(db, at(pointer), alpha2);
        // The kernel takes the first entry of a code, usable or not.
        if (!seen.insert(alpha2).second) continue;
        if (applicable(domain)) countries.emplace(alpha2, std::move(domain));
    }
    return countries;
}

std::string find_regulatory_db() {
    // An empty variable counts as unset. A given path is returned unchecked, so a wrong one shows
    // up only when the file is opened.
    if (char const* given = std::getenv("OSTRA_REGULATORY_DB"); given != nullptr && *given != '\0')
        return given;
    for (char const* path : {"/lib/firmware/regulatory.db", "/usr/lib/firmware/regulatory.db",
                             "/lib/firmware/regulatory.db-debian", "/lib/firmware/regulatory.db-upstream"}) {
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is accepted and a dangling one
        // is passed over.
        if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    throw regdb_error("no regulatory.db found: install wireless-regdb (scripts/deps.sh)");
}

regulatory_db const& system_regulatory_db() {
    // Initialised once, even with concurrent first calls. If the lambda throws, nothing is stored
    // and the next call tries again; after a success, a changed environment variable has no
    // effect.
    static regulatory_db const db = [] {
        std::string const path = find_regulatory_db();
        std::ifstream in(path, std::ios::binary);
        if (!in) throw regdb_error("cannot read " + path);
        std::vector<std::uint8_t> const bytes{std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()};
        try {
            return parse_regulatory_db(bytes.data(), bytes.size());
        } catch (regdb_error const& e) {
            // The parser sees only bytes, so the path is added to its message here.
            throw regdb_error(path + ": " + e.what());
        }
    }();
    return db;
}

}  // namespace qor::sim
