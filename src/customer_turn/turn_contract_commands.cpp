/*
 * Exposes the two turn-validation rules under the IPC namespace with the signatures the command
 * table calls.
 */
#include "customer_turn/turn_contract_commands.h"

#include "customer_turn/customer_turn_contract.h"
#include "customer_turn/question_advisor_turn_contract.h"

namespace velmo::customer_turn::ipc {

Status validate_customer_turn(const std::string& kind, const Json& turn) {
    // The qualified name makes lookup reach the rule in velmo rather than this same-named
    // function.
    return velmo::validate_customer_turn(kind, turn);
}

Status validate_question_advisor_turn(const std::string& kind, const Json& turn) {
    return velmo::validate_question_advisor_turn(kind, turn);
}

}  // namespace velmo::customer_turn::ipc
