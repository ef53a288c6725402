#pragma once
// Strict RFC 4648 base64 (standard alphabet, "=" padding). Decoding accepts
// only the canonical text: exact padding, no white space, zero trailing bits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace velmo
