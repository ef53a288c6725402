#pragma once
// Reading a whole file with a size cap: every file the program reads comes
// through here, so that no file, however large or strange, can exhaust memory
// or hang the reader.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmo {

enum class FileReadErrorKind {
    not_found,   // nothing at the path (or a folder on the way is missing)
    not_a_file,  // a folder, a device, a pipe, a socket; or a link when links are refused
    too_large,   // more than max_bytes
    io,          // any other failure (permissions, read errors)
};

struct FileReadError {
    FileReadErrorKind kind;
    std::error_code error;  // the system error where there was one
};

enum class FileLinks { follow, refuse };

// The file's bytes, when it is a regular file of at most max_bytes bytes.
// A file that grows past the cap while it is read is too large as well.
// Opening never blocks (a named pipe is refused, not waited on).
std::expected<std::string, FileReadError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes,
                                                           FileLinks links = FileLinks::follow);

}  // namespace velmo
