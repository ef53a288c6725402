/*
 * Reads and writes ProviderReply as JSON and compares model identifiers. Text enters through
 * provider_reply_from_bytes, which parses with repeated members refused and depth capped, then
 * parse_provider_reply sends objects and arrays to their readers. Both readers only map members
 * onto an eight-pointer slot array ordered like kMembers, and read_slots alone checks presence and
 * types, stopping at the first bad member in that order. Writing builds an object value through
 * provider_reply_to_value, with content members sorted and empty or non-finite optionals written
 * as null. model_revision_matches accepts either the exact identifier or the identifier plus a
 * valid calendar-date suffix.
 */
#include "turn_types/provider_reply.h"

#include <array>
#include <cmath>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace velmo {

namespace {

using json = Json;

// Position here is the slot index for both readers and the element position in the array form: the
// object reader stores a member at its index, and the array reader takes element i as slot i, so
// reordering this list reorders the accepted array form.
constexpr std::array<std::string_view, 8> kMembers = {
    "content",        "input_tokens",           "output_tokens", "served_provider_model_revision",
    "provider_reported_model_identifier", "cost_known", "estimated_customer_cost", "currency",
};

// Wraps a message so it converts to the failure side of any std::expected<..., std::string>
// returned in this file.
std::unexpected<std::string> refuse(std::string message) { return std::unexpected<std::string>(std::move(message)); }

// Token counts: a number written without fraction and exponent, from 0 to
// 2^64 - 1 (5.0 and -1 are refused).
std::expected<std::uint64_t, std::string> read_count(const json& value, std::string_view name) {
    // Checked first so counts above the signed maximum, up to 2^64 - 1, are taken; negatives and
    // numbers that are not integers fail both tests and reach the refusal.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && !value.is_number_unsigned()) {
        // A value built in memory rather than read from text.
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return refuse("invalid type for " + std::string(name) + ": expected u64");
}

// Used for the three optional strings; null gives an empty optional, and any other non-string,
// numbers included, is refused.
std::expected<std::optional<std::string>, std::string> read_optional_text(const json& value, std::string_view name) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return refuse("invalid type for " + std::string(name) + ": expected a string or null");
    return std::optional<std::string>(value.get<std::string>());
}

// Any number is taken, integer or not, and read as a double; only null gives an empty optional.
std::expected<std::optional<double>, std::string> read_optional_cost(const json& value) {
    if (value.is_null()) return std::optional<double>();
    if (!value.is_number()) return refuse("invalid type for estimated_customer_cost: expected a number or null");
    return std::optional<double>(value.get<double>());
}

std::expected<bool, std::string> read_flag(const json& value) {
    if (!value.is_boolean()) return refuse("invalid type for cost_known: expected a boolean");
    return value.get<bool>();
}

// Reads the eight slots (nullptr = member absent) in declaration order.
ProviderReplyRead read_slots(const std::array<const json*, 8>& slots) {
    // Returned by at() for an absent slot, so an absent optional member goes down the same path as
    // an explicit null; required slots never reach it because the loop below refuses them first.
    static const json kNull;
    // Slots 0, 1, 2 and 5 (content, input_tokens, output_tokens, cost_known) must be present; the
    // array reader fills all eight, so this can only fail for the object form.
    for (std::size_t i : {0u, 1u, 2u, 5u}) {
        if (slots[i] == nullptr) return refuse("missing field `" + std::string(kMembers[i]) + "`");
    }
    auto at = [&](std::size_t i) -> const json& { return slots[i] != nullptr ? *slots[i] : kNull; };
    ProviderReply reply;
    reply.content = at(0);
    // Members are converted in declaration order and the first failure wins: a reply with both
    // counts wrong reports only input_tokens.
    auto input = read_count(at(1), kMembers[1]);
    if (!input) return refuse(input.error());
    reply.input_tokens = *input;
    auto output = read_count(at(2), kMembers[2]);
    if (!output) return refuse(output.error());
    reply.output_tokens = *output;
    auto revision = read_optional_text(at(3), kMembers[3]);
    if (!revision) return refuse(revision.error());
    reply.served_provider_model_revision = std::move(*revision);
    auto reported = read_optional_text(at(4), kMembers[4]);
    if (!reported) return refuse(reported.error());
    reply.provider_reported_model_identifier = std::move(*reported);
    auto known = read_flag(at(5));
    if (!known) return refuse(known.error());
    reply.cost_known = *known;
    auto cost = read_optional_cost(at(6));
    if (!cost) return refuse(cost.error());
    reply.estimated_customer_cost = *cost;
    auto currency = read_optional_text(at(7), kMembers[7]);
    if (!currency) return refuse(currency.error());
    reply.currency = std::move(*currency);
    return reply;
}

// An empty optional is written as null, which the readers take back as empty, so optionals survive
// a write and read.
json optional_text_value(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json cost_value(const std::optional<double>& cost) {
    // NaN and infinities have no JSON number form, so they are written as null and read back as an
    // empty cost.
    if (!cost || !std::isfinite(*cost)) return json(nullptr);
    return json(*cost);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only called on runs the caller has already checked to be digits, at most four of them, so no
// sign handling is needed and the int cannot overflow.
int digits_value(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

// estimated_customer_cost is compared as optional<double>, so a reply holding NaN there does not
// compare equal to itself.
bool operator==(const ProviderReply& a, const ProviderReply& b) {
    return json_equal(a.content, b.content) && a.input_tokens == b.input_tokens && a.output_tokens == b.output_tokens &&
           a.served_provider_model_revision == b.served_provider_model_revision &&
           a.provider_reported_model_identifier == b.provider_reported_model_identifier &&
           a.cost_known == b.cost_known && a.estimated_customer_cost == b.estimated_customer_cost &&
           a.currency == b.currency;
}

ProviderReplyRead parse_provider_reply_object(const json& value) {
    if (!value.is_object()) return refuse("invalid type: expected struct ProviderReply");
    std::array<const json*, 8> slots{};
    // Each member is found by linear search over the eight names; a parsed object holds one member
    // per key, so each slot is set at most once.
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::size_t index = kMembers.size();
        for (std::size_t i = 0; i < kMembers.size(); ++i) {
            if (it.key() == kMembers[i]) index = i;
        }
        // The first unknown member ends the read before any member's type is checked.
        if (index == kMembers.size()) {
            return refuse("unknown field `" + it.key() +
                          "`, expected one of `content`, `input_tokens`, `output_tokens`, "
                          "`served_provider_model_revision`, `provider_reported_model_identifier`, "
                          "`cost_known`, `estimated_customer_cost`, `currency`");
        }
        slots[index] = &it.value();
    }
    return read_slots(slots);
}

ProviderReplyRead parse_provider_reply_array(const json& value) {
    if (!value.is_array()) return refuse("invalid type: expected struct ProviderReply with 8 elements");
    // Too few and too many elements get different messages; only exactly eight go on.
    if (value.size() < kMembers.size()) {
        return refuse("invalid length " + std::to_string(value.size()) + ", expected struct ProviderReply with 8 elements");
    }
    if (value.size() > kMembers.size()) return refuse("trailing elements: expected fewer elements in array");
    std::array<const json*, 8> slots{};
    for (std::size_t i = 0; i < kMembers.size(); ++i) slots[i] = &value[i];
    return read_slots(slots);
}

ProviderReplyRead parse_provider_reply(const json& value) {
    if (value.is_object()) return parse_provider_reply_object(value);
    if (value.is_array()) return parse_provider_reply_array(value);
    return refuse("invalid type: expected struct ProviderReply");
}

ProviderReplyRead provider_reply_from_bytes(std::string_view bytes) {
    JsonReadOptions options;
    // Repeats must be refused at this point because the parsed value keeps one member per key, so
    // parse_provider_reply_object could no longer see them.
    options.duplicate_members = JsonDuplicateMembers::refuse;
    options.max_depth = kJsonMaxDepth;
    auto value = read_json(bytes, options);
    if (!value) return refuse(value.error().message);
    return parse_provider_reply(*value);
}

std::string provider_reply_to_json(const ProviderReply& reply) {
    // The record keeps its declaration order; the content inside it is
    // written like every other JSON value of the program, members sorted.
    return write_json_record(provider_reply_to_value(reply));
}

json provider_reply_to_value(const ProviderReply& reply) {
    json value = json::object();
    json content = reply.content;
    sort_json_members(content);
    value["content"] = std::move(content);
    value["input_tokens"] = reply.input_tokens;
    value["output_tokens"] = reply.output_tokens;
    value["served_provider_model_revision"] = optional_text_value(reply.served_provider_model_revision);
    value["provider_reported_model_identifier"] = optional_text_value(reply.provider_reported_model_identifier);
    value["cost_known"] = reply.cost_known;
    value["estimated_customer_cost"] = cost_value(reply.estimated_customer_cost);
    value["currency"] = optional_text_value(reply.currency);
    return value;
}

// The suffix must be exactly 11 characters, with hyphens at offsets 0, 5 and 8 and digits
// elsewhere. With year digits 1900 and month 02, 1900 is divisible by 100 but not by 400, so month
// 2 has 28 days and day 29 fails; year 2000 gives 29 days and passes. Year digits 0000 are refused
// by year < 1.
bool model_revision_matches(std::string_view requested, std::string_view reported) {
    if (reported == requested) return true;
    // requested followed by "-YYYY-MM-DD"
    if (reported.size() != requested.size() + 11 || !reported.starts_with(requested)) return false;
    std::string_view suffix = reported.substr(requested.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        bool hyphen = i == 0 || i == 5 || i == 8;
        if (hyphen ? suffix[i] != '-' : !is_digit(suffix[i])) return false;
    }
    int year = digits_value(suffix.substr(1, 4));
    int month = digits_value(suffix.substr(6, 2));
    int day = digits_value(suffix.substr(9, 2));
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int length = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= length;
}

}  // namespace velmo
