#include "connector/turn_commands.h"

#include "codex_operations/codex_turn_steps.h"
#include "sidecar_runtime/connector_runtime_gate.h"
#include "common/blocking_pool.h"
#include "turn_types/provider_reply.h"
#include "connector/turn_journal_access.h"
#include "credentials/credential_store.h"
#include "customer_journal/journal_turn_state.h"
#include "customer_journal/typed_canonical_encoding.h"
#include "customer_turn/customer_turn_contract.h"
#include "customer_turn/question_advisor_turn_contract.h"
#include "customer_turn/responses_call.h"

#include <string_view>
#include <variant>

namespace velmo {

// Built from the value, never by reading its text again: the reply nests one
// level deeper than its content, which may already sit at the reader's limit.
shell::JsonRecord provider_reply_record(const ProviderReply& reply) {
    return shell::JsonRecord{provider_reply_to_value(reply)};
}

namespace {

constexpr std::string_view kOpenAiApi = "openai_api";
constexpr std::string_view kCodexSubscription = "codex_subscription";

Status validate_family_turn(TurnFamily family, std::string_view kind, const Json& turn) {
    return family == TurnFamily::customer ? validate_customer_turn(kind, turn)
                                          : validate_question_advisor_turn(kind, turn);
}

// The provider leg of an "openai_api" turn: the stored key (sent exactly as
// stored; only its blankness is judged), then the Responses call. Blocks for
// up to the turn's time limit.
Result<ProviderReply> call_openai_blocking(TurnFamily family, const Json& turn) {
    auto stored = VELMO_TRY(credentials::read_credential(credentials::kOpenAiKeyName));
    if (!stored || credentials::is_blank_credential_text(stored->view())) {
        return fail(error_connector_credential_missing());
    }
    if (family == TurnFamily::customer) return call_responses_for_customer_turn(turn, stored->view());
    return call_responses_for_question_advisor_turn(turn, stored->view());
}

// Runs the call on the blocking pool so the workers stay free. The task only
// hands over trivially copyable values: g++ 12 can destroy the temporaries
// of a co_await expression twice.
asio::awaitable<Result<ProviderReply>> call_openai(TurnFamily family, const Json& turn) {
    const Json* turn_document = &turn;
    Result<ProviderReply> reply =
        co_await run_blocking([family, turn_document] { return call_openai_blocking(family, *turn_document); });
    co_return reply;
}

// What the journal says before an invocation calls anyone: the recorded
// reply of a completed turn, or the journal of a turn now marked started.
using InvocationStart = std::variant<ProviderReply, TurnJournal>;

Result<InvocationStart> begin_invocation(TurnFamily family, const std::string& kind, const Json& turn) {
    VELMO_TRY_STATUS(validate_family_turn(family, kind, turn));
    TurnJournal journal = VELMO_TRY(open_turn_journal(kind, turn, family, turn_journal_setting()));
    // A recorded reply is returned as it stands: the provider is never asked twice.
    if (auto recorded = VELMO_TRY(recover_journal_reply(journal))) return InvocationStart(std::move(*recorded));
    VELMO_TRY_STATUS(journal_mark_started(journal));
    return InvocationStart(std::move(journal));
}

Result<shell::JsonRecord> finish_invocation(const TurnJournal& journal, const ProviderReply& reply) {
    // The page signs and retires a turn by the checksum of its content; a
    // content without one (an integer beyond 2^53 - 1) is refused as an
    // invalid reply before anything is recorded, and the turn stays started.
    if (!typed_canonical_check(reply.content)) return fail(error_connector_turn_response_invalid());
    VELMO_TRY_STATUS(journal_mark_completed(journal, provider_reply_to_value(reply)));
    return provider_reply_record(reply);
}

asio::awaitable<Result<shell::JsonRecord>> invoke_turn(TurnFamily family, std::string kind, Json turn) {
    auto permit = codex::try_acquire_connector_runtime_permit();
    if (!permit) co_return fail(permit.error());

    auto start = begin_invocation(family, kind, turn);
    if (!start) co_return fail(start.error());
    if (auto* recorded = std::get_if<ProviderReply>(&*start)) co_return provider_reply_record(*recorded);
    const TurnJournal& journal = std::get<TurnJournal>(*start);

    // From here on every failure leaves the turn started: whether the
    // provider ran is not known any more.
    // (co_await stays out of conditional expressions: g++ 12 mishandles the
    // temporaries there.)
    std::optional<Result<ProviderReply>> reply;
    if (kind == kCodexSubscription) {
        reply.emplace(co_await codex::codex_control_exchange(turn));
    } else {
        reply.emplace(co_await call_openai(family, turn));
    }
    if (!*reply) co_return fail(reply->error());
    co_return finish_invocation(journal, **reply);
}

// True when the turn is absent from its journal and so needs preparing; a
// completed turn needs nothing (its invocation returns the recorded reply).
Result<bool> turn_needs_preparing(TurnFamily family, const std::string& kind, const Json& turn) {
    VELMO_TRY_STATUS(validate_family_turn(family, kind, turn));
    const TurnJournal journal = VELMO_TRY(open_turn_journal(kind, turn, family, turn_journal_setting()));
    const auto recorded = VELMO_TRY(recover_journal_reply(journal));
    return !recorded.has_value();
}

asio::awaitable<Status> prepare_turn(TurnFamily family, std::string kind, Json turn) {
    auto permit = codex::try_acquire_connector_runtime_permit();
    if (!permit) co_return fail(permit.error());

    const auto needed = turn_needs_preparing(family, kind, turn);
    if (!needed) co_return fail(needed.error());
    if (!*needed) co_return Status{};
    if (kind == kOpenAiApi) co_return credentials::read_openai_api_key();
    Status prepared = co_await codex::codex_control_prepare(turn);
    co_return prepared;
}

// The journal commands share one shape: a permit, the family's journal, one
// operation.
template <typename Operation>
auto with_family_journal(TurnFamily family, const std::string& kind, const Json& turn, Operation operation)
    -> decltype(operation(std::declval<const TurnJournal&>())) {
    auto permit = codex::try_acquire_connector_runtime_permit();
    if (!permit) return fail(permit.error());
    const TurnJournal journal = VELMO_TRY(open_turn_journal(kind, turn, family, turn_journal_setting()));
    return operation(journal);
}

Result<shell::JsonRecord> retire_turn(TurnFamily family, const std::string& kind, const Json& turn,
                                      const std::optional<std::string>& expected) {
    return with_family_journal(family, kind, turn, [&](const TurnJournal& journal) -> Result<shell::JsonRecord> {
        const Retirement retirement = VELMO_TRY(retire_journal_turn(journal, expected));
        return shell::JsonRecord{retirement.to_json()};
    });
}

Result<shell::JsonRecord> recover_turn(TurnFamily family, const std::string& kind, const Json& turn) {
    return with_family_journal(family, kind, turn, [](const TurnJournal& journal) -> Result<shell::JsonRecord> {
        const auto recorded = VELMO_TRY(recover_journal_reply(journal));
        if (!recorded) return shell::JsonRecord{Json()};
        return provider_reply_record(*recorded);
    });
}

Result<shell::JsonRecord> turn_retirement(TurnFamily family, const std::string& kind, const Json& turn) {
    return with_family_journal(family, kind, turn, [](const TurnJournal& journal) -> Result<shell::JsonRecord> {
        const TurnJournalState state = VELMO_TRY(read_journal_state(journal));
        if (const auto* retired = std::get_if<JournalRetired>(&state)) {
            return shell::JsonRecord{retired->retirement.to_json()};
        }
        return shell::JsonRecord{Json()};
    });
}

Status assert_turn_absent(TurnFamily family, const std::string& kind, const Json& turn) {
    auto permit = codex::try_acquire_connector_runtime_permit();
    if (!permit) return fail(permit.error());
    VELMO_TRY_STATUS(validate_family_turn(family, kind, turn));
    const TurnJournal journal = VELMO_TRY(open_turn_journal(kind, turn, family, turn_journal_setting()));
    return assert_journal_entry_absent(journal);
}

}  // namespace

asio::awaitable<Status> prepare_customer_turn(std::string kind, Json turn) {
    Status prepared = co_await prepare_turn(TurnFamily::customer, std::move(kind), std::move(turn));
    co_return prepared;
}

asio::awaitable<Status> prepare_question_advisor_turn(std::string kind, Json turn) {
    Status prepared = co_await prepare_turn(TurnFamily::question_advisor, std::move(kind), std::move(turn));
    co_return prepared;
}

asio::awaitable<Result<shell::JsonRecord>> invoke_customer_turn(std::string kind, Json turn) {
    Result<shell::JsonRecord> reply = co_await invoke_turn(TurnFamily::customer, std::move(kind), std::move(turn));
    co_return reply;
}

asio::awaitable<Result<shell::JsonRecord>> invoke_question_advisor_turn(std::string kind, Json turn) {
    Result<shell::JsonRecord> reply = co_await invoke_turn(TurnFamily::question_advisor, std::move(kind), std::move(turn));
    co_return reply;
}

Result<shell::JsonRecord> retire_customer_turn(const std::string& kind, const Json& turn,
                                               const std::optional<std::string>& expected_response_checksum) {
    return retire_turn(TurnFamily::customer, kind, turn, expected_response_checksum);
}

Result<shell::JsonRecord> retire_question_advisor_turn(const std::string& kind, const Json& turn,
                                                       const std::optional<std::string>& expected_response_checksum) {
    return retire_turn(TurnFamily::question_advisor, kind, turn, expected_response_checksum);
}

Result<shell::JsonRecord> recover_customer_turn(const std::string& kind, const Json& turn) {
    return recover_turn(TurnFamily::customer, kind, turn);
}

Result<shell::JsonRecord> recover_question_advisor_turn(const std::string& kind, const Json& turn) {
    return recover_turn(TurnFamily::question_advisor, kind, turn);
}

Result<shell::JsonRecord> customer_turn_retirement(const std::string& kind, const Json& turn) {
    return turn_retirement(TurnFamily::customer, kind, turn);
}

Result<shell::JsonRecord> question_advisor_turn_retirement(const std::string& kind, const Json& turn) {
    return turn_retirement(TurnFamily::question_advisor, kind, turn);
}

Status assert_customer_turn_absent(const std::string& kind, const Json& turn) {
    return assert_turn_absent(TurnFamily::customer, kind, turn);
}

Status assert_question_advisor_turn_absent(const std::string& kind, const Json& turn) {
    return assert_turn_absent(TurnFamily::question_advisor, kind, turn);
}

}  // namespace velmo
