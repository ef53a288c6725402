#include "customer_journal/journal_entry_file.h"

#include "common/sha256.h"
#include "platform/os_random.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmo {
namespace {

constexpr std::string_view kMagic = "CJ1";
constexpr std::string_view kAssociatedDataPrefix = "velmo-customer-journal-v1/";

std::atomic<JournalWriteObserver> g_observer{nullptr};

void reached(JournalWriteStep step) {
    if (auto observer = g_observer.load(std::memory_order_relaxed)) observer(step);
}

std::string associated_data(std::string_view entry_key, JournalPhase phase) {
    std::string text(kAssociatedDataPrefix);
    text += entry_key;
    text += '/';
    text += journal_phase_name(phase);
    return text;
}

// A string of the JSON writer: the record's own two strings are fixed ASCII
// forms checked by the callers, the reply goes through the canonical writer.
Result<std::string> json_string_text(std::string_view text) { return journal_json_text(Json(std::string(text))); }

// The record's members keep this fixed order; only the reply inside is sorted
// by the writer. The frame is the text around the three values.
constexpr std::string_view kRecordOpen = "{\"phase\":";
constexpr std::string_view kRecordHash = ",\"request_sha256\":";
constexpr std::string_view kRecordReply = ",\"reply\":";
constexpr std::string_view kRecordFrame = "{\"phase\":,\"request_sha256\":,\"reply\":}";

// The record's text into sink, as journal_record_text gives it.
bool write_record(JsonChunkSink& sink, std::string_view phase, std::string_view request_sha256, const Json* reply) {
    const JsonWriteOptions strict{};
    sink.append(kRecordOpen.data(), kRecordOpen.size());
    if (!write_json_string_to(phase, strict, sink)) return false;
    sink.append(kRecordHash.data(), kRecordHash.size());
    if (!write_json_string_to(request_sha256, strict, sink)) return false;
    sink.append(kRecordReply.data(), kRecordReply.size());
    if (reply) {
        if (!write_json_to(*reply, strict, sink)) return false;
    } else {
        sink.append("null", 4);
    }
    sink.put('}');
    return true;
}

// The two buffers the record passes through on its way to the cipher, per
// thread and kept: every write reuses them, so no turn faults fresh pages in.
// Once a write is over they hold only ciphertext.
std::array<std::span<char>, 2> record_buffers() {
    thread_local const std::unique_ptr<char[]> buffers(new char[2 * kJournalWriteChunkBytes]);
    return {std::span<char>(buffers.get(), kJournalWriteChunkBytes),
            std::span<char>(buffers.get() + kJournalWriteChunkBytes, kJournalWriteChunkBytes)};
}

// Appends the sealed pieces of a record to its file. A record of several
// pieces gets a thread of its own for the file writes, so that one piece
// goes to the file (and the disk starts on it) while the next is written and
// sealed; a record of one piece is written where it is sealed.
class PieceWriter {
public:
    PieceWriter(int fd, std::uint64_t written, bool threaded) : fd_(fd), written_(written) {
        if (!threaded) return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the pieces are written here instead.
        }
    }
    ~PieceWriter() { (void)finish(); }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // Takes a piece to write; the piece must stay as it is until the next
    // call returns (or finish). False once any write failed.
    bool queue(std::span<const std::uint8_t> piece) {
        if (!thread_.joinable()) {
            if (!failed_ && !write(piece)) failed_ = true;
            return !failed_;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !has_piece_; });
        if (failed_) return false;
        piece_ = piece;
        has_piece_ = true;
        changed_.notify_all();
        return true;
    }

    // Waits for every queued piece; false if any write failed.
    bool finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
        return !failed_;
    }

private:
    bool write(std::span<const std::uint8_t> piece) {
        if (platform::write_all(fd_, piece)) return false;
        platform::start_writeback(fd_, written_, written_ + piece.size());
        written_ += piece.size();
        return true;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return has_piece_ || stopping_; });
            if (!has_piece_) return;
            const auto piece = piece_;
            lock.unlock();
            // queue() hands on no piece after a failure: it waits for the
            // piece before and reads the outcome first.
            const bool written = write(piece);
            lock.lock();
            if (!written) failed_ = true;
            has_piece_ = false;
            changed_.notify_all();
        }
    }

    const int fd_;
    std::uint64_t written_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::span<const std::uint8_t> piece_;
    bool has_piece_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    std::thread thread_;
};

// Removes the temporary file whatever the write's outcome; a failed removal
// leaves a file that never counts as an entry and that retirement clears.
class TemporaryName {
public:
    TemporaryName(const platform::DirectoryFd& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    ~TemporaryName() { remove(); }
    // Once the entry is published, the removal goes before the folder's
    // flush, which then carries the new name and the removal at once.
    void remove() {
        if (removed_) return;
        removed_ = true;
        (void)folder_.remove_file(name_);
        reached(JournalWriteStep::temporary_removed);
    }

private:
    const platform::DirectoryFd& folder_;
    std::string name_;
    bool removed_ = false;
};

Result<JournalRecord> parse_record(std::string_view text) {
    auto value = journal_read_json(text);
    if (!value || !value->is_object()) return fail(error_connector_journal_invalid());
    JournalRecord record;
    bool has_phase = false, has_hash = false;
    for (auto& [name, member] : value->items()) {
        if (name == "phase" && member.is_string()) {
            record.phase = member.get<std::string>();
            has_phase = true;
        } else if (name == "request_sha256" && member.is_string()) {
            record.request_sha256 = member.get<std::string>();
            has_hash = true;
        } else if (name == "reply") {
            record.reply = member;
        } else {
            return fail(error_connector_journal_invalid());
        }
    }
    if (!has_phase || !has_hash) return fail(error_connector_journal_invalid());
    return record;
}

}  // namespace

std::string_view journal_phase_name(JournalPhase phase) {
    switch (phase) {
    case JournalPhase::started: return "started";
    case JournalPhase::completed: return "completed";
    case JournalPhase::retired: return "retired";
    }
    return "";
}

std::string journal_entry_name(std::string_view entry_key, JournalPhase phase) {
    std::string name(entry_key);
    name += '.';
    name += journal_phase_name(phase);
    return name;
}

void set_journal_write_observer(JournalWriteObserver observer) { g_observer.store(observer); }

Result<std::size_t> journal_record_size(std::string_view phase, std::string_view request_sha256, const Json* reply) {
    auto strings = json_text_size(Json(std::string(phase)), JsonWriteOptions{});
    auto hash = json_text_size(Json(std::string(request_sha256)), JsonWriteOptions{});
    auto reply_size = reply ? json_text_size(*reply, JsonWriteOptions{}) : std::expected<std::size_t, JsonWriteError>(4);
    if (!strings || !hash || !reply_size) return fail(error_connector_journal_invalid());
    return kRecordFrame.size() + *strings + *hash + *reply_size;
}

std::expected<std::size_t, JsonWriteError> journal_completed_record_size(std::string_view request_sha256,
                                                                         const Json& reply, const Json& content,
                                                                         JsonValueCheck content_check) {
    const JsonWriteOptions strict{};
    const auto phase = json_text_size(Json(std::string(journal_phase_name(JournalPhase::completed))), strict);
    const auto hash = json_text_size(Json(std::string(request_sha256)), strict);
    if (!phase) return std::unexpected(phase.error());
    if (!hash) return std::unexpected(hash.error());
    const auto reply_size = json_text_size_checking(reply, strict, content, content_check);
    if (!reply_size) return std::unexpected(reply_size.error());
    return kRecordFrame.size() + *phase + *hash + *reply_size;
}

Result<std::string> journal_record_text(std::string_view phase, std::string_view request_sha256, const Json* reply) {
    // The record's members keep this fixed order; only the reply inside is
    // sorted by the writer.
    std::string text = "{\"phase\":";
    text += VELMO_TRY(json_string_text(phase));
    text += ",\"request_sha256\":";
    text += VELMO_TRY(json_string_text(request_sha256));
    text += ",\"reply\":";
    text += reply ? VELMO_TRY(journal_json_text(*reply)) : std::string("null");
    text += '}';
    return text;
}

Status write_journal_entry(const TurnJournal& journal, JournalPhase phase, const Json* reply,
                           std::optional<std::size_t> counted) {
    // The record is never built whole: a counting pass checks that it can be
    // written and keeps the size cap, then its text is written through one
    // small reused buffer, encrypted there in place and appended to the
    // temporary file piece by piece.
    const std::string_view phase_name = journal_phase_name(phase);
    const std::size_t record_size =
        counted ? *counted : VELMO_TRY(journal_record_size(phase_name, journal.request_sha256(), reply));
    if (record_size > kJournalRecordMaxBytes) return fail(error_connector_journal_invalid());

    std::array<std::uint8_t, kAesGcmNonceSize> nonce;
    if (!platform::fill_os_random(nonce)) return fail(error_connector_journal_invalid());
    auto sealing = journal.cipher().begin_seal(nonce, as_bytes(associated_data(journal.entry_key(), phase)));
    if (!sealing) return fail(error_connector_journal_invalid());

    std::array<std::uint8_t, 16> random_name;
    if (!platform::fill_os_random(random_name)) return fail(error_connector_journal_io_failed());
    const std::string final_name = journal_entry_name(journal.entry_key(), phase);
    const std::string temporary = "." + final_name + "." + hex_lower(random_name) + ".tmp";

    const platform::DirectoryFd& folder = journal.folder();
    std::error_code error;
    platform::UniqueFd file = folder.create_new_file(temporary, error);
    if (!file) return fail(error_connector_journal_io_failed());
    TemporaryName cleanup(folder, temporary);
    reached(JournalWriteStep::temporary_created);

    std::array<std::uint8_t, kMagic.size() + kAesGcmNonceSize> header;
    std::copy(kMagic.begin(), kMagic.end(), header.begin());
    std::copy(nonce.begin(), nonce.end(), header.begin() + kMagic.size());
    if (platform::write_all(file.get(), header)) return fail(error_connector_journal_io_failed());
    reached(JournalWriteStep::header_written);

    bool cipher_failed = false;
    const auto buffers = record_buffers();
    std::size_t next_buffer = 1;
    PieceWriter pieces(file.get(), header.size(), record_size > kJournalWriteChunkBytes);
    JsonChunkSink sink(buffers[0], [&](std::span<char> chunk) -> std::span<char> {
        const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size());
        if (!sealing->update_in_place(bytes)) {
            cipher_failed = true;
            return {};
        }
        if (!pieces.queue(bytes)) return {};
        // The writer goes on in the other buffer while this one is written.
        const std::span<char> next = buffers[next_buffer];
        next_buffer ^= 1;
        return next;
    });
    const bool streamed = write_record(sink, phase_name, journal.request_sha256(), reply) && sink.finish();
    const bool stored = pieces.finish();
    if (!streamed || !stored || sink.flushed() != record_size) {
        // A piece that was stored but not yet encrypted is the only
        // plaintext the buffers can hold.
        for (const std::span<char> buffer : buffers) OPENSSL_cleanse(buffer.data(), buffer.size());
        if ((sink.failed() || !stored) && !cipher_failed) return fail(error_connector_journal_io_failed());
        return fail(error_connector_journal_invalid());
    }
    const auto tag = sealing->finish();
    if (!tag) return fail(error_connector_journal_invalid());
    if (platform::write_all(file.get(), *tag)) return fail(error_connector_journal_io_failed());
    // The data reach the disk before the name exists, so a published name
    // always carries a whole file.
    if (platform::sync_file(file.get())) return fail(error_connector_journal_io_failed());
    reached(JournalWriteStep::data_flushed);

    if (std::error_code link_error = folder.link_no_replace(temporary, final_name))
        return fail(journal_publish_error(link_error));
    reached(JournalWriteStep::linked);
    file.reset();
    cleanup.remove();
    // The new name itself should survive a power cut: a "started" entry lost
    // after the provider was called would let the call be repeated. The
    // entry is published by now, though, and every reader sees it: a failed
    // flush must not report as failed a write that took effect (a "started"
    // with no provider call would be uncertain for ever, a recorded reply
    // would be dropped).
    (void)folder.sync();
    reached(JournalWriteStep::folder_flushed);
    return {};
}

Result<std::optional<JournalRecord>> read_journal_entry(const TurnJournal& journal, JournalPhase phase) {
    const std::string name = journal_entry_name(journal.entry_key(), phase);
    const platform::DirectoryFd& folder = journal.folder();
    std::error_code error;
    auto status = folder.status(name, error);
    if (!status) return fail(error_connector_journal_io_failed());
    if (status->kind == platform::EntryKind::missing) return std::optional<JournalRecord>();
    if (status->kind != platform::EntryKind::regular_file || status->size > kJournalFileMaxBytes)
        return fail(error_connector_journal_invalid());

    platform::UniqueFd file = folder.open_for_reading(name, error);
    if (!file) {
        // The name turned into a link between the check and the open.
        if (error == std::errc::too_many_symbolic_link_levels) return fail(error_connector_journal_invalid());
        return fail(error_connector_journal_io_failed());
    }
    // One byte more than the largest valid file, so a file that grew after
    // the check is still caught.
    auto bytes = platform::read_up_to(file.get(), kJournalFileMaxBytes + 1, error);
    file.reset();
    if (!bytes) return fail(error_connector_journal_io_failed());
    if (bytes->size() < kJournalFileMinBytes || bytes->size() > kJournalFileMaxBytes ||
        !std::equal(kMagic.begin(), kMagic.end(), bytes->begin()))
        return fail(error_connector_journal_invalid());

    const std::span<const std::uint8_t> all(*bytes);
    auto plain = journal.cipher().open(all.subspan(3, kAesGcmNonceSize),
                                       as_bytes(associated_data(journal.entry_key(), phase)),
                                       all.subspan(3 + kAesGcmNonceSize));
    if (!plain) return fail(error_connector_journal_authentication_failed());
    auto record = parse_record(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!record) return fail(record.error());

    if (record->phase != journal_phase_name(phase) || record->request_sha256 != journal.request_sha256())
        return fail(error_connector_journal_binding_mismatch());
    if (phase == JournalPhase::completed && !record->reply.is_object()) return fail(error_connector_journal_invalid());
    if (phase == JournalPhase::started && !record->reply.is_null()) return fail(error_connector_journal_invalid());
    return std::optional<JournalRecord>(std::move(*record));
}

}  // namespace velmo
