#pragma once
// The twelve turn commands of the page: preparing and invoking a turn of
// either family, and the journal commands around them (recover, retirement,
// retire, assert absent). Each takes one run permit without waiting as its
// first step and gives it back before the page is answered.

#include "common/error_code.h"
#include "common/json_value.h"
#include "shell/command_result.h"
#include "turn_types/provider_reply.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace velmo {

// A provider reply as the page receives it: the eight members in their fixed
// order, the members of objects inside content sorted. Content at the depth
// limit comes back whole.
shell::JsonRecord provider_reply_record(const ProviderReply& reply);

// Asynchronous: run as detached tasks on the run time.
asio::awaitable<Status> prepare_customer_turn(std::string kind, Json turn);
asio::awaitable<Status> prepare_question_advisor_turn(std::string kind, Json turn);
asio::awaitable<Result<shell::JsonRecord>> invoke_customer_turn(std::string kind, Json turn);
asio::awaitable<Result<shell::JsonRecord>> invoke_question_advisor_turn(std::string kind, Json turn);

// Synchronous: run on the main thread; they never wait for a permit.
Result<shell::JsonRecord> retire_customer_turn(const std::string& kind, const Json& turn,
                                               const std::optional<std::string>& expected_response_checksum);
Result<shell::JsonRecord> retire_question_advisor_turn(const std::string& kind, const Json& turn,
                                                       const std::optional<std::string>& expected_response_checksum);
Result<shell::JsonRecord> recover_customer_turn(const std::string& kind, const Json& turn);
Result<shell::JsonRecord> recover_question_advisor_turn(const std::string& kind, const Json& turn);
Result<shell::JsonRecord> customer_turn_retirement(const std::string& kind, const Json& turn);
Result<shell::JsonRecord> question_advisor_turn_retirement(const std::string& kind, const Json& turn);
Status assert_customer_turn_absent(const std::string& kind, const Json& turn);
Status assert_question_advisor_turn_absent(const std::string& kind, const Json& turn);

}  // namespace velmo
