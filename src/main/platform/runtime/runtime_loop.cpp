// The single-threaded loop: timers, descriptor watches and the work queue,
// served on a virtual or a real clock.
#include "runtime_internal.hpp"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

struct csock {
    uint64_t watch_id;
    int fd;
};

namespace qor::runtime {
namespace {

struct timer_entry {
    ctimer_callback callback;
    void* context;
    ctimerhandle* handle;
    uint64_t deadline;
    uint64_t period;  // 0: one-shot
};

enum class watch_kind { csock, fd_mgr };

struct watch {
    watch_kind kind;
    int fd;
    std::string name;
    csock* sock;
    csock_read_cb csock_callback;
    fd_mgr_cb fd_callback;
    void* context;
    bool closed = false;  // the descriptor was found closed: no longer polled
};

struct work_entry {
    workitem_fn function;
    void* context;
};

struct loop_state {
    clock_mode mode = clock_mode::virtual_time;
    uint64_t virtual_now = 0;
    uint64_t real_base = 0;
    // Ids are never reused, not even across reset(), so a stale handle frees nothing.
    uint64_t next_timer_id = 1;
    std::map<uint64_t, timer_entry> timers;
    std::set<std::pair<uint64_t, uint64_t>> deadlines;  // (deadline, id): ids rise in setup order
    uint64_t next_watch_id = 1;
    std::map<uint64_t, watch> watches;
    // Registrations not yet fastclosed; after reset() they stay valid but unwatched,
    // so that their owners can still close them.
    std::unordered_set<csock*> socks;
    std::deque<work_entry> work;
    bool fail_timer = false;
    int fail_timer_result = 0;
    bool fail_work = false;
    bool fail_csock = false;
    bool fail_fd_mgr = false;
    // The arguments of every timer call, for tests of what callers pass.
    std::vector<timer_call> timer_calls;
};

// Never destroyed: owners of timers and watches may release them from static destructors.
loop_state& state() noexcept {
    static loop_state* s = new loop_state;
    return *s;
}

// A readable descriptor whose callback never drains it keeps the loop busy for
// ever; after this many busy passes at one instant the loop moves on. The
// second bound does the same for timers that are due again as soon as they
// have run (real time, a callback slower than its period).
constexpr int max_busy_passes = 1000;
constexpr int max_passes = 100000;
constexpr uint64_t max_duration_ms = uint64_t{1} << 62;

uint64_t monotonic_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t now() noexcept {
    auto const& s = state();
    return s.mode == clock_mode::virtual_time ? s.virtual_now : monotonic_ms() - s.real_base;
}

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Rounded up, so that a timer never fires early.
uint64_t to_ms(unsigned long duration, ctimer_resolution resolution) noexcept {
    unsigned __int128 ms = (static_cast<unsigned __int128>(duration) * 1000u + resolution - 1) / resolution;
    return ms > max_duration_ms ? max_duration_ms : static_cast<uint64_t>(ms);
}

void erase_timer(uint64_t id) noexcept {
    auto& s = state();
    auto it = s.timers.find(id);
    if (it == s.timers.end()) return;
    s.deadlines.erase({it->second.deadline, id});
    s.timers.erase(it);
}

bool run_work() {
    auto& s = state();
    // Items queued meanwhile run in the next pass, in order: a self-requeuing
    // item cannot keep the loop from its timers.
    size_t n = s.work.size();
    bool ran = false;
    while (n-- > 0 && !s.work.empty()) {
        work_entry item = s.work.front();
        s.work.pop_front();
        ran = true;
        item.function(item.context);
    }
    return ran;
}

bool poll_descriptors(int timeout_ms) {
    auto& s = state();
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    fds.reserve(s.watches.size());
    ids.reserve(s.watches.size());
    for (auto const& [id, w] : s.watches) {
        if (w.closed) continue;
        fds.push_back(pollfd{w.fd, POLLIN, 0});
        ids.push_back(id);
    }
    if (fds.empty() && timeout_ms == 0) return false;
    int ready = poll(fds.empty() ? nullptr : fds.data(), fds.size(), timeout_ms);
    if (ready <= 0) return false;
    bool ran = false;
    for (size_t i = 0; i < fds.size(); ++i) {
        // A callback may end any watch, its own included: look each one up afresh
        // and touch nothing of it after the call.
        auto it = s.watches.find(ids[i]);
        if (it == s.watches.end()) continue;
        watch& w = it->second;
        if ((fds[i].revents & POLLNVAL) != 0) {
            // Its owner closed it without ending the watch; polling it would spin.
            w.closed = true;
            detail::internal_log(
                CLOG_LEVEL_WARNING, __func__,
                "watch \"" + w.name + "\": descriptor " + std::to_string(w.fd) + " is not open");
            continue;
        }
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ran = true;
        if (w.kind == watch_kind::csock) {
            csock_read_cb callback = w.csock_callback;
            csock* sock = w.sock;
            void* context = w.context;
            callback(sock, context);
        } else {
            fd_mgr_cb callback = w.fd_callback;
            int fd = w.fd;
            void* context = w.context;
            callback(fd, context);
        }
    }
    return ran;
}

bool fire_one_due() {
    auto& s = state();
    if (s.deadlines.empty()) return false;
    auto [deadline, id] = *s.deadlines.begin();
    uint64_t t = now();
    if (deadline > t) return false;
    s.deadlines.erase(s.deadlines.begin());
    auto it = s.timers.find(id);
    if (it == s.timers.end()) return true;
    timer_entry entry = it->second;
    // The timer's bookkeeping is finished before the callback, which may free
    // the timer (and its handle's owner) or set up new ones.
    if (entry.period == 0) {
        s.timers.erase(it);
        entry.handle->id = 0;
    } else {
        uint64_t next = saturating_add(deadline, entry.period);
        if (next <= t) next = saturating_add(t, entry.period);
        it->second.deadline = next;
        s.deadlines.emplace(next, id);
    }
    entry.callback(entry.handle, entry.context);
    return true;
}

bool timer_due() noexcept {
    auto const& s = state();
    return !s.deadlines.empty() && s.deadlines.begin()->first <= now();
}

// Serves work items, ready descriptors and due timers, one timer between
// passes, until idle, `done` holds or the loop stays busy for too long.
void settle(std::function<bool()> const* done) {
    int busy = 0;
    for (int pass = 0; pass < max_passes; ++pass) {
        if (done != nullptr && (*done)()) return;
        bool ran = run_work();
        ran = poll_descriptors(0) || ran;
        bool fired = fire_one_due();
        if (!ran && !fired) return;
        if (ran && ++busy >= max_busy_passes) return;
    }
}

// Virtual time: settles, jumping deadline by deadline up to `end`.
bool run_virtual(uint64_t end, std::function<bool()> const* done) {
    auto& s = state();
    for (;;) {
        settle(done);
        if (done != nullptr && (*done)()) return true;
        if (s.deadlines.empty() || s.deadlines.begin()->first > end) break;
        s.virtual_now = std::max(s.virtual_now, s.deadlines.begin()->first);
    }
    s.virtual_now = std::max(s.virtual_now, end);
    settle(done);
    return done != nullptr && (*done)();
}

// Real time: settles, then blocks in poll until a descriptor, a deadline or `end`.
bool run_real(uint64_t end, std::function<bool()> const* done) {
    auto& s = state();
    for (;;) {
        settle(done);
        if (done != nullptr && (*done)()) return true;
        uint64_t t = now();
        if (t >= end) break;
        uint64_t wake = end;
        if (!s.deadlines.empty()) wake = std::min(wake, s.deadlines.begin()->first);
        uint64_t wait = wake > t ? wake - t : 0;
        poll_descriptors(static_cast<int>(std::min<uint64_t>(wait, INT_MAX)));
    }
    return done != nullptr && (*done)();
}

// Virtual time: serves the loop while waiting in poll for up to `real_ms` of
// real time; the virtual clock stays where it is.
bool wait_real_virtual(uint64_t real_ms, std::function<bool()> const& done) {
    uint64_t const end = saturating_add(monotonic_ms(), real_ms);
    // Short slices, so that a condition that no descriptor announces (a file
    // a child writes) is seen soon.
    constexpr uint64_t slice_ms = 10;
    for (;;) {
        settle(&done);
        if (done()) return true;
        uint64_t t = monotonic_ms();
        if (t >= end) return false;
        poll_descriptors(static_cast<int>(std::min(end - t, slice_ms)));
    }
}

}  // namespace

namespace detail {

uint64_t loop_now_ms() noexcept {
    return now();
}

bool timer_running(ctimerhandle const& handle) noexcept {
    return handle.id != 0 && state().timers.count(handle.id) != 0;
}

}  // namespace detail

void reset(clock_mode mode) {
    auto& s = state();
    // Work already queued belongs to the run that queued it: a deferred
    // destruction dropped unrun would leak its object.
    for (int round = 0; round < 100 && run_work(); ++round) {
    }
    s.mode = mode;
    s.virtual_now = 0;
    s.real_base = monotonic_ms();
    s.timers.clear();
    s.deadlines.clear();
    s.watches.clear();
    s.work.clear();
    s.fail_timer = false;
    s.fail_timer_result = 0;
    s.fail_work = false;
    s.fail_csock = false;
    s.fail_fd_mgr = false;
    s.timer_calls.clear();
    detail::reset_logs();
    detail::reset_events();
    detail::reset_shringbufs();
}

clock_mode mode() noexcept {
    return state().mode;
}
uint64_t now_ms() noexcept {
    return now();
}

void run_until_idle() {
    // settle() may stop at its busy bound with timers still due; those are
    // served too, a bounded number of rounds.
    for (int round = 0; round < 100; ++round) {
        settle(nullptr);
        if (!timer_due()) return;
    }
}

void advance(uint64_t ms) {
    uint64_t end = saturating_add(now(), ms);
    if (state().mode == clock_mode::virtual_time)
        run_virtual(end, nullptr);
    else
        run_real(end, nullptr);
}

bool run_until(std::function<bool()> const& done, uint64_t max_ms) {
    uint64_t end = saturating_add(now(), max_ms);
    if (state().mode == clock_mode::virtual_time) return run_virtual(end, &done);
    return run_real(end, &done);
}

bool wait_real(std::function<bool()> const& done, uint64_t max_real_ms) {
    if (state().mode == clock_mode::virtual_time) return wait_real_virtual(max_real_ms, done);
    return run_real(saturating_add(now(), max_real_ms), &done);
}

std::vector<timer_call> const& timer_calls() noexcept {
    return state().timer_calls;
}

size_t pending_timers() noexcept {
    return state().timers.size();
}
size_t pending_workitems() noexcept {
    return state().work.size();
}
size_t watched_descriptors() noexcept {
    return state().watches.size();
}

void fail_next_timer_setup(int result) {
    state().fail_timer = true;
    state().fail_timer_result = result;
}
void fail_next_workitem_queue() {
    state().fail_work = true;
}
void fail_next_csock_add() {
    state().fail_csock = true;
}
void fail_next_fd_mgr_add() {
    state().fail_fd_mgr = true;
}

}  // namespace qor::runtime

using qor::runtime::state;

extern "C" {

int ctimer_setup_internal(void* loop, ctimerhandle* handle, int flags, int repeat, unsigned long duration,
                          ctimer_resolution resolution, ctimer_callback callback, void* context,
                          int reserved1, int reserved2) {
    auto& s = state();
    try {
        s.timer_calls.push_back(
            {false, loop != nullptr, flags, repeat, duration, resolution, reserved1, reserved2});
    } catch (...) {
        return -ENOMEM;
    }
    if (s.fail_timer) {
        s.fail_timer = false;
        return s.fail_timer_result;
    }
    if (handle == nullptr || callback == nullptr || resolution == 0) return -EINVAL;
    try {
        // Setting up a running handle again restarts it.
        auto running = s.timers.find(handle->id);
        if (handle->id != 0 && running != s.timers.end() && running->second.handle == handle)
            qor::runtime::erase_timer(handle->id);
        uint64_t ms = qor::runtime::to_ms(duration, resolution);
        uint64_t id = s.next_timer_id++;
        // A repeating timer of zero duration would fire for ever at one instant.
        uint64_t period = repeat != 0 ? std::max<uint64_t>(ms, 1) : 0;
        uint64_t deadline = qor::runtime::saturating_add(qor::runtime::now(), ms);
        s.timers.emplace(id, qor::runtime::timer_entry{callback, context, handle, deadline, period});
        try {
            s.deadlines.emplace(deadline, id);
        } catch (...) {
            s.timers.erase(id);
            throw;
        }
        handle->id = id;
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

void ctimer_free_internal(ctimerhandle* handle, int flags) {
    try {
        state().timer_calls.push_back({true, false, flags, 0, 0, 0, 0, 0});
    } catch (...) {
        // Only the record is lost; the timer is still freed.
    }
    if (handle == nullptr || handle->id == 0) return;
    qor::runtime::erase_timer(handle->id);
    handle->id = 0;
}

int workitem_queue(workitem_fn function, void* context, int /*flags*/) {
    auto& s = state();
    if (s.fail_work) {
        s.fail_work = false;
        return 0;
    }
    if (function == nullptr) return 0;
    try {
        s.work.push_back({function, context});
        return 1;
    } catch (...) {
        return 0;
    }
}

struct csock* csock_add_fd(int fd, const char* name, csock_read_cb read_cb, csock_other_cb /*write_cb*/,
                           csock_other_cb /*error_cb*/, csock_other_cb /*close_cb*/, void* /*reserved*/,
                           void* context) {
    auto& s = state();
    if (s.fail_csock) {
        s.fail_csock = false;
        return nullptr;
    }
    if (fd < 0 || read_cb == nullptr) return nullptr;
    try {
        auto sock = std::make_unique<csock>(csock{s.next_watch_id++, fd});
        s.socks.insert(sock.get());
        try {
            s.watches.emplace(sock->watch_id, qor::runtime::watch{qor::runtime::watch_kind::csock, fd,
                                                                  name != nullptr ? name : "", sock.get(),
                                                                  read_cb, nullptr, context});
        } catch (...) {
            s.socks.erase(sock.get());
            throw;
        }
        return sock.release();
    } catch (...) {
        return nullptr;
    }
}

int csock_fileno(const struct csock* sock) {
    return sock != nullptr ? sock->fd : -1;
}

void csock_fastclose(struct csock* sock) {
    auto& s = state();
    auto it = s.socks.find(sock);
    if (it == s.socks.end()) return;
    s.watches.erase(sock->watch_id);
    s.socks.erase(it);
    delete sock;
}

int fd_mgr_add(int fd, const char* name, fd_mgr_cb read_cb, fd_mgr_cb /*write_cb*/, fd_mgr_cb /*error_cb*/,
               void* context) {
    auto& s = state();
    if (s.fail_fd_mgr) {
        s.fail_fd_mgr = false;
        return 0;
    }
    if (fd < 0 || read_cb == nullptr) return 0;
    // The manager is keyed by descriptor: one registration each.
    for (auto const& [id, w] : s.watches)
        if (w.kind == qor::runtime::watch_kind::fd_mgr && w.fd == fd) return 0;
    try {
        s.watches.emplace(s.next_watch_id++, qor::runtime::watch{qor::runtime::watch_kind::fd_mgr, fd,
                                                                 name != nullptr ? name : "", nullptr,
                                                                 nullptr, read_cb, context});
        return 1;
    } catch (...) {
        return 0;
    }
}

void fd_mgr_remove(int fd) {
    auto& watches = state().watches;
    for (auto it = watches.begin(); it != watches.end();) {
        if (it->second.kind == qor::runtime::watch_kind::fd_mgr && it->second.fd == fd)
            it = watches.erase(it);
        else
            ++it;
    }
}

}  // extern "C"
