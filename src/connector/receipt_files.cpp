/*
 * Holds the clock and file steps that capability receipts and security alarms share. Each failure
 * is reported with the error code the caller passes in, so every kind of record keeps its own
 * codes.
 */
#include "connector/receipt_files.h"

#include "common/atomic_file.h"
#include "platform/user_folders.h"

#include <chrono>

namespace velmo {

Result<std::uint64_t> unix_millis_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanos < 0) return fail(error_capability_receipt_time_invalid());
    // Integer division rounds down, so 1,700,000,000,123,456,789 ns gives 1,700,000,000,123 ms.
    return static_cast<std::uint64_t>(nanos) / 1'000'000;
}

Status write_receipt_file(std::string_view folder, std::string_view stem, std::string_view text,
                          const ReceiptFolderCodes& codes) {
    const auto local = platform::local_data_folder();
    if (!local) return fail(codes.path_unavailable);
    const std::filesystem::path directory = *local / "VELMO" / std::string(folder);
    // The local data folder was found, so failing to create the subfolder counts as a write
    // failure, not an unavailable path.
    if (!platform::create_own_private_folder(directory)) return fail(codes.write_failed);
    const std::filesystem::path path = directory / (std::string(stem) + ".json");
    if (!write_file_atomically(path, text)) return fail(codes.write_failed);
    return {};
}

}  // namespace velmo
