#pragma once
// The single-instance lock: <local data>/VELMO/runtime/desktop-instance.lock,
// held open and locked for the life of the process, together with a lock on
// its folder, which removing or replacing the file does not release, and a
// name formed from the file's path that no change to the folders releases.
// The file is never written, read or deleted; one left by an earlier run is
// opened again.

#include <filesystem>
#include <optional>

#include "common/error_code.h"

namespace velmo {

// Where the lock file lives for the current user; nothing when the local
// data folder cannot be resolved.
std::optional<std::filesystem::path> desktop_instance_lock_path();

// Holds the name of the lock file's path, creates the lock file's folders,
// locks the runtime folder, opens and locks the file and stores the file's
// handle in the process-wide DesktopInstanceLock cell. Any failure (folder,
// open, another instance holding any of the three, the cell already set) is
// "desktop_instance_lock_unavailable", which the caller turns into exit
// code 2 without showing or writing anything.
Status take_desktop_instance_lock();

}  // namespace velmo
