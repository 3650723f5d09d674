// hostapd's log capture: the FIFO that hostapd writes its log to, drained
// line by line into the runtime's shared ring buffer "hostapd".
#pragma once

#include "ostra_hal_wrapper.hpp"

#include <runtime/runtime.h>

#include <filesystem>
#include <memory>
#include <string>

namespace qor::ostra_hal {

class hal_hapd_logger {
public:
    explicit hal_hapd_logger(std::filesystem::path const& fifo_path);
    hal_hapd_logger(hal_hapd_logger const&) = delete;
    hal_hapd_logger& operator=(hal_hapd_logger const&) = delete;
    ~hal_hapd_logger();

    static void handle_input(csock* sock, void* context);
    void read_and_write_to_buffer(int fd);
    int get_fd() const noexcept { return fifo.get_fd(); }

private:
    struct shringbuf_deleter {
        void operator()(shringbuf* buffer) const noexcept { shringbuf_deinit(buffer); }
    };

    static fd_wrapper open_fifo(std::filesystem::path const& path);
    static fd_wrapper open_writer(std::filesystem::path const& path);
    std::unique_ptr<shringbuf, shringbuf_deleter> create_shringbuf();

    std::string name;
    fd_wrapper fifo;
    // Our own write end: hostapd's exit then never shows as end-of-file,
    // which would keep the FIFO readable and the loop spinning.
    fd_wrapper writer;
    std::unique_ptr<shringbuf, shringbuf_deleter> ring;
    csock_wrapper watch;
};

}  // namespace qor::ostra_hal
