#pragma once
// The modes of velmo-codex-sidecar. Each returns the process's exit code and
// writes its own standard output: on success the mode's document, on failure
// at most one failure report. Standard error is never used for data.
#include <string>
#include <vector>

#include "common/error_code.h"
#include "common/json_value.h"
#include "sidecar/codex_turn.h"

namespace velmo::sidecar {

int run_status_mode();
int run_login_mode();
int run_logout_mode();
int run_home_mode(bool prepare);
int run_invocation_mode();
int run_capability_mode(const std::string& model);
int run_runtime_mode(bool advisor);

// The failure report as one compact JSON object (no line feed).
std::string failure_report(const SidecarFailure& failure);
// Writes text to standard output in full; false when it cannot.
bool write_stdout(const std::string& text);
// Writes the failure report and gives the failure exit code.
int fail_with(const SidecarFailure& failure);
int fail_with(const char* code);

// What a turn document asks the Codex program to do.
struct TurnPlan {
    std::string model;
    std::string instructions;
    std::string prompt;
    Json output_schema;
    std::optional<std::string> reasoning_effort;
    double timeout_seconds = 0;
};
Result<TurnPlan> plan_from_turn(const Json& turn);
Result<TurnPlan> plan_from_invocation(const Json& invocation, std::uint64_t& max_output_tokens);

// The ProviderReply of an exchange: content shaped as a finished Responses
// reply without a model, built from the model's answer and usage.
Json exchange_reply(const TurnAnswer& answer);
// The ProviderReply of a "run": the model's JSON object as content.
Json invocation_reply(const TurnAnswer& answer);
// The capability receipt of a passed check.
Json capability_receipt(const std::string& model, const TurnAnswer& answer, const std::string& codex_version,
                        std::uint64_t started_ms, std::uint64_t completed_ms, const std::string& contract_sha256);

}  // namespace velmo::sidecar
