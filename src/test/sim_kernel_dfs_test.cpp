// The simulated driver's DFS: it refuses the CACs cfg80211 and the driver
// refuse, and its events and regulatory states tell one story.
#include "sim_kernel_dfs.hpp"
#include "driver_listener.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_netlink_socket.hpp"
#include "regulatory.hpp"
#include "sim_kernel.hpp"
#include "vendor_command.hpp"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace qor::ostra_hal;
using ostra_test::send_vendor;

namespace {

// Runs the simulated driver's radar detection against a clock the test controls. The fixture hands
// the simulation a scheduler that only stores timers in pending; fire_next runs one of them, and
// read collects the events that reached a socket joined to the "vendor" group. The tests send
// commands, let chosen timers expire and compare three views of the same thing: the returned
// errno, the events and the regulatory state of each channel. Events stay queued until read is
// called, so a test reads once to discard old ones before it counts new ones.
constexpr unsigned wlan0 = 10;  // wiphy 0, 2.4 GHz
constexpr unsigned wlan1 = 11;  // wiphy 1, 5 GHz

// What the driver sent on "vendor": sub-command, DFS type and frequencies.
struct sent_event {
    uint32_t subcmd = 0;
    std::optional<uint8_t> type;
    std::optional<uint32_t> mhz, center, width;
    std::vector<uint8_t> wapp;
};

sent_event decode_sent_event(nl_msg* msg) {
    auto const attrs = nl_msg_wrapper::parse_msg(msg);
    sent_event e;
    e.subcmd = attr_u32(attrs, NL80211_ATTR_VENDOR_SUBCMD).value_or(0);
    if (auto const inner = parse_nested(attr_at(attrs, NL80211_ATTR_VENDOR_DATA), 6)) {
        e.type = attr_u8(*inner, 1);
        e.mhz = attr_u32(*inner, 3);
        e.center = attr_u32(*inner, 4);
        e.width = attr_u32(*inner, 6);
        if (auto const record = attr_bytes(*inner, 1); record && e.subcmd == 2)
            e.wapp.assign(record->data(), record->data() + record->size());
    }
    return e;
}

class sim_kernel_dfs_test : public ::testing::Test {
protected:
    void SetUp() override {
        set_kernel(&kernel);
        qor::sim::regulatory(kernel).set_country("DE");
        qor::sim::operate_interface(kernel, "wlan0", wlan0, 0, 2412, NL80211_CHAN_WIDTH_20);
        qor::sim::operate_interface(kernel, "wlan1", wlan1, 1, 5180, NL80211_CHAN_WIDTH_80);
        qor::sim::dfs(kernel).set_scheduler([this](uint64_t delay, std::function<void()> fire) {
            pending.push_back({delay, std::move(fire)});
        });
        events = std::make_unique<ostra_test::driver_listener<sent_event>>(decode_sent_event, "vendor");
    }
    void TearDown() override {
        events.reset();
        set_kernel(nullptr);
    }

    std::vector<sent_event> read() { return events->read(); }
    int32_t dfs_start(unsigned ifindex, uint8_t mode, uint8_t channel, uint8_t width) {
        return send_vendor(222, ifindex, [=](nl_msg* m) {
            std::vector<uint8_t> record(246, 0);
            record[0] = 2;
            record[1] = mode;
            record[2] = channel;
            record[3] = width;
            record[4] = 1;
            nla_put(m, 1, static_cast<int>(record.size()), record.data());
        });
    }
    int32_t setting(unsigned ifindex, std::string const& text) {
        return send_vendor(
            204, ifindex, [&](nl_msg* m) { nla_put(m, 1, static_cast<int>(text.size() + 1), text.c_str()); });
    }
    uint32_t state(unsigned mhz) {
        for (auto const& c : qor::sim::regulatory(kernel).channels(1))
            if (c.mhz == mhz) return c.dfs_state;
        return ~0u;
    }
    // Runs the earliest pending timer.
    uint64_t fire_next() {
        auto it = std::min_element(pending.begin(), pending.end(),
                                   [](auto const& a, auto const& b) { return a.first < b.first; });
        uint64_t const delay = it->first;
        auto fire = std::move(it->second);
        pending.erase(it);
        fire();
        return delay;
    }

    qor::sim::sim_kernel kernel;
    std::unique_ptr<ostra_test::driver_listener<sent_event>> events;
    std::vector<std::pair<uint64_t, std::function<void()>>> pending;
};

TEST_F(sim_kernel_dfs_test, cacs_are_refused_as_the_driver_refuses_them) {
    auto& reg = qor::sim::regulatory(kernel);
    reg.set_dfs_state(1, 5500, NL80211_DFS_UNAVAILABLE);
    for (unsigned mhz : {5260u, 5280u, 5300u, 5320u}) reg.set_dfs_state(1, mhz, NL80211_DFS_AVAILABLE);
    struct refusal_case {
        char const* name;
        std::function<int32_t()> send;
        int32_t status;
    };
    refusal_case const cases[] = {
        {"a 2.4 GHz radio has no radar detection", [&] { return dfs_start(wlan0, 1, 1, 0); }, EOPNOTSUPP},
        {"no CAC needed where every channel is clear", [&] { return dfs_start(wlan1, 2, 52, 2); }, EINVAL},
        {"a channel in its NOP", [&] { return dfs_start(wlan1, 2, 104, 2); }, EINVAL},
        {"a channel without radar", [&] { return dfs_start(wlan1, 2, 36, 0); }, EINVAL},
        {"the dedicated antenna beyond 80 MHz", [&] { return dfs_start(wlan1, 2, 116, 3); }, EINVAL},
        {"160 MHz where the country allows 80", [&] { return dfs_start(wlan1, 1, 132, 3); }, EINVAL},
        {"simulated radar on a CAC that does not run", [&] { return setting(wlan1, "RDDReport=2"); }, 0},
        {"simulated radar of an unknown kind", [&] { return setting(wlan1, "RDDReport=3"); }, EINVAL},
        {"a dedicated channel setting that is no setting",
         [&] { return setting(wlan1, "DfsDedicatedBwCh=2:116"); }, EINVAL},
        {"in band", [&] { return dfs_start(wlan1, 1, 116, 2); }, 0},
        {"in band while its CAC runs", [&] { return dfs_start(wlan1, 1, 132, 2); }, EBUSY},
        {"the dedicated antenna while the other runs", [&] { return dfs_start(wlan1, 2, 132, 2); }, 0},
    };
    for (auto const& c : cases) EXPECT_EQ(c.send(), c.status) << c.name;
    EXPECT_EQ(qor::sim::channel_commands(kernel).dfs.size(), 2u) << "refusals are not recorded";
    EXPECT_EQ(reg.interfaces.at(wlan1).frequency_mhz, 5580u) << "the in-band CAC sets the channel";
    for (auto const& e : read()) EXPECT_NE(e.type, 1) << "no radar where no CAC ran";

    // The out-of-band info request must be a whole WAPP request for its own interface.
    auto wapp = [&](std::size_t size, uint32_t record_ifindex) {
        return send_vendor(206, wlan1, [=](nl_msg* m) {
            std::vector<uint8_t> record(size, 0);
            record[0] = 0x2B;
            std::memcpy(record.data() + 2, &record_ifindex, 4);
            nla_put(m, 1, static_cast<int>(record.size()), record.data());
        });
    };
    read();
    EXPECT_EQ(wapp(641, wlan1), EINVAL);
    EXPECT_EQ(wapp(642, wlan0), EINVAL);
    EXPECT_EQ(wapp(642, wlan1), 0);
    auto const answer = read();
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_EQ(answer[0].wapp.size(), 16u);
    EXPECT_EQ(answer[0].wapp[2], 95);
    EXPECT_EQ(answer[0].wapp[7], 132) << "the dedicated antenna's channel";
    EXPECT_EQ(answer[0].wapp[8], 2);
    EXPECT_EQ(answer[0].wapp[9], 1);
    EXPECT_EQ(answer[0].wapp[11] | answer[0].wapp[12] << 8, 60);
}

TEST_F(sim_kernel_dfs_test, events_and_regulatory_states_agree) {
    // A weather block: the CAC lasts as long as its longest channel's.
    ASSERT_EQ(dfs_start(wlan1, 2, 116, 2), 0);
    auto started = read();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].subcmd, 28u);
    EXPECT_EQ(started[0].type, 5);
    EXPECT_EQ(started[0].mhz, 5580u);
    EXPECT_EQ(started[0].center, 5610u);
    EXPECT_EQ(started[0].width, uint32_t{NL80211_CHAN_WIDTH_80});
    EXPECT_EQ(state(5580), NL80211_DFS_USABLE) << "a running CAC is no DFS state";
    EXPECT_EQ(fire_next(), 600000u);
    auto finished = read();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].type, 2);
    for (unsigned mhz : {5580u, 5600u, 5620u, 5640u}) EXPECT_EQ(state(mhz), NL80211_DFS_AVAILABLE) << mhz;

    // A new dedicated CAC replaces the old one, whose end is void then.
    ASSERT_EQ(dfs_start(wlan1, 2, 52, 2), 0);
    ASSERT_EQ(dfs_start(wlan1, 2, 100, 2), 0);
    read();
    EXPECT_EQ(fire_next(), 60000u);
    EXPECT_TRUE(read().empty());
    EXPECT_EQ(state(5260), NL80211_DFS_USABLE);

    // Radar on the dedicated CAC: its block is blocked, each channel for 30 minutes.
    ASSERT_EQ(setting(wlan1, "RDDReport=2"), 0);
    auto radar = read();
    ASSERT_EQ(radar.size(), 1u);
    EXPECT_EQ(radar[0].type, 1);
    EXPECT_EQ(radar[0].mhz, 5500u);
    EXPECT_EQ(radar[0].width, uint32_t{NL80211_CHAN_WIDTH_80});
    for (unsigned mhz : {5500u, 5520u, 5540u, 5560u}) EXPECT_EQ(state(mhz), NL80211_DFS_UNAVAILABLE) << mhz;
    EXPECT_EQ(fire_next(), 60000u) << "the CAC that the radar ended";
    EXPECT_TRUE(read().empty());
    std::vector<uint32_t> ends;
    while (!pending.empty()) {
        EXPECT_EQ(fire_next(), qor::sim::nop_ms);
        for (auto const& e : read()) {
            EXPECT_EQ(e.type, 4);
            ends.push_back(e.mhz.value_or(0));
        }
    }
    EXPECT_EQ(ends, (std::vector<uint32_t>{5500, 5520, 5540, 5560}));
    for (unsigned mhz : {5500u, 5520u, 5540u, 5560u}) EXPECT_EQ(state(mhz), NL80211_DFS_USABLE) << mhz;

    // Radar on the operating block moves the interface only where it may transmit at once.
    qor::sim::operate_interface(kernel, "wlan1", wlan1, 1, 5580, NL80211_CHAN_WIDTH_80);
    struct mlme_event {
        int cmd;
        uint32_t reason;
    };
    ostra_test::driver_listener<mlme_event> mlme(
        [](nl_msg* msg) {
            return mlme_event{nl_msg_wrapper::get_standard_cmd_id(msg),
                              attr_u32(nl_msg_wrapper::parse_msg(msg), 428).value_or(0)};
        },
        "mlme");
    EXPECT_FALSE(qor::sim::inject_radar(kernel, wlan1, 5180)) << "no detector off the radar channels";
    EXPECT_TRUE(qor::sim::inject_radar(kernel, wlan1, 5600, 5260));
    EXPECT_EQ(qor::sim::regulatory(kernel).interfaces.at(wlan1).frequency_mhz, 5580u) << "52 needs its CAC";
    qor::sim::operate_interface(kernel, "wlan1", wlan1, 1, 5660, NL80211_CHAN_WIDTH_80);
    for (unsigned mhz : {5660u, 5680u, 5700u, 5720u}) qor::sim::regulatory(kernel).set_dfs_state(1, mhz, 2);
    EXPECT_TRUE(qor::sim::inject_radar(kernel, wlan1, 5680, 5180));
    EXPECT_EQ(qor::sim::regulatory(kernel).interfaces.at(wlan1).frequency_mhz, 5180u);
    EXPECT_EQ(qor::sim::regulatory(kernel).interfaces.at(wlan1).center_freq1_mhz, 5210u);
    EXPECT_EQ(read().size(), 2u);
    std::vector<uint32_t> switch_reasons;
    for (auto const& e : mlme.read())
        if (e.cmd == NL80211_CMD_CH_SWITCH_NOTIFY) switch_reasons.push_back(e.reason);
    EXPECT_EQ(switch_reasons, std::vector<uint32_t>{qor::sim::chan_switch_reason_radar});
}

}  // namespace
