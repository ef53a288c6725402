#include "customer_journal/journal_entry_file.h"

#include "common/sha256.h"
#include "platform/os_random.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace velmo {
namespace {

constexpr std::string_view kMagic = "CJ1";
constexpr std::string_view kAssociatedDataPrefix = "velmo-customer-journal-v1/";

std::atomic<JournalWriteObserver> g_observer{nullptr};
std::atomic<JournalReadObserver> g_read_observer{nullptr};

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

// The windows of the largest record, and one more: the text writer is handed
// the window after its last piece too, and never writes to it.
constexpr std::size_t kRecordWindows =
    (kJournalRecordMaxBytes + kJournalWriteChunkBytes - 1) / kJournalWriteChunkBytes + 1;
constexpr std::size_t kFileHeaderBytes = kMagic.size() + kAesGcmNonceSize;

// The buffer a record's text is written into, one window of
// kJournalWriteChunkBytes after the other, each sealed in place once full.
// It is per thread and kept: every write reuses it, so no turn faults fresh
// pages in, and a small record touches only the start of it. Once a write is
// over it holds only ciphertext.
std::span<char> record_buffer() {
    thread_local const std::unique_ptr<char[]> buffer(new char[kRecordWindows * kJournalWriteChunkBytes]);
    return {buffer.get(), kRecordWindows * kJournalWriteChunkBytes};
}

// Removes the temporary file whatever the write's outcome; a failed removal
// leaves a file that never counts as an entry and that retirement clears.
class TemporaryName {
public:
    TemporaryName(const platform::DirectoryFd& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    ~TemporaryName() { remove(); }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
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

// Threads kept for the file writes of large records. A new thread can wait
// a millisecond and more before it first runs, about as long as the whole
// write; a kept thread that waits for work is woken at once. A child made by
// fork() has none of its parent's threads, so it starts a set of its own.
class WriterThreads {
public:
    // Runs job on a kept thread that is free, or on a new one that is kept
    // afterwards; false when no thread can be had.
    static bool run(std::function<void()> job) {
        WriterThreads& threads = current();
        std::lock_guard lock(threads.mutex_);
        for (const auto& worker : threads.workers_) {
            if (worker->busy) continue;
            worker->busy = true;
            worker->job = std::move(job);
            worker->wake.notify_one();
            return true;
        }
        if (threads.workers_.size() >= kMostThreads) return false;
        try {
            auto worker = std::make_unique<Worker>();
            worker->busy = true;
            worker->job = std::move(job);
            Worker& kept = *worker;
            threads.workers_.push_back(std::move(worker));
            kept.thread = std::thread([&threads, &kept] { threads.serve(kept); });
        } catch (const std::system_error&) {
            threads.workers_.pop_back();
            return false;
        }
        return true;
    }

private:
    // Turns run two at a time, each writing one record at a time; more
    // writers than this write their pieces themselves.
    static constexpr std::size_t kMostThreads = 4;

    struct Worker {
        bool busy = false;
        std::function<void()> job;
        std::condition_variable wake;
        std::thread thread;
    };

    static WriterThreads& current() {
        static std::mutex made;
        static WriterThreads* threads = nullptr;
        std::lock_guard lock(made);
        // Never destroyed: the threads wait for work until the process
        // ends. In a child of fork() the parent's set stays as it was.
        if (!threads || threads->pid_ != ::getpid()) threads = new WriterThreads;
        return *threads;
    }

    void serve(Worker& worker) {
        std::unique_lock lock(mutex_);
        for (;;) {
            worker.wake.wait(lock, [&] { return static_cast<bool>(worker.job); });
            std::function<void()> job = std::exchange(worker.job, nullptr);
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            worker.busy = false;
        }
    }

    const pid_t pid_ = ::getpid();
    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

// Counts a record that is not counted yet; empty when no text can be
// written for it.
using RecordCount = std::function<std::optional<std::size_t>()>;

// The temporary file of one write, and the sealed pieces of the record that
// go into it in order.
//
// Without a thread of its own, the file is created before the text is
// written and each piece is appended as soon as it is sealed. With one (a
// record of more than one window, or one still to be counted), that thread
// counts the record if need be and only then creates the file, so nothing
// reaches the disk for a record over the cap; it appends each piece as soon
// as the text writer has sealed it. The text writer never waits for the
// disk, and the disk starts on each piece while the next is prepared.
class RecordFile {
public:
    enum class Outcome { ok, refused, io_failed };

    RecordFile(const platform::DirectoryFd& folder, std::string temporary,
               std::span<const std::uint8_t, kFileHeaderBytes> header, std::span<const char> buffer)
        : folder_(folder), temporary_(std::move(temporary)), header_(header), buffer_(buffer) {}
    ~RecordFile() { (void)finish(); }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Creates the file here, for a record of `size` bytes.
    Outcome open(std::size_t size) {
        outcome_ = create(size);
        return outcome_;
    }

    // Starts the thread that counts (when size is empty) and creates the
    // file; false when no thread could be had, and nothing was done.
    bool open_on_thread(std::optional<std::size_t> size, RecordCount count) {
        threaded_ = WriterThreads::run([this, size, count = std::move(count)] {
            run(size, count);
            // The last touch of this object: once ended is seen, finish()
            // returns and the object may go.
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        return threaded_;
    }

    // The text writer has sealed the buffer's bytes up to `end`. False once
    // the file side has given up (the record was refused or a write failed).
    bool sealed_up_to(std::size_t end) {
        if (!threaded_) {
            if (outcome_ == Outcome::ok) append(end);
            return outcome_ == Outcome::ok;
        }
        std::lock_guard lock(mutex_);
        sealed_ = end;
        if (waiting_) changed_.notify_one();
        return !gave_up_;
    }

    // No more pieces come: waits for the file side and gives its outcome.
    // With abandon, the file side stops where it is (the text writer failed).
    Outcome finish(bool abandon = false) {
        if (threaded_) {
            std::unique_lock lock(mutex_);
            done_ = true;
            abandoned_ = abandon;
            if (waiting_) changed_.notify_all();
            changed_.wait(lock, [this] { return ended_; });
            threaded_ = false;
        }
        return outcome_;
    }

    // After finish: the counted size (when the thread counted it), the
    // file and its temporary name.
    std::size_t size() const { return size_; }
    int fd() const { return file_.get(); }
    void close() { file_.reset(); }
    void remove_temporary() {
        if (name_) name_->remove();
    }

private:
    Outcome create(std::size_t size) {
        size_ = size;
        if (size > kJournalRecordMaxBytes) return Outcome::refused;
        std::error_code error;
        file_ = folder_.create_new_file(temporary_, error);
        if (!file_) return Outcome::io_failed;
        name_.emplace(folder_, temporary_);
        reached(JournalWriteStep::temporary_created);
        if (platform::write_all(file_.get(), header_)) return Outcome::io_failed;
        reached(JournalWriteStep::header_written);
        return Outcome::ok;
    }

    // Appends the sealed bytes not yet in the file, a window at a time.
    void append(std::size_t end) {
        while (written_ < end) {
            const std::size_t piece = std::min(kJournalWriteChunkBytes, end - written_);
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buffer_.data() + written_),
                                                      piece);
            if (platform::write_all(file_.get(), bytes)) {
                outcome_ = Outcome::io_failed;
                return;
            }
            platform::start_writeback(file_.get(), kFileHeaderBytes + written_, kFileHeaderBytes + written_ + piece);
            written_ += piece;
        }
    }

    void run(std::optional<std::size_t> size, const RecordCount& count) {
        if (!size) size = count();
        std::unique_lock lock(mutex_);
        if (!size) {
            outcome_ = Outcome::refused;
            gave_up_ = true;
            return;
        }
        // The text writer failed while this was counting: nothing to create.
        if (abandoned_) return;
        lock.unlock();
        const Outcome created = create(*size);
        lock.lock();
        outcome_ = created;
        for (;;) {
            if (outcome_ != Outcome::ok || abandoned_) {
                gave_up_ = outcome_ != Outcome::ok;
                return;
            }
            if (written_ < sealed_) {
                const std::size_t end = sealed_;
                lock.unlock();
                append(end);
                lock.lock();
                continue;
            }
            if (done_) return;
            waiting_ = true;
            changed_.wait(lock);
            waiting_ = false;
        }
    }

    const platform::DirectoryFd& folder_;
    const std::string temporary_;
    const std::span<const std::uint8_t, kFileHeaderBytes> header_;
    const std::span<const char> buffer_;
    UniqueFd file_;
    std::optional<TemporaryName> name_;
    std::size_t size_ = 0;
    std::size_t written_ = 0;
    Outcome outcome_ = Outcome::ok;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t sealed_ = 0;
    bool waiting_ = false;
    bool done_ = false;
    bool abandoned_ = false;
    bool gave_up_ = false;
    bool ended_ = false;
    bool threaded_ = false;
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

void set_journal_read_observer(JournalReadObserver observer) { g_read_observer.store(observer); }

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

namespace {

// Writes the file of a phase. The record is never built whole: its text is
// written into the reused record buffer, sealed there in place window by
// window and appended to the temporary file piece by piece. `size` is the
// record's length when it is known; otherwise `count` gives it (on the
// file's own thread, while the text is written).
Status write_entry(const TurnJournal& journal, JournalPhase phase, const Json* reply, std::optional<std::size_t> size,
                   const RecordCount& count) {
    if (size && *size > kJournalRecordMaxBytes) return fail(error_connector_journal_invalid());
    // A record that cannot be written is refused before anything else,
    // whatever else fails.
    auto refused_first = [&](ErrorCode code) {
        if (!size && !count()) return fail(error_connector_journal_invalid());
        return fail(std::move(code));
    };
    const std::string_view phase_name = journal_phase_name(phase);
    std::array<std::uint8_t, kAesGcmNonceSize> nonce;
    if (!platform::fill_os_random(nonce)) return refused_first(error_connector_journal_invalid());
    auto sealing = journal.cipher().begin_seal(nonce, as_bytes(associated_data(journal.entry_key(), phase)));
    if (!sealing) return refused_first(error_connector_journal_invalid());

    std::array<std::uint8_t, 16> random_name;
    if (!platform::fill_os_random(random_name)) return refused_first(error_connector_journal_io_failed());
    const std::string final_name = journal_entry_name(journal.entry_key(), phase);
    const std::string temporary = "." + final_name + "." + hex_lower(random_name) + ".tmp";

    std::array<std::uint8_t, kFileHeaderBytes> header;
    std::copy(kMagic.begin(), kMagic.end(), header.begin());
    std::copy(nonce.begin(), nonce.end(), header.begin() + kMagic.size());

    const platform::DirectoryFd& folder = journal.folder();
    const std::span<char> buffer = record_buffer();
    RecordFile file(folder, temporary, header, buffer);
    const bool threaded = (!size || *size > kJournalWriteChunkBytes) && file.open_on_thread(size, count);
    if (!threaded) {
        if (!size) size = count();
        if (!size) return fail(error_connector_journal_invalid());
        switch (file.open(*size)) {
        case RecordFile::Outcome::ok: break;
        case RecordFile::Outcome::refused: return fail(error_connector_journal_invalid());
        case RecordFile::Outcome::io_failed: return fail(error_connector_journal_io_failed());
        }
    }

    std::size_t sealed = 0;
    bool cipher_failed = false;
    JsonChunkSink sink(buffer.first(kJournalWriteChunkBytes), [&](std::span<char> chunk) -> std::span<char> {
        const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size());
        if (!sealing->update_in_place(bytes)) {
            cipher_failed = true;
            return {};
        }
        sealed += chunk.size();
        if (!file.sealed_up_to(sealed)) return {};
        // Past the last window the text is longer than any record may be
        // (the count refuses it too).
        if (buffer.size() - sealed < kJournalWriteChunkBytes) return {};
        return buffer.subspan(sealed, kJournalWriteChunkBytes);
    });
    const bool streamed = write_record(sink, phase_name, journal.request_sha256(), reply) && sink.finish();
    const RecordFile::Outcome stored = file.finish(!streamed);
    if (stored != RecordFile::Outcome::ok || !streamed || sink.flushed() != file.size()) {
        // The window being written when the text stopped may still hold
        // plaintext.
        OPENSSL_cleanse(buffer.data(), std::min(buffer.size(), sealed + kJournalWriteChunkBytes));
        if (stored == RecordFile::Outcome::io_failed && !cipher_failed) return fail(error_connector_journal_io_failed());
        return fail(error_connector_journal_invalid());
    }
    const auto tag = sealing->finish();
    if (!tag) return fail(error_connector_journal_invalid());
    if (platform::write_all(file.fd(), *tag)) return fail(error_connector_journal_io_failed());
    // The data reach the disk before the name exists, so a published name
    // always carries a whole file.
    if (platform::sync_file(file.fd())) return fail(error_connector_journal_io_failed());
    reached(JournalWriteStep::data_flushed);

    if (std::error_code link_error = folder.link_no_replace(temporary, final_name))
        return fail(journal_publish_error(link_error));
    reached(JournalWriteStep::linked);
    file.close();
    file.remove_temporary();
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

}  // namespace

Status write_journal_entry(const TurnJournal& journal, JournalPhase phase, const Json* reply,
                           std::optional<std::size_t> counted) {
    if (!counted) counted = VELMO_TRY(journal_record_size(journal_phase_name(phase), journal.request_sha256(), reply));
    return write_entry(journal, phase, reply, counted, {});
}

Status write_completed_journal_entry(const TurnJournal& journal, const Json& reply, const Json& content,
                                     JsonValueCheck content_check) {
    return write_entry(journal, JournalPhase::completed, &reply, std::nullopt, [&]() -> std::optional<std::size_t> {
        const auto size = journal_completed_record_size(journal.request_sha256(), reply, content, content_check);
        if (!size) return std::nullopt;
        return *size;
    });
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

    if (auto observer = g_read_observer.load(std::memory_order_relaxed)) observer(folder, name);
    UniqueFd file = folder.open_for_reading(name, error);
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
