/*
 * Reads a whole file into a string, refusing anything that is not a regular file or that holds
 * more than a byte cap. Opening does not wait on special files, and links can be refused. Each
 * failure comes back as a kind (not found, not a file, too large, I/O) with the system error where
 * one exists.
 */
#include "common/file_read.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

#include <algorithm>
#include <cstdint>

namespace velmo {
namespace {

std::unexpected<FileReadError> failed(FileReadErrorKind kind, int error = 0) {
    return std::unexpected(FileReadError{kind, std::error_code(error, std::generic_category())});
}

}  // namespace

std::expected<std::string, FileReadError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes,
                                                           FileLinks links) {
    // Clamped so that max_bytes + 1, the size of the probe read past the cap, cannot overflow.
    max_bytes = std::min<std::size_t>(max_bytes, SIZE_MAX - 1);  // room for the one byte past the cap
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == FileLinks::refuse) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return failed(FileReadErrorKind::not_found, error);
        // ELOOP is a refused link, EISDIR a folder, ENXIO a special file that cannot be opened;
        // all count as not a file.
        if (error == ELOOP || error == EISDIR || error == ENXIO) return failed(FileReadErrorKind::not_a_file, error);
        return failed(FileReadErrorKind::io, error);
    }
    UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return failed(FileReadErrorKind::io, errno);
    // A pipe or device opened without waiting is refused here before any read; this kind carries
    // no system error.
    if (!S_ISREG(info.st_mode)) return failed(FileReadErrorKind::not_a_file);
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return failed(FileReadErrorKind::too_large);

    // Read up to one byte past the cap, so that a file that grew since the
    // size check is caught.
    std::string bytes;
    // For a 100-byte file under a 1000-byte cap the buffer starts at 101. If the file grew, a full
    // buffer doubles to 202 and so on, at most to 1001.
    bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), max_bytes) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // A full buffer past the cap means more than max_bytes were read.
            if (filled > max_bytes) return failed(FileReadErrorKind::too_large);
            bytes.resize(std::min(max_bytes + 1, bytes.size() * 2));
        }
        const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(FileReadErrorKind::io, errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > max_bytes) return failed(FileReadErrorKind::too_large);
    bytes.resize(filled);
    return bytes;
}

}  // namespace velmo
