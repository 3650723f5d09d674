// nl80211 answers as data: a request sent through the library's own
// netlink_socket to whichever kernel is installed (real or simulated), the
// messages that came back, their storage as capture files, their replay by
// the simulated kernel, and a summary of every attribute the library reads,
// so that two kernels' answers can be compared line by line.
#pragma once

#include "sim_kernel.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct nl_msg;

namespace qor::ostra_hal {
class nl_msg_wrapper;
}

namespace ostra_test {

using bytes = std::vector<std::uint8_t>;

// What a kernel answered: the reply messages (netlink header included) in
// the order the callback saw them, or the errno of a refusal.
struct nl_answer {
    int error = 0;  // positive errno; 0 when accepted
    std::vector<bytes> messages;
};

// Sends one standard command built by `put` (attributes after the header)
// through the library's socket class; a dump when `dump`.
nl_answer exchange(int cmd, bool dump, std::function<void(qor::ostra_hal::nl_msg_wrapper&)> const& put);

// Messages of the multicast `groups` of "nl80211" that arrive while `action`
// runs and then until `quiet` passes without one, or a message of command
// `last` has come (at most `limit`).
std::vector<bytes> listen(std::vector<std::string> const& groups, std::function<void()> const& action,
                          std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000), int last = -1);

// The command byte of a message.
int command_of(bytes const& message);

// Capture files: comment lines ("# ..."), one "error N" line, then one
// message per line in hex.
void write_capture(std::filesystem::path const& path, std::string const& comment, nl_answer const& answer);
nl_answer read_capture(std::filesystem::path const& path);

// The simulated kernel answering a request with a captured answer, framed
// for that request: its sequence and port, NLMSG_DONE closing a dump, the
// ACK a non-dump asks for, or the refusal.
qor::sim::handler replay(nl_answer answer);
// The captured messages as events of `group`.
void replay_events(qor::sim::sim_kernel& kernel, std::string const& group, std::vector<bytes> const& events);

// A summary of the answer: one line per message giving its command, the
// attributes the library reads with their values, and the presence of the
// others whose absence would matter; nested records (bands, frequencies,
// rules, BSSes, survey entries) each on a line of their own.
std::vector<std::string> summarize(std::vector<bytes> const& messages);
std::vector<std::string> summarize(nl_answer const& answer);

// The lines in which `a` and `b` differ, as "- line" (only in a) and
// "+ line" (only in b), in order.
std::vector<std::string> difference(std::vector<std::string> const& a, std::vector<std::string> const& b);

// Where the stored captures live (src/test/golden/realkernel).
std::filesystem::path capture_dir();

}  // namespace ostra_test
