#pragma once
// ConnectorInvocation: one structured model call handed over by the page (a
// system contract, a JSON payload, a named response schema, decoding
// parameters and optional repair feedback, the `task`), wrapped in the
// envelope that fixes the model, the time and token limits, the protocol and
// the provider idempotency key. Read from the page's argument, checked against
// the contract's limits before any key is read or any request sent, and
// written as the compact text a sidecar run receives on its standard input.

#include "common/error_code.h"
#include "common/json_reader.h"
#include "common/json_value.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct AdapterRequest {
    std::string system_contract;
    Json payload;
    std::string response_schema_name;
    Json response_schema;
    std::uint64_t max_output_tokens = 0;
    double timeout_seconds = 0;
    Json decoding_parameters = Json::object();  // an object; its member order means nothing
    std::optional<std::vector<std::string>> repair_feedback;
    std::string idempotency_key;

    // Members by name in any order, each once, or the nine values in
    // declaration order as an array. The reason names the member or the
    // expected shape.
    static std::expected<AdapterRequest, std::string> from_argument(const nlohmann::json& value,
                                                                    const RepeatedMemberLookup& repeated = {});
};

struct ConnectorInvocation {
    AdapterRequest task;
    std::string requiredModelRevision;
    std::optional<std::string> providerIdempotencyKey;
    double timeoutSeconds = 0;
    std::uint64_t maxOutputTokens = 0;
    std::string protocolVersion;
    std::string safetyIdentifier;

    // The command argument reader (see shell/command_arguments.h): an object
    // of the seven members, each once, or an array of seven values in their
    // order. Repeats inside the JSON values (payload, schema, decoding
    // parameters) keep their last value.
    static std::expected<ConnectorInvocation, std::string> from_argument(const nlohmann::json& value,
                                                                         const RepeatedMemberLookup& repeated = {});
};

// Compact text, members in declaration order, task as an object, absent
// optionals as null, objects inside the JSON values sorted by key. Fails only
// for a value no JSON text can hold (text that is not UTF-8).
std::expected<std::string, std::string> connector_invocation_to_json(const ConnectorInvocation& invocation);

// The contract's checks, in their order; the first failure is returned.
Status validate_connector_invocation(const ConnectorInvocation& invocation);

// The checks, then the compact text: the bytes a sidecar run reads.
Result<std::string> encode_connector_invocation(const ConnectorInvocation& invocation);

// True when the list has more items than item_limit or an item has more
// characters (Unicode scalar values) than char_limit.
bool repair_feedback_exceeds_limits(std::uint64_t item_limit, std::uint64_t char_limit,
                                    const std::vector<std::string>& feedback);

// The largest compact invocation text that is accepted.
inline constexpr std::size_t connector_invocation_max_bytes = 4'194'304;

}  // namespace velmo
