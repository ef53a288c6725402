#pragma once
// The strict JSON reader: one JSON text (RFC 8259) into a Json value.
//
// Refused, whatever the options:
// - anything but JSON white space (space, TAB, LF, CR) after the value, a
//   byte order mark before it, and a raw NUL byte anywhere (an escaped
//   "\u0000" inside a string is a character like any other);
// - strings with invalid UTF-8 (overlong forms, encoded surrogates, bytes
//   above U+10FFFF, cut sequences), unescaped control characters, and "\u"
//   escapes that leave a surrogate unpaired (a high one not followed by a low
//   one, or a low one on its own);
// - numbers that do not fit a binary64 (1e400, -1e400): a value that cannot be
//   held finite is an error, never an infinity. Numbers that underflow read as
//   zero of their sign.
// - arrays and objects nested more than max_depth levels deep.
//
// Number kinds (see json_value.h): "30" reads as an integer, "30.0" and "3e1"
// as binary64. An integer too large for 64 bits reads as binary64. "-0" is
// written without fraction and exponent, so it reads as the integer zero
// (written back as "0"); "-0.0" reads as the binary64 -0.0.
//
// Errors are values; nothing is thrown out of read_json.

#include "common/json_value.h"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {

// Deepest nesting of arrays and objects that is read: 127 levels pass, the
// 128th fails. It is the limit the provider reply and the advisor content
// documents must obey, and one global value keeps every recursive walk over a
// read value (writer, equality, encoders) far inside the 8 MiB main-thread
// stack and the worker threads' stacks.
inline constexpr std::size_t kJsonMaxDepth = 127;

enum class JsonDuplicateMembers {
    refuse,     // a member name repeated in one object fails the read (records)
    keep_last,  // the last occurrence's value wins, at the first one's position
};

struct JsonReadOptions {
    JsonDuplicateMembers duplicate_members = JsonDuplicateMembers::refuse;
    std::size_t max_depth = kJsonMaxDepth;
};

enum class JsonReadErrorKind {
    syntax,            // not a JSON text, or not only white space after it
    invalid_string,    // invalid UTF-8, unpaired surrogate escape, raw control character, bad escape
    number_too_large,  // a number that does not fit a finite binary64
    duplicate_member,
    too_deep,
};

struct JsonReadError {
    JsonReadErrorKind kind;
    // A short English description (with line and column where the input
    // position is known), for argument-error texts and tests. Callers that
    // answer with an ErrorCode drop it.
    std::string message;
};

std::expected<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options = {});

// A member name that occurs more than once in one object of a text: the
// object's JSON pointer (RFC 6901; "" for the outermost value) in the value
// that was read, and the name.
struct RepeatedMember {
    std::string object;
    std::string name;
};

// The arguments of a call from the page (and from the command tool), by the
// same rules into the type the command wrappers read. A repeated member keeps
// its last value, as the page's own JSON does, and is listed in `repeated`
// when given, so that a record argument can refuse it; the repeats inside a
// value that a later occurrence replaced are not listed. Any nesting is read
// here (the reading does not recurse), so that the wrapper of a JSON-value
// argument can refuse one nested too deep by name.
std::expected<nlohmann::json, JsonReadError> read_call_arguments_json(std::string_view text,
                                                                      std::vector<RepeatedMember>* repeated = nullptr);

// The repeated members (as read_call_arguments_json lists them) that fall
// inside one value of the text: the value found at `pointer`, looked up by the
// object they belong to. Used by the readers of record arguments, which
// refuse a repeated member of their own objects.
class RepeatedMemberLookup {
public:
    RepeatedMemberLookup() = default;
    RepeatedMemberLookup(const nlohmann::json& value, std::string_view pointer, std::span<const RepeatedMember> repeated);
    // The repeated name of that object of the value, or nullptr.
    const std::string* in(const nlohmann::json& object) const;

private:
    std::vector<std::pair<const nlohmann::json*, std::string>> found_;
};

// The JSON pointer of a member: parent pointer, "/", the name with "~" written
// "~0" and "/" written "~1".
std::string json_pointer_of_member(std::string_view parent, std::string_view name);

// The text with every run of JSON white space outside strings shortened to
// one space. read_json gives the same value or the same kind of error for
// both texts (the positions in error messages differ); long runs of white
// space are read many times faster this way.
std::string collapse_json_white_space(std::string_view text);

}  // namespace velmo
