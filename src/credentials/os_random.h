#pragma once
// The operating system's cryptographic random source, for keys and nonces.

#include <cstdint>
#include <span>

namespace velmo::credentials {

// Fills the buffer; false when the source failed (the caller never goes on
// with weaker bytes).
bool fill_os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace velmo::credentials
