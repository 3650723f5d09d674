// The library's memory for a full router and the cost of one client's visit.
//
// router_heap builds 3 radios (2.4 GHz and twice 5 GHz) with 16 access points
// each and N connected clients on every access point (the argument), through
// the roles' own client events and the driver's client-information answers,
// and reports what the library keeps on the heap: the bytes in use that
// emptying the client tables and then destroying the registry give back,
// counted through operator new (replaced below) and through malloc (glibc's
// own count), so that the simulation's own records are not counted. The goal
// is 1 MiB with 128 clients on every access point.
//
// client_connect_leave times one client's visit on an access point running
// in the simulated hostapd: authenticated and associated (as the driver's
// events report it), connected by hostapd's "AP-STA-CONNECTED" line (its
// details refreshed from the driver) and gone again, each with its events to
// the daemon.
#include "ap_params.hpp"
#include "ostra_hal_config.hpp"
#include "ostra_hal_driver_types.hpp"
#include "ostra_hal_hapd.hpp"
#include "ostra_hal_hapd_control.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_radio.hpp"
#include "ostra_hal_role_ap.hpp"
#include "ostra_hal_wrapper.hpp"
#include "param_list_builder.hpp"
#include "sim_kernel.hpp"

#include <benchmark/benchmark.h>
#include <kestrix/kestrix_types.h>
#include <linux/nl80211.h>
#include <malloc.h>
#include <runtime/runtime_sim.hpp>
#include <sim_hostapd_control.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Bytes handed out by operator new and not yet returned.
std::size_t new_bytes_in_use = 0;

void* counted_new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    new_bytes_in_use += malloc_usable_size(block);
    return block;
}

void counted_delete(void* block) noexcept {
    if (block == nullptr) return;
    new_bytes_in_use -= malloc_usable_size(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    return counted_new(size);
}
void* operator new[](std::size_t size) {
    return counted_new(size);
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
    try {
        return counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
    try {
        return counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept {
    counted_delete(block);
}
void operator delete[](void* block) noexcept {
    counted_delete(block);
}
void operator delete(void* block, std::size_t) noexcept {
    counted_delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    counted_delete(block);
}

namespace {

using namespace qor::ostra_hal;

constexpr int radio_count = 3;
constexpr int bss_per_radio = 16;
constexpr double goal_bytes = 1024.0 * 1024.0;

std::size_t malloc_bytes_in_use() {
    struct mallinfo2 const info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

qor::sim::outcome vendor_reply(unsigned subcmd, std::vector<uint8_t> const* block) {
    qor::sim::message answer = qor::sim::message::vendor(subcmd);
    answer.begin_nest(NL80211_ATTR_VENDOR_DATA);
    if (block != nullptr) answer.put_data(mtk_vendor_attr_sta_mac, *block);
    answer.end_nest();
    return qor::sim::outcome::reply(answer);
}

// The driver's answers about any client: a 5 GHz HE client at -55 dBm,
// and an empty multi-link list.
void answer_client_queries(qor::sim::sim_kernel& kernel) {
    kernel.on(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_STA),
              [](qor::sim::request const& req, qor::sim::sim_kernel&) {
                  auto const named = req.vendor_data.bytes(mtk_vendor_attr_sta_mac);
                  if (!named || named->size() != 6) return qor::sim::outcome::error(EINVAL);
                  std::vector<uint8_t> block(379, 0);
                  std::memcpy(block.data(), named->data(), 6);
                  block[8] = 2;
                  std::memset(block.data() + 48, 0xc9, 4);
                  block[312] = 4;
                  block[316] = 0x08;
                  block[320] = 2;
                  return vendor_reply(MTK_NL80211_VENDOR_SUBCMD_GET_STA, &block);
              });
    kernel.on(qor::sim::command::vendor(MTK_NL80211_VENDOR_SUBCMD_GET_CONNECTED_STA_MLD),
              [](qor::sim::request const&, qor::sim::sim_kernel&) {
                  return vendor_reply(MTK_NL80211_VENDOR_SUBCMD_GET_CONNECTED_STA_MLD, nullptr);
              });
}

std::string interface_name(int radio_id, int bss) {
    static char const* const prefixes[] = {"ra", "rai", "rax"};
    return prefixes[radio_id] + std::to_string(bss);
}

// The registry with every radio's channel list and every access point; the
// parameter lists stay with the caller as the daemon's records would.
struct router {
    qor::sim::sim_kernel& kernel;
    std::vector<ostra_test::param_list_builder> lists;
    std::unique_ptr<global_config> registry;

    explicit router(qor::sim::sim_kernel& k) : kernel(k) {
        unsigned index = 10;
        for (int r = 0; r < radio_count; ++r)
            for (int b = 0; b < bss_per_radio; ++b) kernel.add_interface(interface_name(r, b), index++);
        lists.reserve(radio_count * bss_per_radio);
        for (int i = 0; i < radio_count * bss_per_radio; ++i) {
            ostra_test::ap_settings settings;
            settings.mac_last = static_cast<uint8_t>(i);
            settings.channel = 0;
            lists.push_back(ostra_test::ap_param_list(settings));
        }
    }

    void build() {
        ostra_test::hw_description board(302);
        // The driver's wiphys are the 2.4 and the 5 GHz one (the library refuses
        // any other band): the third radio is a second 5 GHz one.
        uint8_t const bands[] = {KESTRIX_RADIO_BAND_2G4, KESTRIX_RADIO_BAND_5G, KESTRIX_RADIO_BAND_5G};
        for (int r = 0; r < radio_count; ++r)
            board.radio(r, bands[r], 30, interface_name(r, 0).c_str(),
                        {0x02, 0, 0, 0, static_cast<uint8_t>(r), 0});
        registry = std::make_unique<global_config>(board.get());
        for (int r = 0; r < radio_count; ++r) {
            radio& owner = registry->get_radio(r);
            owner.get_channels().update_channel_list_from_get_wiphy();
            ostra_test::configuration_builder configuration;
            for (int b = 0; b < bss_per_radio; ++b) {
                int const id = r * bss_per_radio + b + 1;
                configuration.role(id, r, KESTRIX_ROLE_OPMODE_AP, interface_name(r, b).c_str(),
                                   &lists[id - 1]);
            }
            kestrix_hal_configuration& entries = configuration.get();
            for (uint32_t i = 0; i < entries.count; ++i)
                owner.get_roles().try_emplace(entries.stations[i].role_id, owner, entries.stations[i]);
        }
    }

    void connect_clients(int clients_per_bss) {
        for (auto const& [radio_id, owner] : registry->get_radios())
            for (auto& [role_id, ap] : owner->get_roles())
                for (int c = 0; c < clients_per_bss; ++c) {
                    uint8_t const bytes[6] = {0x02,
                                              0xcc,
                                              0,
                                              static_cast<uint8_t>(role_id),
                                              static_cast<uint8_t>(c >> 8),
                                              static_cast<uint8_t>(c)};
                    ap.client_authenticated(mac_addr(bytes));
                    ap.client_associated(mac_addr(bytes));
                    ap.client_connected(mac_addr(bytes));
                }
    }
};

// What the simulation records beside the library.
void drop_records(qor::sim::sim_kernel& kernel) {
    kernel.clear_requests();
    qor::runtime::clear_logs();
    qor::runtime::clear_events();
}

void router_heap(benchmark::State& state) {
    int const clients_per_bss = static_cast<int>(state.range(0));
    qor::runtime::reset();
    qor::sim::sim_kernel kernel;
    set_kernel(&kernel);
    answer_client_queries(kernel);
    double registry_new = 0, registry_malloc = 0, clients_new = 0, clients_malloc = 0;
    std::size_t clients = 0;
    for (auto _ : state) {
        router built(kernel);
        built.build();
        built.connect_clients(clients_per_bss);
        drop_records(kernel);
        clients = 0;
        for (auto const& [id, owner] : built.registry->get_radios())
            for (auto const& [role_id, ap] : owner->get_roles()) clients += ap.get_clients().size();
        // What the library holds is what it gives back: first the client
        // tables, then everything else with the registry.
        std::size_t const new_full = new_bytes_in_use;
        std::size_t const malloc_full = malloc_bytes_in_use();
        for (auto const& [id, owner] : built.registry->get_radios())
            for (auto& [role_id, ap] : owner->get_roles()) ap.get_clients() = role::client_table();
        std::size_t const new_without_clients = new_bytes_in_use;
        std::size_t const malloc_without_clients = malloc_bytes_in_use();
        built.registry.reset();
        clients_new = static_cast<double>(new_full - new_without_clients);
        clients_malloc = static_cast<double>(malloc_full - malloc_without_clients);
        registry_new = static_cast<double>(new_without_clients - new_bytes_in_use);
        registry_malloc = static_cast<double>(malloc_without_clients - malloc_bytes_in_use());
    }
    if (clients != std::size_t{radio_count} * bss_per_radio * static_cast<std::size_t>(clients_per_bss))
        state.SkipWithError("not every client was kept");
    double const total = registry_malloc + clients_malloc;
    state.counters["registry_new_B"] = registry_new;
    state.counters["registry_malloc_B"] = registry_malloc;
    state.counters["clients_new_B"] = clients_new;
    state.counters["clients_malloc_B"] = clients_malloc;
    state.counters["per_client_B"] = clients_malloc / static_cast<double>(clients);
    state.counters["total_MiB"] = total / goal_bytes;
    state.counters["within_goal"] = total <= goal_bytes ? 1 : 0;
    set_kernel(nullptr);
}
// The argument: clients per access point.
BENCHMARK(router_heap)->ArgName("clients_per_bss")->Arg(16)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

void client_connect_leave(benchmark::State& state) {
    if (!qor::sim::hostapd::private_network_namespace()) {
        state.SkipWithError("no private network namespace for hostapd's sockets");
        return;
    }
    qor::runtime::reset();
    qor::sim::sim_kernel kernel;
    set_kernel(&kernel);
    answer_client_queries(kernel);
    {
        qor::sim::hostapd::test_root root;
        set_filesystem_root(root.path());
        router built(kernel);
        built.build();
        // hostapd runs the access point's BSS; its event lines reach the role.
        auto hostapd = std::make_unique<hal_hostapd>();
        bool const ready = qor::sim::hostapd::wait_for(
            [] { return std::filesystem::exists(target_path("/var/run/hostapd/global")); });
        qor::runtime::advance(1000);
        role_ap& ap = built.registry->get_role_ap(bss_per_radio + 1);
        if (ready && hostapd->global_control().is_ready()) {
            hostapd->global_control().add_interface(ap.get_name());
            hal_hapd_role_control& control = ap.open_hapd_control();
            mac_addr const client(std::string("02:cc:00:00:00:01"));
            std::string const connected_line = "<3>AP-STA-CONNECTED 02:cc:00:00:00:01";
            // The driver's events authenticate, associate and remove the
            // client; hostapd's line connects it.
            auto const visit = [&] {
                ap.client_authenticated(client);
                ap.client_associated(client);
                control.handle_events(connected_line);
                event_mgr_ev_client_connect_info record{};
                client.copy_to_kestrix_mac(record.mac);
                ap.client_disconnected(record, connect_initiator::client, ieee80211_connect_reason{3});
            };
            // One visit untimed: what the daemon hears of each.
            drop_records(kernel);
            visit();
            std::size_t const events_per_visit = qor::runtime::events().size();
            if (!ap.get_clients().empty() || events_per_visit == 0)
                state.SkipWithError("the visit did not end");
            drop_records(kernel);
            std::size_t visits = 0;
            for (auto _ : state) {
                visit();
                if (++visits % 1024 == 0) {
                    state.PauseTiming();
                    drop_records(kernel);
                    state.ResumeTiming();
                }
            }
            if (qor::runtime::events().size() != events_per_visit * (visits % 1024))
                state.SkipWithError("a visit did not reach the daemon");
            state.counters["events_per_visit"] = static_cast<double>(events_per_visit);
            state.SetItemsProcessed(static_cast<int64_t>(visits));
            ap.close_hapd_control();
        } else {
            state.SkipWithError("hostapd did not start");
        }
        hostapd.reset();
        built.registry.reset();
        set_filesystem_root("/");
    }
    set_kernel(nullptr);
}
BENCHMARK(client_connect_leave);

}  // namespace

BENCHMARK_MAIN();
