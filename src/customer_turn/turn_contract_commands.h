#pragma once
// The page's turn-validation commands in the form the command table takes
// them: owned argument texts in, null or the code out. Each only adapts the
// types of the rules in customer_turn_contract.h and
// question_advisor_turn_contract.h; neither takes a runtime permit or
// touches any state.

#include <string>

#include "common/error_code.h"
#include "common/json_value.h"

namespace velmo::customer_turn::ipc {

// Arguments kind (text) and turn (any JSON value).
Status validate_customer_turn(const std::string& kind, const Json& turn);
Status validate_question_advisor_turn(const std::string& kind, const Json& turn);

}  // namespace velmo::customer_turn::ipc
