#pragma once
// The delivery commands as the command table calls them.

#include "common/error_code.h"
#include "common/json_value.h"

#include <string>

namespace velmo::customer_journal::ipc {

Result<std::string> seal_customer_delivery(const Json& identity, const Json& value);
Result<Json> open_customer_delivery(const Json& identity, const std::string& ciphertext);

}  // namespace velmo::customer_journal::ipc
