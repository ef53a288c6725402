// Reading the desktop's documents into what one Codex call needs.
#include <cmath>
#include <utility>

#include "common/json_writer.h"
#include "sidecar/sidecar_modes.h"

namespace velmo::sidecar {
namespace {

// Every refusal about content that a prompt cannot carry uses this one code, apart from the
// control-invalid code used for malformed documents.
ErrorCode unsupported() { return ErrorCode("connector_codex_turn_unsupported"); }

// The text of one input item: a string content, or the text parts of a
// content array. Items without text (tool results, images) cannot be carried
// by a prompt and refuse the turn.
Result<std::string> item_text(const Json& item) {
    if (!item.is_object()) return fail(unsupported());
    auto content = item.find("content");
    if (content == item.end()) return fail(unsupported());
    // A string content is used as it stands, even when it is empty. An empty array, by contrast,
    // is refused.
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array() || content->empty()) return fail(unsupported());
    std::string text;
    for (const auto& part : *content) {
        if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) return fail(unsupported());
        // Text parts are joined with one line feed, so parts "a" and "b" give "a\nb".
        if (!text.empty()) text += "\n";
        text += part["text"].get<std::string>();
    }
    return text;
}

// Finds a field by name in an object or by position in an array, so a document can be read in
// either shape. A missing name, an out-of-range index or any other kind of holder gives null. For
// example, for the array ["t","m"] and index 1 it gives "m", and the name is ignored.
const Json* member(const Json& holder, const char* name, std::size_t index) {
    if (holder.is_object()) {
        auto it = holder.find(name);
        return it == holder.end() ? nullptr : &*it;
    }
    if (holder.is_array() && index < holder.size()) return &holder[index];
    return nullptr;
}

}  // namespace

Result<TurnPlan> plan_from_turn(const Json& turn) {
    if (!turn.is_object() || !turn.contains("body") || !turn["body"].is_object()) return fail(error_connector_codex_control_invalid());
    const Json& body = turn["body"];
    TurnPlan plan;
    if (!body.contains("model") || !body["model"].is_string() || !body.contains("instructions") ||
        !body["instructions"].is_string() || !body.contains("input") || !body["input"].is_array() ||
        body["input"].empty())
        return fail(error_connector_codex_control_invalid());
    // The values are compared as JSON, so a requested identifier that is not the same string as
    // the body's model refuses the turn.
    if (turn.contains("requested_model_identifier") && turn["requested_model_identifier"] != body["model"])
        return fail(error_connector_codex_control_invalid());
    plan.model = body["model"].get<std::string>();
    plan.instructions = body["instructions"].get<std::string>();
    // The turn's own function tools cannot be offered through the Codex
    // program, and its machine tools are off; a turn that lists tools is not
    // run at all rather than run without them.
    if (body.contains("tools") && !(body["tools"].is_array() && body["tools"].empty())) return fail(unsupported());
    const Json& input = body["input"];
    // A single item that has no role, or has the role "user", is sent as bare text. Any other
    // input labels every item by role: user "hi" then assistant "ok" become
    // "[user]\nhi\n\n[assistant]\nok". A missing or non-string role counts as "user".
    if (input.size() == 1 && (!input[0].contains("role") || input[0]["role"] == "user")) {
        plan.prompt = VELMO_TRY(item_text(input[0]));
    } else {
        for (const auto& item : input) {
            std::string role = item.is_object() && item.contains("role") && item["role"].is_string()
                                   ? item["role"].get<std::string>()
                                   : "user";
            if (!plan.prompt.empty()) plan.prompt += "\n\n";
            plan.prompt += "[" + role + "]\n" + VELMO_TRY(item_text(item));
        }
    }
    // Structured output is required: the turn is refused unless body.text.format.schema is present
    // and is an object.
    const Json* schema = nullptr;
    if (body.contains("text") && body["text"].is_object() && body["text"].contains("format") &&
        body["text"]["format"].is_object() && body["text"]["format"].contains("schema"))
        schema = &body["text"]["format"]["schema"];
    if (!schema || !schema->is_object()) return fail(error_connector_codex_control_invalid());
    plan.output_schema = *schema;
    // Reasoning effort is optional. A non-string value is ignored rather than refused.
    if (body.contains("reasoning") && body["reasoning"].is_object() && body["reasoning"].contains("effort") &&
        body["reasoning"]["effort"].is_string())
        plan.reasoning_effort = body["reasoning"]["effort"].get<std::string>();
    if (!turn.contains("timeout_seconds") || !turn["timeout_seconds"].is_number())
        return fail(error_connector_codex_control_invalid());
    plan.timeout_seconds = turn["timeout_seconds"].get<double>();
    // The timeout must be finite and in (0, 600]: 600 passes, while 0 and 600.5 are refused.
    if (!std::isfinite(plan.timeout_seconds) || plan.timeout_seconds <= 0 || plan.timeout_seconds > 600)
        return fail(error_connector_codex_control_invalid());
    return plan;
}

// Reads the invocation's fields at positions 0, 1, 3 and 4 and the task's fields at 0, 1, 3, 6 and
// 7 when they are arrays. max_output_tokens is written only on success, so any failure leaves it
// unchanged.
Result<TurnPlan> plan_from_invocation(const Json& invocation, std::uint64_t& max_output_tokens) {
    const Json* task = member(invocation, "task", 0);
    const Json* model = member(invocation, "requiredModelRevision", 1);
    const Json* timeout = member(invocation, "timeoutSeconds", 3);
    const Json* max_tokens = member(invocation, "maxOutputTokens", 4);
    // The token limit must be an unsigned integer. A negative or fractional number refuses the
    // invocation.
    if (!task || !model || !timeout || !max_tokens || !model->is_string() || !timeout->is_number() ||
        !max_tokens->is_number_unsigned())
        return fail(error_connector_task_contract_invalid());
    const Json* contract = member(*task, "system_contract", 0);
    const Json* payload = member(*task, "payload", 1);
    const Json* schema = member(*task, "response_schema", 3);
    const Json* decoding = member(*task, "decoding_parameters", 6);
    const Json* feedback = member(*task, "repair_feedback", 7);
    if (!contract || !payload || !schema || !decoding || !contract->is_string() || !payload->is_object() ||
        !schema->is_object() || !decoding->is_object())
        return fail(error_connector_task_contract_invalid());
    // Tools must be exactly the string "disabled". If they are absent or set to anything else, the
    // invocation is refused with its own code.
    if (!decoding->contains("tools") || (*decoding)["tools"] != "disabled") return fail(error_connector_tools_not_disabled());
    TurnPlan plan;
    plan.model = model->get<std::string>();
    plan.instructions = contract->get<std::string>();
    // The payload is written with sorted keys, so equal payloads give the same prompt text.
    plan.prompt = write_json_sorted(*payload);
    // Repair feedback is optional, and null means none. Each string becomes one bullet: ["too
    // long"] appends "\n\nThe previous answer was refused:\n- too long". A single non-string line
    // refuses the whole invocation.
    if (feedback && !feedback->is_null()) {
        if (!feedback->is_array()) return fail(error_connector_task_contract_invalid());
        plan.prompt += "\n\nThe previous answer was refused:";
        for (const auto& line : *feedback) {
            if (!line.is_string()) return fail(error_connector_task_contract_invalid());
            plan.prompt += "\n- " + line.get<std::string>();
        }
    }
    plan.output_schema = *schema;
    if (decoding->contains("reasoning_effort") && (*decoding)["reasoning_effort"].is_string())
        plan.reasoning_effort = (*decoding)["reasoning_effort"].get<std::string>();
    plan.timeout_seconds = timeout->get<double>();
    // Uses the same bounds as plan_from_turn but reports them under the task-contract code.
    if (!std::isfinite(plan.timeout_seconds) || plan.timeout_seconds <= 0 || plan.timeout_seconds > 600)
        return fail(error_connector_task_contract_invalid());
    max_output_tokens = max_tokens->get<std::uint64_t>();
    return plan;
}

namespace {

// Both reply shapes carry the answer's token counts; the sidecar never knows the
// served revision or the cost, so those stay empty.
Json reply_around(Json content, const TurnAnswer& answer) {
    Json reply = Json::object();
    reply["content"] = std::move(content);
    reply["input_tokens"] = answer.input_tokens;
    reply["output_tokens"] = answer.output_tokens;
    // Unknown facts are still written, as null, and cost_known is set to false.
    reply["served_provider_model_revision"] = nullptr;
    reply["provider_reported_model_identifier"] = nullptr;
    reply["cost_known"] = false;
    reply["estimated_customer_cost"] = nullptr;
    reply["currency"] = nullptr;
    return reply;
}

}  // namespace

// The answer text is wrapped as a completed response holding one completed assistant message with
// a single output_text part and no annotations. The token counts appear twice: in the content's
// usage and again at the reply's top level.
Json exchange_reply(const TurnAnswer& answer) {
    Json text_part = Json::object();
    text_part["type"] = "output_text";
    text_part["text"] = answer.text;
    text_part["annotations"] = Json::array();
    Json message = Json::object();
    message["type"] = "message";
    message["role"] = "assistant";
    message["status"] = "completed";
    message["content"] = Json::array({text_part});
    Json usage = Json::object();
    usage["input_tokens"] = answer.input_tokens;
    usage["output_tokens"] = answer.output_tokens;
    Json content = Json::object();
    content["object"] = "response";
    content["status"] = "completed";
    content["output"] = Json::array({message});
    content["usage"] = usage;
    return reply_around(std::move(content), answer);
}

Json invocation_reply(const TurnAnswer& answer) {
    // The content is the model's JSON value itself, not its text.
    return reply_around(answer.value, answer);
}

Json capability_receipt(const std::string& model, const TurnAnswer& answer, const std::string& codex_version,
                        std::uint64_t started_ms, std::uint64_t completed_ms, const std::string& contract_sha256) {
    Json receipt = Json::object();
    // The fixed fields record a passed outcome, no tool actions and no reported model identifier.
    receipt["schema_version"] = "velmo-codex-capability-receipt-v2";
    receipt["runtime_transport"] = "customer_app_server";
    receipt["requested_model_identifier"] = model;
    receipt["provider_reported_model_identifier"] = nullptr;
    receipt["tool_action_count"] = 0;
    receipt["input_tokens"] = answer.input_tokens;
    receipt["output_tokens"] = answer.output_tokens;
    receipt["outcome"] = "passed";
    // The version is joined by literal concatenation, so the macro must expand to a string
    // literal.
    receipt["sdk_version"] = "velmo-codex-sidecar " VELMO_SIDECAR_VERSION;
    receipt["codex_version"] = codex_version;
    // Times carry a "unix-ms:" prefix, so a started_ms of 1700 gives "unix-ms:1700".
    receipt["started_at"] = "unix-ms:" + std::to_string(started_ms);
    receipt["completed_at"] = "unix-ms:" + std::to_string(completed_ms);
    receipt["request_contract_sha256"] = contract_sha256;
    return receipt;
}

}  // namespace velmo::sidecar
