#pragma once
// Bytes from the operating system's random source, for keys, nonces and
// temporary names.

#include <cstdint>
#include <span>

namespace velmo {

// False when the source cannot deliver; the bytes are then unusable.
[[nodiscard]] bool journal_random_bytes(std::span<std::uint8_t> out);

}  // namespace velmo
