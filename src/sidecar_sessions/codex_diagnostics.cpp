/*
 * Keeps an in-memory diagnostics session (binding, a sliding window of events, the first failure)
 * and rewrites its whole file after each recorded event. Every file operation goes through the
 * folder descriptor opened once. Opening a session does four things in order: it creates the
 * folder, prunes older matching files by modification time, names the new file from the process id
 * and the clock in nanoseconds, and records the first event. The clock is read through a
 * mutex-guarded seam so tests can fix file names and event times. Capability checks and failed
 * home preparations each open a session and file of their own under the roaming folder.
 */
#include "sidecar_sessions/codex_diagnostics.h"

#include "common/json_writer.h"
#include "platform/user_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace velmo::codex {
namespace {

using SystemClock = std::chrono::system_clock;

// The test clock and the mutex that guards both setting and calling it; an empty function means
// the real system clock.
struct ClockSeam {
    std::mutex mutex;
    std::function<SystemClock::time_point()> clock;
};

ClockSeam& clock_seam() {
    // The object is never destroyed, so a call to now() that comes late in program exit still
    // finds a live mutex.
    static auto* instance = new ClockSeam;  // never destroyed
    return *instance;
}

SystemClock::time_point now() {
    std::lock_guard lock(clock_seam().mutex);
    // The test clock runs while the lock is held. It must not call now() or
    // set_diagnostics_clock_for_tests, because std::mutex is not recursive and either call would
    // deadlock.
    return clock_seam().clock ? clock_seam().clock() : SystemClock::now();
}

// Nanoseconds since 1970, or empty when the clock is before it.
std::optional<std::uint64_t> nanoseconds_since_epoch(SystemClock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    // The count is signed, so a time point before the epoch is negative and gives empty instead of
    // a wrapped unsigned value.
    if (ns < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ns);
}

ErrorCode unavailable() { return error_connector_codex_diagnostics_unavailable(); }

// The kind of the entry at name in the folder, without following a link;
// empty when there is none.
std::optional<mode_t> entry_type(int folder, const std::string& name) {
    struct stat info {};
    // Without following a link, a link reports its own type and is refused below as not regular. A
    // missing entry and any other stat failure both give empty, and both are treated as no entry
    // at all.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info.st_mode & S_IFMT;
}

bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write is treated as failure so the loop cannot spin forever.
        if (n <= 0) return false;  // an error, or a write that takes nothing
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the text through the temporary name and renames it over the final
// name. The temporary file is left behind on failure.
Status replace_file(const DiagnosticsSession& session, std::string_view text) {
    const int folder = session.folder.get();
    const std::string final_name = session.path.filename().string();
    // For ".../native-7-99.json" the stem gives "native-7-99.tmp". Its extension is not "json", so
    // prune never counts or deletes a leftover temporary.
    const std::string temporary_name = session.path.stem().string() + ".tmp";
    // Something other than a file at either name is refused, not followed
    // or opened (a FIFO would block, a device would be written to).
    for (const std::string* name : {&temporary_name, &final_name}) {
        // Only an existing entry of another type refuses the write; an absent entry passes.
        if (auto type = entry_type(folder, *name); type && *type != S_IFREG) return fail(unavailable());
    }
    // O_NOFOLLOW refuses a link that appears after the check, O_NONBLOCK keeps the open from
    // blocking on a FIFO, and O_TRUNC drops any leftover content.
    UniqueFd file(::openat(folder, temporary_name.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) return fail(unavailable());
    struct stat info {};
    // Checked again on the open descriptor, because the entry can change between fstatat and
    // openat.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(unavailable());
    if (!write_all(file.get(), text)) return fail(unavailable());
    // The data reaches disk before the rename, so the final name never points at content that is
    // not yet written.
    if (::fsync(file.get()) != 0) return fail(unavailable());
    // The descriptor is released before close so UniqueFd does not close it a second time, and a
    // failed close is reported.
    if (::close(file.release()) != 0) return fail(unavailable());
    // Both names are in the same folder, so the rename replaces the final file in one step.
    if (::renameat(folder, temporary_name.c_str(), folder, final_name.c_str()) != 0) return fail(unavailable());
    ::fsync(folder);  // best effort: the rename itself on disk
    return {};
}

Json make_document(const DiagnosticsSession& session) {
    Json events = Json::array();
    for (const auto& event : session.events) events.push_back(event);
    Json document = Json::object();
    document["binding"] = session.binding;
    document["events"] = std::move(events);
    // The document always has a first_failure member; it is null until a failure is recorded.
    document["first_failure"] = session.first_failure ? *session.first_failure : Json(nullptr);
    document["version"] = 1;
    return document;
}

bool is_id_string(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // Exactly 36 characters, each a hex digit of either case or a hyphen. Any other string or type
    // is dropped from the binding.
    return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
               return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

const Json* member(const Json& object, const char* name) {
    // Returns null for a non-object or a missing name, so callers can pass any Json without
    // checking its type first.
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

struct ListedEntry {
    std::string name;
    std::int64_t modified_ns;
};

// Deletes the oldest matching files until 15 remain. Entries that cannot be
// read are skipped; a deletion that fails (a folder of a matching name)
// fails the opening.
Status prune(int folder) {
    // A fresh descriptor for ".", because fdopendir takes ownership and closedir closes it; the
    // session's own handle stays open.
    const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return fail(unavailable());
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return fail(unavailable());
    }
    std::vector<ListedEntry> kept;
    // Cleared so that, when readdir returns null, a nonzero errno separates a failed listing from
    // its normal end.
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !is_native_diagnostics_file(name)) continue;
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kept.push_back({name, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec});
    }
    const bool listing_failed = errno != 0;
    ::closedir(listing);
    if (listing_failed) return fail(unavailable());
    // Sorted oldest first; files with equal times keep their listing order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ListedEntry& a, const ListedEntry& b) { return a.modified_ns < b.modified_ns; });
    if (kept.size() <= kDiagnosticsKeptOlderFiles) return {};
    // With 20 matching files, excess is 5: the five oldest are deleted and 15 remain. The new
    // session's file then makes 16.
    const std::size_t excess = kept.size() - kDiagnosticsKeptOlderFiles;
    for (std::size_t i = 0; i < excess; ++i) {
        // Flag 0 means unlinkat fails on a folder, which fails the whole opening.
        if (::unlinkat(folder, kept[i].name.c_str(), 0) != 0) return fail(unavailable());
    }
    return {};
}

}  // namespace

void set_diagnostics_clock_for_tests(std::function<SystemClock::time_point()> clock) {
    std::lock_guard lock(clock_seam().mutex);
    clock_seam().clock = std::move(clock);
}

bool is_native_diagnostics_file(std::string_view file_name) {
    // "native-1-2.json" matches. "native-1.JSON" and "native-json", which has no dot, do not.
    if (!file_name.starts_with("native-")) return false;
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return file_name.substr(dot + 1) == "json";
}

std::filesystem::path diagnostics_folder_under(const std::filesystem::path& base) {
    return base / "VELMO" / "codex-diagnostics-v1";
}

Result<std::filesystem::path> roaming_diagnostics_folder() {
    auto base = platform::roaming_data_folder();
    if (!base) return fail(unavailable());
    return diagnostics_folder_under(*base);
}

Result<DiagnosticsSession> open_diagnostics_session(const std::filesystem::path& folder) {
    if (!platform::create_private_folders(folder)) return fail(unavailable());
    // Only the last folder is checked: a link there is refused, not followed.
    UniqueFd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) return fail(unavailable());
    // Pruning runs before this session's file exists, so the new file is never a candidate for
    // deletion.
    VELMO_TRY_STATUS(prune(handle.get()));
    const auto opened_ns = nanoseconds_since_epoch(now());
    if (!opened_ns) return fail(unavailable());
    DiagnosticsSession session;
    // The file name is "native-<pid>-<nanoseconds>.json"; two sessions in one process differ only
    // by clock reading.
    session.path = folder / ("native-" + std::to_string(::getpid()) + "-" + std::to_string(*opened_ns) + ".json");
    session.folder = std::move(handle);
    // The first event writes the file, so a session that opens successfully already has a file on
    // disk.
    VELMO_TRY_STATUS(record_sidecar_diagnostics_event(session, "native_start", Json::object()));
    return session;
}

Status record_sidecar_diagnostics_event(DiagnosticsSession& session, std::string_view event, Json fields,
                                        std::optional<ErrorCode> code) {
    const auto at_ns = nanoseconds_since_epoch(now());
    Json record = Json::object();
    // A clock before the epoch records 0 instead of failing the event.
    record["at_ms"] = at_ns ? *at_ns / 1'000'000 : 0;
    record["binding"] = session.binding;
    record["event"] = std::string(event);
    record["fields"] = std::move(fields);
    // Only the first coded event is kept. It embeds a copy of the record, so it survives after
    // that event leaves the 64-event window.
    if (code && !session.first_failure) {
        Json failure = Json::object();
        failure["code"] = code->text();
        failure["event"] = record;
        session.first_failure = std::move(failure);
    }
    session.events.push_back(std::move(record));
    while (session.events.size() > kDiagnosticsEventWindow) session.events.pop_front();

    auto text = write_json(make_document(session), JsonWriteOptions{});
    // A serialisation failure reports the control-invalid code, not the unavailable code.
    if (!text) return fail(error_connector_codex_control_invalid());
    // An oversized document is not written; the event stays in memory.
    if (text->size() > kDiagnosticsDocumentLimit) return fail(unavailable());
    return replace_file(session, *text);
}

void diagnostics_binding_from_turn(DiagnosticsSession& session, const Json& turn) {
    Json binding = Json::object();
    const Json* contract = member(turn, "contract_version");
    // The purpose and assessment_id are copied only for this advisor contract string.
    if (contract && contract->is_string() && *contract == "question-suitability-advisor-v1") {
        binding["purpose"] = *contract;
        if (const Json* id = member(turn, "assessment_id"); id && is_id_string(*id)) binding["assessment_id"] = *id;
    }
    for (const char* name : {"tenant_id", "user_id", "device_id", "execution_session_id", "case_id", "run_id",
                             "invocation_id"}) {
        if (const Json* id = member(turn, name); id && is_id_string(*id)) binding[name] = *id;
    }
    if (const Json* role = member(turn, "role");
        role && role->is_string() && (*role == "owner" || *role == "preparer" || *role == "reviewer")) {
        binding["role"] = *role;
    }
    // The previous binding is replaced even when the turn yields no member at all.
    session.binding = std::move(binding);
}

Result<DiagnosticsSession> open_capability_diagnostics(std::string_view requested_model_identifier) {
    const auto folder = VELMO_TRY(roaming_diagnostics_folder());
    DiagnosticsSession session = VELMO_TRY(open_diagnostics_session(folder));
    Json binding = Json::object();
    binding["purpose"] = "connector_capability";
    binding["requested_model_identifier"] = std::string(requested_model_identifier);
    session.binding = std::move(binding);
    // The capability session's "native_start" event carries an empty binding, because the binding
    // is set only after the opening.
    VELMO_TRY_STATUS(record_sidecar_diagnostics_event(session, "capability_start", Json::object()));
    return session;
}

Status record_home_preparation_failure(const Json& turn, const ErrorCode& code) {
    const auto folder = VELMO_TRY(roaming_diagnostics_folder());
    // Each call opens a new file; the session and its folder handle are dropped on return.
    DiagnosticsSession session = VELMO_TRY(open_diagnostics_session(folder));
    diagnostics_binding_from_turn(session, turn);
    return record_sidecar_diagnostics_event(session, "home_preparation_failed", Json::object(), code);
}

}  // namespace velmo::codex
