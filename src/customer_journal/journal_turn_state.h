#pragma once
// The journal state of one turn, read from its entry files, and the
// operations that the turn commands perform on it: mark started before the
// provider call, record the reply after it, refuse a turn that already has a
// record, recover a recorded reply, and retire the turn once its result was
// handed back.

#include "common/error_code.h"
#include "turn_types/provider_reply.h"
#include "customer_journal/journal_scope.h"

#include <optional>
#include <string>
#include <variant>

namespace velmo {

// {"response_checksum_sha256": checksum or null}
struct Retirement {
    std::optional<std::string> response_checksum_sha256;
    Json to_json() const;
    friend bool operator==(const Retirement&, const Retirement&) = default;
};

struct JournalAbsent {};
struct JournalStarted {};
struct JournalCompleted {
    Json reply;  // the recorded reply object
};
struct JournalRetired {
    Retirement retirement;
};
using TurnJournalState = std::variant<JournalAbsent, JournalStarted, JournalCompleted, JournalRetired>;

Result<TurnJournalState> read_journal_state(const TurnJournal& journal);
Status journal_mark_started(const TurnJournal& journal);
Status journal_mark_completed(const TurnJournal& journal, const Json& reply);
Status assert_journal_entry_absent(const TurnJournal& journal);
// The recorded reply object of a completed turn as stored; empty for a turn
// never journalled.
Result<std::optional<Json>> recover_journal_reply_value(const TurnJournal& journal);
// The same read as a provider reply; "connector_journal_invalid" when the
// recorded object does not read as one.
Result<std::optional<ProviderReply>> recover_journal_reply(const TurnJournal& journal);
Result<Retirement> retire_journal_turn(const TurnJournal& journal, const std::optional<std::string>& expected_checksum);

// The response checksum of a recorded reply: the typed canonical checksum of
// its member "content".
Result<std::string> journal_response_checksum(const Json& reply);

}  // namespace velmo
