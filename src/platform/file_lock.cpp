#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace velmo::platform {
namespace {

std::atomic<LockOpenedHook> g_opened_hook{nullptr};

void opened(int folder_fd, const char* name) {
    if (LockOpenedHook hook = g_opened_hook.load()) hook(folder_fd, name);
}

// 0 once the lock is taken, else the errno of the refusal.
int lock_exclusive(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// Whether the name (links followed, as by the open) still leads to the open
// descriptor's file.
bool still_named(int fd, int folder_fd, const char* name) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder_fd, name, &named, 0) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

std::optional<LockedFolder> open_locked_folder(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    opened(AT_FDCWD, path.c_str());
    const int refusal = lock_exclusive(fd.get());
    if (refusal == EWOULDBLOCK) return std::nullopt;
    if (refusal != 0) return LockedFolder{std::move(fd), false};
    if (!still_named(fd.get(), AT_FDCWD, path.c_str())) return std::nullopt;
    return LockedFolder{std::move(fd), true};
}

std::optional<UniqueFd> open_locked_file(const UniqueFd& folder, const std::string& name) {
    UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return std::nullopt;
    opened(folder.get(), name.c_str());
    if (lock_exclusive(fd.get()) != 0) return std::nullopt;
    if (!still_named(fd.get(), folder.get(), name.c_str())) return std::nullopt;
    return fd;
}

void set_lock_opened_hook(LockOpenedHook hook) { g_opened_hook.store(hook); }

}  // namespace velmo::platform
