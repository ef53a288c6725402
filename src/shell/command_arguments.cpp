/*
 * Reads typed command arguments out of a call's JSON object; each reader returns either the value
 * or a reason string. Every keyed reader starts from find_argument, which refuses raw payloads and
 * absent keys. Readers of values that are walked as a whole go through find_nested_argument, which
 * first bounds the nesting without recursion. VELMO_ARGUMENT, a GNU statement expression, unwraps
 * a lookup or returns its reason early.
 */
#include "shell/command_arguments.h"

#include <limits>
#include <utility>
#include <vector>

#include "common/json_reader.h"

// Yields the value of a successful read or returns its reason.
#define VELMO_ARGUMENT(expr)                                                         \
    ({                                                                               \
        auto velmo_argument_ = (expr);                                               \
        if (!velmo_argument_) return std::unexpected(std::move(velmo_argument_).error()); \
        std::move(velmo_argument_).value();                                          \
    })

namespace velmo::shell {
namespace {

// Names a value's JSON type for the reason text. Signed and unsigned integers read the same, and a
// float is named by its written form.
std::string found(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a number with a fraction or exponent";
    default: return "another value";
    }
}

// Checked without recursion before anything walks the value recursively (a
// copy, a conversion, a record reader): the host hands over whatever nesting
// the page sent, and a deep enough value would exhaust the thread's stack.
bool nested_within_limit(const nlohmann::json& value) {
    // An explicit stack of (value, depth) pairs replaces recursion; depth counts the structured
    // values above an item.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [item, depth] = pending.back();
        pending.pop_back();
        if (!item->is_structured()) continue;
        // Only arrays and objects count. With limit L, L nested arrays pass, while the next one,
        // reached at depth L, fails; scalars at any depth pass.
        if (depth + 1 > kJsonMaxDepth) return false;
        for (const auto& child : *item) pending.emplace_back(&child, depth + 1);
    }
    return true;
}

// Builds the reason as "expected X, found Y", for example: expected a string, found an integer.
std::unexpected<std::string> wrong(std::string_view expected, const nlohmann::json& value) {
    return std::unexpected("expected " + std::string(expected) + ", found " + found(value));
}

}  // namespace

ArgumentValue<const nlohmann::json*> find_argument(const CallArguments& arguments, std::string_view key) {
    const auto* object = std::get_if<nlohmann::json>(&arguments);
    if (object == nullptr) return std::unexpected(std::string("the arguments are a raw payload, not a JSON object"));
    // When the whole arguments are a JSON array or scalar, this is reported as a missing key, just
    // like an object that lacks the key.
    if (!object->is_object()) return std::unexpected("missing key " + std::string(key));
    auto it = object->find(key);
    if (it == object->end()) return std::unexpected("missing key " + std::string(key));
    return &*it;
}

ArgumentValue<std::string> read_string(const CallArguments& arguments, std::string_view key) {
    auto member = VELMO_ARGUMENT(find_argument(arguments, key));
    if (!member->is_string()) return wrong("a string", *member);
    return member->get<std::string>();
}

ArgumentValue<SecretText> read_secret_text(const CallArguments& arguments, std::string_view key) {
    auto member = VELMO_ARGUMENT(find_argument(arguments, key));
    if (!member->is_string()) return wrong("a string", *member);
    // get_ref reads the stored string by reference instead of through get<std::string>(), so no
    // separate std::string is made on the way into SecretText.
    return SecretText(member->get_ref<const std::string&>());
}

ArgumentValue<std::optional<std::string>> read_optional_string(const CallArguments& arguments, std::string_view key) {
    const auto* object = std::get_if<nlohmann::json>(&arguments);
    if (object == nullptr) return std::unexpected(std::string("the arguments are a raw payload, not a JSON object"));
    // Unlike find_argument, non-object arguments and a missing or null member all mean absent
    // rather than an error; only a raw payload fails.
    if (!object->is_object()) return std::optional<std::string>();
    auto it = object->find(key);
    if (it == object->end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return wrong("a string or null", *it);
    return std::optional<std::string>(it->get<std::string>());
}

ArgumentValue<const nlohmann::json*> find_nested_argument(const CallArguments& arguments, std::string_view key) {
    auto member = VELMO_ARGUMENT(find_argument(arguments, key));
    // The depth check runs before any recursive walk of the member, so copies and record readers
    // only ever see bounded nesting.
    if (!nested_within_limit(*member)) {
        return std::unexpected("nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    }
    return member;
}

ArgumentValue<nlohmann::json> read_json_value(const CallArguments& arguments, std::string_view key) {
    auto member = VELMO_ARGUMENT(find_nested_argument(arguments, key));
    // The copy is recursive, which is why the member comes through find_nested_argument.
    return *member;
}

ArgumentValue<bool> read_boolean(const CallArguments& arguments, std::string_view key) {
    auto member = VELMO_ARGUMENT(find_argument(arguments, key));
    if (!member->is_boolean()) return wrong("a boolean", *member);
    return member->get<bool>();
}

ArgumentValue<std::uint32_t> read_u32(const CallArguments& arguments, std::string_view key) {
    auto member = VELMO_ARGUMENT(find_argument(arguments, key));
    // The number's type records how it was written: a fraction or exponent
    // makes it a float even when its value is whole (1.0, 1e0).
    if (member->is_number_unsigned()) {
        // A non-negative integer parsed from text is stored unsigned; 4294967296 fails here as out
        // of range.
        const auto value = member->get<std::uint64_t>();
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(std::string("expected an unsigned 32-bit integer, found one out of range"));
        }
        return static_cast<std::uint32_t>(value);
    }
    // Signed storage holds negative numbers, which are refused, for example -1; a non-negative
    // signed value within range still converts.
    if (member->is_number_integer()) {
        const auto value = member->get<std::int64_t>();
        if (value < 0) return std::unexpected(std::string("expected an unsigned 32-bit integer, found a negative one"));
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
            return std::unexpected(std::string("expected an unsigned 32-bit integer, found one out of range"));
        }
        return static_cast<std::uint32_t>(value);
    }
    // Anything else, including 1.0 or 1e0, is refused with the type found.
    return wrong("an unsigned 32-bit integer", *member);
}

ArgumentValue<std::shared_ptr<host::ProgressChannel>> read_channel(const CallArguments& arguments,
                                                                   std::string_view key,
                                                                   host::Application* app) {
    auto member = VELMO_ARGUMENT(find_argument(arguments, key));
    // Null is refused before the application handle is consulted, so a null reference never
    // reaches channel_from_reference.
    if (member->is_null()) return std::unexpected(std::string("expected a channel reference, found null"));
    if (app == nullptr) return std::unexpected(std::string("the application handle is not available"));
    auto channel = app->channel_from_reference(*member);
    if (!channel) return std::unexpected(std::string("expected a channel reference"));
    return channel;
}

}  // namespace velmo::shell
