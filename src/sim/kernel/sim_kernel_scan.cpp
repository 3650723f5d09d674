#include "sim_kernel_scan.hpp"

#include "regulatory.hpp"

#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace qor::sim {

namespace {

// cfg80211 drops a cached entry not seen for this long (IEEE80211_SCAN_RESULT_EXPIRE).
constexpr std::uint64_t result_expiry_ms = 30'000;
constexpr std::size_t max_ssid_length = 32;
constexpr std::uint8_t element_ssid = 0;

// One BSSID heard on two frequencies counts as two networks, both on the air and in the cache.
bool same_bss(sim_bss const& a, sim_bss const& b) {
    return a.bssid == b.bssid && a.frequency_mhz == b.frequency_mhz;
}

// The wiphy of an interface: from the channel it operates, else as the test
// set it.
std::optional<std::uint32_t> interface_wiphy(sim_kernel& k, std::uint32_t ifindex) {
    auto const& operating = regulatory(k).interfaces;
    // An operating channel's entry wins over the wiphy a test assigned, which serves interfaces
    // that have no such entry.
    if (auto const found = operating.find(ifindex); found != operating.end()) return found->second.wiphy;
    return scans(k).wiphy_of(ifindex);
}

// The interface a scan command addresses: no index is EINVAL, one the
// kernel does not know or whose wiphy is unknown ENODEV.
std::optional<int> check_interface(request const& req, sim_kernel& k) {
    // Callers rely on this check: once it returns nothing, they dereference the index and the
    // wiphy without testing them again.
    if (!req.ifindex) return EINVAL;
    if (!k.has_interface_index(*req.ifindex) || !interface_wiphy(k, *req.ifindex)) return ENODEV;
    return std::nullopt;
}

// Every attribute of a nest in order, repeated types included, as
// nla_for_each_nested walks it: a malformed tail ends the walk.
std::vector<std::vector<std::uint8_t>> nested_payloads(std::vector<std::uint8_t> const& nest) {
    std::vector<std::vector<std::uint8_t>> payloads;
    std::size_t offset = 0;
    // The subtraction cannot wrap, because the loop ends as soon as the offset passes the end of
    // the nest.
    while (nest.size() - offset >= NLA_HDRLEN) {
        std::uint16_t const length = static_cast<std::uint16_t>(nest[offset] | nest[offset + 1] << 8);
        // A length shorter than the header must stop the walk: a zero length would leave the
        // offset where it is and loop forever.
        if (length < NLA_HDRLEN || length > nest.size() - offset) break;
        payloads.emplace_back(nest.begin() + static_cast<std::ptrdiff_t>(offset + NLA_HDRLEN),
                              nest.begin() + static_cast<std::ptrdiff_t>(offset + length));
        // The next attribute starts at a multiple of 4, but the last one may come without padding.
        // A 5-byte payload has length 9 and moves the offset by 12; if the nest ends at 9, the
        // payload is kept and the check below ends the walk.
        offset += NLA_ALIGN(length);
        if (offset > nest.size()) break;
    }
    return payloads;
}

// The wireless device id, as GET_INTERFACE gives it.
std::uint64_t wdev_of(std::uint32_t wiphy, std::uint32_t ifindex) {
    return static_cast<std::uint64_t>(wiphy) << 32 | ifindex;
}

// What the "scan" group's messages carry about a scan (nl80211_add_scan_req).
message scan_message(std::uint8_t cmd, scan_request const& scan, std::optional<std::uint64_t> start_tsf) {
    message m(cmd);
    m.put_u32(NL80211_ATTR_WIPHY, scan.wiphy);
    m.put_u32(NL80211_ATTR_IFINDEX, scan.ifindex);
    m.put_u64(NL80211_ATTR_WDEV, wdev_of(scan.wiphy, scan.ifindex));
    m.begin_nest(NL80211_ATTR_SCAN_SSIDS);
    int index = 0;
    for (auto const& ssid : scan.ssids) m.put_data(index++, ssid);
    m.end_nest();
    m.begin_nest(NL80211_ATTR_SCAN_FREQUENCIES);
    index = 0;
    for (unsigned mhz : scan.scanned_mhz) m.put_u32(index++, mhz);
    m.end_nest();
    if (scan.flags != 0) m.put_u32(NL80211_ATTR_SCAN_FLAGS, scan.flags);
    if (start_tsf) {
        m.put_u64(NL80211_ATTR_SCAN_START_TIME_TSF, *start_tsf);
        mac_bytes const none{};
        m.put_data(NL80211_ATTR_SCAN_START_TIME_TSF_BSSID, none.data(), none.size());
    }
    return m;
}

outcome trigger_scan(request const& req, sim_kernel& k) {
    if (auto const refused = check_interface(req, k)) return outcome::error(*refused);
    scan_model& model = scans(k);
    scan_request scan;
    scan.ifindex = *req.ifindex;
    scan.wiphy = *interface_wiphy(k, scan.ifindex);
    // The limit is per wiphy, so a scan started on one interface also makes its siblings busy.
    // This comes before the scan attributes are read, so a malformed request during a scan gets
    // EBUSY.
    if (model.running(scan.wiphy)) return outcome::error(EBUSY);

    if (req.attrs.has(NL80211_ATTR_SCAN_FLAGS)) {
        auto const flags = req.attrs.u32(NL80211_ATTR_SCAN_FLAGS);
        // The attribute is there but cannot be read as a u32; treating that as no flags would hide
        // a client's mistake.
        if (!flags) return outcome::error(EINVAL);
        scan.flags = *flags;
    }
    // As mac80211: a beaconing AP scans only when forced and able to.
    auto const& operating = regulatory(k).interfaces;
    auto const own = operating.find(scan.ifindex);
    // An entry with frequency 0 does not count as beaconing, so such an interface may scan without
    // the AP flag.
    bool const beaconing = own != operating.end() && own->second.frequency_mhz != 0;
    if (beaconing && (!model.ap_scan || (scan.flags & NL80211_SCAN_FLAG_AP) == 0))
        return outcome::error(EOPNOTSUPP);

    std::vector<reg_channel> const channels = regulatory(k).channels(scan.wiphy);
    if (req.attrs.has(NL80211_ATTR_SCAN_FREQUENCIES)) {
        for (auto const& payload : nested_payloads(*req.attrs.bytes(NL80211_ATTR_SCAN_FREQUENCIES))) {
            if (payload.size() != 4) return outcome::error(EINVAL);
            // The frequency comes low byte first: 0x6C, 0x09, 0, 0 is 0x096C, or 2412 MHz.
            unsigned const mhz = payload[0] | payload[1] << 8 | payload[2] << 16 | unsigned(payload[3]) << 24;
            // Duplicates make the list invalid.
            if (std::count(scan.requested_mhz.begin(), scan.requested_mhz.end(), mhz) != 0)
                return outcome::error(EINVAL);
            // Duplicates are looked for among the requested channels, not the scanned ones, so
            // repeating a disabled channel is refused too.
            scan.requested_mhz.push_back(mhz);
            auto const found = std::find_if(channels.begin(), channels.end(),
                                            [mhz](reg_channel const& c) { return c.mhz == mhz; });
            // A channel the wiphy does not have refuses the request, while a disabled one is
            // silently left out. Asking for one enabled and one disabled channel thus scans just
            // the first.
            if (found == channels.end()) return outcome::error(EINVAL);
            if ((found->flags & reg_flag::disabled) == 0) scan.scanned_mhz.push_back(mhz);
        }
    } else {
        for (reg_channel const& c : channels)
            if ((c.flags & reg_flag::disabled) == 0) scan.scanned_mhz.push_back(c.mhz);
    }
    // Reached with an empty list when the request named nothing but disabled channels, its nest
    // held no attribute, or the wiphy has no enabled channel.
    if (scan.scanned_mhz.empty()) return outcome::error(EINVAL);

    if (req.attrs.has(NL80211_ATTR_SCAN_SSIDS)) {
        for (auto const& payload : nested_payloads(*req.attrs.bytes(NL80211_ATTR_SCAN_SSIDS))) {
            // A zero-length SSID passes and counts towards the limit below like any other.
            if (payload.size() > max_ssid_length) return outcome::error(EINVAL);
            scan.ssids.push_back(payload);
        }
        if (scan.ssids.size() > model.max_scan_ssids) return outcome::error(EINVAL);
    }

    // Nothing in the model changes before this point, so a refused trigger leaves neither a
    // running scan nor a logged request.
    model.start(scan);
    k.queue_event("scan", scan_message(NL80211_CMD_TRIGGER_SCAN, scan, std::nullopt));
    return outcome::ack();
}

message bss_entry(scan_model const& model, std::uint32_t wiphy, std::uint32_t ifindex, sim_bss const& bss) {
    auto const wanted = [&bss](int type) { return bss.omit.count(type) == 0; };
    std::size_t const size = 512 + bss.ies.size() + (bss.beacon_ies ? bss.beacon_ies->size() : 0);
    message m(NL80211_CMD_NEW_SCAN_RESULTS, 1, size);
    m.put_u32(NL80211_ATTR_GENERATION, model.generation());
    m.put_u32(NL80211_ATTR_IFINDEX, ifindex);
    m.put_u64(NL80211_ATTR_WDEV, wdev_of(wiphy, ifindex));
    m.begin_nest(NL80211_ATTR_BSS);
    if (wanted(NL80211_BSS_BSSID)) m.put_data(NL80211_BSS_BSSID, bss.bssid.data(), bss.bssid.size());
    if (wanted(NL80211_BSS_TSF)) m.put_u64(NL80211_BSS_TSF, bss.tsf);
    if (wanted(NL80211_BSS_INFORMATION_ELEMENTS) && !bss.ies.empty())
        m.put_data(NL80211_BSS_INFORMATION_ELEMENTS, bss.ies);
    if (wanted(NL80211_BSS_PRESP_DATA) && bss.probe_response) m.put_flag(NL80211_BSS_PRESP_DATA);
    if (bss.beacon_ies) {
        if (wanted(NL80211_BSS_BEACON_TSF)) m.put_u64(NL80211_BSS_BEACON_TSF, bss.tsf);
        if (wanted(NL80211_BSS_BEACON_IES) && !bss.beacon_ies->empty())
            m.put_data(NL80211_BSS_BEACON_IES, *bss.beacon_ies);
    }
    if (wanted(NL80211_BSS_BEACON_INTERVAL) && bss.beacon_interval != 0)
        m.put_u16(NL80211_BSS_BEACON_INTERVAL, bss.beacon_interval);
    if (wanted(NL80211_BSS_CAPABILITY)) m.put_u16(NL80211_BSS_CAPABILITY, bss.capability);
    if (wanted(NL80211_BSS_FREQUENCY)) m.put_u32(NL80211_BSS_FREQUENCY, bss.frequency_mhz);
    if (wanted(NL80211_BSS_FREQUENCY_OFFSET)) m.put_u32(NL80211_BSS_FREQUENCY_OFFSET, 0);
    if (wanted(NL80211_BSS_CHAN_WIDTH)) m.put_u32(NL80211_BSS_CHAN_WIDTH, NL80211_BSS_CHAN_WIDTH_20);
    std::uint64_t const seen_ns = bss.last_seen_boottime_ns.value_or(0);
    if (wanted(NL80211_BSS_SEEN_MS_AGO)) {
        std::uint64_t const now = model.now_ms();
        std::uint64_t const seen_ms = seen_ns / 1'000'000;
        m.put_u32(NL80211_BSS_SEEN_MS_AGO, static_cast<std::uint32_t>(now > seen_ms ? now - seen_ms : 0));
    }
    if (wanted(NL80211_BSS_LAST_SEEN_BOOTTIME)) m.put_u64(NL80211_BSS_LAST_SEEN_BOOTTIME, seen_ns);
    // The driver reports signal in mBm (CFG80211_SIGNAL_TYPE_MBM), carried as u32.
    if (wanted(NL80211_BSS_SIGNAL_MBM))
        m.put_u32(NL80211_BSS_SIGNAL_MBM, static_cast<std::uint32_t>(bss.signal_mbm));
    m.end_nest();
    return m;
}

// Only a dump exists; the interface is looked up when it starts, and
// entries not seen for 30 s are dropped first.
outcome get_scan(request const& req, sim_kernel& k) {
    if (!req.is_dump()) return outcome::error(EOPNOTSUPP);
    if (auto const refused = check_interface(req, k)) return outcome::dump_error(req, *refused);
    scan_model& model = scans(k);
    std::uint32_t const wiphy = *interface_wiphy(k, *req.ifindex);
    model.expire(wiphy);
    std::vector<message> parts;
    for (sim_bss const& bss : model.results(wiphy))
        parts.push_back(bss_entry(model, wiphy, *req.ifindex, bss));
    return outcome::reply(std::move(parts));
}

// Only the trigger and the dump arrive as commands; the end of a scan has no handler and comes
// from the host's call.
handler_registration const trigger_scan_registration{command::standard(NL80211_CMD_TRIGGER_SCAN),
                                                     trigger_scan};
handler_registration const get_scan_registration{command::standard(NL80211_CMD_GET_SCAN), get_scan};

}  // namespace

std::vector<std::uint8_t> element(std::uint8_t id, std::vector<std::uint8_t> const& data) {
    if (data.size() > 255) throw std::invalid_argument("an element holds at most 255 bytes");
    // Sized first: GCC 12's -O3 misreads an insert behind a two-byte list as an overflow.
    std::vector<std::uint8_t> bytes(2 + data.size());
    bytes[0] = id;
    bytes[1] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + 2);
    return bytes;
}

// Elements are appended in call order and never replaced, so a repeated id appears twice.
// Returning the object lets calls be chained.
sim_bss& sim_bss::with_element(std::uint8_t id, std::vector<std::uint8_t> const& data) {
    auto const bytes = element(id, data);
    ies.insert(ies.end(), bytes.begin(), bytes.end());
    return *this;
}

sim_bss& sim_bss::with_ssid(std::string const& ssid) {
    if (ssid.size() > max_ssid_length) throw std::invalid_argument("an SSID has at most 32 bytes");
    return with_element(element_ssid, std::vector<std::uint8_t>(ssid.begin(), ssid.end()));
}

// Puts a network on the air, or replaces the one with the same BSSID and frequency. Dumps do not
// show the change until a scan covering that frequency finishes; until then the cache keeps its
// older copy.
void scan_model::add_bss(std::uint32_t wiphy, sim_bss bss) {
    auto& heard = air_[wiphy];
    auto const found =
        std::find_if(heard.begin(), heard.end(), [&](sim_bss const& b) { return same_bss(b, bss); });
    if (found != heard.end())
        *found = std::move(bss);
    else
        heard.push_back(std::move(bss));
}

// Returns a copy, so the caller's scan stays valid after the running one has ended.
std::optional<scan_request> scan_model::running(std::uint32_t wiphy) const {
    auto const found = running_.find(wiphy);
    if (found == running_.end()) return std::nullopt;
    return found->second;
}

std::vector<sim_bss> scan_model::results(std::uint32_t wiphy) const {
    std::vector<sim_bss> entries;
    auto const found = cache_.find(wiphy);
    if (found == cache_.end()) return entries;
    for (cached const& c : found->second) entries.push_back(c.bss);
    return entries;
}

std::optional<std::uint32_t> scan_model::wiphy_of(std::uint32_t ifindex) const {
    auto const found = wiphy_of_.find(ifindex);
    if (found == wiphy_of_.end()) return std::nullopt;
    return found->second;
}

// Keeps the request twice: in the log, which outlives the scan, and as the running one, which end
// removes. It would overwrite a scan already running on the wiphy; trigger_scan rules that out
// beforehand.
void scan_model::start(scan_request request) {
    requests_.push_back(request);
    running_[request.wiphy] = std::move(request);
}

std::optional<scan_request> scan_model::end(std::uint32_t wiphy, bool aborted) {
    auto const found = running_.find(wiphy);
    if (found == running_.end()) return std::nullopt;
    // Copied out first, because erasing the entry invalidates the iterator, and the caller needs
    // the scan for its event.
    scan_request const scan = found->second;
    running_.erase(found);
    // An aborted scan frees the wiphy but leaves the cache and the generation untouched, even if
    // it asked for a flush.
    if (aborted) return scan;
    auto& cache = cache_[wiphy];
    // A flush drops what this scan did not hear again.
    if ((scan.flags & NL80211_SCAN_FLAG_FLUSH) != 0) cache.clear();
    std::uint64_t const now = now_ms();
    for (sim_bss const& heard : air_[wiphy]) {
        // Networks on channels outside this scan are not heard, and entries cached for them
        // earlier stay unless flushed.
        if (std::count(scan.scanned_mhz.begin(), scan.scanned_mhz.end(), heard.frequency_mhz) == 0) continue;
        sim_bss entry = heard;
        // A time the test set is kept as it is; otherwise the network counts as seen when the scan
        // ends. Expiry ignores this field and uses the time stored beside the entry, which is the
        // end of the scan in both cases.
        if (!entry.last_seen_boottime_ns) entry.last_seen_boottime_ns = now * 1'000'000;
        auto const old =
            std::find_if(cache.begin(), cache.end(), [&](cached const& c) { return same_bss(c.bss, entry); });
        if (old != cache.end())
            *old = {std::move(entry), now};
        else
            cache.push_back({std::move(entry), now});
    }
    // Raised even when nothing was heard, so a completed scan can be told from none.
    ++generation_;
    return scan;
}

void scan_model::expire(std::uint32_t wiphy) {
    // Without a clock there is no age to measure, so entries stay until a flush.
    if (!clock_) return;
    auto found = cache_.find(wiphy);
    if (found == cache_.end()) return;
    std::uint64_t const now = now_ms();
    auto& cache = found->second;
    auto const before = cache.size();
    // The limit itself is still valid: an entry cached at 10,000 ms survives a dump at 40,000 and
    // is dropped at 40,001.
    cache.erase(std::remove_if(cache.begin(), cache.end(),
                               [now](cached const& c) { return now - c.seen_ms > result_expiry_ms; }),
                cache.end());
    // The generation moves only if something was removed, so repeated dumps of an unchanged cache
    // report the same number.
    if (cache.size() != before) ++generation_;
}

scan_model& scans(sim_kernel& kernel) {
    return kernel.state<scan_model>();
}

// Returns false and queues nothing when the wiphy has no running scan. The cache is filled before
// the event is queued, so a client that dumps on receiving it finds the new results.
bool finish_scan(sim_kernel& kernel, std::uint32_t wiphy, std::optional<std::uint64_t> start_tsf) {
    auto const scan = scans(kernel).end(wiphy, false);
    if (!scan) return false;
    kernel.queue_event("scan", scan_message(NL80211_CMD_NEW_SCAN_RESULTS, *scan, start_tsf));
    return true;
}

// Ends the scan like finish_scan but without new results, and the event tells clients so. The
// wiphy can be triggered again right away.
bool abort_scan(sim_kernel& kernel, std::uint32_t wiphy) {
    auto const scan = scans(kernel).end(wiphy, true);
    if (!scan) return false;
    kernel.queue_event("scan", scan_message(NL80211_CMD_SCAN_ABORTED, *scan, std::nullopt));
    return true;
}

}  // namespace qor::sim
