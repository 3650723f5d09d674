/*
 * Writes little-endian integers to raw buffers and reads them from a byte_view one byte at a time,
 * so host byte order and alignment do not matter. Each read asks has() first and returns nullopt
 * if the value would pass the end; the store functions take no length, so the caller must provide
 * the room.
 */
#include "ostra_hal_driver_types.hpp"

namespace qor::ostra_hal {

void store_le16(unsigned char* out, std::uint16_t value) noexcept {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
}

void store_le32(unsigned char* out, std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::optional<std::uint8_t> byte_view::u8(std::size_t offset) const noexcept {
    if (!has(offset, 1)) return std::nullopt;
    return data_[offset];
}

std::optional<std::int8_t> byte_view::s8(std::size_t offset) const noexcept {
    if (!has(offset, 1)) return std::nullopt;
    return static_cast<std::int8_t>(data_[offset]);
}

std::optional<std::uint16_t> byte_view::le16(std::size_t offset) const noexcept {
    if (!has(offset, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(data_[offset] | data_[offset + 1] << 8);
}

std::optional<std::uint32_t> byte_view::le32(std::size_t offset) const noexcept {
    if (!has(offset, 4)) return std::nullopt;
    std::uint32_t value = 0;
    // Highest byte first: 78 56 34 12 gives 0x12, 0x1234, then 0x12345678.
    for (int i = 3; i >= 0; --i) value = value << 8 | data_[offset + i];
    return value;
}

// Borrows the bytes; zero length at offset size() gives an empty view, not nullopt.
std::optional<byte_view> byte_view::sub(std::size_t offset, std::size_t length) const noexcept {
    if (!has(offset, length)) return std::nullopt;
    return byte_view(data_ + offset, length);
}

}  // namespace qor::ostra_hal
