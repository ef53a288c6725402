#pragma once
// What capability receipts and security alarms share: the wall-clock time in
// milliseconds since the Unix epoch, and one small pretty JSON file published
// under a folder of the local data folder (a temporary file flushed to disk,
// then renamed over the final name).

#include "common/error_code.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo {

// Milliseconds since 1970-01-01T00:00:00Z, rounded down; a clock set before
// the epoch gives "capability_receipt_time_invalid".
Result<std::uint64_t> unix_millis_now();

struct ReceiptFolderCodes {
    ErrorCode path_unavailable;  // the local data folder cannot be resolved
    ErrorCode write_failed;      // creating, writing, flushing or renaming failed
};

// Writes text to <local data>/VELMO/<folder>/<stem>.json through
// <stem>.json.tmp. The folder is created when missing; an existing folder
// that is a symbolic link, or a final name that is a folder, is not written
// through. A failed step leaves its temporary file where it is.
Status write_receipt_file(std::string_view folder, std::string_view stem, std::string_view text,
                          const ReceiptFolderCodes& codes);

}  // namespace velmo
