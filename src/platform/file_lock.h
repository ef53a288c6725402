#pragma once
// Exclusive, non-blocking locks that the holder keeps open: a lock lasts as
// long as its descriptor, and the kernel drops it when the process ends
// however it ends.

#include <filesystem>
#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace velmo::platform {

// A folder opened and locked as a whole. Removing or replacing a file inside
// cannot take this lock away, as it takes away a lock held on the file alone:
// whoever opens the name next finds a new file that nobody holds.
struct LockedFolder {
    UniqueFd folder;
    // False where the kernel refused the lock for another reason than a
    // holder (it ran out of lock records, say). The folder is open all the
    // same; only locks on files inside it exclude others. On NFS, CIFS and
    // FUSE file systems Linux takes a folder's lock locally: it excludes the
    // other processes of this machine, never those of another one.
    bool locked = false;
};

// Opens the folder (following a link to it; the descriptor is not inherited
// by child processes) and takes an exclusive lock on it without waiting.
// Nothing when the open fails, another open file description holds the lock,
// or the folder locked is no longer the one at the path (it was replaced
// between the open and the lock, and someone else may hold the new one).
std::optional<LockedFolder> open_locked_folder(const std::filesystem::path& path);

// Opens `name` inside the open folder for reading and writing (created with
// mode 0600 when missing, an existing file opened with its contents
// untouched, never truncated; not inherited by child processes) and takes an
// exclusive lock on it without waiting. Nothing when the open fails, another
// open file description holds the lock, or the file locked is no longer the
// one under the name.
std::optional<UniqueFd> open_locked_file(const UniqueFd& folder, const std::string& name);

// A name that no file operation can take away: an abstract Unix-domain
// socket address formed from this user's id and `path` (its text, not the
// file there; the path is hashed into the name), bound by a socket that is
// not inherited by child processes. Removing, renaming or replacing the
// folders on the path leaves it held; the kernel frees it when the socket's
// last descriptor closes. Abstract names belong to a network namespace, so
// processes in different namespaces never see each other's name: a lock on a
// file is still needed beside it.
struct HeldName {
    UniqueFd socket;
    // False where no name could be held: no such socket could be made, the
    // name is bound by a stream socket of another user (who may bind any
    // abstract name, and must not keep this user's program from starting),
    // or its holder cannot be told (no socket diagnostics here). The caller's
    // other locks alone decide then.
    bool held = false;
};

// Nothing when a stream socket of this user holds the name. Sockets of other
// types on the same name are not holders: the kernel keeps their names apart.
std::optional<HeldName> hold_name_of_path(const std::filesystem::path& path);

// Only tests set this: called after each open above and before its lock,
// with what was opened: the name inside the folder descriptor (AT_FDCWD for
// a folder's own path). Null in the program.
using LockOpenedHook = void (*)(int folder_fd, const char* name);
void set_lock_opened_hook(LockOpenedHook hook);

}  // namespace velmo::platform
