#include "main/desktop_instance_lock.h"

#include <atomic>

#include "platform/file_lock.h"
#include "platform/user_folders.h"

namespace velmo {
namespace {

// The held descriptor of the lock file; -1 while no lock is held. Released
// only by the operating system when the process ends.
std::atomic<int> g_desktop_instance_lock{-1};
// The runtime folder, locked as a whole beside the file and held as long.
std::atomic<int> g_desktop_instance_folder{-1};
// The socket holding the name formed from the lock file's path, held as long.
std::atomic<int> g_desktop_instance_name{-1};

}  // namespace

std::optional<std::filesystem::path> desktop_instance_lock_path() {
    auto local = platform::local_data_folder();
    if (!local) return std::nullopt;
    return *local / "VELMO" / "runtime" / "desktop-instance.lock";
}

Status take_desktop_instance_lock() {
    auto path = desktop_instance_lock_path();
    if (!path) return fail(error_desktop_instance_lock_unavailable());
    // The folders themselves can still be removed or renamed while an
    // instance runs (also the VELMO folder above them), and the next start
    // would make them anew and find nothing locked there. The name formed
    // from the path stays held whatever happens to the folders: another
    // start of this user with the same path finds it taken. The locks below
    // still keep out an instance in another network namespace, which cannot
    // see the name.
    auto name = platform::hold_name_of_path(*path);
    if (!name) return fail(error_desktop_instance_lock_unavailable());
    if (!platform::create_private_folders(path->parent_path())) return fail(error_desktop_instance_lock_unavailable());
    // A lock on the file alone ends when the file is removed or replaced
    // while the program runs: the next start would make a new file, lock it
    // and run beside this one. The folder holding it cannot be removed or
    // replaced by anything done to the file, so the folder is locked first,
    // and the file (the lock's visible, lasting name) inside it.
    auto folder = platform::open_locked_folder(path->parent_path());
    if (!folder) return fail(error_desktop_instance_lock_unavailable());
    auto fd = platform::open_locked_file(folder->folder, path->filename());
    if (!fd) return fail(error_desktop_instance_lock_unavailable());
    int expected = -1;
    if (!g_desktop_instance_lock.compare_exchange_strong(expected, fd->get())) {
        return fail(error_desktop_instance_lock_unavailable());  // both descriptors close here
    }
    fd->release();
    g_desktop_instance_folder.store(folder->folder.release());
    g_desktop_instance_name.store(name->socket.release());
    return {};
}

}  // namespace velmo
