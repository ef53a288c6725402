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

// The same into a string of exactly the decoded size that is never
// zero-filled first (large payloads are decoded straight into the buffer the
// caller goes on to use).
std::optional<std::string> base64_decode_to_string(std::string_view text);

// The number of bytes a text of this length and final padding decodes to;
// empty when its length is not a multiple of four. Says nothing about the
// other characters: base64_decode_into checks those.
std::optional<std::size_t> base64_decoded_size(std::string_view text);
// Decodes text into out, which must be exactly base64_decoded_size(text)
// bytes long. False for any text that is not canonical (out then holds
// nothing meaningful). To decode a text in pieces, cut it after a multiple of
// four characters and give every piece but the last a buffer of three bytes
// per four characters, so that padding anywhere but at the end fails the
// size check.
bool base64_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace velmo
