/*
 * Implements folder-relative file access on POSIX calls: a DirectoryFd wraps one open folder
 * descriptor, and every name it is given is resolved with the *at calls against that descriptor,
 * so the folder's path is never looked up again. The status queries share stat_at, which reports a
 * missing name as the kind missing rather than as an error. Folder flushes and write_all first ask
 * a fault hook that tests may install, held in an atomic pointer, so a test can make them fail
 * without touching the disk. Errors come back as std::error_code built from errno in the generic
 * category.
 */
#include "platform/directory_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace velmo::platform {
namespace {

// Must run right after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::atomic<DirectorySyncFault> g_sync_fault{nullptr};
std::atomic<FileWriteFault> g_write_fault{nullptr};

EntryStatus to_status(const struct stat& st) {
    EntryStatus status;
    if (S_ISDIR(st.st_mode)) status.kind = EntryKind::directory;
    else if (S_ISREG(st.st_mode)) status.kind = EntryKind::regular_file;
    else if (S_ISLNK(st.st_mode)) status.kind = EntryKind::symbolic_link;
    else status.kind = EntryKind::other;
    status.size = static_cast<std::uint64_t>(st.st_size);
    return status;
}

// AT_SYMLINK_NOFOLLOW reports a link as symbolic_link rather than describing its target; a missing
// name returns a default EntryStatus (kind missing, size 0).
std::optional<EntryStatus> stat_at(int dirfd, const char* name, std::error_code& error) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryStatus{};
        error = last_error();
        return std::nullopt;
    }
    error.clear();
    return to_status(st);
}

// Flushes the folder that holds `made` (just created), or removes `made`
// again when that fails, so that a later call makes it anew and flushes again.
std::error_code make_durable_in_parent(const std::filesystem::path& made) {
    std::filesystem::path parent = made.parent_path();
    // A bare relative name such as "logs" has an empty parent, so the current folder is flushed
    // instead.
    if (parent.empty()) parent = ".";
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::error_code error = fd < 0 ? last_error() : sync_directory(fd);
    if (fd >= 0) ::close(fd);
    // The result of rmdir is ignored; the caller gets the error from the open or the flush.
    if (error) ::rmdir(made.c_str());
    return error;
}

}  // namespace

std::optional<EntryStatus> status_no_follow(const std::filesystem::path& path, std::error_code& error) {
    return stat_at(AT_FDCWD, path.c_str(), error);
}

void set_directory_sync_fault(DirectorySyncFault fault) { g_sync_fault.store(fault); }

void set_file_write_fault(FileWriteFault fault) { g_write_fault.store(fault); }

std::error_code sync_directory(int folder_fd) {
    // A non-zero answer from the hook replaces the real flush; a zero answer falls through to
    // fsync.
    if (auto fault = g_sync_fault.load(std::memory_order_relaxed)) {
        if (std::error_code injected = fault(folder_fd)) return injected;
    }
    if (::fsync(folder_fd) != 0) return last_error();
    return {};
}

std::error_code create_directories_private(const std::filesystem::path& path) {
    std::filesystem::path current;
    // Builds the path one component at a time: "/a/b" gives "/", "/a", "/a/b". The root and the
    // empty component a trailing slash produces are skipped.
    for (const auto& part : path) {
        current /= part;
        if (part.empty() || part == "/") continue;
        // Only folders made by this call are flushed into their parents; folders that already
        // existed are not flushed again.
        if (::mkdir(current.c_str(), 0700) == 0) {
            if (std::error_code error = make_durable_in_parent(current)) return error;
            continue;
        }
        if (errno != EEXIST) return last_error();
        struct stat st {};
        // stat follows links, so an existing link to a directory counts as success.
        if (::stat(current.c_str(), &st) != 0) return last_error();
        if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

std::optional<DirectoryFd> DirectoryFd::open_no_follow(const std::filesystem::path& path, std::error_code& error) {
    // O_NOFOLLOW makes the open fail when the last component is a link; links in earlier
    // components are still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = last_error();
        return std::nullopt;
    }
    error.clear();
    return DirectoryFd(UniqueFd(fd));
}

std::optional<EntryStatus> DirectoryFd::status(const std::string& name, std::error_code& error) const {
    return stat_at(fd_.get(), name.c_str(), error);
}

UniqueFd DirectoryFd::create_new_file(const std::string& name, std::error_code& error) const {
    int fd;
    // O_CREAT with O_EXCL fails with EEXIST for any existing name, even a dangling link, so an
    // existing file is never truncated; the umask can narrow mode 0600 further.
    do fd = ::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) error = last_error();
    else error.clear();
    return UniqueFd(fd);
}

UniqueFd DirectoryFd::open_for_reading(const std::string& name, std::error_code& error) const {
    int fd;
    // O_NONBLOCK keeps the open from hanging on a FIFO placed under the name; on failure the
    // returned UniqueFd holds -1.
    do fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) error = last_error();
    else error.clear();
    return UniqueFd(fd);
}

std::error_code DirectoryFd::link_no_replace(const std::string& existing, const std::string& target) const {
    // linkat fails with EEXIST when target already exists, which is what makes this never replace
    // it.
    if (::linkat(fd_.get(), existing.c_str(), fd_.get(), target.c_str(), 0) != 0) return last_error();
    return {};
}

std::error_code DirectoryFd::remove_file(const std::string& name) const {
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return last_error();
    return {};
}

std::error_code DirectoryFd::sync() const { return sync_directory(fd_.get()); }

std::optional<std::vector<std::string>> DirectoryFd::list(std::error_code& error) const {
    // The listing gets its own descriptor: fdopendir takes ownership and the
    // shared file offset must not disturb other users of this folder handle.
    const int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = last_error();
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        error = last_error();
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only a non-zero errno tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                error = last_error();
                ::closedir(dir);
                return std::nullopt;
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    ::closedir(dir);
    error.clear();
    return names;
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
    if (auto fault = g_write_fault.load(std::memory_order_relaxed)) {
        // The hook is asked once per call with the total size, not once per write below.
        if (std::error_code injected = fault(fd, bytes.size())) return injected;
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A write of zero bytes would make this loop spin forever, so it is reported as an I/O
        // error.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code sync_file(int fd) {
    if (::fsync(fd) != 0) return last_error();
    return {};
}

void start_writeback(int fd, std::uint64_t from, std::uint64_t to) {
    // Whole pages only: a partly filled last page would be written twice.
    // The page the last call left partly filled starts this range.
    constexpr std::uint64_t kPage = 4096;
    // Example: from 5000, to 13000 gives begin 4096 and end 12288, so 8192 bytes are started; the
    // partial page from 12288 waits until a later call, whose from of 13000 rounds back down to
    // 12288.
    const std::uint64_t begin = from & ~(kPage - 1);
    const std::uint64_t end = to & ~(kPage - 1);
    if (end > begin)
        (void)::sync_file_range(fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin), SYNC_FILE_RANGE_WRITE);
}

std::optional<std::vector<std::uint8_t>> read_up_to(int fd, std::size_t limit, std::error_code& error) {
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    while (used < limit) {
        // Reads at most 64 KiB at a time, growing the buffer just ahead of each read. A limit of 0
        // returns an empty vector without reading.
        const std::size_t want = std::min<std::size_t>(limit - used, 1 << 16);
        bytes.resize(used + want);
        const ssize_t n = ::read(fd, bytes.data() + used, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = last_error();
            return std::nullopt;
        }
        // End of file stops early; the buffer is then trimmed to the bytes actually read.
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    error.clear();
    return bytes;
}

}  // namespace velmo::platform
