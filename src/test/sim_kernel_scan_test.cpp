// The simulated driver's scans keep cfg80211's rules: what a trigger may
// ask, what the "scan" group announces, what the GET_SCAN dump lists (read
// with iw's own attribute policy) and how long results stay.
#include "sim_kernel_scan.hpp"

#include "driver_listener.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "regulatory.hpp"
#include "sim_kernel.hpp"
#include "sim_kernel_channel.hpp"
#include "status_of.hpp"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
using ostra_test::status_of;
using qor::sim::mac_bytes;
using qor::sim::sim_bss;

namespace {

constexpr unsigned wlan0 = 10;  // wiphy 0, 2.4 GHz
constexpr unsigned wlan1 = 11;  // wiphy 1, 5 GHz
constexpr unsigned sta1 = 12;   // wiphy 1, not beaconing
constexpr uint32_t flush_ap = NL80211_SCAN_FLAG_FLUSH | NL80211_SCAN_FLAG_AP;

constexpr mac_bytes bss_a{0x02, 0x10, 0, 0, 0, 0xa};
constexpr mac_bytes bss_b{0x02, 0x10, 0, 0, 0, 0xb};
constexpr mac_bytes bss_c{0x02, 0x10, 0, 0, 0, 0xc};

// What the "scan" group announced.
struct announcement {
    int cmd = 0;
    // Absent attributes stay empty, so a test can tell an announcement without flags or a start
    // TSF from one that sends zero.
    std::optional<uint32_t> wiphy, ifindex, flags;
    std::optional<uint64_t> start_tsf;
    std::vector<std::vector<uint8_t>> ssids;
    std::vector<unsigned> frequencies;
};

// Keeps the nest's order. An entry of length 0 still yields an empty vector, so a wildcard SSID
// reads as {{}} while a null nest, as in a passive scan, reads as {}.
std::vector<std::vector<uint8_t>> nest_payloads(nlattr const* nest) {
    std::vector<std::vector<uint8_t>> found;
    if (nest == nullptr) return found;
    nlattr* a = nullptr;
    int rest = 0;
    nla_for_each_nested(a, nest, rest) {
        auto const* p = static_cast<uint8_t const*>(nla_data(a));
        found.emplace_back(p, p + nla_len(a));
    }
    return found;
}

announcement decode_announcement(nl_msg* msg) {
    auto const attrs = nl_msg_wrapper::parse_msg(msg);
    announcement a;
    a.cmd = nl_msg_wrapper::get_standard_cmd_id(msg);
    a.wiphy = attr_u32(attrs, NL80211_ATTR_WIPHY);
    a.ifindex = attr_u32(attrs, NL80211_ATTR_IFINDEX);
    a.flags = attr_u32(attrs, NL80211_ATTR_SCAN_FLAGS);
    a.start_tsf = attr_u64(attrs, NL80211_ATTR_SCAN_START_TIME_TSF);
    a.ssids = nest_payloads(attr_at(attrs, NL80211_ATTR_SCAN_SSIDS));
    for (auto const& f : nest_payloads(attr_at(attrs, NL80211_ATTR_SCAN_FREQUENCIES))) {
        uint32_t mhz = 0;
        EXPECT_EQ(f.size(), 4u);
        std::memcpy(&mhz, f.data(), std::min<std::size_t>(f.size(), 4));
        a.frequencies.push_back(mhz);
    }
    return a;
}
using scan_events = ostra_test::driver_listener<announcement>;

// One GET_SCAN entry read as iw reads it (scan.c's bss_policy).
struct dumped_bss {
    mac_bytes bssid{};
    uint32_t frequency = 0;
    int32_t signal_mbm = 0;
    std::optional<uint16_t> capability, beacon_interval;
    std::optional<uint64_t> tsf, last_seen;
    std::optional<uint32_t> seen_ms_ago, ifindex;
    std::vector<uint8_t> ies;
    // Tells an element attribute with no bytes from none at all; ies is empty in both cases.
    bool has_ies = false;
};

// Callback that send_sync runs for a dumped entry; context must point to a vector of dumped_bss,
// and the entry is appended. Earlier contents stay, so a caller who reuses a vector clears it
// first.
int read_bss(nl_msg* msg, void* context) {
    nlattr* tb[NL80211_ATTR_MAX + 1];
    auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
    EXPECT_EQ(gnlh->cmd, NL80211_CMD_NEW_SCAN_RESULTS);
    EXPECT_NE(tb[NL80211_ATTR_BSS], nullptr) << "iw: bss info missing!";
    // The EXPECT above only records the failure, so the function has to leave before the null nest
    // is parsed.
    if (tb[NL80211_ATTR_BSS] == nullptr) return NL_SKIP;
    // Types left unset make no demand on the payload. For the others libnl wants at least the size
    // of the type, so a u16 sent where a u32 belongs makes the nested parse fail.
    nla_policy policy[NL80211_BSS_MAX + 1] = {};
    policy[NL80211_BSS_TSF].type = NLA_U64;
    policy[NL80211_BSS_FREQUENCY].type = NLA_U32;
    policy[NL80211_BSS_BEACON_INTERVAL].type = NLA_U16;
    policy[NL80211_BSS_CAPABILITY].type = NLA_U16;
    policy[NL80211_BSS_SIGNAL_MBM].type = NLA_U32;
    policy[NL80211_BSS_SIGNAL_UNSPEC].type = NLA_U8;
    policy[NL80211_BSS_STATUS].type = NLA_U32;
    policy[NL80211_BSS_SEEN_MS_AGO].type = NLA_U32;
    nlattr* bss[NL80211_BSS_MAX + 1];
    EXPECT_EQ(nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], policy), 0)
        << "iw: failed to parse nested attributes!";
    dumped_bss d;
    if (tb[NL80211_ATTR_IFINDEX]) d.ifindex = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
    if (bss[NL80211_BSS_BSSID] && nla_len(bss[NL80211_BSS_BSSID]) == 6)
        std::memcpy(d.bssid.data(), nla_data(bss[NL80211_BSS_BSSID]), 6);
    if (bss[NL80211_BSS_FREQUENCY]) d.frequency = nla_get_u32(bss[NL80211_BSS_FREQUENCY]);
    // Netlink carries the signed level in a u32. -4250 mBm arrives as 4294963046 and the cast
    // brings it back. An absent attribute leaves 0.
    if (bss[NL80211_BSS_SIGNAL_MBM])
        d.signal_mbm = static_cast<int32_t>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]));
    if (bss[NL80211_BSS_CAPABILITY]) d.capability = nla_get_u16(bss[NL80211_BSS_CAPABILITY]);
    if (bss[NL80211_BSS_BEACON_INTERVAL]) d.beacon_interval = nla_get_u16(bss[NL80211_BSS_BEACON_INTERVAL]);
    if (bss[NL80211_BSS_TSF]) d.tsf = nla_get_u64(bss[NL80211_BSS_TSF]);
    if (bss[NL80211_BSS_LAST_SEEN_BOOTTIME]) d.last_seen = nla_get_u64(bss[NL80211_BSS_LAST_SEEN_BOOTTIME]);
    if (bss[NL80211_BSS_SEEN_MS_AGO]) d.seen_ms_ago = nla_get_u32(bss[NL80211_BSS_SEEN_MS_AGO]);
    if (nlattr* ies = bss[NL80211_BSS_INFORMATION_ELEMENTS]) {
        d.has_ies = true;
        auto const* p = static_cast<uint8_t const*>(nla_data(ies));
        d.ies.assign(p, p + nla_len(ies));
    }
    static_cast<std::vector<dumped_bss>*>(context)->push_back(d);
    return NL_SKIP;
}

// Whether the bytes are a run of whole elements, as iw's print_ies walks them.
bool whole_elements(std::vector<uint8_t> const& ies) {
    std::size_t at = 0;
    // at never exceeds the size, as next is checked before it is taken over, so the unsigned
    // subtraction cannot wrap.
    while (ies.size() - at >= 2) {
        std::size_t const next = at + 2 + ies[at + 1];
        if (next > ies.size()) return false;
        at = next;
    }
    return at == ies.size();
}

using flag_bytes = std::optional<std::vector<uint8_t>>;
using ssid_list = std::optional<std::vector<std::string>>;
using frequency_list = std::optional<std::vector<uint32_t>>;

// Raw bytes in host order, as netlink expects, instead of a number: a row can then send flags of a
// wrong length, such as the two bytes {6, 0}.
flag_bytes flags_of(uint32_t flags) {
    std::vector<uint8_t> bytes(4, 0);
    std::memcpy(bytes.data(), &flags, 4);
    return bytes;
}

// A TRIGGER_SCAN request; by default the library's own: flush and AP, the wildcard SSID.
struct trigger {
    // In the optional fields below, an empty optional leaves the attribute out of the message
    // altogether, which differs from sending an empty list.
    unsigned ifindex = wlan1;
    flag_bytes flags = flags_of(flush_ap);
    ssid_list ssids = std::vector<std::string>{""};
    frequency_list frequencies = std::nullopt;
};
// Unlike trigger{}, the default here sends no SSIDs, which makes the scan passive.
trigger on(unsigned ifindex, flag_bytes flags = flags_of(flush_ap), ssid_list ssids = std::nullopt,
           frequency_list frequencies = std::nullopt) {
    trigger t;
    t.ifindex = ifindex;
    t.flags = std::move(flags);
    t.ssids = std::move(ssids);
    t.frequencies = std::move(frequencies);
    return t;
}

class sim_kernel_scan_test : public ::testing::Test {
protected:
    void SetUp() override {
        set_kernel(&kernel);
        qor::sim::regulatory(kernel).set_country("DE");
        qor::sim::operate_interface(kernel, "wlan0", wlan0, 0, 2412, NL80211_CHAN_WIDTH_20);
        qor::sim::operate_interface(kernel, "wlan1", wlan1, 1, 5180, NL80211_CHAN_WIDTH_80);
        kernel.add_interface("sta1", sta1);
        scans().set_interface_wiphy(sta1, 1);
        scans().set_clock([this] { return now_ms; });
        events = std::make_unique<scan_events>(decode_announcement, "scan");
    }
    void TearDown() override {
        events.reset();
        set_kernel(nullptr);
    }

    qor::sim::scan_model& scans() { return qor::sim::scans(kernel); }

    // Puts the attributes with libnl's own functions and checks nothing, so that malformed
    // requests reach the simulated driver. Returns 0 or the errno of the refusal.
    int32_t send_trigger(trigger const& t) {
        return status_of([&] {
            netlink_socket socket(NETLINK_GENERIC);
            nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_TRIGGER_SCAN);
            nl_msg* m = msg.get();
            nla_put_u32(m, NL80211_ATTR_IFINDEX, t.ifindex);
            if (t.flags)
                nla_put(m, NL80211_ATTR_SCAN_FLAGS, static_cast<int>(t.flags->size()), t.flags->data());
            if (t.ssids) {
                nlattr* nest = nla_nest_start(m, NL80211_ATTR_SCAN_SSIDS);
                int i = 1;
                for (auto const& s : *t.ssids) nla_put(m, i++, static_cast<int>(s.size()), s.data());
                nla_nest_end(m, nest);
            }
            if (t.frequencies) {
                nlattr* nest = nla_nest_start(m, NL80211_ATTR_SCAN_FREQUENCIES);
                int i = 1;
                for (uint32_t f : *t.frequencies) nla_put_u32(m, i++, f);
                nla_nest_end(m, nest);
            }
            socket.send_sync(std::move(msg));
        });
    }
    int32_t dump(std::vector<dumped_bss>& out, unsigned ifindex = wlan1, bool as_dump = true) {
        return status_of([&] {
            netlink_socket socket(NETLINK_GENERIC);
            nl_msg_wrapper msg = socket.prepare_standard_cmd(NL80211_CMD_GET_SCAN);
            msg.put_u32(NL80211_ATTR_IFINDEX, ifindex);
            // Without this flag GET_SCAN is a request for a single answer, which the driver
            // refuses with EOPNOTSUPP.
            if (as_dump) nlmsg_hdr(msg.get())->nlmsg_flags |= NLM_F_DUMP;
            socket.send_sync(std::move(msg), &read_bss, &out);
        });
    }
    // The enabled channels of a wiphy under the country, as a scan of all covers them.
    std::vector<unsigned> enabled(uint32_t wiphy) {
        std::vector<unsigned> mhz;
        for (auto const& c : qor::sim::regulatory(kernel).channels(wiphy))
            if ((c.flags & qor::sim::reg_flag::disabled) == 0) mhz.push_back(c.mhz);
        return mhz;
    }

    qor::sim::sim_kernel kernel;
    uint64_t now_ms = 1000;
    std::unique_ptr<scan_events> events;
};

TEST_F(sim_kernel_scan_test, full_scan_is_announced_and_lists_what_its_channels_heard) {
    sim_bss a{bss_a, 5180};
    a.with_ssid("home").with_element(1, {0x82, 0x84}).signal(-4250);
    a.tsf = 123456;
    sim_bss b{bss_b, 5500};
    b.with_ssid("");
    b.capability = 0x0011;
    b.beacon_interval = 200;
    scans().add_bss(1, a);
    scans().add_bss(1, b);
    scans().add_bss(0, sim_bss{bss_c, 2412}.with_ssid("other band"));

    ASSERT_EQ(send_trigger(trigger{}), 0);
    auto started = events->read();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].cmd, NL80211_CMD_TRIGGER_SCAN);
    EXPECT_EQ(started[0].wiphy, 1u);
    EXPECT_EQ(started[0].ifindex, wlan1);
    EXPECT_EQ(started[0].flags, flush_ap);
    EXPECT_EQ(started[0].ssids, (std::vector<std::vector<uint8_t>>{{}})) << "the wildcard SSID, length 0";
    EXPECT_EQ(started[0].frequencies, enabled(1)) << "without a list every enabled channel is scanned";
    ASSERT_TRUE(scans().running(1));

    std::vector<dumped_bss> before;
    ASSERT_EQ(dump(before), 0);
    EXPECT_TRUE(before.empty()) << "nothing is cached before the scan ends";

    // The clock moves before the scan ends, because an entry's last_seen is the finish time, not
    // the trigger's. At 4500 it was therefore seen 500 ms ago.
    now_ms = 4000;
    ASSERT_TRUE(qor::sim::finish_scan(kernel, 1, 777));
    auto const finished = events->read();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].cmd, NL80211_CMD_NEW_SCAN_RESULTS);
    EXPECT_EQ(finished[0].frequencies, enabled(1));
    EXPECT_EQ(finished[0].start_tsf, 777u);
    EXPECT_FALSE(scans().running(1));

    now_ms = 4500;
    std::vector<dumped_bss> listed;
    ASSERT_EQ(dump(listed), 0);
    ASSERT_EQ(listed.size(), 2u) << "the other wiphy's BSS is not heard";
    EXPECT_EQ(listed[0].bssid, bss_a);
    EXPECT_EQ(listed[0].ifindex, wlan1);
    EXPECT_EQ(listed[0].frequency, 5180u);
    EXPECT_EQ(listed[0].signal_mbm, -4250);
    EXPECT_EQ(listed[0].tsf, 123456u);
    EXPECT_EQ(listed[0].capability, 0x0001);
    EXPECT_EQ(listed[0].beacon_interval, 100);
    // last_seen is in nanoseconds. 4000u * 1000000u is 4000000000 and just fits 32-bit unsigned
    // arithmetic; a finish time above 4294 ms would need a 64-bit factor.
    EXPECT_EQ(listed[0].last_seen, 4000u * 1000000u);
    EXPECT_EQ(listed[0].seen_ms_ago, 500u);
    EXPECT_EQ(listed[0].ies, (std::vector<uint8_t>{0, 4, 'h', 'o', 'm', 'e', 1, 2, 0x82, 0x84}));
    EXPECT_EQ(listed[1].bssid, bss_b);
    EXPECT_EQ(listed[1].capability, 0x0011);
    EXPECT_EQ(listed[1].beacon_interval, 200);
    for (auto const& d : listed) EXPECT_TRUE(whole_elements(d.ies));
}

TEST_F(sim_kernel_scan_test, trigger_refuses_what_cfg80211_refuses) {
    std::vector<std::string> const five(5, "x");
    using arrange = std::function<void(qor::sim::scan_model&)>;
    // The rows share one kernel, and interface 13, once added, stays. Limits are tested from both
    // sides: 32 bytes of SSID pass and 33 do not, and a disabled channel is dropped from a list
    // but a list of nothing else is refused.
    struct row {
        char const* name;
        trigger t;
        int32_t status;
        arrange before;
    } const rows[] = {
        {"accepted", trigger{}, 0, nullptr},
        {"unknown interface", on(99), ENODEV, nullptr},
        {"interface without a wiphy", on(13), ENODEV,
         [this](qor::sim::scan_model&) { kernel.add_interface("x", 13); }},
        {"beaconing AP without the AP flag", on(wlan1, flags_of(NL80211_SCAN_FLAG_FLUSH)), EOPNOTSUPP,
         nullptr},
        {"beaconing AP without flags", on(wlan1, std::nullopt), EOPNOTSUPP, nullptr},
        {"AP flag on a wiphy that cannot scan as AP", trigger{}, EOPNOTSUPP,
         [](qor::sim::scan_model& m) { m.ap_scan = false; }},
        {"station interface without flags", on(sta1, std::nullopt), 0, nullptr},
        {"flags shorter than u32", on(wlan1, std::vector<uint8_t>{6, 0}), EINVAL, nullptr},
        {"SSID of 33 bytes", on(wlan1, flags_of(flush_ap), std::vector<std::string>{std::string(33, 's')}),
         EINVAL, nullptr},
        {"SSID of 32 bytes", on(wlan1, flags_of(flush_ap), std::vector<std::string>{std::string(32, 's')}), 0,
         nullptr},
        {"more SSIDs than the wiphy takes", on(wlan1, flags_of(flush_ap), five), EINVAL, nullptr},
        {"frequency that is no channel",
         on(wlan1, flags_of(flush_ap), std::nullopt, std::vector<uint32_t>{5185}), EINVAL, nullptr},
        {"frequency of another band",
         on(wlan1, flags_of(flush_ap), std::nullopt, std::vector<uint32_t>{2412}), EINVAL, nullptr},
        {"frequency twice", on(wlan1, flags_of(flush_ap), std::nullopt, std::vector<uint32_t>{5180, 5180}),
         EINVAL, nullptr},
        {"only disabled channels", on(wlan0, flags_of(flush_ap), std::nullopt, std::vector<uint32_t>{2484}),
         EINVAL, nullptr},
        {"a second scan while one runs", trigger{}, EBUSY,
         [this](qor::sim::scan_model&) { EXPECT_EQ(send_trigger(trigger{}), 0); }},
        {"a disabled channel among others",
         on(wlan0, flags_of(flush_ap), std::nullopt, std::vector<uint32_t>{2412, 2484}), 0, nullptr},
    };
    for (auto const& r : rows) {
        // The row for a wiphy that cannot scan as AP switches this off; it is set again so that
        // later rows are not refused for it.
        scans().ap_scan = true;
        if (r.before) r.before(scans());
        // Counted after before has run, since the EBUSY row has a scan accepted there.
        std::size_t const accepted = scans().requests().size();
        EXPECT_EQ(send_trigger(r.t), r.status) << r.name;
        EXPECT_EQ(scans().requests().size(), accepted + (r.status == 0 ? 1 : 0)) << r.name;
        // Ends the scan an accepted row left running, on whichever wiphy; otherwise the next
        // trigger there would get EBUSY.
        for (uint32_t wiphy : {0u, 1u}) qor::sim::abort_scan(kernel, wiphy);
    }
    // Looks at the last accepted request, so the row with 2412 and 2484 has to stay the last
    // accepted one in the table.
    EXPECT_EQ(scans().requests().back().scanned_mhz, std::vector<unsigned>{2412})
        << "the disabled channel is left out of the scan";
}

TEST_F(sim_kernel_scan_test, partial_scans_update_the_cache_and_a_flush_drops_the_rest) {
    scans().add_bss(1, sim_bss{bss_a, 5180}.with_ssid("a"));
    scans().add_bss(1, sim_bss{bss_b, 5500}.with_ssid("b"));
    // A full scan first puts both entries in the cache, so the rows start from a and b. The row
    // order counts: the flush drops b, and the row without a flush could then not find it.
    ASSERT_EQ(send_trigger(trigger{}), 0);
    ASSERT_TRUE(qor::sim::finish_scan(kernel, 1));

    struct row {
        char const* name;
        uint32_t flags;
        std::vector<mac_bytes> listed;
    } const rows[] = {
        {"without flush the other channel's entry stays", NL80211_SCAN_FLAG_AP, {bss_a, bss_b}},
        {"a flush keeps only what this scan heard", flush_ap, {bss_a}},
    };
    for (auto const& r : rows) {
        now_ms += 1000;
        // The same BSSID with a new signal: the cached entry has to take the new value instead of
        // appearing twice.
        scans().add_bss(1, sim_bss{bss_a, 5180}.with_ssid("a").signal(-3000));
        ASSERT_EQ(send_trigger(on(wlan1, flags_of(r.flags), std::nullopt, std::vector<uint32_t>{5180})), 0)
            << r.name;
        // Discards the trigger announcement, in the first round also both of the full scan, so
        // that the next read holds the finish alone.
        events->read();
        ASSERT_TRUE(qor::sim::finish_scan(kernel, 1)) << r.name;
        auto const announced = events->read();
        ASSERT_EQ(announced.size(), 1u) << r.name;
        EXPECT_EQ(announced[0].frequencies, std::vector<unsigned>{5180}) << r.name;
        EXPECT_TRUE(announced[0].ssids.empty()) << r.name << ": a passive scan";

        std::vector<dumped_bss> listed;
        ASSERT_EQ(dump(listed), 0) << r.name;
        std::vector<mac_bytes> bssids;
        for (auto const& d : listed) bssids.push_back(d.bssid);
        EXPECT_EQ(bssids, r.listed) << r.name;
        EXPECT_EQ(listed.at(0).signal_mbm, -3000) << r.name << ": the entry is updated";
    }
}

TEST_F(sim_kernel_scan_test, aborted_scan_is_announced_and_caches_nothing) {
    scans().add_bss(1, sim_bss{bss_a, 5180}.with_ssid("a"));
    ASSERT_EQ(send_trigger(trigger{}), 0);
    events->read();
    // Aborting frees the wiphy at once: neither a second abort nor a finish has a scan to act on,
    // so both return false and add no announcement.
    ASSERT_TRUE(qor::sim::abort_scan(kernel, 1));
    EXPECT_FALSE(qor::sim::abort_scan(kernel, 1)) << "no scan runs any more";
    EXPECT_FALSE(qor::sim::finish_scan(kernel, 1));
    auto const announced = events->read();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].cmd, NL80211_CMD_SCAN_ABORTED);
    EXPECT_EQ(announced[0].ifindex, wlan1);
    std::vector<dumped_bss> listed;
    ASSERT_EQ(dump(listed), 0);
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(send_trigger(trigger{}), 0) << "the wiphy is free for the next scan";
}

TEST_F(sim_kernel_scan_test, dump_drops_entries_unseen_for_thirty_seconds) {
    scans().add_bss(1, sim_bss{bss_a, 5180}.with_ssid("a"));
    scans().add_bss(1, sim_bss{bss_b, 5500}.with_ssid("b"));
    ASSERT_EQ(send_trigger(trigger{}), 0);
    ASSERT_TRUE(qor::sim::finish_scan(kernel, 1));
    // Ten seconds later a scan of 5180 alone sees a again.
    now_ms += 10'000;
    // No flush flag, because a flush would drop b at once and leave nothing for the age limit to
    // decide.
    ASSERT_EQ(
        send_trigger(on(wlan1, flags_of(NL80211_SCAN_FLAG_AP), std::nullopt, std::vector<uint32_t>{5180})),
        0);
    ASSERT_TRUE(qor::sim::finish_scan(kernel, 1));

    struct row {
        char const* name;
        uint64_t after_first_ms;
        std::size_t listed;
    } const rows[] = {
        {"both within 30 s", 30'000, 2},
        {"b unseen for more than 30 s", 30'001, 1},
        {"a unseen for more than 30 s too", 40'001, 0},
    };
    // The first scan ended at 1000 and the second at 11000. At 31000 b is exactly 30000 ms old and
    // stays; at 31001 it goes; at 41001 a is 30001 ms old and goes too.
    uint64_t const first = now_ms - 10'000;
    for (auto const& r : rows) {
        now_ms = first + r.after_first_ms;
        std::vector<dumped_bss> listed;
        ASSERT_EQ(dump(listed), 0) << r.name;
        EXPECT_EQ(listed.size(), r.listed) << r.name;
    }
}

TEST_F(sim_kernel_scan_test, dump_entries_leave_out_what_the_kernel_leaves_out) {
    sim_bss bare{bss_a, 5180};  // no elements heard
    // With 0 the dump is expected to carry no beacon interval at all, not a zero.
    bare.beacon_interval = 0;
    sim_bss faulty{bss_b, 5500};
    faulty.with_ssid("b");
    faulty.omit = {NL80211_BSS_SIGNAL_MBM};
    scans().add_bss(1, bare);
    scans().add_bss(1, faulty);
    ASSERT_EQ(send_trigger(trigger{}), 0);
    ASSERT_TRUE(qor::sim::finish_scan(kernel, 1));
    std::vector<dumped_bss> listed;
    ASSERT_EQ(dump(listed), 0);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_FALSE(listed[0].has_ies) << "the kernel puts no empty element attribute";
    EXPECT_FALSE(listed[0].beacon_interval);
    EXPECT_TRUE(listed[1].has_ies);
    EXPECT_EQ(listed[1].signal_mbm, 0) << "no signal attribute";

    EXPECT_EQ(dump(listed, wlan1, false), EOPNOTSUPP) << "GET_SCAN only dumps";
    // The failure ends the dump as NLMSG_DONE carrying the error, which
    // libnl reads as an end: what matters is that nothing is listed.
    listed.clear();
    dump(listed, 99);
    EXPECT_TRUE(listed.empty()) << "a dump of an unknown interface lists nothing";
}

}  // namespace
