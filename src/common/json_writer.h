#pragma once
// The program's JSON writer. Every JSON text the program produces (IPC
// replies, hashed texts, record files) comes from here, so that the texts are
// fixed to the byte:
//
// - Compact layout: no white space between tokens. Pretty layout: two-space
//   indentation, one member or item per line, ": " after a name, "{}" and "[]"
//   for empty containers, no newline after the last character.
// - Members sorted by the UTF-8 bytes of their names (a name that is a prefix
//   of another comes first), or kept in the order the value holds them.
// - Strings: \" and \\; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f
//   \r; every other character below U+0020 as \u00 and two lower-case hex
//   digits; everything else ("/" and U+007F included) as its UTF-8 bytes, or,
//   with JsonNonAscii::escaped, every character above U+007F as \u and four
//   lower-case hex digits per UTF-16 code unit (U+1F600 as \ud83d\ude00).
// - Integers (number_unsigned, number_integer) in plain decimal.
// - binary64 values in the shortest digits that read back to the same value
//   (the nearest of them when several qualify), laid out by the value's
//   scientific exponent X (value = d.ddd x 10^X); see write_json_double.
//
// Faults a value can hold that no JSON text has: strings that are not valid
// UTF-8, non-finite binary64 values, binary values, nesting deeper than
// kJsonMaxWriteDepth. With JsonFaults::refuse the write fails; with
// JsonFaults::repair each invalid UTF-8 sequence becomes U+FFFD, a
// non-finite number or binary value becomes null and a too deep container
// becomes null. Values produced by read_json never hold a fault, so for them
// both modes give the same text.

#include "common/json_value.h"

#include <cstddef>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velmo {

// Deepest nesting the writer descends into. Far above the reader's limit (so
// a read value wrapped in a few records always fits), far below what the
// recursion could take on any thread's stack.
inline constexpr std::size_t kJsonMaxWriteDepth = 512;

enum class JsonMemberOrder { sorted, kept };
enum class JsonNonAscii { raw, escaped };
enum class JsonLayout { compact, pretty };
enum class JsonFaults { refuse, repair };

struct JsonWriteOptions {
    JsonMemberOrder order = JsonMemberOrder::sorted;
    JsonNonAscii non_ascii = JsonNonAscii::raw;
    JsonLayout layout = JsonLayout::compact;
    JsonFaults faults = JsonFaults::refuse;
};

enum class JsonWriteError { invalid_utf8, non_finite_number, binary_value, too_deep, refused_by_check };

// Each text is counted first and then written into a string of exactly that
// size.
std::expected<std::string, JsonWriteError> write_json(const Json& value, const JsonWriteOptions& options);

// The length of the text write_json would give, without building it.
std::expected<std::size_t, JsonWriteError> json_text_size(const Json& value, const JsonWriteOptions& options);

// The same count, which also shows every value inside the node `checked`
// (that node itself included; it is found by its address within value) to
// `check`: a value the check refuses fails the count with refused_by_check,
// whatever options.faults says. One walk over a large value where a count
// and a check of one member would otherwise take two. Of several faults the
// first in the text's order is reported.
using JsonValueCheck = bool (*)(const Json& value);
std::expected<std::size_t, JsonWriteError> json_text_size_checking(const Json& value, const JsonWriteOptions& options,
                                                                   const Json& checked, JsonValueCheck check);

// A bounded buffer through which a long text is written piece by piece: each
// time it is full, and once more at the end, its bytes are handed to flush,
// which may change them (encrypt them in place) before they are passed on.
// Flush answers the buffer to go on in: the same one, or another of the same
// size while the piece just handed on is still in use elsewhere; an empty
// answer is a failure. After a flush has failed nothing more is stored or
// handed on.
class JsonChunkSink {
public:
    using Flush = std::function<std::span<char>(std::span<char> chunk)>;
    JsonChunkSink(std::span<char> buffer, Flush flush) : buffer_(buffer), flush_(std::move(flush)) {}

    // The writer hands over a text in many small pieces: the common case, a
    // piece that leaves room in the buffer, is a copy and nothing else.
    void put(char c) {
        if (used_ + 1 < buffer_.size() && !failed_) buffer_[used_++] = c;
        else append_slowly(&c, 1);
    }
    void append(const char* text, std::size_t n) {
        if (used_ + n < buffer_.size() && !failed_) {
            std::memcpy(buffer_.data() + used_, text, n);
            used_ += n;
        } else {
            append_slowly(text, n);
        }
    }
    void fill(std::size_t n, char c);
    // Hands on what is left; false when any flush failed.
    bool finish();
    bool failed() const { return failed_; }
    // Bytes handed on so far.
    std::size_t flushed() const { return flushed_; }

private:
    void append_slowly(const char* text, std::size_t n);
    void hand_on();
    std::span<char> buffer_;
    Flush flush_;
    std::size_t used_ = 0;
    std::size_t flushed_ = 0;
    bool failed_ = false;
};

// The text of value, or the JSON string of text, written through sink under
// options; a fault of the value as in write_json (a failed flush shows in
// the sink, not here).
std::expected<void, JsonWriteError> write_json_to(const Json& value, const JsonWriteOptions& options,
                                                  JsonChunkSink& sink);
std::expected<void, JsonWriteError> write_json_string_to(std::string_view text, const JsonWriteOptions& options,
                                                         JsonChunkSink& sink);

// The JSON string of text as write_json_sorted writes it (invalid UTF-8
// repaired), without first copying text into a value and without growing its
// buffer (so no partial copies are left behind: secrets on their way into a
// reply come through here).
std::string write_json_string(std::string_view text);

// Compact, members sorted, non-ASCII as UTF-8, faults repaired. The text of
// IPC replies and of "JSON value" members; never fails.
std::string write_json_sorted(const Json& value);

// Compact, members in the order the value holds them, faults repaired. For
// records whose member order is fixed; put sorted values inside them with
// sort_json_members.
std::string write_json_record(const Json& value);

// Two-space pretty text, faults repaired, no final newline: the form of the
// program's JSON files. The order is the file's: capability receipts and
// security alarms sort their members, journey receipts keep the record's.
std::string write_json_pretty(const Json& value, JsonMemberOrder order);

// Reorders the members of every object inside value by the UTF-8 bytes of
// their names, so that a kept-order writer gives the sorted text for that
// part of a record.
void sort_json_members(Json& value);

// Appends a binary64 value in the program's number form:
//   zero                         "0.0" ("-0.0" for negative zero)
//   0 <= X <= 15, integral       all integer digits, ".0"        100.0, 1000000000000000.0
//   0 <= X <= 15, not integral   digits with the point after X+1  12.5
//   -5 <= X <= -1                "0.", -X-1 zeros, the digits    0.5, 0.00001
//   otherwise                    d[.ddd]e, sign, exponent        1e+16, 2.5e+300, 1e-7, 1.5e-7
// A leading "-" for negative values. The value must be finite.
void append_json_double(std::string& out, double value);
std::string write_json_double(double value);

}  // namespace velmo
