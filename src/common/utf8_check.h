#pragma once
// Strict UTF-8 validation: shortest forms only, no surrogate code points,
// nothing above U+10FFFF.

#include <cstdint>
#include <span>
#include <string_view>

namespace velmo {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace velmo
