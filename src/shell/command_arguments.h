#pragma once
// Reading one command argument by key and type. The arguments of a call are
// one JSON object; each command looks up only its own keys (camelCase,
// compared exactly) and ignores other members. A raw byte payload fails
// every keyed argument. A failure carries the reason, which the wrapper
// turns into the host's argument-error text naming key and command.
//
// The C++ type of a command body's parameter chooses the reader:
//   std::string                         string: a JSON string
//   std::optional<std::string>          optional string: a string, or null / missing (absent)
//   Json (or nlohmann::json)            JSON value: anything, null included; missing is an error
//                                       (nesting is capped at the JSON reader's depth limit)
//   bool                                boolean
//   std::uint32_t                       unsigned 32-bit: a JSON integer 0..4294967295
//                                       (a fraction or exponent form is refused)
//   std::shared_ptr<host::Application>  the host's application handle (the key is never looked at)
//   std::shared_ptr<host::ProgressChannel> the page's channel reference, turned into a channel
//   a record type T                     T::from_argument(const nlohmann::json&, const RepeatedMemberLookup&)
//                                       -> std::expected<T, std::string> (the reason); a member
//                                       the call's text repeated in one of the record's own
//                                       objects is refused (a JSON value inside keeps the last)

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/secret_bytes.h"
#include "host/host.h"

namespace velmo::shell {

using CallArguments = std::variant<nlohmann::json, host::RawPayload>;

// Why an argument could not be read (becomes the reason of the host's text).
using ArgumentResult = std::expected<void, std::string>;
template <typename T>
using ArgumentValue = std::expected<T, std::string>;

template <typename T>
concept RecordArgument = requires(const nlohmann::json& value, const RepeatedMemberLookup& repeated) {
    { T::from_argument(value, repeated) } -> std::same_as<std::expected<T, std::string>>;
};

// The member under key; nullptr with the reason when it is missing or the
// arguments are a raw payload.
ArgumentValue<const nlohmann::json*> find_argument(const CallArguments& arguments, std::string_view key);

// The same for values that are walked as a whole (JSON values, records):
// also refused when nested deeper than the JSON reader's limit.
ArgumentValue<const nlohmann::json*> find_nested_argument(const CallArguments& arguments, std::string_view key);

ArgumentValue<std::string> read_string(const CallArguments& arguments, std::string_view key);
ArgumentValue<std::optional<std::string>> read_optional_string(const CallArguments& arguments, std::string_view key);
ArgumentValue<SecretText> read_secret_text(const CallArguments& arguments, std::string_view key);
ArgumentValue<nlohmann::json> read_json_value(const CallArguments& arguments, std::string_view key);
ArgumentValue<bool> read_boolean(const CallArguments& arguments, std::string_view key);
ArgumentValue<std::uint32_t> read_u32(const CallArguments& arguments, std::string_view key);
ArgumentValue<std::shared_ptr<host::ProgressChannel>> read_channel(const CallArguments& arguments,
                                                                   std::string_view key,
                                                                   host::Application* app);

// The reader chosen by the parameter type.
template <typename T>
struct ArgumentReader;

template <>
struct ArgumentReader<std::string> {
    static ArgumentValue<std::string> read(const CallArguments& a, std::string_view k, const std::shared_ptr<host::Application>&) {
        return read_string(a, k);
    }
};
// A secret argument (a value to store) is taken into a wiping buffer straight
// from the call's arguments.
template <>
struct ArgumentReader<SecretText> {
    static ArgumentValue<SecretText> read(const CallArguments& a, std::string_view k, const std::shared_ptr<host::Application>&) {
        return read_secret_text(a, k);
    }
};
template <>
struct ArgumentReader<std::optional<std::string>> {
    static ArgumentValue<std::optional<std::string>> read(const CallArguments& a, std::string_view k, const std::shared_ptr<host::Application>&) {
        return read_optional_string(a, k);
    }
};
template <>
struct ArgumentReader<nlohmann::json> {
    static ArgumentValue<nlohmann::json> read(const CallArguments& a, std::string_view k, const std::shared_ptr<host::Application>&) {
        return read_json_value(a, k);
    }
};
template <>
struct ArgumentReader<Json> {
    static ArgumentValue<Json> read(const CallArguments& a, std::string_view k, const std::shared_ptr<host::Application>&) {
        auto value = read_json_value(a, k);
        if (!value) return std::unexpected(std::move(value).error());
        return Json(*value);
    }
};
template <>
struct ArgumentReader<bool> {
    static ArgumentValue<bool> read(const CallArguments& a, std::string_view k, const std::shared_ptr<host::Application>&) {
        return read_boolean(a, k);
    }
};
template <>
struct ArgumentReader<std::uint32_t> {
    static ArgumentValue<std::uint32_t> read(const CallArguments& a, std::string_view k, const std::shared_ptr<host::Application>&) {
        return read_u32(a, k);
    }
};
template <>
struct ArgumentReader<std::shared_ptr<host::Application>> {
    static ArgumentValue<std::shared_ptr<host::Application>> read(const CallArguments&, std::string_view,
                                                                  const std::shared_ptr<host::Application>& app) {
        if (!app) return std::unexpected(std::string("the application handle is not available"));
        return app;
    }
};
template <>
struct ArgumentReader<std::shared_ptr<host::ProgressChannel>> {
    static ArgumentValue<std::shared_ptr<host::ProgressChannel>> read(const CallArguments& a, std::string_view k,
                                                                      const std::shared_ptr<host::Application>& app) {
        return read_channel(a, k, app.get());
    }
};
// Records also see which member names the call's text repeated.
template <RecordArgument T>
struct ArgumentReader<T> {
    static ArgumentValue<T> read(const CallArguments& a, std::string_view k, const std::shared_ptr<host::Application>&,
                                 std::span<const RepeatedMember> repeated = {}) {
        auto member = find_nested_argument(a, k);
        if (!member) return std::unexpected(std::move(member).error());
        if ((*member)->is_null()) return std::unexpected(std::string("expected a record, found null"));
        return T::from_argument(**member, RepeatedMemberLookup(**member, json_pointer_of_member("", k), repeated));
    }
};

}  // namespace velmo::shell
