#include "nl_capture.hpp"

#include "ostra_hal_netlink_socket.hpp"
#include "ostra_hal_types.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace ostra_test {

using qor::sim::attributes;
namespace oh = qor::ostra_hal;

namespace {

int collect(nl_msg* msg, void* arg) {
    nlmsghdr const* hdr = nlmsg_hdr(msg);
    auto const* raw = reinterpret_cast<std::uint8_t const*>(hdr);
    static_cast<std::vector<bytes>*>(arg)->emplace_back(raw, raw + hdr->nlmsg_len);
    return NL_SKIP;
}

}  // namespace

nl_answer exchange(int cmd, bool dump, std::function<void(oh::nl_msg_wrapper&)> const& put) {
    nl_answer answer;
    oh::netlink_socket socket(NETLINK_GENERIC);
    oh::nl_msg_wrapper msg = socket.prepare_standard_cmd(cmd);
    if (put) put(msg);
    if (dump) nlmsg_hdr(msg.get())->nlmsg_flags |= NLM_F_DUMP;
    try {
        socket.send_sync(std::move(msg), collect, &answer.messages);
    } catch (oh::kestrix_status_exception const& e) {
        answer.error = static_cast<int>(e.status());
    }
    return answer;
}

std::vector<bytes> listen(std::vector<std::string> const& groups, std::function<void()> const& action,
                          std::chrono::milliseconds quiet, std::chrono::milliseconds limit, int last) {
    std::vector<bytes> events;
    oh::netlink_socket socket(NETLINK_GENERIC);
    for (auto const& group : groups) socket.add_membership("nl80211", group);
    nl_socket_disable_seq_check(socket.get());
    nl_socket_modify_cb(socket.get(), NL_CB_VALID, NL_CB_CUSTOM, collect, &events);
    action();
    auto const deadline = std::chrono::steady_clock::now() + limit;
    auto const ended = [&] {
        return std::any_of(events.begin(), events.end(),
                           [last](bytes const& m) { return command_of(m) == last; });
    };
    while (std::chrono::steady_clock::now() < deadline && !ended()) {
        pollfd p{socket.get_fd(), POLLIN, 0};
        // Waiting for a last message, a quiet spell does not end the wait.
        int const ready = poll(&p, 1, static_cast<int>(last >= 0 ? 200 : quiet.count()));
        if (ready < 0 || (ready == 0 && last < 0)) break;
        if (ready == 0) continue;
        nl_recvmsgs_default(socket.get());
    }
    return events;
}

int command_of(bytes const& message) {
    return message.size() > NLMSG_HDRLEN ? message[NLMSG_HDRLEN] : -1;
}

void write_capture(std::filesystem::path const& path, std::string const& comment, nl_answer const& answer) {
    std::ofstream out(path);
    std::istringstream lines(comment);
    for (std::string line; std::getline(lines, line);) out << "# " << line << "\n";
    out << "error " << answer.error << "\n";
    for (auto m : answer.messages) {
        // Sequence and port are the sender's, set again by a replay: left
        // out, a new capture differs only where the kernel's answer does.
        nlmsghdr header;
        std::memcpy(&header, m.data(), sizeof header);
        header.nlmsg_seq = 0;
        header.nlmsg_pid = 0;
        std::memcpy(m.data(), &header, sizeof header);
        out << std::hex << std::setfill('0');
        for (std::uint8_t b : m) out << std::setw(2) << unsigned(b);
        out << std::dec << "\n";
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

nl_answer read_capture(std::filesystem::path const& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    nl_answer answer;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("error ", 0) == 0) {
            answer.error = std::stoi(line.substr(6));
            continue;
        }
        if (line.size() % 2 != 0 || line.size() < 2 * NLMSG_HDRLEN)
            throw std::runtime_error("bad message line in " + path.string());
        bytes m;
        for (std::size_t i = 0; i < line.size(); i += 2)
            m.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        nlmsghdr header;
        std::memcpy(&header, m.data(), sizeof header);
        if (header.nlmsg_len != m.size()) throw std::runtime_error("bad message length in " + path.string());
        answer.messages.push_back(std::move(m));
    }
    return answer;
}

namespace {

void append(bytes& out, bytes const& m, std::uint16_t flags, std::uint32_t seq, std::uint32_t port) {
    nlmsghdr header;
    std::memcpy(&header, m.data(), sizeof header);
    header.nlmsg_flags = flags;
    header.nlmsg_seq = seq;
    header.nlmsg_pid = port;
    std::size_t const at = out.size();
    out.insert(out.end(), m.begin(), m.end());
    std::memcpy(out.data() + at, &header, sizeof header);
    out.resize(at + NLMSG_ALIGN(m.size()), 0);
}

bytes control(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint32_t port, int error,
              bytes const& request) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = seq;
    header.nlmsg_pid = port;
    bytes body(sizeof error);
    std::memcpy(body.data(), &error, sizeof error);
    if (type == NLMSG_ERROR) {
        // An error or ACK quotes the request's header.
        bytes quoted(request.begin(), request.begin() + NLMSG_HDRLEN);
        body.insert(body.end(), quoted.begin(), quoted.end());
    }
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    bytes m(NLMSG_HDRLEN);
    std::memcpy(m.data(), &header, sizeof header);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

}  // namespace

qor::sim::handler replay(nl_answer answer) {
    return [answer](qor::sim::request const& req, qor::sim::sim_kernel&) {
        bytes datagram;
        if (answer.error != 0) {
            append(datagram, control(NLMSG_ERROR, 0, req.seq, req.port, -answer.error, req.bytes), 0, req.seq,
                   req.port);
            return qor::sim::outcome::raw(std::move(datagram));
        }
        std::uint16_t const flags = req.is_dump() ? NLM_F_MULTI : 0;
        for (auto const& m : answer.messages) append(datagram, m, flags, req.seq, req.port);
        if (req.is_dump())
            append(datagram, control(NLMSG_DONE, NLM_F_MULTI, req.seq, req.port, 0, req.bytes), NLM_F_MULTI,
                   req.seq, req.port);
        else if (req.wants_ack())
            append(datagram, control(NLMSG_ERROR, 0, req.seq, req.port, 0, req.bytes), 0, req.seq, req.port);
        return qor::sim::outcome::raw(std::move(datagram));
    };
}

void replay_events(qor::sim::sim_kernel& kernel, std::string const& group, std::vector<bytes> const& events) {
    for (auto const& m : events) {
        bytes datagram;
        append(datagram, m, 0, 0, 0);
        kernel.inject_event_bytes(group, std::move(datagram));
    }
}

// ---- summaries ----

namespace {

attributes top_level(bytes const& m) {
    if (m.size() < NLMSG_HDRLEN + GENL_HDRLEN) return {};
    return attributes::parse(m.data() + NLMSG_HDRLEN + GENL_HDRLEN, m.size() - NLMSG_HDRLEN - GENL_HDRLEN);
}

// Every attribute of a nest in order (repeated types kept), as nla_for_each_nested.
std::vector<std::pair<int, bytes>> items(bytes const& nest) {
    std::vector<std::pair<int, bytes>> out;
    std::size_t at = 0;
    while (nest.size() - at >= NLA_HDRLEN) {
        std::uint16_t length;
        std::uint16_t type;
        std::memcpy(&length, nest.data() + at, 2);
        std::memcpy(&type, nest.data() + at + 2, 2);
        if (length < NLA_HDRLEN || length > nest.size() - at) break;
        out.emplace_back(type & NLA_TYPE_MASK, bytes(nest.begin() + static_cast<long>(at + NLA_HDRLEN),
                                                     nest.begin() + static_cast<long>(at + length)));
        at += NLA_ALIGN(length);
        if (at > nest.size()) break;
    }
    return out;
}

attributes parse(bytes const& payload) {
    return attributes::parse(payload.data(), payload.size());
}

std::string hex(bytes const& b) {
    std::ostringstream os;
    os << std::hex << std::setfill('0');
    for (std::uint8_t x : b) os << std::setw(2) << unsigned(x);
    return os.str();
}

std::string mac(bytes const& b) {
    std::ostringstream os;
    os << std::hex << std::setfill('0');
    for (std::size_t i = 0; i < b.size(); ++i) os << (i ? ":" : "") << std::setw(2) << unsigned(b[i]);
    return os.str();
}

struct line {
    std::ostringstream os;
    line& value(attributes const& a, int type, char const* name) {
        if (!a.has(type)) return *this;
        auto const raw = *a.bytes(type);
        os << " " << name << "=";
        if (raw.size() == 1)
            os << unsigned(raw[0]);
        else if (raw.size() == 2)
            os << *a.u16(type);
        else if (raw.size() == 4)
            os << *a.u32(type);
        else if (raw.size() == 8)
            os << *a.u64(type);
        else
            os << "<" << raw.size() << " bytes>";
        return *this;
    }
    // Width and value: a u32 carried as u16 is another attribute to a parser.
    line& sized(attributes const& a, int type, char const* name) {
        if (!a.has(type)) return *this;
        os << " " << name << ":" << a.bytes(type)->size();
        return value_only(a, type);
    }
    line& value_only(attributes const& a, int type) {
        auto const raw = *a.bytes(type);
        os << "=";
        if (raw.size() == 4)
            os << static_cast<std::int32_t>(*a.u32(type));
        else
            os << hex(raw);
        return *this;
    }
    line& flag(attributes const& a, int type, char const* name) {
        if (a.has(type)) os << " " << name;
        return *this;
    }
    line& text(attributes const& a, int type, char const* name) {
        if (a.has(type)) os << " " << name << "=" << *a.string(type);
        return *this;
    }
    std::string str() const { return os.str(); }
};

void frequency_line(std::vector<std::string>& out, unsigned band, bytes const& payload) {
    attributes const f = parse(payload);
    line l;
    l.os << "  band " << band << " freq " << f.u32(NL80211_FREQUENCY_ATTR_FREQ).value_or(0);
    if (auto const offset = f.u32(NL80211_FREQUENCY_ATTR_OFFSET); offset && *offset != 0)
        l.os << "." << std::setw(3) << std::setfill('0') << *offset;
    l.flag(f, NL80211_FREQUENCY_ATTR_DISABLED, "disabled")
        .flag(f, NL80211_FREQUENCY_ATTR_NO_IR, "no_ir")
        .flag(f, NL80211_FREQUENCY_ATTR_RADAR, "radar")
        .value(f, NL80211_FREQUENCY_ATTR_DFS_STATE, "dfs_state")
        .flag(f, NL80211_FREQUENCY_ATTR_DFS_TIME, "dfs_time")
        .value(f, NL80211_FREQUENCY_ATTR_DFS_CAC_TIME, "cac_ms")
        .flag(f, NL80211_FREQUENCY_ATTR_NO_HT40_MINUS, "no_ht40-")
        .flag(f, NL80211_FREQUENCY_ATTR_NO_HT40_PLUS, "no_ht40+")
        .flag(f, NL80211_FREQUENCY_ATTR_NO_80MHZ, "no_80")
        .flag(f, NL80211_FREQUENCY_ATTR_NO_160MHZ, "no_160")
        .flag(f, NL80211_FREQUENCY_ATTR_NO_320MHZ, "no_320")
        .flag(f, NL80211_FREQUENCY_ATTR_NO_20MHZ, "no_20")
        .flag(f, NL80211_FREQUENCY_ATTR_INDOOR_ONLY, "indoor")
        .value(f, NL80211_FREQUENCY_ATTR_MAX_TX_POWER, "power_mbm");
    out.push_back(l.str());
}

void wiphy_lines(std::vector<std::string>& out, line& head, attributes const& top) {
    head.value(top, NL80211_ATTR_WIPHY, "wiphy")
        .flag(top, NL80211_ATTR_WIPHY_NAME, "+name")
        .flag(top, NL80211_ATTR_GENERATION, "+generation");
    if (!top.has(NL80211_ATTR_WIPHY_BANDS)) {
        head.os << " no bands";
        out.push_back(head.str());
        return;
    }
    std::vector<std::string> nested;
    for (auto const& [band, band_payload] : items(*top.bytes(NL80211_ATTR_WIPHY_BANDS))) {
        attributes const b = parse(band_payload);
        head.os << " band " << band;
        if (!b.has(NL80211_BAND_ATTR_FREQS)) {
            head.os << " capabilities";
            continue;
        }
        auto const freqs = items(*b.bytes(NL80211_BAND_ATTR_FREQS));
        head.os << " frequencies " << freqs.size();
        for (auto const& [index, payload] : freqs)
            frequency_line(nested, static_cast<unsigned>(band), payload);
    }
    out.push_back(head.str());
    out.insert(out.end(), nested.begin(), nested.end());
}

void reg_lines(std::vector<std::string>& out, line& head, attributes const& top) {
    head.text(top, NL80211_ATTR_REG_ALPHA2, "alpha2")
        .value(top, NL80211_ATTR_DFS_REGION, "dfs_region")
        .value(top, NL80211_ATTR_WIPHY, "wiphy")
        .value(top, NL80211_ATTR_USER_REG_HINT_TYPE, "hint_type")
        .value(top, NL80211_ATTR_REG_INITIATOR, "initiator")
        .value(top, NL80211_ATTR_REG_TYPE, "type");
    out.push_back(head.str());
    if (!top.has(NL80211_ATTR_REG_RULES)) return;
    for (auto const& [index, payload] : items(*top.bytes(NL80211_ATTR_REG_RULES))) {
        attributes const r = parse(payload);
        line l;
        l.os << "  rule";
        l.value(r, NL80211_ATTR_FREQ_RANGE_START, "start_khz")
            .value(r, NL80211_ATTR_FREQ_RANGE_END, "end_khz")
            .value(r, NL80211_ATTR_FREQ_RANGE_MAX_BW, "max_bw_khz")
            .value(r, NL80211_ATTR_REG_RULE_FLAGS, "flags")
            .value(r, NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN, "gain")
            .value(r, NL80211_ATTR_POWER_RULE_MAX_EIRP, "eirp_mbm")
            .value(r, NL80211_ATTR_DFS_CAC_TIME, "cac_ms");
        out.push_back(l.str());
    }
}

void interface_lines(std::vector<std::string>& out, line& head, attributes const& top) {
    head.value(top, NL80211_ATTR_IFINDEX, "ifindex")
        .text(top, NL80211_ATTR_IFNAME, "name")
        .value(top, NL80211_ATTR_IFTYPE, "type")
        .value(top, NL80211_ATTR_WIPHY, "wiphy")
        .flag(top, NL80211_ATTR_WDEV, "+wdev")
        .flag(top, NL80211_ATTR_MAC, "+mac")
        .flag(top, NL80211_ATTR_GENERATION, "+generation")
        .value(top, NL80211_ATTR_WIPHY_FREQ, "freq")
        .value(top, NL80211_ATTR_CHANNEL_WIDTH, "width")
        .value(top, NL80211_ATTR_CENTER_FREQ1, "center1")
        .value(top, NL80211_ATTR_CENTER_FREQ2, "center2")
        .flag(top, NL80211_ATTR_WIPHY_CHANNEL_TYPE, "+channel_type")
        .flag(top, NL80211_ATTR_WIPHY_TX_POWER_LEVEL, "+tx_power");
    out.push_back(head.str());
}

void scan_lines(std::vector<std::string>& out, line& head, attributes const& top) {
    head.value(top, NL80211_ATTR_WIPHY, "wiphy")
        .value(top, NL80211_ATTR_IFINDEX, "ifindex")
        .flag(top, NL80211_ATTR_WDEV, "+wdev")
        .flag(top, NL80211_ATTR_GENERATION, "+generation")
        .value(top, NL80211_ATTR_SCAN_FLAGS, "flags")
        .flag(top, NL80211_ATTR_SCAN_START_TIME_TSF, "+start_tsf");
    if (top.has(NL80211_ATTR_SCAN_SSIDS)) {
        head.os << " ssids=[";
        for (auto const& [index, ssid] : items(*top.bytes(NL80211_ATTR_SCAN_SSIDS)))
            head.os << "'" << std::string(ssid.begin(), ssid.end()) << "'/" << ssid.size() << " ";
        head.os << "]";
    }
    if (top.has(NL80211_ATTR_SCAN_FREQUENCIES)) {
        head.os << " freqs=[";
        for (auto const& [index, f] : items(*top.bytes(NL80211_ATTR_SCAN_FREQUENCIES))) {
            std::uint32_t mhz = 0;
            if (f.size() == 4) std::memcpy(&mhz, f.data(), 4);
            head.os << mhz << (f.size() == 4 ? "" : "?") << " ";
        }
        head.os << "]";
    }
    out.push_back(head.str());
}

}  // namespace

std::vector<std::string> summarize(std::vector<bytes> const& messages) {
    std::vector<std::string> out;
    for (auto const& m : messages) {
        if (m.size() < NLMSG_HDRLEN + GENL_HDRLEN) {
            out.push_back("short message");
            continue;
        }
        unsigned const cmd = m[NLMSG_HDRLEN];
        attributes const top = top_level(m);
        line head;
        head.os << "cmd " << cmd;
        switch (cmd) {
            case NL80211_CMD_NEW_WIPHY:
                wiphy_lines(out, head, top);
                break;
            case NL80211_CMD_GET_REG:
            case NL80211_CMD_REG_CHANGE:
            case NL80211_CMD_WIPHY_REG_CHANGE:
                reg_lines(out, head, top);
                break;
            case NL80211_CMD_NEW_INTERFACE:
            case NL80211_CMD_DEL_INTERFACE:
            case NL80211_CMD_CH_SWITCH_NOTIFY:
            case NL80211_CMD_CH_SWITCH_STARTED_NOTIFY:
                interface_lines(out, head, top);
                break;
            case NL80211_CMD_TRIGGER_SCAN:
            case NL80211_CMD_SCAN_ABORTED:
            case NL80211_CMD_NEW_SCAN_RESULTS:
                if (top.has(NL80211_ATTR_BSS)) {
                    head.value(top, NL80211_ATTR_IFINDEX, "ifindex")
                        .flag(top, NL80211_ATTR_WDEV, "+wdev")
                        .flag(top, NL80211_ATTR_GENERATION, "+generation")
                        .flag(top, NL80211_ATTR_SCAN_START_TIME_TSF, "+start_tsf");
                    out.push_back(head.str());
                    attributes const b = top.nested(NL80211_ATTR_BSS);
                    line l;
                    l.os << "  bss";
                    if (auto const id = b.bytes(NL80211_BSS_BSSID)) l.os << " bssid=" << mac(*id);
                    l.value(b, NL80211_BSS_FREQUENCY, "freq")
                        .value(b, NL80211_BSS_FREQUENCY_OFFSET, "offset")
                        .sized(b, NL80211_BSS_CAPABILITY, "capability")
                        .sized(b, NL80211_BSS_SIGNAL_MBM, "signal_mbm")
                        .value(b, NL80211_BSS_BEACON_INTERVAL, "interval")
                        .value(b, NL80211_BSS_STATUS, "status")
                        .value(b, NL80211_BSS_CHAN_WIDTH, "chan_width")
                        .flag(b, NL80211_BSS_TSF, "+tsf")
                        .flag(b, NL80211_BSS_BEACON_TSF, "+beacon_tsf")
                        .flag(b, NL80211_BSS_PRESP_DATA, "+presp")
                        .flag(b, NL80211_BSS_LAST_SEEN_BOOTTIME, "+last_seen")
                        .flag(b, NL80211_BSS_SEEN_MS_AGO, "+seen_ms_ago")
                        .flag(b, NL80211_BSS_BEACON_IES, "+beacon_ies");
                    if (auto const ies = b.bytes(NL80211_BSS_INFORMATION_ELEMENTS))
                        l.os << " ies=" << hex(*ies);
                    out.push_back(l.str());
                } else {
                    scan_lines(out, head, top);
                }
                break;
            case NL80211_CMD_NEW_SURVEY_RESULTS: {
                head.value(top, NL80211_ATTR_IFINDEX, "ifindex").flag(top, NL80211_ATTR_WDEV, "+wdev");
                attributes const s = top.nested(NL80211_ATTR_SURVEY_INFO);
                head.value(s, NL80211_SURVEY_INFO_FREQUENCY, "freq")
                    .value(s, NL80211_SURVEY_INFO_NOISE, "noise")
                    .flag(s, NL80211_SURVEY_INFO_IN_USE, "in_use")
                    .flag(s, NL80211_SURVEY_INFO_TIME, "+time")
                    .flag(s, NL80211_SURVEY_INFO_TIME_BUSY, "+busy")
                    .flag(s, NL80211_SURVEY_INFO_TIME_RX, "+rx")
                    .flag(s, NL80211_SURVEY_INFO_TIME_TX, "+tx");
                out.push_back(head.str());
                break;
            }
            default:
                for (auto const& [type, payload] : top.all()) head.os << " attr " << type;
                out.push_back(head.str());
        }
    }
    return out;
}

std::vector<std::string> summarize(nl_answer const& answer) {
    std::vector<std::string> out;
    out.push_back("error " + std::to_string(answer.error));
    auto const rest = summarize(answer.messages);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::vector<std::string> difference(std::vector<std::string> const& a, std::vector<std::string> const& b) {
    // Longest common subsequence: small inputs (a few hundred lines).
    std::size_t const n = a.size();
    std::size_t const m = b.size();
    std::vector<std::vector<unsigned>> l(n + 1, std::vector<unsigned>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            l[i][j] = a[i] == b[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    std::vector<std::string> out;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            ++i;
            ++j;
        } else if (j < m && (i == n || l[i][j + 1] >= l[i + 1][j])) {
            out.push_back("+ " + b[j++]);
        } else {
            out.push_back("- " + a[i++]);
        }
    }
    return out;
}

std::filesystem::path capture_dir() {
    return std::filesystem::path(OSTRA_TEST_GOLDEN_DIR) / "realkernel";
}

}  // namespace ostra_test
