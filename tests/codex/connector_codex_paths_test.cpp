// The connector commands' "codex_subscription" paths against the sidecar
// double and the runtime state, in process: what a live session or a bound
// runtime does to them, and the capability run's time limit.

#include "sidecar_runtime/codex_runtime_state.h"
#include "connector/capability_check.h"
#include "connector/connector_invocation_command.h"
#include "connector/connector_preflight.h"
#include "sidecar_test_support.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using codex::testing::run_task;
using codex::testing::SidecarScratch;

// Maps a result of any value type to "ok" or to its error code, so every command's outcome fits
// one column of the case table.
template <typename T>
std::string code_of(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// Sets the runtime state for one test and clears it again afterwards.
class RuntimeStateFixture {
public:
    // Sets up the state for one case: live adds one session, bound_model stores the binding
    // {"model": ...}, and the clean-up flag is set as given.
    RuntimeStateFixture(bool live, std::optional<std::string> bound_model, bool cleanup_unconfirmed) {
        auto guard = codex::codex_runtime_state().try_lock();
        if (live) (*guard)->sessions.push_back(codex::CodexSessionEntry{"invocation", "owner", nullptr});
        if (bound_model) (*guard)->binding = Json{{"model", *bound_model}};
        (*guard)->cleanup_unconfirmed = cleanup_unconfirmed;
    }
    // Resets all three parts, so the next case and the next test start idle, unbound and with the
    // flag clear.
    ~RuntimeStateFixture() {
        auto guard = codex::codex_runtime_state().try_lock();
        (*guard)->sessions.clear();
        (*guard)->binding.reset();
        (*guard)->cleanup_unconfirmed = false;
    }
};

// A fixed invocation whose required model revision equals the model the test checks against. Its 1
// s timeouts keep any run that does start short.
ConnectorInvocation invocation() {
    ConnectorInvocation i;
    i.task.system_contract = "Answer as the schema says.";
    i.task.payload = Json::object();
    i.task.response_schema_name = "answer";
    i.task.response_schema = Json::object();
    i.task.max_output_tokens = 100;
    i.task.timeout_seconds = 1;
    i.task.decoding_parameters = Json{{"tools", "disabled"}};
    i.task.idempotency_key = "task-key-1";
    i.requiredModelRevision = "gpt-6.1-sol";
    i.timeoutSeconds = 1;
    i.maxOutputTokens = 100;
    i.protocolVersion = "v2";
    i.safetyIdentifier = std::string(64, 'a');
    return i;
}

// The preflight, the capability check and invoke_connector must each decide from the runtime state
// before starting anything. The only sidecar start allowed is the "run" that invoke_connector
// makes in the unbound, idle case.
TEST(ConnectorCodexPaths, RuntimeStateDecidesBeforeAnySidecarStarts) {
    SidecarScratch scratch;
    // Every step the commands might run ends cleanly, so any refusal in the table comes from the
    // state and not from the sidecar.
    scratch.scenario({{"status", {{"exit_code", 0}}}, {"run", {{"stdout", "{}"}}}, {"capability", {{"stdout", "{}"}}}});
    const std::string model = "gpt-6.1-sol";
    struct Case {
        const char* name;
        bool live;
        std::optional<std::string> bound;
        bool cleanup;
        const char* preflight;
        const char* capability;
        const char* invoke;
    };
    const Case cases[] = {
        // A live session bound to the model passes the preflight without a
        // status run; the one-shot runs refuse to start beside it.
        {"live, same model", true, model, false, "ok", "connector_runtime_busy", "connector_runtime_busy"},
        {"bound elsewhere, nothing live", false, "gpt-6-astra", false, "connector_codex_session_binding_mismatch",
         "connector_codex_session_binding_mismatch", "connector_sidecar_response_invalid"},
        {"cleanup unconfirmed", true, "gpt-6-astra", true, "connector_codex_cleanup_unconfirmed",
         "connector_codex_cleanup_unconfirmed", "connector_codex_cleanup_unconfirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeStateFixture state(c.live, c.bound, c.cleanup);
        // Starts are counted from here, so only this case's starts are checked in the loop below.
        const std::size_t starts_before = scratch.records("start").size();
        EXPECT_EQ(code_of(run_task(connector_preflight("codex_subscription", model))), c.preflight);
        EXPECT_EQ(code_of(run_task(connector_capability_check("codex_subscription", model, "reference"))),
                  c.capability);
        // invoke_connector looks at no binding: only the clean-up flag and live sessions stop it.
        EXPECT_EQ(code_of(run_task(invoke_connector("codex_subscription", invocation()))), c.invoke);
        const auto starts = scratch.records("start");
        // Any start in this case must be the "run" step; a "status" or "capability" start would
        // mean the state check was skipped.
        for (std::size_t i = starts_before; i < starts.size(); ++i) {
            EXPECT_EQ(starts[i]["argv"][1], "run") << "only the unbound, idle case runs the sidecar";
        }
        // The capability check writes a diagnostics folder only when it opens a session, so its
        // absence proves each refusal came first.
        EXPECT_FALSE(std::filesystem::exists(scratch.diagnostics_folder())) << "no capability session was opened";
    }
    scratch.expect_nothing_left();
}

// The capability step sleeps 20 s. The check must end it with "connector_sidecar_timeout" within
// 10 s, record the failure in diagnostics and write no receipt.
TEST(ConnectorCodexPaths, CapabilityRunThatOverstaysIsEndedAndRecorded) {
    SidecarScratch scratch;
    const auto data = scratch.folder() / "data";
    // The old XDG_DATA_HOME is saved so it can be restored at the end. Pointing it into the
    // scratch folder makes the receipt check look at a folder that only this test uses.
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    scratch.scenario({{"status", {{"exit_code", 0}}}, {"capability", {{"sleep_ms", 20'000}}}});

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(run_task(connector_capability_check("codex_subscription", "gpt-6.1-sol", "reference"))),
              "connector_sidecar_timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    scratch.expect_nothing_left();

    std::vector<std::string> events;
    json first_failure;
    // Events from every diagnostics file are joined in directory order; first_failure is taken
    // from the last file read.
    for (const auto& entry : std::filesystem::directory_iterator(scratch.diagnostics_folder())) {
        std::ifstream in(entry.path());
        const json document = json::parse(in);
        for (const auto& event : document["events"]) events.push_back(event["event"]);
        first_failure = document["first_failure"];
    }
    // The run started and ended its capability step, with no event in between beyond the sidecar's
    // start.
    EXPECT_EQ(events, (std::vector<std::string>{"native_start", "capability_start", "sidecar_started", "capability_end"}));
    EXPECT_EQ(first_failure["code"], "connector_sidecar_timeout");
    // A timed-out capability run leaves no receipt folder under the data home.
    EXPECT_FALSE(std::filesystem::exists(data / "VELMO" / "capability-receipts"));
    // Puts the variable back as it was, or removes it, so later tests see the process's own
    // environment.
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace velmo
