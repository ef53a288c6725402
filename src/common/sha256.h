#pragma once
// SHA-256 over bytes, and its lower-case hexadecimal text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmo {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);
// True for exactly 64 characters of 0-9 a-f.
bool is_lower_hex_sha256(std::string_view text) noexcept;

}  // namespace velmo
