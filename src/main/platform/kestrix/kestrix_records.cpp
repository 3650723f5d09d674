// Allocation, deep copies, comparison and table appenders of the records.
#include <kestrix/kestrix_types.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// ---- small helpers on C arrays ----

template <typename T>
T* allocate_zeroed(std::size_t count) {
    // Zero elements give null without calling calloc, whose result for a zero size may be null or
    // a pointer. A caller for whom an empty array is fine must test the count first, or it would
    // take this null for lack of memory.
    if (count == 0) return nullptr;
    // calloc checks the product of count and size for overflow and returns null then. The zero
    // fill matters as well: a nested record starts with null pointers and zero counts, which the
    // release functions accept if a copy stops early.
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// Copies `count` plain elements into a fresh array; false when out of memory.
template <typename T>
bool copy_plain_array(T*& destination, T const* source, std::size_t count) {
    // memcpy is only defined for such types. The check does not notice pointers inside an element,
    // so elements that own memory, such as TLVs and stations, need a copy loop of their own.
    static_assert(std::is_trivially_copyable_v<T>);
    // Set before any exit, so that after a false return the destination holds null and can still
    // be passed to free.
    destination = nullptr;
    // A null source with a nonzero count counts as success and leaves null. Callers therefore look
    // at the resulting pointer, not just at the return value, before they take over the source's
    // count.
    if (count == 0 || source == nullptr) return true;
    destination = allocate_zeroed<T>(count);
    if (destination == nullptr) return false;
    std::memcpy(destination, source, count * sizeof(T));
    return true;
}

// Makes room for one more element; -12 when out of memory.
template <typename T>
int reserve_one(T*& entries, uint32_t count, uint32_t& capacity) {
    // The pointer is tested too, so a table with a capacity but no array still gets one.
    if (count < capacity && entries != nullptr) return KESTRIX_STATUS_OK;
    if (count == UINT32_MAX) return KESTRIX_STATUS_NO_MEMORY;
    // Growth starts at 4 and then doubles from the count, stopping at UINT32_MAX where doubling
    // would overflow. A table created with capacity 2 takes two entries as it is, grows to 4 for
    // the third and to 8 for the fifth.
    uint32_t grown = count < 4 ? 4 : (count > UINT32_MAX / 2 ? UINT32_MAX : count * 2);
    void* resized = std::realloc(entries, static_cast<std::size_t>(grown) * sizeof(T));
    // A failed realloc leaves the old block alive, and entries and capacity are not yet touched,
    // so the table keeps its contents and stays usable.
    if (resized == nullptr) return KESTRIX_STATUS_NO_MEMORY;
    entries = static_cast<T*>(resized);
    // realloc leaves the added part undefined. With count 4 and grown 8 this clears slots 4 to 7.
    std::memset(entries + count, 0, static_cast<std::size_t>(grown - count) * sizeof(T));
    capacity = grown;
    return KESTRIX_STATUS_OK;
}

// Takes the three table fields by reference and advances the count only after room was found, so a
// failed append changes nothing. The element is assigned as it stands: pointers inside it are
// shared, not duplicated, and the caller must have settled who owns them.
template <typename T>
int append_plain(T*& entries, uint32_t& count, uint32_t& capacity, T const& entry) {
    int const status = reserve_one(entries, count, capacity);
    if (status != KESTRIX_STATUS_OK) return status;
    entries[count++] = entry;
    return KESTRIX_STATUS_OK;
}

// memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 here. A size of zero
// compares equal.
int compare_bytes(void const* a, void const* b, std::size_t size) {
    int const c = std::memcmp(a, b, size);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Uses only the less-than operator and no subtraction, which could wrap for unsigned values. The
// compare functions chain it as "if (int c = ...) return c", so the first field that differs
// decides the order.
template <typename T>
int compare_values(T const& a, T const& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Orders by count first, then by raw bytes, so a shorter array comes before a longer one whatever
// they contain. The byte order is consistent but not numeric: on a little-endian machine the
// uint32_t 256 is stored as 00 01 00 00 and sorts before 1, stored as 01 00 00 00. Element types
// need to be free of padding, whose bytes would take part.
template <typename T>
int compare_plain_arrays(T const* a, uint32_t count_a, T const* b, uint32_t count_b) {
    if (int c = compare_values(count_a, count_b)) return c;
    // Two empty arrays are equal even if one has a buffer and the other has none.
    if (count_a == 0) return 0;
    // With equal nonzero counts, a missing array sorts before a present one, and two missing
    // arrays are equal.
    if (a == nullptr || b == nullptr) return compare_values(a != nullptr, b != nullptr);
    return compare_bytes(a, b, static_cast<std::size_t>(count_a) * sizeof(T));
}

// ---- per-record operations: copy (into a zeroed record), release, compare ----
// A copy that fails half way leaves a record that release() can still take apart.

template <typename T>
struct plain_record {
    // Plain assignment is a full copy only while the record holds no owning pointer. A type that
    // gains one has to leave this base and get its own copy and release, or two records would free
    // the same block.
    static bool copy(T& destination, T const& source) {
        destination = source;
        return true;
    }
    // Nothing is owned, but the function must exist because release_owned and clear_record call it
    // for every record type.
    static void release(T&) {}
};

// Records without implicit padding compare byte for byte.
template <typename T>
struct bytewise_record : plain_record<T> {
    // Every byte takes part, including unused array tails and reserved fields, so two records are
    // equal only if those match as well. A new field that brings in padding would call for a
    // comparison field by field.
    static int compare(T const& a, T const& b) { return compare_bytes(&a, &b, sizeof(T)); }
};

// Declared without a body, so that using a type with no specialization stops the build. Each
// specialization supplies static copy, release and compare, which the generic functions further
// down call through the type.
template <typename T>
struct record_ops;

// Compared by field, in the order primary frequency, center frequency, width, puncture map; the
// first two therefore dominate any sorting by this function.
template <>
struct record_ops<kestrix_channel_info_t> : plain_record<kestrix_channel_info_t> {
    static int compare(kestrix_channel_info_t const& a, kestrix_channel_info_t const& b) {
        if (int c = compare_values(a.primary_frequency, b.primary_frequency)) return c;
        if (int c = compare_values(a.center_frequency, b.center_frequency)) return c;
        if (int c = compare_values(a.channel_width, b.channel_width)) return c;
        return compare_values(a.puncture_map, b.puncture_map);
    }
};

template <>
struct record_ops<kestrix_ssid_t> : plain_record<kestrix_ssid_t> {
    // Only the bytes the length names belong to the SSID.
    static int compare(kestrix_ssid_t const& a, kestrix_ssid_t const& b) {
        // The length decides before the contents do: an SSID of 3 bytes sorts before one of 5
        // bytes whatever the bytes are.
        if (int c = compare_values(a.length, b.length)) return c;
        // The length field could name more bytes than the array has, so it is cut to the array
        // size before memory is read. Both lengths are equal here, so one limit serves both sides.
        std::size_t const length = a.length > sizeof a.ssid ? sizeof a.ssid : a.length;
        return compare_bytes(a.ssid, b.ssid, length);
    }
};

template <>
struct record_ops<kestrix_station_entry_t> : bytewise_record<kestrix_station_entry_t> {};
template <>
struct record_ops<kestrix_scan_entry_t> : bytewise_record<kestrix_scan_entry_t> {};
template <>
struct record_ops<kestrix_cfg_security_extended_t> : bytewise_record<kestrix_cfg_security_extended_t> {};

template <>
struct record_ops<kestrix_priv_acs_settings> : plain_record<kestrix_priv_acs_settings> {
    static int compare(kestrix_priv_acs_settings const& a, kestrix_priv_acs_settings const& b) {
        if (int c = compare_values(a.allow_channel_12_13, b.allow_channel_12_13)) return c;
        // The counts are compared as stored, before the limit below, so two records with different
        // counts above the maximum still differ.
        if (int c = compare_values(a.count, b.count)) return c;
        // Keeps the loop inside the fixed channel array when the count field is too large. Slots
        // at or beyond the count are ignored, whatever they hold.
        uint32_t const count = a.count > KESTRIX_ACS_MAX_CHANNELS ? KESTRIX_ACS_MAX_CHANNELS : a.count;
        for (uint32_t i = 0; i < count; ++i) {
            if (int c = compare_values(a.channels[i].channel, b.channels[i].channel)) return c;
            if (int c = compare_values(a.channels[i].enabled, b.channels[i].enabled)) return c;
        }
        return 0;
    }
};

// Tables of plain entries with count and capacity.
template <typename Table>
struct plain_table {
    static bool copy(Table& destination, Table const& source) {
        // The assignment brings over any further fields of the table but also the source's
        // pointer. The next two lines drop that pointer and the capacity, so a failed allocation
        // cannot leave two tables owning one array.
        destination = source;
        destination.entries = nullptr;
        destination.capacity = 0;
        if (!copy_plain_array(destination.entries, source.entries, source.count)) {
            // The assignment above had copied the count, which would now describe an array that
            // does not exist.
            destination.count = 0;
            return false;
        }
        // The new array holds exactly source.count elements, so the capacity is the count and not
        // the source's capacity. A source with 5 entries and room for 8 yields a copy with 5 and
        // 5, and the next append to the copy reallocates.
        destination.capacity = destination.entries == nullptr ? 0 : source.count;
        // Covers a source whose count is nonzero although its array is null: the copy becomes a
        // consistent empty table.
        if (destination.entries == nullptr) destination.count = 0;
        return true;
    }
    // Frees only the array. The pointer and count keep their old values, so the caller has to free
    // or zero the table next, as release_owned and clear_record do.
    static void release(Table& table) { std::free(table.entries); }
    static int compare(Table const& a, Table const& b) {
        // Capacity is left out, so tables with equal contents but different spare room are equal.
        return compare_plain_arrays(a.entries, a.count, b.entries, b.count);
    }
};

// These tables hold elements without pointers of their own, so one array copy and one free are
// enough. Their comparison is byte by byte over the whole array.
template <>
struct record_ops<kestrix_channel_list> : plain_table<kestrix_channel_list> {};
template <>
struct record_ops<kestrix_station_table_t> : plain_table<kestrix_station_table_t> {};
template <>
struct record_ops<kestrix_frequency_table_t> : plain_table<kestrix_frequency_table_t> {};
template <>
struct record_ops<kestrix_mac_table_t> : plain_table<kestrix_mac_table_t> {};
template <>
struct record_ops<kestrix_scan_table_t> : plain_table<kestrix_scan_table_t> {};
template <>
struct record_ops<kestrix_ap_channel_report_table_t> : plain_table<kestrix_ap_channel_report_table_t> {};

// Copy and release are inherited, but the inherited comparison would also look at the bytes behind
// each SSID's length. This one goes through the SSID comparison, so leftovers in the unused tail
// do not make two tables differ.
template <>
struct record_ops<kestrix_ssid_table_t> : plain_table<kestrix_ssid_table_t> {
    static int compare(kestrix_ssid_table_t const& a, kestrix_ssid_table_t const& b) {
        if (int c = compare_values(a.count, b.count)) return c;
        for (uint32_t i = 0; i < a.count && a.entries != nullptr && b.entries != nullptr; ++i)
            if (int c = record_ops<kestrix_ssid_t>::compare(a.entries[i], b.entries[i])) return c;
        return 0;
    }
};

template <>
struct record_ops<kestrix_radio_load_table_t> {
    static bool copy(kestrix_radio_load_table_t& destination, kestrix_radio_load_table_t const& source) {
        // The count follows the array: it becomes nonzero only once the entries exist, so a failed
        // copy leaves an empty table. No capacity is kept for this type here.
        destination.count = 0;
        if (!copy_plain_array(destination.entries, source.entries, source.count)) return false;
        if (destination.entries != nullptr) destination.count = source.count;
        return true;
    }
    static void release(kestrix_radio_load_table_t& table) { std::free(table.entries); }
    static int compare(kestrix_radio_load_table_t const& a, kestrix_radio_load_table_t const& b) {
        return compare_plain_arrays(a.entries, a.count, b.entries, b.count);
    }
};

template <>
struct record_ops<kestrix_tlv_table_t> {
    // Each TLV owns its value buffer, so the array is allocated empty and filled one entry at a
    // time, with a separate allocation for each value.
    static bool copy(kestrix_tlv_table_t& destination, kestrix_tlv_table_t const& source) {
        destination = kestrix_tlv_table_t{};
        if (source.count == 0 || source.entries == nullptr) return true;
        destination.entries = allocate_zeroed<kestrix_tlv_t>(source.count);
        if (destination.entries == nullptr) return false;
        destination.capacity = source.count;
        for (uint32_t i = 0; i < source.count; ++i) {
            kestrix_tlv_t const& from = source.entries[i];
            kestrix_tlv_t& to = destination.entries[i];
            to.type = from.type;
            if (!copy_plain_array(to.value, from.value, from.length)) return false;
            // Type and length must agree with what was really copied: a source entry with a length
            // but a null value becomes an entry of length 0.
            to.length = to.value == nullptr ? 0 : from.length;
            // The count is raised only after an entry is complete. If the value of entry 2 cannot
            // be allocated, the count stays at 2 and release frees the values of entries 0 and 1;
            // the failed entry holds null and has nothing to free.
            destination.count = i + 1;
        }
        return true;
    }
    // The values have to go before the array, which holds the only pointers to them. Entries
    // without a value are harmless, since free accepts null.
    static void release(kestrix_tlv_table_t& table) {
        for (uint32_t i = 0; i < table.count && table.entries != nullptr; ++i)
            std::free(table.entries[i].value);
        std::free(table.entries);
    }
    static int compare(kestrix_tlv_table_t const& a, kestrix_tlv_table_t const& b) {
        if (int c = compare_values(a.count, b.count)) return c;
        for (uint32_t i = 0; i < a.count && a.entries != nullptr && b.entries != nullptr; ++i) {
            kestrix_tlv_t const& x = a.entries[i];
            kestrix_tlv_t const& y = b.entries[i];
            if (int c = compare_values(x.type, y.type)) return c;
            // Within one type a shorter value sorts before a longer one; the bytes decide only
            // between equal lengths.
            if (int c = compare_plain_arrays(x.value, x.length, y.value, y.length)) return c;
        }
        return 0;
    }
};

template <>
struct record_ops<kestrix_param_list> {
    // `size` is the buffer's size; the whole buffer is copied.
    static bool copy(kestrix_param_list& destination, kestrix_param_list const& source) {
        destination = kestrix_param_list{};
        // Nothing can be copied without a buffer and a size, and malloc is not asked for zero
        // bytes. The count is dropped if the source has no buffer.
        if (source.params == nullptr || source.size == 0) {
            destination.count = source.params == nullptr ? 0 : source.count;
            return true;
        }
        // The allocation goes by size in bytes, not by count, so room behind the last parameter is
        // carried over too. No zero fill is needed because memcpy overwrites all of it.
        void* buffer = std::malloc(source.size);
        if (buffer == nullptr) return false;
        std::memcpy(buffer, source.params, source.size);
        destination.params = static_cast<kestrix_param*>(buffer);
        destination.size = source.size;
        destination.count = source.count;
        return true;
    }
    static void release(kestrix_param_list& list) { std::free(list.params); }
    static int compare(kestrix_param_list const& a, kestrix_param_list const& b) {
        if (int c = compare_values(a.count, b.count)) return c;
        // The buffer size is part of the identity: two lists with the same parameters but buffers
        // of different sizes do not compare equal, and bytes behind the last parameter count as
        // well.
        if (int c = compare_values(a.size, b.size)) return c;
        if (a.size == 0 || a.params == nullptr || b.params == nullptr)
            return compare_values(a.params != nullptr, b.params != nullptr);
        return compare_bytes(a.params, b.params, a.size);
    }
};

// Copies a record behind an owning pointer. The destination is set before the contents are copied,
// so on failure it may point to a half-filled record; the caller must hand it to release_owned and
// not drop it.
template <typename T>
bool copy_owned(T*& destination, T const* source) {
    destination = nullptr;
    if (source == nullptr) return true;
    // The record must start zeroed, because several copy functions set only some fields before
    // they can fail, and release then reads the rest.
    destination = allocate_zeroed<T>(1);
    if (destination == nullptr) return false;
    return record_ops<T>::copy(*destination, *source);
}

// The counterpart of copy_owned: first what the record owns, then the record itself, since release
// still reads its pointers. Null is accepted, which lets records free optional members without a
// test.
template <typename T>
void release_owned(T* record) {
    if (record == nullptr) return;
    record_ops<T>::release(*record);
    std::free(record);
}

// An absent record sorts before a present one and two absent ones are equal. The exported compare
// functions lead here, so null arguments are valid there too.
template <typename T>
int compare_owned(T const* a, T const* b) {
    if (a == nullptr || b == nullptr) return compare_values(a != nullptr, b != nullptr);
    return record_ops<T>::compare(*a, *b);
}

template <>
struct record_ops<kestrix_scan_parameter_t> {
    using frequencies = record_ops<kestrix_frequency_table_t>;
    using ssids = record_ops<kestrix_ssid_table_t>;
    using macs = record_ops<kestrix_mac_table_t>;
    static bool copy(kestrix_scan_parameter_t& destination, kestrix_scan_parameter_t const& source) {
        // The chain stops at the first failure. The tables not reached keep the zero state of the
        // fresh record, so releasing all three afterwards frees null for them.
        return frequencies::copy(destination.frequencies, source.frequencies) &&
               ssids::copy(destination.ssids, source.ssids) && macs::copy(destination.bssids, source.bssids);
    }
    static void release(kestrix_scan_parameter_t& record) {
        frequencies::release(record.frequencies);
        ssids::release(record.ssids);
        macs::release(record.bssids);
    }
    static int compare(kestrix_scan_parameter_t const& a, kestrix_scan_parameter_t const& b) {
        if (int c = frequencies::compare(a.frequencies, b.frequencies)) return c;
        if (int c = ssids::compare(a.ssids, b.ssids)) return c;
        return macs::compare(a.bssids, b.bssids);
    }
};

template <>
struct record_ops<kestrix_scan_results_t> {
    using table = record_ops<kestrix_scan_table_t>;
    static bool copy(kestrix_scan_results_t& destination, kestrix_scan_results_t const& source) {
        destination.timestamp = source.timestamp;
        return table::copy(destination.table, source.table);
    }
    static void release(kestrix_scan_results_t& record) { table::release(record.table); }
    static int compare(kestrix_scan_results_t const& a, kestrix_scan_results_t const& b) {
        // The timestamp comes first, so two scans with the same entries taken at different times
        // are not equal, and sorting puts the smaller timestamp first.
        if (int c = compare_values(a.timestamp, b.timestamp)) return c;
        return table::compare(a.table, b.table);
    }
};

// Both members are separately allocated and may be null; the owned helpers take care of that. If
// the second copy fails, the first remains attached to the destination and goes with it on
// release.
template <>
struct record_ops<kestrix_event_scan_results_t> {
    static bool copy(kestrix_event_scan_results_t& destination, kestrix_event_scan_results_t const& source) {
        destination.radio_index = source.radio_index;
        return copy_owned(destination.params, source.params) &&
               copy_owned(destination.results, source.results);
    }
    static void release(kestrix_event_scan_results_t& record) {
        release_owned(record.params);
        release_owned(record.results);
    }
    static int compare(kestrix_event_scan_results_t const& a, kestrix_event_scan_results_t const& b) {
        if (int c = compare_values(a.radio_index, b.radio_index)) return c;
        if (int c = compare_owned(a.params, b.params)) return c;
        return compare_owned(a.results, b.results);
    }
};

int compare_hw_info(kestrix_hw_info const& a, kestrix_hw_info const& b) {
    if (int c = compare_values(a.radio_id, b.radio_id)) return c;
    if (int c = compare_values(a.band, b.band)) return c;
    if (int c = compare_values(a.chip_type, b.chip_type)) return c;
    // strncmp stops at the terminator, so bytes behind the end of the name do not matter, and the
    // size limit covers a name that fills the array without one. Its result has no fixed magnitude
    // and is brought to -1 or 1.
    if (int c = std::strncmp(a.ifname, b.ifname, sizeof a.ifname)) return c < 0 ? -1 : 1;
    return compare_bytes(a.mac, b.mac, sizeof a.mac);
}

template <>
struct record_ops<kestrix_hw_infos> {
    static bool copy(kestrix_hw_infos& destination, kestrix_hw_infos const& source) {
        destination = source;
        // The assignment above copied the source's array pointer along with the scalar fields. It
        // is removed before anything can fail, and the count returns only together with a new
        // array.
        destination.infos = nullptr;
        destination.count = 0;
        if (!copy_plain_array(destination.infos, source.infos, source.count)) return false;
        if (destination.infos != nullptr) destination.count = source.count;
        return true;
    }
    static void release(kestrix_hw_infos& record) { std::free(record.infos); }
    static int compare(kestrix_hw_infos const& a, kestrix_hw_infos const& b) {
        if (int c = compare_values(a.country_code, b.country_code)) return c;
        if (int c = compare_values(a.lifetest, b.lifetest)) return c;
        if (int c = compare_values(a.outdoor, b.outdoor)) return c;
        if (int c = compare_values(a.revision, b.revision)) return c;
        if (int c = compare_values(a.sub_revision, b.sub_revision)) return c;
        if (int c = compare_values(a.count, b.count)) return c;
        // Goes element by element instead of comparing the array as bytes, because the interface
        // name may have differing bytes behind its terminator.
        for (uint32_t i = 0; i < a.count && a.infos != nullptr && b.infos != nullptr; ++i)
            if (int c = compare_hw_info(a.infos[i], b.infos[i])) return c;
        return 0;
    }
};

template <>
struct record_ops<kestrix_cfg_station> {
    static bool copy(kestrix_cfg_station& destination, kestrix_cfg_station const& source) {
        // Takes over the scalar fields and the name in one step, then cuts both owning members
        // loose from the source. This must precede the copies below: if the first one fails,
        // release would otherwise free the source's TLVs.
        destination = source;
        destination.params = nullptr;
        destination.tlvs = kestrix_tlv_table_t{};
        return copy_owned(destination.params, source.params) &&
               record_ops<kestrix_tlv_table_t>::copy(destination.tlvs, source.tlvs);
    }
    static void release(kestrix_cfg_station& record) {
        release_owned(record.params);
        record_ops<kestrix_tlv_table_t>::release(record.tlvs);
    }
    static int compare(kestrix_cfg_station const& a, kestrix_cfg_station const& b) {
        if (int c = compare_values(a.role_id, b.role_id)) return c;
        if (int c = compare_values(a.radio_id, b.radio_id)) return c;
        if (int c = compare_values(a.opmode, b.opmode)) return c;
        if (int c = std::strncmp(a.ifname, b.ifname, sizeof a.ifname)) return c < 0 ? -1 : 1;
        // Identifiers, mode and name are compared before the nested lists, so the costly
        // comparisons run only for stations that agree in all of these.
        if (int c = compare_owned(a.params, b.params)) return c;
        return record_ops<kestrix_tlv_table_t>::compare(a.tlvs, b.tlvs);
    }
};

template <>
struct record_ops<kestrix_hal_configuration> {
    using station = record_ops<kestrix_cfg_station>;
    static bool copy(kestrix_hal_configuration& destination, kestrix_hal_configuration const& source) {
        destination = kestrix_hal_configuration{};
        if (source.count == 0 || source.stations == nullptr) return true;
        destination.stations = allocate_zeroed<kestrix_cfg_station>(source.count);
        if (destination.stations == nullptr) return false;
        for (uint32_t i = 0; i < source.count; ++i) {
            // The count is raised before the copy, unlike in the TLV table. A station copy can
            // fail after it has already allocated its parameter list, and release must visit that
            // station to free it. Stations not yet reached lie beyond the count and own nothing.
            destination.count = i + 1;
            if (!station::copy(destination.stations[i], source.stations[i])) return false;
        }
        return true;
    }
    static void release(kestrix_hal_configuration& record) {
        // Each station's own memory goes first, then the array that contains the stations.
        for (uint32_t i = 0; i < record.count && record.stations != nullptr; ++i)
            station::release(record.stations[i]);
        std::free(record.stations);
    }
    static int compare(kestrix_hal_configuration const& a, kestrix_hal_configuration const& b) {
        if (int c = compare_values(a.count, b.count)) return c;
        // The position matters: the same stations in another order make a different configuration.
        for (uint32_t i = 0; i < a.count && a.stations != nullptr && b.stations != nullptr; ++i)
            if (int c = station::compare(a.stations[i], b.stations[i])) return c;
        return 0;
    }
};

template <>
struct record_ops<kestrix_radio_measurement_req> {
    using reports = record_ops<kestrix_ap_channel_report_table_t>;
    using tlvs = record_ops<kestrix_tlv_table_t>;
    static bool copy(kestrix_radio_measurement_req& destination,
                     kestrix_radio_measurement_req const& source) {
        destination = source;
        // Both tables still point at the source's arrays after the assignment. Both are emptied
        // before the first copy, so a failure there leaves the second one with nothing to free.
        destination.params.ap_channel_reports = kestrix_ap_channel_report_table_t{};
        destination.params.tlvs = kestrix_tlv_table_t{};
        return reports::copy(destination.params.ap_channel_reports, source.params.ap_channel_reports) &&
               tlvs::copy(destination.params.tlvs, source.params.tlvs);
    }
    static void release(kestrix_radio_measurement_req& record) {
        reports::release(record.params.ap_channel_reports);
        tlvs::release(record.params.tlvs);
    }
    static int compare(kestrix_radio_measurement_req const& a, kestrix_radio_measurement_req const& b) {
        if (int c = compare_values(a.measurement_type, b.measurement_type)) return c;
        if (int c = compare_bytes(a.sta_mac, b.sta_mac, sizeof a.sta_mac)) return c;
        auto const& x = a.params;
        auto const& y = b.params;
        // Everything before the SSID is plain bytes without padding.
        if (int c = compare_bytes(&x, &y, offsetof(kestrix_beacon_report_rrm_req_params_t, ssid))) return c;
        if (int c = record_ops<kestrix_ssid_t>::compare(x.ssid, y.ssid)) return c;
        if (int c = compare_bytes(&x.reporting_info, &y.reporting_info, sizeof x.reporting_info)) return c;
        if (int c = compare_values(x.reporting_detail, y.reporting_detail)) return c;
        if (int c = compare_values(x.request_element.count, y.request_element.count)) return c;
        // The ids array has a fixed size, so a larger count is cut before the bytes are read. The
        // counts themselves were compared uncut in the line before.
        std::size_t const ids = x.request_element.count > KESTRIX_REQUEST_ELEMENT_MAX_IDS
                                    ? KESTRIX_REQUEST_ELEMENT_MAX_IDS
                                    : x.request_element.count;
        if (int c = compare_bytes(x.request_element.ids, y.request_element.ids, ids)) return c;
        if (int c = reports::compare(x.ap_channel_reports, y.ap_channel_reports)) return c;
        return tlvs::compare(x.tlvs, y.tlvs);
    }
};

template <>
struct record_ops<kestrix_wnm_req> {
    static bool copy(kestrix_wnm_req& destination, kestrix_wnm_req const& source) {
        destination = source;
        // Detaches the source's array before the allocation can fail. The count is restored only
        // once the new candidates exist, so pointer and count agree on each way out.
        destination.params.candidates = nullptr;
        destination.params.candidate_count = 0;
        if (!copy_plain_array(destination.params.candidates, source.params.candidates,
                              source.params.candidate_count))
            return false;
        if (destination.params.candidates != nullptr)
            destination.params.candidate_count = source.params.candidate_count;
        return true;
    }
    static void release(kestrix_wnm_req& record) { std::free(record.params.candidates); }
    static int compare(kestrix_wnm_req const& a, kestrix_wnm_req const& b) {
        if (int c = compare_bytes(a.sta_mac, b.sta_mac, sizeof a.sta_mac)) return c;
        auto const& x = a.params;
        auto const& y = b.params;
        if (int c = compare_values(x.dialog_token, y.dialog_token)) return c;
        if (int c = compare_values(x.request_mode, y.request_mode)) return c;
        if (int c = compare_values(x.disassoc_timer, y.disassoc_timer)) return c;
        if (int c = compare_values(x.validity_interval, y.validity_interval)) return c;
        // The candidates are compared as bytes and in list order, so the same candidates in
        // another order are a different request.
        return compare_plain_arrays(x.candidates, x.candidate_count, y.candidates, y.candidate_count);
    }
};

// ---- the C functions, generated per record ----

template <typename T>
T* create_record() {
    return allocate_zeroed<T>(1);
}

// Yields a deep copy that the caller owns and frees with the matching free function. Null comes
// back both for a null argument and when memory runs out; a partial copy is taken apart first.
template <typename T>
T* clone_record(T const* record) {
    if (record == nullptr) return nullptr;
    T* copy = nullptr;
    if (!copy_owned(copy, record)) {
        release_owned(copy);
        return nullptr;
    }
    return copy;
}

// Empties a record but keeps its own storage, so it also suits records that were not allocated
// here. The zero fill after the release removes the stale pointers, which makes the record ready
// for new entries and a second clear harmless.
template <typename T>
void clear_record(T* record) {
    if (record == nullptr) return;
    record_ops<T>::release(*record);
    std::memset(static_cast<void*>(record), 0, sizeof(T));
}

// The argument is a capacity, not a count: the table starts empty and takes that many entries
// before an append has to reallocate. With zero, the array is left out until the first append.
template <typename T>
T* create_table(uint32_t count) {
    T* table = create_record<T>();
    if (table == nullptr || count == 0) return table;
    using entry = std::remove_pointer_t<decltype(table->entries)>;
    table->entries = allocate_zeroed<entry>(count);
    if (table->entries == nullptr) {
        // Plain free is enough, as the table owns nothing yet.
        std::free(table);
        return nullptr;
    }
    table->capacity = count;
    return table;
}

}  // namespace

// Defines clone, clear, free and compare for one type as thin wrappers around the templates above.
// The type needs a record_ops specialization; create is kept apart because its parameters differ
// between records and tables.
#define KESTRIX_DEFINE_RECORD_FUNCTIONS(name, type)                                \
    KESTRIX_API type* kestrix_types_##name##_clone(const type* record) {           \
        return clone_record(record);                                               \
    }                                                                              \
    KESTRIX_API void kestrix_types_##name##_clear(type* record) {                  \
        clear_record(record);                                                      \
    }                                                                              \
    KESTRIX_API void kestrix_types_##name##_free(type* record) {                   \
        release_owned(record);                                                     \
    }                                                                              \
    KESTRIX_API int kestrix_types_##name##_compare(const type* a, const type* b) { \
        return compare_owned(a, b);                                                \
    }
// For records whose create function takes no argument and returns a zeroed record.
#define KESTRIX_DEFINE_RECORD(name, type)                   \
    KESTRIX_API type* kestrix_types_##name##_create(void) { \
        return create_record<type>();                       \
    }                                                       \
    KESTRIX_DEFINE_RECORD_FUNCTIONS(name, type)
// For tables whose create function takes the initial capacity. The type must have entries and
// capacity members, since create_table uses both.
#define KESTRIX_DEFINE_TABLE(name, type)                              \
    KESTRIX_API type* kestrix_types_##name##_create(uint32_t count) { \
        return create_table<type>(count);                             \
    }                                                                 \
    KESTRIX_DEFINE_RECORD_FUNCTIONS(name, type)

extern "C" {

// A new record type needs its record_ops specialization above and one line here. Tables that live
// inside other records, such as the frequency and MAC tables, are copied and released through
// those records.
KESTRIX_DEFINE_RECORD(channel_info, kestrix_channel_info_t)
KESTRIX_DEFINE_RECORD(ssid, kestrix_ssid_t)
KESTRIX_DEFINE_RECORD(station_entry, kestrix_station_entry_t)
KESTRIX_DEFINE_RECORD(scan_entry, kestrix_scan_entry_t)
KESTRIX_DEFINE_RECORD(scan_parameter, kestrix_scan_parameter_t)
KESTRIX_DEFINE_RECORD(scan_results, kestrix_scan_results_t)
KESTRIX_DEFINE_RECORD(event_scan_results, kestrix_event_scan_results_t)
KESTRIX_DEFINE_RECORD(hw_infos, kestrix_hw_infos)
KESTRIX_DEFINE_RECORD(hal_configuration, kestrix_hal_configuration)
KESTRIX_DEFINE_RECORD(param_list, kestrix_param_list)
KESTRIX_DEFINE_RECORD(radio_measurement_req, kestrix_radio_measurement_req)
KESTRIX_DEFINE_RECORD(wnm_req, kestrix_wnm_req)
KESTRIX_DEFINE_RECORD(priv_acs_settings, kestrix_priv_acs_settings)
KESTRIX_DEFINE_RECORD(cfg_security_extended, kestrix_cfg_security_extended_t)

KESTRIX_DEFINE_TABLE(channel_list, kestrix_channel_list)
KESTRIX_DEFINE_TABLE(station_table, kestrix_station_table_t)
KESTRIX_DEFINE_TABLE(tlv_table, kestrix_tlv_table_t)

KESTRIX_API kestrix_radio_load_table_t* kestrix_types_radio_load_table_create(uint32_t count) {
    // Written out because, unlike create_table, it sets the count: the table is returned with all
    // entries present and zeroed, for the caller to fill in by index. Creating it with 3 gives a
    // count of 3, whereas a channel list created with 3 has a count of 0.
    auto* table = create_record<kestrix_radio_load_table_t>();
    if (table == nullptr || count == 0) return table;
    table->entries = allocate_zeroed<kestrix_radio_load_entry_t>(count);
    if (table->entries == nullptr) {
        std::free(table);
        return nullptr;
    }
    table->count = count;
    return table;
}
KESTRIX_DEFINE_RECORD_FUNCTIONS(radio_load_table, kestrix_radio_load_table_t)

KESTRIX_API int kestrix_types_channel_list_add_entry(kestrix_channel_list* list,
                                                     const kestrix_channel_entry* entry) {
    if (list == nullptr || entry == nullptr) return KESTRIX_STATUS_INVALID;
    // The entry is stored by value, so the caller's entry can go out of scope afterwards. The same
    // holds for the station, scan, frequency, SSID and channel report appenders.
    return append_plain(list->entries, list->count, list->capacity, *entry);
}

KESTRIX_API int kestrix_types_station_table_add_entry(kestrix_station_table_t* table,
                                                      const kestrix_station_entry_t* entry) {
    if (table == nullptr || entry == nullptr) return KESTRIX_STATUS_INVALID;
    return append_plain(table->entries, table->count, table->capacity, *entry);
}

KESTRIX_API int kestrix_types_scan_table_add_entry(kestrix_scan_table_t* table,
                                                   const kestrix_scan_entry_t* entry) {
    if (table == nullptr || entry == nullptr) return KESTRIX_STATUS_INVALID;
    return append_plain(table->entries, table->count, table->capacity, *entry);
}

KESTRIX_API int kestrix_types_frequency_table_add_entry(kestrix_frequency_table_t* table,
                                                        uint32_t frequency_khz) {
    if (table == nullptr) return KESTRIX_STATUS_INVALID;
    return append_plain(table->entries, table->count, table->capacity, frequency_khz);
}

KESTRIX_API int kestrix_types_ssid_table_add_entry(kestrix_ssid_table_t* table, const kestrix_ssid_t* ssid) {
    // An SSID longer than its array is refused here, so the entries added this way always have a
    // usable length.
    if (table == nullptr || ssid == nullptr || ssid->length > sizeof ssid->ssid)
        return KESTRIX_STATUS_INVALID;
    return append_plain(table->entries, table->count, table->capacity, *ssid);
}

KESTRIX_API int kestrix_types_mac_table_add_entry(kestrix_mac_table_t* table, const uint8_t* mac) {
    if (table == nullptr || mac == nullptr) return KESTRIX_STATUS_INVALID;
    // Uses reserve_one directly because the MAC arrives as a byte pointer and not as an element.
    // The pointer must lead to at least sizeof(kestrix_mac) readable bytes.
    int const status = reserve_one(table->entries, table->count, table->capacity);
    if (status != KESTRIX_STATUS_OK) return status;
    std::memcpy(table->entries[table->count++], mac, sizeof(kestrix_mac));
    return KESTRIX_STATUS_OK;
}

KESTRIX_API int kestrix_types_tlv_table_add_entry(kestrix_tlv_table_t* table, uint8_t type, uint8_t length,
                                                  const uint8_t* value) {
    // A null value is allowed for a TLV without content, that is with length 0; the stored value
    // is then null.
    if (table == nullptr || (value == nullptr && length != 0)) return KESTRIX_STATUS_INVALID;
    uint8_t* copy = nullptr;
    // The value is duplicated before the table is touched. If making room fails afterwards, only
    // this buffer has to be freed and the table is as it was.
    if (!copy_plain_array(copy, value, length)) return KESTRIX_STATUS_NO_MEMORY;
    int const status = reserve_one(table->entries, table->count, table->capacity);
    if (status != KESTRIX_STATUS_OK) {
        std::free(copy);
        return status;
    }
    // From here the table owns the buffer, and release frees it with the other values.
    table->entries[table->count++] = kestrix_tlv_t{type, length, copy};
    return KESTRIX_STATUS_OK;
}

KESTRIX_API int kestrix_types_ap_channel_report_table_add_entry(
    kestrix_ap_channel_report_table_t* table, const kestrix_ap_channel_report_entry_t* entry) {
    if (table == nullptr || entry == nullptr) return KESTRIX_STATUS_INVALID;
    return append_plain(table->entries, table->count, table->capacity, *entry);
}

KESTRIX_API int kestrix_types_param_list_add_entry(kestrix_param_list* list, uint32_t id, uint16_t length,
                                                   const uint8_t* payload) {
    if (list == nullptr || length > sizeof(kestrix_param::payload) || (payload == nullptr && length != 0))
        return KESTRIX_STATUS_INVALID;
    // The buffer is treated as an array of fixed-size parameters, so the new one begins at count
    // times the parameter size, whatever length the earlier ones use.
    std::size_t const used = static_cast<std::size_t>(list->count) * sizeof(kestrix_param);
    std::size_t const needed = used + sizeof(kestrix_param);
    // The list keeps its size in 32 bits, so a buffer that would not fit is refused before the
    // cast below could cut the number.
    if (list->count == UINT32_MAX || needed > UINT32_MAX) return KESTRIX_STATUS_NO_MEMORY;
    // A buffer with room for one more is used as it is and its size stays. Otherwise it grows by
    // just what is needed: with 2 parameters in a buffer of 2, it is enlarged to 3, so each
    // further call reallocates.
    if (list->params == nullptr || list->size < needed) {
        void* resized = std::realloc(list->params, needed);
        if (resized == nullptr) return KESTRIX_STATUS_NO_MEMORY;
        list->params = static_cast<kestrix_param*>(resized);
        list->size = static_cast<uint32_t>(needed);
    }
    // Built in a zeroed local first, so payload bytes behind the length are zero and not leftovers
    // from realloc; the list comparison reads them too.
    kestrix_param record{};
    record.id = id;
    record.length = length;
    if (length != 0) std::memcpy(record.payload, payload, length);
    std::memcpy(reinterpret_cast<uint8_t*>(list->params) + used, &record, sizeof record);
    ++list->count;
    return KESTRIX_STATUS_OK;
}

KESTRIX_API int kestrix_types_btm_candidate_add_entry(kestrix_bss_transition_mgmt_req_params* params,
                                                      const kestrix_btm_candidate_t* candidate) {
    if (params == nullptr || candidate == nullptr) return KESTRIX_STATUS_INVALID;
    uint32_t capacity = params->candidate_count;  // the record keeps no spare room
    // With capacity equal to count, reserve_one reallocates on each call, and the capacity it
    // reports is dropped with the local variable. The count is the only size known to be
    // available, for instance after a clone, whose array is exactly that long.
    return append_plain(params->candidates, params->candidate_count, capacity, *candidate);
}

KESTRIX_API int kestrix_types_hw_infos_add_entry(kestrix_hw_infos* infos, const kestrix_hw_info* info) {
    if (infos == nullptr || info == nullptr) return KESTRIX_STATUS_INVALID;
    // Standing in for a stored capacity, the count makes each call reallocate, as for the
    // candidates above.
    uint32_t capacity = infos->count;
    return append_plain(infos->infos, infos->count, capacity, *info);
}

KESTRIX_API int kestrix_types_hal_configuration_add_entry(kestrix_hal_configuration* config,
                                                          const kestrix_cfg_station* station) {
    if (config == nullptr || station == nullptr) return KESTRIX_STATUS_INVALID;
    // The station is deep-copied first, so the configuration never shares parameter lists or TLVs
    // with the caller, who keeps ownership of the station passed in.
    kestrix_cfg_station copy{};
    if (!record_ops<kestrix_cfg_station>::copy(copy, *station)) {
        // The copy may have stopped after its parameter list was allocated, so it has to be
        // released even though it failed.
        record_ops<kestrix_cfg_station>::release(copy);
        return KESTRIX_STATUS_NO_MEMORY;
    }
    uint32_t capacity = config->count;
    int const status = append_plain(config->stations, config->count, capacity, copy);
    // On success the array element has taken over the pointers held in the local copy, which must
    // then not be released. Only if the append failed do they still belong to this function.
    if (status != KESTRIX_STATUS_OK) record_ops<kestrix_cfg_station>::release(copy);
    return status;
}

}  // extern "C"
