// C++ front of the runtime's logger: an adapter per level and a stream
// buffer that turns each flush into one log record.
#pragma once

#include <runtime/runtime.h>

#include <ostream>
#include <sstream>
#include <string>

namespace qor::logging {

enum class level { error, warning, info };

template <level L>
class ClogAdapter {
public:
    ClogAdapter(char const* logger_name, char const* file, char const* function, int line) noexcept
        : logger_name_(logger_name), file_(file), function_(function), line_(line) {}

    void write(std::string const& text) const noexcept {
        clogger* logger = clogmod_get_clogger(logger_name_);
        if (logger == nullptr) return;
        if constexpr (L == level::error)
            clogmod__err(logger, file_, function_, line_, "%s", text.c_str());
        else if constexpr (L == level::warning)
            clogmod__warn(logger, file_, function_, line_, "%s", text.c_str());
        else
            clogmod__info(logger, file_, function_, line_, "%s", text.c_str());
    }

private:
    char const* logger_name_;
    char const* file_;
    char const* function_;
    int line_;
};

template <class Adapter>
class ClogStreamBuf : public std::stringbuf {
public:
    explicit ClogStreamBuf(Adapter adapter) noexcept : adapter_(adapter) {}
    ~ClogStreamBuf() override { sync(); }

protected:
    int sync() override {
        std::string text = str();
        if (!text.empty()) {
            adapter_.write(text);
            str(std::string());
        }
        return 0;
    }

private:
    Adapter adapter_;
};

// One log statement: collects the streamed text and writes one record when it
// goes out of scope.
template <level L>
class log_line {
public:
    log_line(char const* logger_name, char const* file, char const* function, int line)
        : buf_(ClogAdapter<L>(logger_name, file, function, line)), stream_(&buf_) {}
    log_line(log_line const&) = delete;
    log_line& operator=(log_line const&) = delete;
    ~log_line() { buf_.pubsync(); }

    std::ostream& stream() noexcept { return stream_; }

private:
    ClogStreamBuf<ClogAdapter<L>> buf_;
    std::ostream stream_;
};

}  // namespace qor::logging
