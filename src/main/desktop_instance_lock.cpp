#include "main/desktop_instance_lock.h"

#include <atomic>

#include "platform/file_lock.h"
#include "platform/user_folders.h"

namespace velmo {
namespace {

// The held descriptor; -1 while no lock is held. Released only by the
// operating system when the process ends.
std::atomic<int> g_desktop_instance_lock{-1};

}  // namespace

std::optional<std::filesystem::path> desktop_instance_lock_path() {
    auto local = platform::local_data_folder();
    if (!local) return std::nullopt;
    return *local / "VELMO" / "runtime" / "desktop-instance.lock";
}

Status take_desktop_instance_lock() {
    auto path = desktop_instance_lock_path();
    if (!path) return fail(error_desktop_instance_lock_unavailable());
    if (!platform::create_private_folders(path->parent_path())) return fail(error_desktop_instance_lock_unavailable());
    auto fd = platform::open_locked_file(*path);
    if (!fd) return fail(error_desktop_instance_lock_unavailable());
    int expected = -1;
    if (!g_desktop_instance_lock.compare_exchange_strong(expected, fd->get())) {
        return fail(error_desktop_instance_lock_unavailable());  // fd closes here
    }
    fd->release();
    return {};
}

}  // namespace velmo
