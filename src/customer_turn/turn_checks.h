#pragma once
// The small checks that the turn rules are made of. Each require_* function
// fails with "connector_turn_contract_invalid"; the rules that need another
// code test the predicates below themselves.
//
// Terms:
// - characters: Unicode scalar values of the UTF-8 text (not bytes, not
//   UTF-16 units);
// - integer: a number written without fraction and exponent, from 0 to
//   2^64 - 1 (5.0, 5e0 and -1 are not integers);
// - UUID text: 36 characters, "-" at positions 8, 13, 18 and 23, hexadecimal
//   digits of either case everywhere else;
// - checksum text: 64 characters of 0-9 and a-f;
// - header-value text: every UTF-8 byte is TAB, 0x20 to 0x7E or 0x80 to 0xFF.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/error_code.h"
#include "common/json_value.h"

namespace velmo {

std::size_t character_count(std::string_view utf8) noexcept;
bool is_uuid_text(std::string_view text) noexcept;
bool is_header_value_text(std::string_view text) noexcept;
// The integer's value, or none for anything that is not an integer.
std::optional<std::uint64_t> json_unsigned_integer(const Json& value) noexcept;

// The value is an object with exactly as many members as names are listed,
// and every listed name is one of them.
Status require_exact_members(const Json& value, std::initializer_list<std::string_view> names);
// The value is a string that is a UUID text.
Status require_uuid_text(const Json& value);
// The value is a string of min to max characters; returns a view of it (valid
// as long as the value is).
Result<std::string_view> require_text_length(const Json& value, std::uint64_t min, std::uint64_t max);
// The value is an integer from min to max.
Result<std::uint64_t> require_unsigned_in_range(const Json& value, std::uint64_t min, std::uint64_t max);
// The value is a string that is a checksum text.
Status require_checksum_text(const Json& value);

// A member of an object; a member that is absent (or a value that is not an
// object) reads as null.
const Json& member_or_null(const Json& object, std::string_view name);
// The value is a string equal, byte for byte, to text.
bool is_string_equal(const Json& value, std::string_view text);
// The value is the boolean flag.
bool is_bool_equal(const Json& value, bool flag);

}  // namespace velmo
