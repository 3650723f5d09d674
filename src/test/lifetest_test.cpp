// The antenna test of a radio on the virtual clock: the driver's switch as
// the simulated kernel receives it, the recording file and the finished event.
#include "ostra_hal_config.hpp"
#include "ostra_hal_events.hpp"
#include "ostra_hal_kernel.hpp"
#include "ostra_hal_lifetest.hpp"
#include "ostra_hal_radio.hpp"
#include "param_list_builder.hpp"
#include "sim_kernel.hpp"
#include "status_of.hpp"

#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>
#include <netlink/errno.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = qor::runtime;
using ostra_test::hw_description;
using ostra_test::status_of;
using qor::ostra_hal::global_config;
using qor::ostra_hal::lifetest_context;
using qor::ostra_hal::radio;

// The cast turns the unsigned code into the negative int32_t that both the event status and the
// thrown status carry.
constexpr int32_t failure = static_cast<int32_t>(0x80000001);
constexpr uint8_t wapp_lifetest = 41;
constexpr unsigned radio_ifindex = 9;

// Mirrors the event's payload, which finished() copies over it byte for byte; order and width of
// the members have to match.
struct finished_event {
    int32_t radio_id;
    int32_t status;
};

// What the driver was told: on/off and the network name.
struct lifetest_request {
    uint32_t ifindex;
    uint32_t enable;
    std::string ssid_bytes;  // the 32 bytes as sent
    // The byte right behind the name field, to show that a name of full length does not run over
    // into it.
    uint8_t after_ssid;
};

class lifetest : public ::testing::Test {
protected:
    // The runtime is reset first, and the kernel with its interface is in place before the
    // registry is built on it. Events are cleared last, so that finished() sees none from the
    // setup.
    void SetUp() override {
        rt::reset();
        qor::ostra_hal::set_kernel(&kernel);
        kernel.add_interface("wlan1", radio_ifindex);
        board.radio(0, KESTRIX_RADIO_BAND_2G4, 30, "wlan0").radio(1, KESTRIX_RADIO_BAND_5G, 30, "wlan1");
        registry = std::make_unique<global_config>(board.get());
        // The process id keeps test processes running side by side out of each other's directory.
        dir = fs::temp_directory_path() / ("lifetest-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        file = dir / "rssi.txt";
        rt::clear_events();
    }
    void TearDown() override {
        // The registry goes first, while the kernel is still set, and the runtime then works off
        // what is left. Unsetting the kernel earlier would leave that work without one.
        registry.reset();
        rt::run_until_idle();
        qor::ostra_hal::set_kernel(nullptr);
        fs::remove_all(dir);
    }

    radio& wl1() { return registry->get_radio(1); }

    std::vector<finished_event> finished() const {
        std::vector<finished_event> found;
        for (auto const& e : rt::events()) {
            if (e.id != qor::ostra_hal::event_id::antenna_test_finished) continue;
            finished_event f{};
            std::memcpy(&f, e.data.data(), sizeof f);
            found.push_back(f);
        }
        return found;
    }

    // Picks the antenna test requests out of the kernel's log by id and by their exact size of 642
    // bytes, which also keeps the fixed offsets in bounds. The name takes bytes 346 to 377, so 378
    // is the first one after it.
    std::vector<lifetest_request> requests() const {
        std::vector<lifetest_request> found;
        for (auto const& r : kernel.requests()) {
            if (r.wapp_req_id != wapp_lifetest || r.wapp.size() != 642) continue;
            lifetest_request l{};
            std::memcpy(&l.ifindex, r.wapp.data() + 2, 4);
            std::memcpy(&l.enable, r.wapp.data() + 12, 4);
            l.ssid_bytes.assign(reinterpret_cast<char const*>(r.wapp.data() + 346), 32);
            l.after_ssid = r.wapp[378];
            found.push_back(l);
        }
        return found;
    }

    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The driver's sample events feed the context this way.
    void sample(int8_t c0, int8_t c1, int8_t c2, int8_t c3) {
        // A failed ASSERT here ends just this helper; the calling test goes on.
        lifetest_context* context = wl1().get_lifetest();
        ASSERT_NE(context, nullptr);
        context->readings = {c0, c1, c2, c3};
        // Only the first sample starts the recording. Later ones replace the readings, and the
        // next line written picks them up.
        if (!context->started) {
            context->started = true;
            context->start_recording();
        }
    }

    qor::sim::sim_kernel kernel;
    hw_description board{295};
    std::unique_ptr<global_config> registry;
    fs::path dir;
    fs::path file;
};

// The first line comes one period after the first sample: with the sample at 200 ms, lines fall at
// 700, 1200, 1700, 2200 and 2700. The second sample arrives once the clock stands at 1200, after
// that moment's line, so two lines hold the old readings and three the new ones.
TEST_F(lifetest, records_count_plus_one_lines_then_switches_the_driver_off) {
    wl1().perform_lifetest(file, 4, 500, "factory");
    rt::advance(200);
    sample(-40, -42, -39, -41);
    rt::advance(1000);
    sample(-41, -43, -40, -42);
    rt::advance(5000);

    EXPECT_EQ(recorded(), (std::vector<std::string>{"rssi ch0, rssi ch1, rssi ch2, rssi ch3",
                                                    "-40,-42,-39,-41", "-40,-42,-39,-41", "-41,-43,-40,-42",
                                                    "-41,-43,-40,-42", "-41,-43,-40,-42"}));
    auto const events = finished();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].radio_id, 1);
    EXPECT_EQ(events[0].status, 0);
    EXPECT_EQ(wl1().get_lifetest(), nullptr);

    auto const sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ifindex, radio_ifindex);
    EXPECT_EQ(sent[0].enable, 1u);
    // Seven letters and 25 zero bytes fill the 32-byte field. The request that switches off
    // carries an all-zero name.
    EXPECT_EQ(sent[0].ssid_bytes, std::string("factory") + std::string(25, '\0'));
    EXPECT_EQ(sent[1].enable, 0u);
    EXPECT_EQ(sent[1].ssid_bytes, std::string(32, '\0'));
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_INFO, "wlan1: Starting writing periodic rssi readings, T=500"));
}

TEST_F(lifetest, no_samples_in_time_fails_after_one_second) {
    wl1().perform_lifetest(file, 4, 500, "factory");
    // Stops one millisecond short of the limit, so the single step below pins the timeout to
    // exactly 1000 ms.
    rt::advance(999);
    EXPECT_TRUE(finished().empty());
    rt::advance(1);
    auto const events = finished();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "wlan1: Failed to receive valid rssi readings in time"));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"rssi ch0, rssi ch1, rssi ch2, rssi ch3"}));
    EXPECT_EQ(requests().size(), 2u) << "switched on, then off";
    // Runs far past the timeout to show that it does not fire a second time.
    rt::advance(10'000);
    EXPECT_EQ(finished().size(), 1u);
}

TEST_F(lifetest, refused_requests_leave_no_test_and_no_file) {
    struct row {
        char const* name;
        std::string ssid;
        unsigned long count;
        long period;
    } const rows[] = {
        {"empty ssid", "", 4, 500},        {"33-byte ssid", std::string(33, 's'), 4, 500},
        {"zero count", "factory", 0, 500}, {"count beyond a signed 32-bit number", "factory", 1UL << 31, 500},
        {"zero period", "factory", 4, 0},  {"negative period", "factory", 4, -500},
    };
    for (auto const& r : rows) {
        // Written anew for each row. Opening the recording file would replace this text, so
        // finding it intact shows that the arguments are checked before the file is opened.
        std::ofstream(file) << "the daemon's data\n";
        EXPECT_EQ(status_of([&] { wl1().perform_lifetest(file, r.count, r.period, r.ssid); }), -22) << r.name;
        EXPECT_EQ(wl1().get_lifetest(), nullptr) << r.name;
        EXPECT_EQ(recorded(), (std::vector<std::string>{"the daemon's data"}))
            << r.name << ": file untouched";
    }
    EXPECT_TRUE(requests().empty());
    rt::advance(5000);
    EXPECT_TRUE(finished().empty()) << "a refused request ends nothing later";
}

// 32 bytes is the longest name accepted; it fills the field and leaves no room for a terminator
// inside it.
TEST_F(lifetest, longest_ssid_fills_its_field) {
    std::string const ssid(32, 'x');
    wl1().perform_lifetest(file, 1, 100, ssid);
    auto const sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ssid_bytes, ssid);
    EXPECT_EQ(sent[0].after_ssid, 0);
}

// The file is opened before the request goes out, so a failure here leaves the driver untouched
// and there is nothing to switch off.
TEST_F(lifetest, unopenable_file_fails_before_the_driver_is_switched_on) {
    EXPECT_EQ(status_of([&] { wl1().perform_lifetest(dir / "missing" / "rssi.txt", 4, 500, "factory"); }),
              failure);
    EXPECT_EQ(wl1().get_lifetest(), nullptr);
    EXPECT_TRUE(requests().empty());
}

TEST_F(lifetest, write_failure_during_recording_fails_the_test) {
    // The file may hold its header and a few bytes of the first line only.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the code under test can report.
    auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The header takes 38 characters and a newline, 39 bytes, which leaves 6 of the 16 bytes of
    // the first line. Only the soft limit is lowered, so it can be raised again afterwards.
    small.rlim_cur = 45;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    wl1().perform_lifetest(file, 4, 500, "factory");
    sample(-40, -42, -39, -41);
    rt::advance(5000);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler apply to the whole process and are put back before the checks, because a
    // failed ASSERT would return without restoring them.
    std::signal(SIGXFSZ, previous);

    auto const events = finished();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, failure);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_ERROR, "wlan1: Failed to write rssi readings"));
}

TEST_F(lifetest, failed_switch_on_ends_the_test_once) {
    kernel.fail_next_send(NLE_FAILURE);
    EXPECT_NE(status_of([&] { wl1().perform_lifetest(file, 4, 500, "factory"); }), 0);
    EXPECT_EQ(wl1().get_lifetest(), nullptr);
    rt::advance(5000);
    EXPECT_TRUE(finished().empty()) << "the caller reports the failure; no timeout repeats it";
}

TEST_F(lifetest, failed_switch_off_still_ends_the_test) {
    wl1().perform_lifetest(file, 1, 100, "factory");
    sample(-40, -42, -39, -41);
    // With a period of 100 the two lines are due at 100 and 200 ms. At 150 the first is written,
    // so the failure armed next hits the request that switches off. The recording itself is
    // complete, which is why the status stays 0.
    rt::advance(150);
    kernel.fail_next_send(NLE_FAILURE);
    rt::advance(100);
    ASSERT_EQ(finished().size(), 1u);
    EXPECT_EQ(finished()[0].status, 0);
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "Exception while disabling lifetest in driver: "));
    EXPECT_EQ(wl1().get_lifetest(), nullptr) << "no later sample may start a recording";
}

// Both tests start at time 0, so both timeouts would be due at 1000 ms. A single event there means
// that the first test's timeout went away with it.
TEST_F(lifetest, second_test_replaces_the_first_without_an_event) {
    wl1().perform_lifetest(file, 4, 500, "first");
    fs::path const second = dir / "second.txt";
    wl1().perform_lifetest(second, 1, 100, "second");
    rt::advance(999);
    EXPECT_TRUE(finished().empty());
    rt::advance(1);
    ASSERT_EQ(finished().size(), 1u) << "only the second test's timeout";
}

}  // namespace
