/*
 * Implements the checks declared in turn_checks.h. Byte-level predicates test characters, UUID
 * text and header-value text, and a reader accepts only non-negative JSON integers. The require_*
 * wrappers turn any failed predicate into the turn-contract error. A member lookup that finds
 * nothing yields one shared null value rather than failing, so lookups can be chained and tested
 * in one step.
 */
#include "customer_turn/turn_checks.h"

#include "common/sha256.h"

namespace velmo {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

const Json& null_value() {
    // Allocated and never freed, so the reference handed out stays valid even while other statics
    // are destroyed at exit.
    static const Json* value = new Json(nullptr);
    return *value;
}

}  // namespace

std::size_t character_count(std::string_view utf8) noexcept {
    // Every scalar value has exactly one byte that is not a continuation byte.
    std::size_t count = 0;
    // Example: "é" is 0xC3 0xA9; only 0xC3 lacks the 10xxxxxx pattern, so it counts once. The
    // bytes are not checked to be well-formed UTF-8.
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
    return count;
}

bool is_uuid_text(std::string_view text) noexcept {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // Example: "123e4567-e89b-12d3-a456-426614174000" passes; a hyphen in any other slot, or a
        // hex digit in a hyphen slot, fails.
        if (hyphen ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

bool is_header_value_text(std::string_view text) noexcept {
    for (unsigned char c : text) {
        if (c == 0x09) continue;
        // Bytes 0x80 and above pass, so multi-byte UTF-8 is allowed; only C0 controls other than
        // TAB, and DEL, are refused.
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::optional<std::uint64_t> json_unsigned_integer(const Json& value) noexcept {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A value built in memory holds small non-negative integers as signed.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

Status require_exact_members(const Json& value, std::initializer_list<std::string_view> names) {
    // Because the size is tested first, an extra member fails the check even when every listed
    // name is present.
    if (!value.is_object() || value.size() != names.size()) return fail(error_connector_turn_contract_invalid());
    for (std::string_view name : names) {
        if (value.find(name) == value.end()) return fail(error_connector_turn_contract_invalid());
    }
    return {};
}

Status require_uuid_text(const Json& value) {
    if (!value.is_string() || !is_uuid_text(value.get_ref<const std::string&>())) {
        return fail(error_connector_turn_contract_invalid());
    }
    return {};
}

Result<std::string_view> require_text_length(const Json& value, std::uint64_t min, std::uint64_t max) {
    if (!value.is_string()) return fail(error_connector_turn_contract_invalid());
    std::string_view text = value.get_ref<const std::string&>();
    std::size_t length = character_count(text);
    // The bounds count scalar values, so a 3-byte character counts as one toward max.
    if (length < min || length > max) return fail(error_connector_turn_contract_invalid());
    return text;
}

Result<std::uint64_t> require_unsigned_in_range(const Json& value, std::uint64_t min, std::uint64_t max) {
    auto number = json_unsigned_integer(value);
    // Negative, fractional and non-number values give no number and fail the same way as an
    // out-of-range integer.
    if (!number || *number < min || *number > max) return fail(error_connector_turn_contract_invalid());
    return *number;
}

Status require_checksum_text(const Json& value) {
    if (!value.is_string() || !is_lower_hex_sha256(value.get_ref<const std::string&>())) {
        return fail(error_connector_turn_contract_invalid());
    }
    return {};
}

const Json& member_or_null(const Json& object, std::string_view name) {
    if (!object.is_object()) return null_value();
    auto it = object.find(name);
    return it == object.end() ? null_value() : *it;
}

bool is_string_equal(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool is_bool_equal(const Json& value, bool flag) { return value.is_boolean() && value.get<bool>() == flag; }

}  // namespace velmo
