#pragma once
// The JSON form of a command's result in a resolved reply, chosen by the
// body's result type. Replies are compact JSON; text that is not valid UTF-8
// is written with U+FFFD in its place rather than failing the reply.
//
//   void (Status)                 null
//   std::string                   a JSON string
//   std::optional<std::string>    a JSON string or null
//   bool                          true / false
//   std::uint64_t                 a JSON integer
//   nlohmann::json                the value, members of every object sorted by key bytes
//   nlohmann::ordered_json        a record: members in the order the record fixes
//   a record type T               to_reply_json(const T&) -> nlohmann::ordered_json (found by ADL)
//   std::optional<record>         the record, or null

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmo::shell {

// Compact text, invalid UTF-8 replaced; never throws for a string problem.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

// The rejection value of a failed body: the bare code as a JSON string.
std::string code_rejection(const std::string& code);

template <typename T>
concept ReplyRecord = requires(const T& record) {
    { to_reply_json(record) } -> std::same_as<nlohmann::ordered_json>;
};

template <typename T>
struct ResultWriter;

template <>
struct ResultWriter<std::string> {
    static std::string write(const std::string& value) { return compact_json(nlohmann::json(value)); }
};
template <>
struct ResultWriter<std::optional<std::string>> {
    static std::string write(const std::optional<std::string>& value) {
        return value ? compact_json(nlohmann::json(*value)) : std::string("null");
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
struct ResultWriter<nlohmann::json> {
    static std::string write(const nlohmann::json& value) { return compact_json(value); }
};
template <>
struct ResultWriter<nlohmann::ordered_json> {
    static std::string write(const nlohmann::ordered_json& value) { return compact_json(value); }
};
template <ReplyRecord T>
struct ResultWriter<T> {
    static std::string write(const T& value) { return compact_json(to_reply_json(value)); }
};
template <ReplyRecord T>
struct ResultWriter<std::optional<T>> {
    static std::string write(const std::optional<T>& value) {
        return value ? compact_json(to_reply_json(*value)) : std::string("null");
    }
};

}  // namespace velmo::shell
