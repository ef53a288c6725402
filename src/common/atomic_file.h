#pragma once
// Replacing a file's content so that a reader sees the old text or the new
// one, never a mixture, and the new one survives a power loss once the call
// has succeeded:
//   1. create or truncate the temporary file: the final name with ".tmp"
//      appended, in the same folder (a link at that name is not followed,
//      and anything but a regular file there is refused without waiting on
//      it: a named pipe would block the opening for ever);
//   2. write every byte, then flush it to disk (fsync), so that the name
//      published next always carries the whole text;
//   3. rename the temporary file over the final name;
//   4. flush the folder, so that the rename itself is on disk;
//   5. close the file (after the rename).
// A failure of steps 1 to 3 returns which step failed and the system error.
// Once step 3 has published the file, the write has taken effect: a failed
// folder flush is not reported. The temporary file a failure leaves behind is
// not removed; the next write of the same file truncates and reuses it. The
// old final file stays untouched by every failure before step 3.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velmo {

// flush_folder is never a failure of the write; it names the step for tests.
enum class FileWriteStep { open_temporary, write, flush, rename, flush_folder };

struct FileWriteError {
    FileWriteStep step;
    std::error_code error;
};

// The temporary name used by write_file_atomically: path with ".tmp" appended.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& path);

// mode: permissions of a newly created temporary file (before the umask);
// 0600 by default, as the files the program writes belong to the user alone.
std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                          mode_t mode = 0600);

// Only tests set this: asked as each step of write_file_atomically begins,
// with the step and the final path; a non-zero answer stands for the failure
// of the step's own system call (which is then not made). Null in the program.
using AtomicWriteFault = std::error_code (*)(FileWriteStep step, const std::filesystem::path& path);
void set_atomic_write_fault(AtomicWriteFault fault);

// Only tests set this: makes each flush of write_file_atomically (the
// temporary file's, then the folder's) in place of fsync, with the
// descriptor to flush, and answers as fsync does. Null in the program.
using AtomicWriteFlush = int (*)(int fd);
void set_atomic_write_flush(AtomicWriteFlush flush);

}  // namespace velmo
