#pragma once
// The rules of a question-advisor turn (a QuestionAdvisorTurn): the model call
// of the question check, whose profile, effort, tools, metadata, output schema
// and input layout are all prescribed, and five of whose six checksums are
// recomputed here.

#include <string_view>

#include "common/error_code.h"
#include "common/json_value.h"

namespace velmo {

class ContractManifestSlot;

// The rules. Codes: "connector_turn_contract_invalid",
// "connector_idempotency_invalid", "connector_model_not_reviewed",
// "connector_advisor_checksum_mismatch", and
// "connector_contract_manifest_invalid" passed on from the manifest. The
// requested-model list and the AdvisorResult schema are read from the
// compiled-in contract document, parsed once for the process.
Status check_question_advisor_turn(const Json& turn);
// The same rules against another manifest and contract document (tests).
Status check_question_advisor_turn(const Json& turn, ContractManifestSlot& manifest,
                                   std::string_view contract_document);

// The kind gate ("connector_interactive_runtime_unavailable"), the rules, and
// then the turn's connector_kind must equal the kind argument
// ("connector_turn_contract_invalid" otherwise). Also the body of the
// validate_question_advisor_turn command.
Status validate_question_advisor_turn(std::string_view kind, const Json& turn);

}  // namespace velmo
