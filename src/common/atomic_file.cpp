#include "common/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"

#include <cstdio>

namespace velmo {
namespace {

std::unexpected<FileWriteError> failed(FileWriteStep step, int error = errno) {
    return std::unexpected(FileWriteError{step, std::error_code(error, std::generic_category())});
}

}  // namespace

std::filesystem::path atomic_temporary_path(const std::filesystem::path& path) {
    return std::filesystem::path(path.native() + ".tmp");
}

std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                          mode_t mode) {
    const std::filesystem::path temporary = atomic_temporary_path(path);
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file.valid()) return failed(FileWriteStep::open_temporary);

    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(FileWriteStep::write);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0) return failed(FileWriteStep::flush);

    if (std::rename(temporary.c_str(), path.c_str()) != 0) return failed(FileWriteStep::rename);

    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid() || ::fsync(directory.get()) != 0) return failed(FileWriteStep::flush_folder);
    return {};
}

}  // namespace velmo
