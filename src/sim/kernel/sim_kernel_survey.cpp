#include "sim_kernel_survey.hpp"

#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace qor::sim {

namespace {
// One entry's attributes with room to spare; a dump of a band every second
// should not cost a full-size message per channel.
constexpr std::size_t survey_entry_capacity = 512;
}  // namespace

void survey_model::set_channel(std::uint32_t ifindex, unsigned mhz, survey_counters counters,
                               survey_load load) {
    channel& c = channels_[{ifindex, mhz}];
    c.base = counters;
    c.load = load;
    c.since = now();
}

void survey_model::remove_channel(std::uint32_t ifindex, unsigned mhz) {
    channels_.erase({ifindex, mhz});
}

void survey_model::omit(std::uint32_t ifindex, unsigned mhz, int attribute) {
    channels_[{ifindex, mhz}].omitted.insert(attribute);
}

survey_counters survey_model::read(std::uint32_t ifindex, unsigned mhz) const {
    auto const found = channels_.find({ifindex, mhz});
    if (found == channels_.end()) return {};
    channel const& c = found->second;
    std::uint64_t const elapsed = now() - c.since;
    survey_counters counters = c.base;
    counters.time += elapsed;
    counters.busy += elapsed * c.load.busy / 100;
    counters.rx += elapsed * c.load.rx / 100;
    counters.tx += elapsed * c.load.tx / 100;
    return counters;
}

std::vector<message> survey_model::entries(std::uint32_t ifindex) const {
    std::vector<message> parts;
    for (auto const& [key, c] : channels_) {
        if (key.first != ifindex) continue;
        survey_counters const counters = read(key.first, key.second);
        auto const wanted = [&c = c](int attribute) { return c.omitted.count(attribute) == 0; };
        message m(NL80211_CMD_NEW_SURVEY_RESULTS, 1, survey_entry_capacity);
        m.put_u32(NL80211_ATTR_IFINDEX, ifindex);
        m.begin_nest(NL80211_ATTR_SURVEY_INFO);
        if (wanted(NL80211_SURVEY_INFO_FREQUENCY)) m.put_u32(NL80211_SURVEY_INFO_FREQUENCY, key.second);
        // The kernel carries the driver's signed dBm in an unsigned byte.
        if (wanted(NL80211_SURVEY_INFO_NOISE))
            m.put_u8(NL80211_SURVEY_INFO_NOISE, static_cast<std::uint8_t>(counters.noise));
        if (wanted(NL80211_SURVEY_INFO_TIME)) m.put_u64(NL80211_SURVEY_INFO_TIME, counters.time);
        if (wanted(NL80211_SURVEY_INFO_TIME_BUSY)) m.put_u64(NL80211_SURVEY_INFO_TIME_BUSY, counters.busy);
        if (wanted(NL80211_SURVEY_INFO_TIME_RX)) m.put_u64(NL80211_SURVEY_INFO_TIME_RX, counters.rx);
        if (wanted(NL80211_SURVEY_INFO_TIME_TX)) m.put_u64(NL80211_SURVEY_INFO_TIME_TX, counters.tx);
        m.end_nest();
        parts.push_back(m);
    }
    return parts;
}

survey_model& survey(sim_kernel& kernel) {
    return kernel.state<survey_model>();
}

namespace {

// A dump that fails once it has started ends with NLMSG_DONE carrying the
// negative errno, not with an NLMSG_ERROR.
outcome failed_dump(request const& req, int errnum) {
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(sizeof(int));
    header.nlmsg_type = NLMSG_DONE;
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = req.seq;
    header.nlmsg_pid = req.port;
    int const error = -errnum;
    std::vector<std::uint8_t> bytes(NLMSG_SPACE(sizeof(int)), 0);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &error, sizeof error);
    return outcome::raw(std::move(bytes));
}

// As nl80211: the command only dumps (genetlink refuses anything else), and
// the dump looks up the interface when it starts.
outcome get_survey(request const& req, sim_kernel& k) {
    if (!req.is_dump()) return outcome::error(EOPNOTSUPP);
    if (!req.ifindex) return failed_dump(req, EINVAL);
    bool known = false;
    for (auto const& [name, index] : k.interfaces()) known = known || index == *req.ifindex;
    if (!known) return failed_dump(req, ENODEV);
    return outcome::reply(survey(k).entries(*req.ifindex));
}

handler_registration const get_survey_registration{command::standard(NL80211_CMD_GET_SURVEY), get_survey};

}  // namespace

}  // namespace qor::sim
