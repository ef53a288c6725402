#pragma once
// Text helpers of the URL parser: UTF-8 decoding and the standard's
// percent-encode sets. Internal to the URL code.

#include <optional>
#include <string>
#include <string_view>

namespace velmo::url_detail::text {

// Stands for the end of input in the parser's state machine.
inline constexpr char32_t kEof = 0xFFFFFFFF;

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(char32_t c, EncodeSet set) noexcept;

// UTF-8 encodes `c` and appends it, percent-encoding every byte when `c` is
// in `set`.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);
// The same over UTF-8 text.
void append_percent_encoded(std::string& out, std::string_view utf8, EncodeSet set);

void append_utf8(std::string& out, char32_t c);
std::optional<std::u32string> decode_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// "%XX" with two hexadecimal digits becomes the byte; anything else stays.
std::string percent_decode(std::string_view input);

}  // namespace velmo::url_detail::text
