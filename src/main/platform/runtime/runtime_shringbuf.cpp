// Shared ring buffers: named, bounded text buffers keeping the latest bytes.
#include "runtime_internal.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace qor::runtime {
namespace {

// Holds the latest bytes of formatted text in fixed-size rings that are looked up by name. A ring
// is shared by every handle opened under its name: shringbuf_init creates or joins it,
// shringbuf_add writes through a handle, and shringbuf_tail reads by name alone. The registry and
// each handle own the ring jointly, and it goes when its last handle is released.
class ring {
public:
    explicit ring(size_t size) : data_(size) {}

    // Once full, each new byte overwrites the oldest and start_ moves on. With size 4, "abcdef"
    // leaves "efcd" in data_ and start_ at 2. The size must not be zero, which shringbuf_init
    // ensures.
    void append(char const* bytes, size_t n) noexcept {
        size_t const size = data_.size();
        for (size_t i = 0; i < n; ++i) {
            data_[(start_ + length_) % size] = bytes[i];
            if (length_ < size)
                ++length_;
            else
                start_ = (start_ + 1) % size;
        }
    }

    size_t tail(char* out, size_t max) const noexcept {
        size_t n = std::min(max, length_);
        // In that example a tail of 3 starts at 2 + 4 - 3 = 3 and reads indexes 3, 0 and 1, giving
        // "def".
        size_t first = start_ + length_ - n;
        for (size_t i = 0; i < n; ++i) out[i] = data_[(first + i) % data_.size()];
        return n;
    }

    size_t size() const noexcept { return data_.size(); }
    void clear() noexcept { start_ = length_ = 0; }

private:
    std::vector<char> data_;
    size_t start_ = 0;
    size_t length_ = 0;
};

struct ring_state {
    // A name's buffer lives while a handle holds it; readers find it by name.
    std::map<std::string, std::shared_ptr<ring>, std::less<>> by_name;
    // Live handles by address, so that an unknown or null pointer is turned away without being
    // dereferenced.
    std::unordered_set<shringbuf*> handles;
    bool fail_init = false;
};

ring_state& rings() noexcept {
    static ring_state* s = new ring_state;
    return *s;
}

}  // namespace

namespace detail {

// Handles stay valid across reset(): their owners still release them.
void reset_shringbufs() noexcept {
    auto& s = rings();
    s.fail_init = false;
    for (auto it = s.by_name.begin(); it != s.by_name.end();) {
        it->second->clear();
        // A count of one means that only the map still holds the ring; rings with handles stay,
        // emptied.
        if (it->second.use_count() == 1)
            it = s.by_name.erase(it);
        else
            ++it;
    }
}

}  // namespace detail

void fail_next_shringbuf_init() {
    rings().fail_init = true;
}

}  // namespace qor::runtime

struct shringbuf {
    std::string name;
    std::shared_ptr<qor::runtime::ring> buffer;
};

using qor::runtime::rings;

extern "C" {

struct shringbuf* shringbuf_init(const char* name, size_t size) {
    auto& s = rings();
    if (s.fail_init) {
        s.fail_init = false;
        return nullptr;
    }
    if (name == nullptr || size == 0) return nullptr;
    try {
        // An existing name keeps its ring and its first size; the size passed here is then
        // ignored.
        auto it = s.by_name.find(std::string_view(name));
        if (it == s.by_name.end())
            it = s.by_name.emplace(name, std::make_shared<qor::runtime::ring>(size)).first;
        auto handle = std::make_unique<shringbuf>(shringbuf{name, it->second});
        s.handles.insert(handle.get());
        return handle.release();
    } catch (...) {
        return nullptr;
    }
}

int shringbuf_add(struct shringbuf* buffer, const char* format, ...) {
    auto& s = rings();
    if (format == nullptr || s.handles.count(buffer) == 0) return -EINVAL;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        va_end(args);
        return -EINVAL;
    }
    std::string text;
    try {
        text.resize(static_cast<size_t>(length) + 1);
    } catch (...) {
        va_end(args);
        return -ENOMEM;
    }
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    // One line per add: the line end is ours unless the text brings it.
    if (length == 0 || text[static_cast<size_t>(length) - 1] != '\n')
        text[static_cast<size_t>(length)] = '\n';
    else
        text.resize(static_cast<size_t>(length));
    // The line end took the terminator's place: "ab" is stored as three bytes, and so is "ab\n".
    // The count returned includes it.
    buffer->buffer->append(text.data(), text.size());
    return static_cast<int>(text.size());
}

void shringbuf_deinit(struct shringbuf* buffer) {
    auto& s = rings();
    auto it = s.handles.find(buffer);
    if (it == s.handles.end()) return;
    s.handles.erase(it);
    auto named = s.by_name.find(buffer->name);
    // Two owners means the map and this handle. This must be worked out before the delete, which
    // drops one owner and frees the name used for the lookup.
    bool last = named != s.by_name.end() && named->second == buffer->buffer && named->second.use_count() == 2;
    delete buffer;
    if (last) s.by_name.erase(named);
}

// Writes no terminator; the caller must use the returned count, which is 0 for an unknown name.
size_t shringbuf_tail(const char* name, char* out, size_t max) {
    if (name == nullptr || out == nullptr) return 0;
    auto& s = rings();
    auto it = s.by_name.find(std::string_view(name));
    return it == s.by_name.end() ? 0 : it->second->tail(out, max);
}

}  // extern "C"
