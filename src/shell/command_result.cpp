#include "shell/command_result.h"

namespace velmo::shell {

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string code_rejection(const std::string& code) { return compact_json(nlohmann::json(code)); }

}  // namespace velmo::shell
