#include "customer_journal/journal_turn_state.h"

#include "common/sha256.h"
#include "common/utf8_check.h"
#include "customer_journal/journal_entry_file.h"
#include "customer_journal/typed_canonical_encoding.h"

namespace velmo {
namespace {

Result<Retirement> parse_retirement(const Json& reply) {
    if (!reply.is_object() || reply.size() != 1 || !reply.contains("response_checksum_sha256"))
        return fail(error_connector_journal_invalid());
    const Json& checksum = reply["response_checksum_sha256"];
    if (checksum.is_null()) return Retirement{};
    if (checksum.is_string() && is_lower_hex_sha256(checksum.get_ref<const std::string&>()))
        return Retirement{checksum.get<std::string>()};
    return fail(error_connector_journal_invalid());
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The files that a retirement clears: the turn's "started" and "completed"
// entries and the temporary files left by interrupted writes of those phases.
bool is_cleared_by_retirement(std::string_view name, std::string_view entry_key) {
    for (JournalPhase phase : {JournalPhase::completed, JournalPhase::started}) {
        const std::string entry = journal_entry_name(entry_key, phase);
        if (name == entry) return true;
        const std::string temporary_prefix = "." + entry + ".";
        if (starts_with(name, temporary_prefix) && ends_with(name, ".tmp")) return true;
    }
    return false;
}

Status clear_retired_turn(const TurnJournal& journal) {
    std::error_code error;
    auto names = journal.folder().list(error);
    if (!names) return fail(error_connector_journal_io_failed());
    for (const std::string& name : *names) {
        if (!is_valid_utf8(name) || !is_cleared_by_retirement(name, journal.entry_key())) continue;
        const std::error_code removed = journal.folder().remove_file(name);
        // A file already removed by a concurrent retirement is no failure.
        if (removed && removed != std::errc::no_such_file_or_directory) return fail(error_connector_journal_io_failed());
    }
    return {};
}

}  // namespace

Json Retirement::to_json() const {
    Json value = Json::object();
    value["response_checksum_sha256"] = response_checksum_sha256 ? Json(*response_checksum_sha256) : Json(nullptr);
    return value;
}

Result<std::string> journal_response_checksum(const Json& reply) {
    if (!reply.is_object() || !reply.contains("content")) return fail(error_connector_journal_invalid());
    return typed_canonical_checksum(reply["content"]);
}

namespace {

Result<std::optional<TurnJournalState>> read_retired_state(const TurnJournal& journal) {
    auto retired = VELMO_TRY(read_journal_entry(journal, JournalPhase::retired));
    if (!retired) return std::optional<TurnJournalState>();
    return std::optional<TurnJournalState>(JournalRetired{VELMO_TRY(parse_retirement(retired->reply))});
}

Result<TurnJournalState> read_live_state(const TurnJournal& journal) {
    auto started = VELMO_TRY(read_journal_entry(journal, JournalPhase::started));
    auto completed = VELMO_TRY(read_journal_entry(journal, JournalPhase::completed));
    if (!started && !completed) return TurnJournalState(JournalAbsent{});
    if (started && !completed) return TurnJournalState(JournalStarted{});
    if (started && completed) return TurnJournalState(JournalCompleted{std::move(completed->reply)});
    return fail(error_connector_journal_invalid());
}

}  // namespace

Result<TurnJournalState> read_journal_state(const TurnJournal& journal) {
    if (!is_lower_hex_sha256(journal.entry_key()) || !is_lower_hex_sha256(journal.request_sha256()))
        return fail(error_connector_journal_invalid());
    if (auto retired = VELMO_TRY(read_retired_state(journal))) return std::move(*retired);
    Result<TurnJournalState> live = read_live_state(journal);
    // A retirement writes its entry before it clears the others, in the
    // folder's order. One that ran while they were read above (leaving a
    // completed entry without its started one, or a file gone between its
    // check and its opening) has left its entry by now, and it is the state.
    if (auto retired = VELMO_TRY(read_retired_state(journal))) return std::move(*retired);
    return live;
}

Status journal_mark_started(const TurnJournal& journal) {
    const TurnJournalState state = VELMO_TRY(read_journal_state(journal));
    if (!std::holds_alternative<JournalAbsent>(state)) return fail(error_connector_provider_outcome_uncertain());
    return write_journal_entry(journal, JournalPhase::started, nullptr);
}

Status journal_mark_completed(const TurnJournal& journal, const Json& reply) {
    if (!reply.is_object()) return fail(error_connector_journal_invalid());
    // A reply whose response checksum cannot be taken could never be retired
    // with it, nor without it: refused before it is recorded, the turn stays
    // started, which a retirement without a checksum settles.
    const auto content = reply.find("content");
    if (content == reply.end()) return fail(error_connector_journal_invalid());
    // Reading the state changes nothing, so it comes first here, and an
    // unsound reply is still refused before any failure of the read is
    // answered. In the usual case, a started turn, one walk over the reply
    // (of up to megabytes) checks its content and counts its record on the
    // file's thread while the text is written; any fault it finds refuses
    // the reply.
    const auto state = read_journal_state(journal);
    if (state && std::holds_alternative<JournalStarted>(*state)) {
        Status written = write_completed_journal_entry(journal, reply, *content, typed_canonical_value_ok);
        if (written || written.error() != error_connector_journal_conflict()) return written;
        // Lost the publication race: an equal reply recorded by the winner is
        // the same outcome.
        const TurnJournalState now = VELMO_TRY(read_journal_state(journal));
        if (const auto* completed = std::get_if<JournalCompleted>(&now); completed && json_equal(completed->reply, reply))
            return {};
        return fail(error_connector_journal_conflict());
    }
    // Otherwise the reply is checked alone. One no text can be written for
    // but whose content passes meets its state as any other does.
    const auto counted = journal_completed_record_size(journal.request_sha256(), reply, *content, typed_canonical_value_ok);
    if (!counted && (counted.error() == JsonWriteError::refused_by_check || !typed_canonical_check(*content)))
        return fail(error_connector_journal_invalid());
    if (!state) return fail(state.error());
    if (const auto* completed = std::get_if<JournalCompleted>(&*state)) {
        if (json_equal(completed->reply, reply)) return {};
        return fail(error_connector_journal_conflict());
    }
    return fail(error_connector_journal_conflict());
}

Status assert_journal_entry_absent(const TurnJournal& journal) {
    const TurnJournalState state = VELMO_TRY(read_journal_state(journal));
    if (std::holds_alternative<JournalAbsent>(state)) return {};
    if (std::holds_alternative<JournalStarted>(state)) return fail(error_connector_provider_outcome_uncertain());
    if (std::holds_alternative<JournalCompleted>(state)) return fail(error_connector_provider_response_recorded());
    return fail(error_connector_turn_retired());
}

Result<std::optional<Json>> recover_journal_reply_value(const TurnJournal& journal) {
    TurnJournalState state = VELMO_TRY(read_journal_state(journal));
    if (std::holds_alternative<JournalAbsent>(state)) return std::optional<Json>();
    if (std::holds_alternative<JournalStarted>(state)) return fail(error_connector_provider_outcome_uncertain());
    if (auto* completed = std::get_if<JournalCompleted>(&state)) return std::optional<Json>(std::move(completed->reply));
    return fail(error_connector_turn_retired());
}

Result<std::optional<ProviderReply>> recover_journal_reply(const TurnJournal& journal) {
    const std::optional<Json> recorded = VELMO_TRY(recover_journal_reply_value(journal));
    if (!recorded) return std::optional<ProviderReply>();
    auto reply = parse_provider_reply_object(*recorded);
    if (!reply) return fail(error_connector_journal_invalid());
    return std::optional<ProviderReply>(std::move(*reply));
}

Result<Retirement> retire_journal_turn(const TurnJournal& journal, const std::optional<std::string>& expected_checksum) {
    if (expected_checksum && !is_lower_hex_sha256(*expected_checksum)) return fail(error_connector_journal_invalid());
    const TurnJournalState state = VELMO_TRY(read_journal_state(journal));
    std::optional<std::string> checksum;
    if (const auto* completed = std::get_if<JournalCompleted>(&state)) {
        checksum = VELMO_TRY(journal_response_checksum(completed->reply));
    } else if (const auto* retired = std::get_if<JournalRetired>(&state)) {
        checksum = retired->retirement.response_checksum_sha256;
    }
    if (expected_checksum && (!checksum || *checksum != *expected_checksum))
        return fail(error_connector_delivery_checksum_mismatch());
    Retirement retirement{checksum};
    if (!std::holds_alternative<JournalRetired>(state)) {
        const Json reply = retirement.to_json();
        VELMO_TRY_STATUS(write_journal_entry(journal, JournalPhase::retired, &reply));
    }
    VELMO_TRY_STATUS(clear_retired_turn(journal));
    return retirement;
}

}  // namespace velmo
