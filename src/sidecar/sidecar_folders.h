#pragma once
// The sidecar's folders, under the local-data folder ($XDG_DATA_HOME, else
// ~/.local/share), never the user's own ~/.codex:
//   VELMO/codex-sidecar/account    the Codex home of the sign-in (CODEX_HOME)
//   VELMO/codex-sidecar/customer   the customer home: the working root and
//                                  the Codex state of the customer's turns
//   VELMO/codex-sidecar/run-XXXXXX a one-shot run's own folder, removed after
//   VELMO/codex-sidecar/capability-XXXXXX  the same for a capability check
// Every folder is made 0700.
#include <filesystem>
#include <optional>

#include "common/error_code.h"
#include "common/unique_fd.h"

namespace velmo::sidecar {

Result<std::filesystem::path> sidecar_root();
Result<std::filesystem::path> account_home();  // made when missing
Result<std::filesystem::path> customer_home_path();

// Makes the folder (and missing parents) with mode 0700; refuses a symlink.
Status make_private_folder(const std::filesystem::path& folder);

// Removes a folder and everything in it without following symlinks. Missing
// is success.
Status remove_tree(const std::filesystem::path& folder);

// A new empty 0700 folder inside parent, named prefix + random letters.
Result<std::filesystem::path> make_unique_folder(const std::filesystem::path& parent, const char* prefix);

// The folder of a one-shot run ("run-" or "capability-" and random letters in
// the sidecar root). The run holds an exclusive lock on the folder from its
// making until it is gone, so a folder nobody holds is the leftover of a run
// that was killed.
class RunFolder {
public:
    // Removes the leftovers of earlier runs that no live run holds, then makes
    // and holds a new folder. The sidecar root's own lock keeps a sweep from
    // seeing a new folder before its run holds it. Where the file system
    // takes no folder locks at all, the run goes on without them and leaves
    // the leftovers in place; any other refusal of a lock, which may pass
    // while this run lives, fails the run with
    // "connector_codex_home_unavailable".
    static Result<RunFolder> start(const std::filesystem::path& root, const char* prefix);

    const std::filesystem::path& path() const { return path_; }
    // Removes the folder and everything in it; the lock goes with the object.
    Status remove() const { return remove_tree(path_); }

private:
    RunFolder(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    UniqueFd lock_;
};

// Only tests set these; null in the program.
// Called in place of flock(2) on a folder, with the folder's descriptor and
// the operation; gives 0 when the lock is taken, else the refusal's errno.
using FolderLockCall = int (*)(int folder_fd, int operation);
void set_folder_lock_call(FolderLockCall call);
// Called with a run's new folder once it is made, before the run locks it.
using RunFolderMadeHook = void (*)(const std::filesystem::path& folder);
void set_run_folder_made_hook(RunFolderMadeHook hook);

}  // namespace velmo::sidecar
