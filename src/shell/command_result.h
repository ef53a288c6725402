#pragma once
// The JSON form of a command's result in a resolved reply, chosen by the
// body's result type. Replies are compact JSON from the program's writer
// (invalid UTF-8 in a string is written as U+FFFD, never a failed reply).
//
//   void (Status)                 null
//   std::string                   a JSON string
//   std::optional<std::string>    a JSON string or null
//   bool                          true / false
//   std::uint64_t                 a JSON integer
//   Json / nlohmann::json         a JSON value: members of every object sorted by key bytes
//   a record type T               to_reply_json(const T&) -> Json (found by ADL), written
//                                 with its members in the order the record fixes
//   std::optional<record>         the record, or null

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.h"
#include "common/secret_bytes.h"

namespace velmo::shell {

// A record whose members are already in their fixed order (for bodies that
// build the reply object directly).
struct JsonRecord {
    Json value;
};
inline Json to_reply_json(const JsonRecord& record) { return record.value; }

std::string sorted_reply(const Json& value);
std::string record_reply(const Json& value);
// A string result's reply, written straight from the text.
std::string string_reply(std::string_view text);

// The rejection value of a failed body: the bare code as a JSON string.
std::string code_rejection(const std::string& code);

template <typename T>
concept ReplyRecord = requires(const T& record) {
    { to_reply_json(record) } -> std::same_as<Json>;
};

template <typename T>
struct ResultWriter;

template <>
struct ResultWriter<std::string> {
    static std::string write(const std::string& value) { return string_reply(value); }
};
template <>
struct ResultWriter<std::optional<std::string>> {
    static std::string write(const std::optional<std::string>& value) {
        return value ? string_reply(*value) : std::string("null");
    }
};
// A secret text (a stored session value) goes from its wiping buffer straight
// into the reply.
template <>
struct ResultWriter<std::optional<SecretText>> {
    static std::string write(const std::optional<SecretText>& value) {
        return value ? string_reply(value->view()) : std::string("null");
    }
};
template <>
struct ResultWriter<bool> {
    static std::string write(bool value) { return value ? "true" : "false"; }
};
template <>
struct ResultWriter<std::uint64_t> {
    static std::string write(std::uint64_t value) { return std::to_string(value); }
};
template <>
struct ResultWriter<Json> {
    static std::string write(const Json& value) { return sorted_reply(value); }
};
template <>
struct ResultWriter<nlohmann::json> {
    static std::string write(const nlohmann::json& value) { return sorted_reply(Json(value)); }
};
template <ReplyRecord T>
struct ResultWriter<T> {
    static std::string write(const T& value) { return record_reply(to_reply_json(value)); }
};
template <ReplyRecord T>
struct ResultWriter<std::optional<T>> {
    static std::string write(const std::optional<T>& value) {
        return value ? record_reply(to_reply_json(*value)) : std::string("null");
    }
};

}  // namespace velmo::shell
