#pragma once
// The JSON value type of the program and the equality the records use.
//
// A value keeps the three number kinds apart: a number read without fraction
// and exponent is an integer (number_unsigned when it is non-negative and
// fits in 64 bits, number_integer when it is negative and fits), every other
// number is a binary64 (number_float). So 30, 30.0 and 3e1 read as one
// integer and two equal binary64 values, and the writers give them back as
// "30", "30.0" and "30.0".
//
// Objects keep their members in the order they were read or inserted. The
// writers in json_writer.h sort them where a text must not depend on that
// order (hashes, replies) and keep it where a record fixes its member order.
//
// Never call nlohmann's dump() or parse() on outside data: dump() throws on
// invalid UTF-8 and writes numbers in other forms; parse() keeps duplicate
// members, accepts a byte order mark and has no nesting limit. Use read_json
// and the write_json family.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace velmo {

using Json = nlohmann::ordered_json;

// True for the two integer kinds (number_unsigned, number_integer); false for
// binary64 values and everything that is not a number.
inline bool json_is_integer(const Json& value) noexcept {
    return value.is_number_integer();
}

// The value of an integer that was written with digits only: no sign, no
// fraction, no exponent, at most 2^64 - 1. The reader holds exactly those as
// number_unsigned; "-0" reads as a signed zero, "0.0" and "1e0" as binary64,
// 2^64 as binary64. For the counts that must be written "without a sign";
// a plain integer reading (where "-0" is zero) takes json_is_integer instead.
// Values built in memory from C++ integers are signed and never pass.
inline std::optional<std::uint64_t> json_digits_only_integer(const Json& value) noexcept {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

// The value of a plain non-negative integer: written without fraction or
// exponent, at most 2^64 - 1. "-0" is no negative number and reads as zero,
// unlike json_digits_only_integer.
inline std::optional<std::uint64_t> json_plain_unsigned(const Json& value) noexcept {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() == 0) return std::uint64_t{0};
    return std::nullopt;
}

// Equality of two values as records compare them: the same type; strings byte
// for byte; arrays item by item; objects with the same keys (in any order) and
// equal values; numbers equal only when both are integers of the same value or
// both are binary64 values that compare equal (so the integer 1 differs from
// the binary64 1.0, while 0.0 equals -0.0 and NaN equals nothing).
// nlohmann's operator== differs on both counts (member order matters for
// ordered objects, and 1 == 1.0), so records must use this one.
bool json_equal(const Json& a, const Json& b);

}  // namespace velmo
