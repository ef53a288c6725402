#pragma once
// The entry files of one turn: one small encrypted file per phase ("CJ1"),
// written once under a temporary name, flushed, and published under its final
// name with a hard link, so an existing entry is never replaced and no reader
// ever sees half a file.

#include "common/error_code.h"
#include "common/json_writer.h"
#include "customer_journal/journal_scope.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

enum class JournalPhase { started, completed, retired };

std::string_view journal_phase_name(JournalPhase phase);

inline constexpr std::size_t kJournalFileMinBytes = 31;
inline constexpr std::size_t kJournalFileMaxBytes = 2101248;    // 2 MiB + 4 KiB
inline constexpr std::size_t kJournalRecordMaxBytes = 2101217;  // the file less magic, nonce and tag
// The record passes to the cipher and the file in pieces of this size. Below
// about 256 KiB the file system's per-write cost shows in a large record's
// time; above it nothing more is gained.
inline constexpr std::size_t kJournalWriteChunkBytes = 256 * 1024;

// The decrypted content of an entry file.
struct JournalRecord {
    std::string phase;
    std::string request_sha256;
    Json reply;  // null when the file carries none
};

// "<entry key>.<phase>"
std::string journal_entry_name(std::string_view entry_key, JournalPhase phase);

// Writes the file of a phase. "connector_journal_conflict" when that phase's
// entry already exists; the existing file is left untouched. counted: the
// record text's length when the caller has counted it for this very reply
// (journal_completed_record_size); the write then does not count again. A
// wrong length fails the write as invalid, never writes a wrong file.
Status write_journal_entry(const TurnJournal& journal, JournalPhase phase, const Json* reply,
                           std::optional<std::size_t> counted = std::nullopt);
// Writes the "completed" file of reply, counting its record as
// journal_completed_record_size does (content_check sees every value inside
// content) while the text is being written: "connector_journal_invalid",
// with nothing written to disk, when the check refuses a value, no text can
// be written for the record or it is over the cap.
Status write_completed_journal_entry(const TurnJournal& journal, const Json& reply, const Json& content,
                                     JsonValueCheck content_check);
// Reads and checks the file of a phase; empty when there is none.
Result<std::optional<JournalRecord>> read_journal_entry(const TurnJournal& journal, JournalPhase phase);

// The record text exactly as written: phase, request hash, reply, in that order.
Result<std::string> journal_record_text(std::string_view phase, std::string_view request_sha256, const Json* reply);
// Its length, counted without building it; "connector_journal_invalid" when
// no text can be written for it.
Result<std::size_t> journal_record_size(std::string_view phase, std::string_view request_sha256, const Json* reply);
// The length of the "completed" record of reply, counted in one walk that
// also shows every value inside content (a node of reply) to content_check:
// refused_by_check when the check refused one, another error when no text
// can be written for the record.
std::expected<std::size_t, JsonWriteError> journal_completed_record_size(std::string_view request_sha256,
                                                                         const Json& reply, const Json& content,
                                                                         JsonValueCheck content_check);

// Points inside a write at which a test can stop the process, to show that a
// stop at any of them leaves a readable journal.
enum class JournalWriteStep { temporary_created, header_written, data_flushed, linked, folder_flushed, temporary_removed };
using JournalWriteObserver = void (*)(JournalWriteStep);
// Only tests set this; it is null in the program.
void set_journal_write_observer(JournalWriteObserver observer);

// Only tests set this: called by read_journal_entry after it checked what
// the entry's name holds and before it opens it, so that a test can change
// the name in between. Null in the program.
using JournalReadObserver = void (*)(const platform::DirectoryFd& folder, const std::string& name);
void set_journal_read_observer(JournalReadObserver observer);

}  // namespace velmo
