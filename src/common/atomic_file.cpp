#include "common/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

#include <atomic>
#include <cstdio>

namespace velmo {
namespace {

std::atomic<AtomicWriteFault> g_fault{nullptr};
std::atomic<AtomicWriteFlush> g_flush{nullptr};

// fsync, or the stand-in a test put in its place.
int flush_to_disk(int fd) {
    if (auto flush = g_flush.load(std::memory_order_relaxed)) return flush(fd);
    return ::fsync(fd);
}

std::unexpected<FileWriteError> failed(FileWriteStep step, std::error_code error) {
    return std::unexpected(FileWriteError{step, error});
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// One step's system call (true on success), or the failure a test asked for
// in its place.
template <typename Call>
std::error_code run_step(FileWriteStep step, const std::filesystem::path& path, Call call) {
    if (auto fault = g_fault.load(std::memory_order_relaxed)) {
        if (std::error_code injected = fault(step, path)) return injected;
    }
    return call() ? std::error_code() : last_error();
}

// Opens the temporary name for writing, created or truncated. A link there is
// not followed. The opening does not wait (a named pipe without a reader
// would hold it for ever) and anything but a regular file is refused before a
// byte goes to it; then the file is switched back to ordinary blocking writes.
UniqueFd open_temporary_file(const std::filesystem::path& temporary, mode_t mode) {
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                         mode));
    if (!file.valid()) return file;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return UniqueFd();
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
    return file;
}

}  // namespace

void set_atomic_write_fault(AtomicWriteFault fault) { g_fault.store(fault); }
void set_atomic_write_flush(AtomicWriteFlush flush) { g_flush.store(flush); }

std::filesystem::path atomic_temporary_path(const std::filesystem::path& path) {
    return std::filesystem::path(path.native() + ".tmp");
}

std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                          mode_t mode) {
    const std::filesystem::path temporary = atomic_temporary_path(path);
    UniqueFd file;
    if (std::error_code error = run_step(FileWriteStep::open_temporary, path, [&] {
            file = open_temporary_file(temporary, mode);
            return file.valid();
        }))
        return failed(FileWriteStep::open_temporary, error);

    if (std::error_code error = run_step(FileWriteStep::write, path, [&] {
            std::size_t written = 0;
            while (written < bytes.size()) {
                const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (n == 0) errno = EIO;
                    return false;
                }
                written += static_cast<std::size_t>(n);
            }
            return true;
        }))
        return failed(FileWriteStep::write, error);

    // The data reach the disk before the name is published, so the final
    // name never carries a partly written file.
    if (std::error_code error = run_step(FileWriteStep::flush, path, [&] { return flush_to_disk(file.get()) == 0; }))
        return failed(FileWriteStep::flush, error);

    if (std::error_code error = run_step(FileWriteStep::rename, path,
                                         [&] { return std::rename(temporary.c_str(), path.c_str()) == 0; }))
        return failed(FileWriteStep::rename, error);

    // The rename itself should survive a power cut. But the file is published
    // by now and every reader sees it: a failed flush of the folder must not
    // report as failed a write that took effect.
    (void)run_step(FileWriteStep::flush_folder, path, [&] {
        std::filesystem::path folder = path.parent_path();
        if (folder.empty()) folder = ".";
        UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return directory.valid() && flush_to_disk(directory.get()) == 0;
    });
    return {};
}

}  // namespace velmo
