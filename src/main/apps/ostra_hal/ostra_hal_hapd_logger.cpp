/*
 * Drains hostapd's log FIFO into a shared ring buffer, one entry per line. Construction opens the
 * read end, then the write end, then the ring, and registers the watch last, since its callback
 * uses the others. From then on handle_input runs on input and passes it to
 * read_and_write_to_buffer, which the destructor calls once more for what is still queued.
 */
#include "ostra_hal_hapd_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <string_view>
#include <vector>

namespace qor::ostra_hal {

namespace {

// Ring buffer, pipe and read buffer alike: the log's memory stays bounded.
constexpr size_t log_capacity = 65536;

}  // namespace

// Members initialise in declaration order, which matters here: create_shringbuf reads name, and a
// non-blocking open for writing fails with ENXIO while the FIFO has no reader, so fifo must
// precede writer.
hal_hapd_logger::hal_hapd_logger(std::filesystem::path const& fifo_path)
    : name("hostapd"),
      fifo(open_fifo(fifo_path)),
      writer(open_writer(fifo_path)),
      ring(create_shringbuf()),
      watch(fifo.get_fd(), name, &hal_hapd_logger::handle_input, this) {}

// The body runs while all members are still alive, so the last lines reach the ring. No exception
// may leave a destructor, hence the second, silent catch.
hal_hapd_logger::~hal_hapd_logger() {
    try {
        read_and_write_to_buffer(fifo.get_fd());
    } catch (std::exception const&) {
        OSTRA_LOG_WARNING("Exception while flushing hapd log");
    } catch (...) {
    }
}

fd_wrapper hal_hapd_logger::open_fifo(std::filesystem::path const& path) {
    struct stat existing {};
    // A path held by something other than a FIFO falls through to mkfifo, which fails on the
    // existing name and ends in the throw.
    if (::stat(path.c_str(), &existing) == 0 && S_ISFIFO(existing.st_mode)) {
        OSTRA_LOG_INFO("fifo " << std::quoted(path.string()) << " already in filesystem");
    } else if (::mkfifo(path.c_str(), 0600) != 0) {
        OSTRA_LOG_ERROR("Failed to create fifo " << std::quoted(path.string()));
        throw kestrix_status_exception(status_failure);
    }
    // Non-blocking, so the open does not wait for hostapd to open its end.
    fd_wrapper reader(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (::fcntl(reader.get_fd(), F_SETPIPE_SZ, static_cast<int>(log_capacity)) < 0) {
        OSTRA_LOG_ERROR("Failed to set fifo capacity for " << reader.get_fd());
        throw kestrix_status_exception(status_failure);
    }
    return reader;
}

fd_wrapper hal_hapd_logger::open_writer(std::filesystem::path const& path) {
    return fd_wrapper(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

std::unique_ptr<shringbuf, hal_hapd_logger::shringbuf_deleter> hal_hapd_logger::create_shringbuf() {
    std::unique_ptr<shringbuf, shringbuf_deleter> buffer(shringbuf_init(name.c_str(), log_capacity));
    if (!buffer) {
        OSTRA_LOG_ERROR("Failed to open shringbuf for hostapd");
        throw kestrix_status_exception(status_failure);
    }
    return buffer;
}

void hal_hapd_logger::handle_input(csock* sock, void* context) {
    auto* self = static_cast<hal_hapd_logger*>(context);
    if (self == nullptr || sock == nullptr || csock_fileno(sock) != self->fifo.get_fd()) {
        OSTRA_LOG_ERROR("Invalid callback parameters!");
        return;
    }
    try {
        self->read_and_write_to_buffer(self->fifo.get_fd());
    } catch (...) {
        // Already logged; the loop must not see it.
    }
}

void hal_hapd_logger::read_and_write_to_buffer(int fd) {
    std::vector<char> buffer(log_capacity, '\0');
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
        // Saved at once, because logging may change errno.
        int error = errno;
        // Nothing to read or an interrupted call is no failure; queued bytes stay in the FIFO.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
        OSTRA_LOG_ERROR("Error reading fd " << fd << ": " << std::strerror(error));
        throw kestrix_status_exception(-error);
    }
    std::string_view text(buffer.data(), static_cast<size_t>(count));
    while (!text.empty()) {
        size_t end = text.find('\n');
        // At the last piece end is npos and substr takes the whole rest: "a\nb" gives "a" and "b",
        // while "a\n" gives just "a".
        std::string line(text.substr(0, end));
        // The line goes in as an argument, so a percent sign in hostapd's text is not read as a
        // format.
        shringbuf_add(ring.get(), "%s", line.c_str());
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace qor::ostra_hal
