/*
 * Installs a handler for the trigger-scan command that checks a request's interface, flags and
 * SSIDs in that order and answers with the first error found.
 */
#include "scan_replies.hpp"

#include <linux/nl80211.h>

#include <cerrno>
#include <utility>

namespace ostra_test {

void accept_scans(qor::sim::sim_kernel& kernel, std::set<std::uint32_t> ifindexes) {
    using qor::sim::outcome;
    kernel.on(qor::sim::command::standard(NL80211_CMD_TRIGGER_SCAN),
              [known = std::move(ifindexes)](qor::sim::request const& req, qor::sim::sim_kernel&) {
                  // A request that names no interface is refused like one for an unknown
                  // interface.
                  if (!req.ifindex || known.count(*req.ifindex) == 0) return outcome::error(ENODEV);
                  auto const flags = req.attrs.u32(NL80211_ATTR_SCAN_FLAGS);
                  // A missing flags attribute counts as the AP flag not being set.
                  if (!flags || (*flags & NL80211_SCAN_FLAG_AP) == 0) return outcome::error(EOPNOTSUPP);
                  auto const ssids = req.attrs.nested(NL80211_ATTR_SCAN_SSIDS);
                  for (auto const& [type, payload] : ssids.all())
                      if (payload.size() > 32) return outcome::error(EINVAL);
                  return outcome::ack();
              });
}

}  // namespace ostra_test
