#include "sidecar/sidecar_folders.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo::sidecar {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

ErrorCode home_error() { return ErrorCode("connector_codex_home_unavailable"); }

constexpr const char* kRunPrefixes[] = {"run-", "capability-"};

// A folder opened for its lock; links are not followed.
UniqueFd open_folder(const std::filesystem::path& folder) {
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::atomic<FolderLockCall> g_lock_call{nullptr};
std::atomic<RunFolderMadeHook> g_made_hook{nullptr};

// 0 once the lock is taken, else the errno of the refusal: EWOULDBLOCK when
// another open of the folder holds it (only without waiting), anything else
// when the file system or the kernel does not take the lock at all.
int lock_folder(const UniqueFd& folder, int how) {
    for (;;) {
        const FolderLockCall call = g_lock_call.load();
        const int refusal = call ? call(folder.get(), how) : (::flock(folder.get(), how) == 0 ? 0 : errno);
        if (refusal != EINTR) return refusal;
    }
}

// Whether a refusal says the file system takes no such locks at all, now or
// later; any other refusal (out of lock records, a lock service that is
// away) may pass. (ENOTSUP is EOPNOTSUPP on Linux.)
bool locks_unsupported(int refusal) { return refusal == EOPNOTSUPP || refusal == ENOSYS; }

// A name mkdtemp gives for one of the run prefixes.
bool is_run_folder_name(std::string_view name) {
    for (std::string_view prefix : kRunPrefixes) {
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
        bool letters = true;
        for (char c : name.substr(prefix.size())) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) letters = false;
        }
        if (letters) return true;
    }
    return false;
}

// Removes every run folder in root that no live run holds. Called with the
// root's lock held. A leftover that cannot be removed now stays for the next
// run to try, and so does one whose lock is refused for any other reason
// than a holder (nobody can tell then whether a run still uses it); neither
// fails the run that found it.
void remove_abandoned_runs(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!is_run_folder_name(name)) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            UniqueFd folder = open_folder(entry.path());
            // Held: a live run's. Taken: nobody's any more. The lock is let go
            // with the descriptor here, before the removal; no run can take
            // the folder in between, as a run only ever locks the folder it
            // made, and makes it under the root's lock that this sweep holds.
            if (!folder || lock_folder(folder, LOCK_EX | LOCK_NB) != 0) continue;
        }
        (void)remove_tree(entry.path());
    }
}

}  // namespace

Result<std::filesystem::path> sidecar_root() {
    std::filesystem::path base;
    if (auto data = absolute_variable("XDG_DATA_HOME")) {
        base = *data;
    } else if (auto home = absolute_variable("HOME")) {
        base = *home / ".local" / "share";
    } else {
        return fail(home_error());
    }
    return base / "VELMO" / "codex-sidecar";
}

Status make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path walked;
    for (const auto& part : folder) {
        walked /= part;
        struct stat info {};
        if (::lstat(walked.c_str(), &info) == 0) {
            if (S_ISLNK(info.st_mode) && walked == folder) return fail(home_error());
            continue;
        }
        if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) return fail(home_error());
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(home_error());
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(home_error());
    return {};
}

Result<std::filesystem::path> account_home() {
    auto root = VELMO_TRY(sidecar_root());
    VELMO_TRY_STATUS(make_private_folder(root));
    auto home = root / "account";
    VELMO_TRY_STATUS(make_private_folder(home));
    return home;
}

Result<std::filesystem::path> customer_home_path() {
    auto root = VELMO_TRY(sidecar_root());
    return root / "customer";
}

Status remove_tree(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);  // removes links, never follows them
    if (error) return fail(home_error());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) return fail(home_error());
    return {};
}

Result<std::filesystem::path> make_unique_folder(const std::filesystem::path& parent, const char* prefix) {
    VELMO_TRY_STATUS(make_private_folder(parent));
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(home_error());
    return std::filesystem::path(pattern);
}

Result<RunFolder> RunFolder::start(const std::filesystem::path& root, const char* prefix) {
    VELMO_TRY_STATUS(make_private_folder(root));
    UniqueFd root_lock = open_folder(root);
    if (!root_lock) return fail(home_error());
    // The root's lock (a holder is waited for) keeps a sweep from seeing the
    // new folder before this run holds it. Where the file system takes no
    // locks at all, no run can sweep, and the run goes on without it. Any
    // other refusal may pass: a run that then takes the root's lock could
    // sweep this run's folder between its making and its lock, so the run
    // fails.
    const int root_refusal = lock_folder(root_lock, LOCK_EX);
    if (root_refusal == 0) {
        remove_abandoned_runs(root);
    } else if (!locks_unsupported(root_refusal)) {
        return fail(home_error());
    }
    auto folder = VELMO_TRY(make_unique_folder(root, prefix));
    if (const RunFolderMadeHook hook = g_made_hook.load()) hook(folder);
    UniqueFd lock = open_folder(folder);
    // Held by another open of it: a sweep that took it for a leftover. Not
    // supported by the file system: the run goes on without its folder's
    // lock, which no sweep can take either. Any other refusal may pass, and
    // the next run's sweep would then take the lock of a live run's folder
    // and remove it: the run fails.
    const int refusal = lock ? lock_folder(lock, LOCK_EX | LOCK_NB) : EBADF;
    if (refusal != 0 && !locks_unsupported(refusal)) {
        (void)remove_tree(folder);
        return fail(home_error());
    }
    return RunFolder(std::move(folder), std::move(lock));
}

void set_folder_lock_call(FolderLockCall call) { g_lock_call.store(call); }

void set_run_folder_made_hook(RunFolderMadeHook hook) { g_made_hook.store(hook); }

}  // namespace velmo::sidecar
