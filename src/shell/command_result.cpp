/*
 * Thin wrappers over the JSON writer: sorted members, record order or a plain string. A rejection
 * code becomes a JSON string through the sorted writer.
 */
#include "shell/command_result.h"

#include "common/json_writer.h"

namespace velmo::shell {

std::string sorted_reply(const Json& value) { return write_json_sorted(value); }

std::string record_reply(const Json& value) { return write_json_record(value); }

std::string string_reply(std::string_view text) { return write_json_string(text); }

std::string code_rejection(const std::string& code) { return write_json_sorted(Json(code)); }

}  // namespace velmo::shell
