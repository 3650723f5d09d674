// The logger: named loggers that outlive reset(), and a sink of records.
#include "runtime_internal.hpp"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Keeps named loggers in a registry and turns each printf-style call into timestamped records held
// in memory. The extern "C" entry points pass their arguments to vlog, which formats them and
// hands the text to append, where it is split, stored and optionally echoed. Everything shares the
// one log_state. A logger must first be created with clogmod_get_or_alloc, because the lookup by
// clogmod_get_clogger creates nothing and vlog drops calls with a null logger.
struct clogger {
    std::string name;
};

struct clogmod {
    clogger logger;
};

namespace qor::runtime {
namespace {

struct log_state {
    // Entries are never erased, so pointers handed out to a clogmod or its clogger stay valid
    // across reset().
    std::map<std::string, std::unique_ptr<clogmod>, std::less<>> loggers;
    std::vector<log_record> records;
    std::function<void(log_record const&)> echo;
    // Set while echo runs, so that a log call made from inside the echo is recorded but does not
    // recurse into it.
    bool echoing = false;
};

// Never destroyed: the library logs from its static destructors.
log_state& logs_state() noexcept {
    static log_state* s = new log_state;
    return *s;
}

// Room for any one log line of the library; longer texts (dumps) are split.
constexpr size_t chunking = 1024;

std::string vformat(char const* format, va_list args) {
    va_list copy;
    // Measuring consumes the argument list, so the first pass works on a copy and leaves args for
    // the second.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    // One extra byte for the terminator vsnprintf writes; the resize below takes it off again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// Chunk ends are moved back off UTF-8 continuation bytes so that no record
// carries half a character.
size_t chunk_end(std::string const& text, size_t begin) noexcept {
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    size_t end = begin + chunking;
    if (end >= text.size()) return text.size();
    size_t back = end;
    // Three steps back are enough, as a UTF-8 character has at most three continuation bytes. With
    // begin 0 and a three-byte character at 1023 to 1025, byte 1024 is a continuation, so the
    // chunk ends at 1023 and the character opens the next one. If no lead byte turns up, the text
    // is not UTF-8 and is cut at the full 1024.
    for (int i = 0; i < 3 && back > begin + 1 && continuation(back); ++i) --back;
    return continuation(back) ? end : back;
}

void append(clog_level level, std::string const& logger, char const* file, char const* function, int line,
            std::string const& text) {
    auto& s = logs_state();
    size_t begin = 0;
    // The body runs before the test, so an empty text still leaves one record.
    do {
        size_t end = chunk_end(text, begin);
        log_record record{level,
                          logger,
                          file != nullptr ? file : "",
                          function != nullptr ? function : "",
                          line,
                          text.substr(begin, end - begin),
                          detail::loop_now_ms()};
        // Stored before the echo runs, so a throwing echo does not lose this record.
        s.records.push_back(record);
        if (s.echo && !s.echoing) {
            s.echoing = true;
            try {
                s.echo(record);
            } catch (...) {
                // Without this, one throwing echo would silence the echo for good.
                s.echoing = false;
                throw;
            }
            s.echoing = false;
        }
        begin = end;
    } while (begin < text.size());
}

void vlog(clog_level level, clogger const* logger, char const* file, char const* function, int line,
          char const* format, va_list args) noexcept {
    if (logger == nullptr || format == nullptr) return;
    try {
        append(level, logger->name, file, function, line, vformat(format, args));
    } catch (...) {
        // A log line is never worth a failure of its caller.
    }
}

}  // namespace

namespace detail {

void internal_log(clog_level level, char const* function, std::string const& text) noexcept {
    try {
        // Registers the name, so that clogmod_get_clogger finds it too; the record itself only
        // needs the string.
        clogmod_get_or_alloc("runtime");
        append(level, "runtime", __FILE__, function, 0, text);
    } catch (...) {
    }
}

void reset_logs() noexcept {
    // Only the records go: the loggers and the echo survive a reset.
    logs_state().records.clear();
}

}  // namespace detail

// Refers to the live vector: further logging may move its elements and clearing empties it, so
// copy what must last.
std::vector<log_record> const& logs() noexcept {
    return logs_state().records;
}
void clear_logs() {
    logs_state().records.clear();
}
void set_log_echo(std::function<void(log_record const&)> echo) {
    logs_state().echo = std::move(echo);
}

// Looks at one record at a time, so a text that was split across two chunks is not found.
bool logged(clog_level level, std::string const& text_part) {
    for (auto const& record : logs_state().records)
        if (record.level == level && record.text.find(text_part) != std::string::npos) return true;
    return false;
}

char const* level_name(clog_level level) noexcept {
    switch (level) {
        case CLOG_LEVEL_ERROR:
            return "error";
        case CLOG_LEVEL_WARNING:
            return "warning";
        case CLOG_LEVEL_INFO:
            return "info";
    }
    return "unknown";
}

}  // namespace qor::runtime

using qor::runtime::logs_state;

extern "C" {

struct clogmod* clogmod_get_or_alloc(const char* name) {
    if (name == nullptr) return nullptr;
    try {
        auto& loggers = logs_state().loggers;
        auto it = loggers.find(name);
        if (it == loggers.end())
            it = loggers.emplace(name, std::make_unique<clogmod>(clogmod{clogger{name}})).first;
        return it->second.get();
    } catch (...) {
        return nullptr;
    }
}

struct clogger* clogmod_get_clogger(const char* name) {
    if (name == nullptr) return nullptr;
    auto& loggers = logs_state().loggers;
    auto it = loggers.find(std::string_view(name));
    return it == loggers.end() ? nullptr : &it->second->logger;
}

const char* clogger_get_name(const struct clogger* logger) {
    return logger != nullptr ? logger->name.c_str() : nullptr;
}

size_t get_default_clogger_chunking(void) {
    return qor::runtime::chunking;
}

void clogmod__err(struct clogger* logger, const char* file, const char* function, int line,
                  const char* format, ...) {
    va_list args;
    va_start(args, format);
    // vlog is noexcept, so the va_end below is always reached.
    qor::runtime::vlog(CLOG_LEVEL_ERROR, logger, file, function, line, format, args);
    va_end(args);
}

void clogmod__warn(struct clogger* logger, const char* file, const char* function, int line,
                   const char* format, ...) {
    va_list args;
    va_start(args, format);
    qor::runtime::vlog(CLOG_LEVEL_WARNING, logger, file, function, line, format, args);
    va_end(args);
}

void clogmod__info(struct clogger* logger, const char* file, const char* function, int line,
                   const char* format, ...) {
    va_list args;
    va_start(args, format);
    qor::runtime::vlog(CLOG_LEVEL_INFO, logger, file, function, line, format, args);
    va_end(args);
}

}  // extern "C"
