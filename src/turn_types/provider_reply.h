#pragma once
// ProviderReply: the outcome of one model call, whichever path made it
// (Responses turn, Chat Completions invocation, Codex sidecar). The turn and
// invocation commands answer it to the page, the turn journal records it as a
// completed turn, and the sidecar prints it on success.
//
// Two JSON forms are read: the object form (members by name, any order, no
// unknown or repeated member, optional members absent or null) and the array
// form (exactly the eight members in declaration order). Both writers put all
// eight members out, absent optionals as null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.h"

namespace velmo {

struct ProviderReply {
    Json content;  // any JSON value, null included
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::optional<std::string> served_provider_model_revision;
    std::optional<std::string> provider_reported_model_identifier;
    bool cost_known = false;
    std::optional<double> estimated_customer_cost;
    std::optional<std::string> currency;

    // Field by field; content by record equality (json_equal), so the
    // integer 1 and the number 1.0 differ and member order does not matter.
    friend bool operator==(const ProviderReply& a, const ProviderReply& b);
};

// A failed read carries the reader's message (for example the name of a
// missing, surplus or repeated member). Callers replace it with their own
// error code; the message never reaches the page.
using ProviderReplyRead = std::expected<ProviderReply, std::string>;

// One JSON text in the object or the array form; only spaces, TABs, line
// feeds and carriage returns may follow the value; nesting deeper than 127
// arrays and objects fails.
ProviderReplyRead provider_reply_from_bytes(std::string_view bytes);

// Readers of an already parsed value: the object reader takes only an object,
// the array reader only an array. Duplicate members cannot be seen in a parsed
// value; provider_reply_from_bytes refuses them in the text.
ProviderReplyRead parse_provider_reply_object(const Json& value);
ProviderReplyRead parse_provider_reply_array(const Json& value);
// The object form for an object, the array form for an array, else a failure.
ProviderReplyRead parse_provider_reply(const Json& value);

// Compact object text with the eight members in declaration order; absent
// optionals, and a cost that is not finite, are written as null. Objects
// inside content come out with their members sorted by key.
std::string provider_reply_to_json(const ProviderReply& reply);
// The same eight members as a JSON object value (members sorted by key when
// the value is later written as text).
Json provider_reply_to_value(const ProviderReply& reply);

// True when the provider reported exactly the requested identifier, or the
// requested identifier followed by a real calendar date "-YYYY-MM-DD" (year
// 0001 to 9999). No other suffix, prefix, case change or separator.
bool model_revision_matches(std::string_view requested, std::string_view reported);

}  // namespace velmo
