#pragma once
// Files inside one folder, reached through an open handle on the folder so
// that a folder swapped for a link after it was checked is not followed.
// This is the layer the journal stands on: create-new files, hard links that
// never replace an existing name, flushes of file data and of the folder's
// own entries, reads without following links, and listings.

#include "common/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace velmo::platform {

enum class EntryKind { missing, directory, regular_file, symbolic_link, other };

struct EntryStatus {
    EntryKind kind = EntryKind::missing;
    std::uint64_t size = 0;
};

// The status of a path without following a final link. Not-found is the kind
// `missing`, not an error.
std::optional<EntryStatus> status_no_follow(const std::filesystem::path& path, std::error_code& error);

// Creates the folder and its missing parents with owner-only access. An
// existing directory (also one reached through a link) is success. Each
// folder made here is flushed into its parent, so that after a power cut it
// is not lost while what was stored beside it (a key) survives; a folder
// whose parent cannot be flushed is removed again and the call fails.
std::error_code create_directories_private(const std::filesystem::path& path);

// Flushes a folder's entries (names made or removed) to the disk.
std::error_code sync_directory(int folder_fd);

// Only tests set this: asked before each folder flush with the folder's
// handle, a non-zero answer stands for the flush's failure. Null in the
// program.
using DirectorySyncFault = std::error_code (*)(int folder_fd);
void set_directory_sync_fault(DirectorySyncFault fault);

// Only tests set this: asked before each write_all with the file's handle and
// the number of bytes, a non-zero answer stands for the write's failure.
// Null in the program.
using FileWriteFault = std::error_code (*)(int fd, std::size_t bytes);
void set_file_write_fault(FileWriteFault fault);

class DirectoryFd {
public:
    // Opens a folder that must be a directory itself, not a link to one.
    static std::optional<DirectoryFd> open_no_follow(const std::filesystem::path& path, std::error_code& error);

    int get() const noexcept { return fd_.get(); }

    std::optional<EntryStatus> status(const std::string& name, std::error_code& error) const;
    // Creates the name for writing; fails when anything exists under it.
    UniqueFd create_new_file(const std::string& name, std::error_code& error) const;
    // Opens an existing file for reading without following a link.
    UniqueFd open_for_reading(const std::string& name, std::error_code& error) const;
    // Makes `target` a second name of `existing`; never replaces `target`.
    std::error_code link_no_replace(const std::string& existing, const std::string& target) const;
    std::error_code remove_file(const std::string& name) const;
    // Flushes the folder's entries (names made or removed) to the disk.
    std::error_code sync() const;
    // The names in the folder, in the order the system lists them.
    std::optional<std::vector<std::string>> list(std::error_code& error) const;

private:
    explicit DirectoryFd(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Writes all bytes, retrying short writes and interruptions.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);
// Flushes a file's data and metadata to the disk.
std::error_code sync_file(int fd);
// Starts writing the bytes from `from` to `to` of a file (just written, in
// order) to the disk without waiting for them, so the disk works while the
// caller prepares the rest; the later sync_file still waits for everything.
// Only a hint: nothing fails.
void start_writeback(int fd, std::uint64_t from, std::uint64_t to);
// Reads up to `limit` bytes.
std::optional<std::vector<std::uint8_t>> read_up_to(int fd, std::size_t limit, std::error_code& error);

}  // namespace velmo::platform
