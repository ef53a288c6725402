#pragma once
// An exclusive, non-blocking lock on a file that the holder keeps open: the
// lock lasts as long as the descriptor, and the kernel drops it when the
// process ends however it ends.

#include <filesystem>
#include <optional>

#include "common/unique_fd.h"

namespace velmo::platform {

// Opens path for reading and writing (created with mode 0600 when missing,
// an existing file opened with its contents untouched, never truncated; the
// descriptor is not inherited by child processes) and takes an exclusive
// lock on it without waiting. Nothing when the open fails or another open
// file description holds the lock.
std::optional<UniqueFd> open_locked_file(const std::filesystem::path& path);

}  // namespace velmo::platform
