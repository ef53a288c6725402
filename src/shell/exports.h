#pragma once
// Saving a document the page prepared into <Documents>/VELMO/: the account's
// data export (export_memorandum) and one revision of a professional
// memorandum (export_professional_memo). The content is written byte for byte
// as received, under a fresh name stamped with the time in milliseconds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_code.h"
#include "shell/journey_commands.h"

namespace velmo {

inline constexpr std::size_t kExportContentMaxBytes = 4'194'304;
inline constexpr std::size_t kExportCaseIdMaxBytes = 64;
inline constexpr std::uint32_t kExportRevisionMax = 1'000'000;

// The writing steps shared by both commands:
//   1. the Documents folder cannot be resolved (no home) "export_path_unavailable"
//   2. the folder VELMO in it, created with Documents and any other missing
//      parent (each new folder for the user alone); a file in the way, or a
//      link as VELMO (which would send the export elsewhere) "export_failed"
//   3. the clock, before the Unix epoch                 "export_failed"
//   4. <name>.tmp created or truncated, written, flushed "export_failed"
//   5. renamed over <name>, replacing a file of that name "export_failed"
// The final name is name_before_time, the milliseconds since the epoch in
// decimal, then name_after_time. Answers the final path.
Result<std::string> write_export_file(const std::string& name_before_time, const std::string& name_after_time,
                                      std::string_view content, const SystemClock& clock);

Result<std::string> export_memorandum_at(const std::string& case_id, const std::string& content,
                                         const SystemClock& clock);
Result<std::string> export_professional_memo_at(const std::string& case_id, std::uint32_t revision,
                                                const std::string& format, const std::string& content,
                                                const SystemClock& clock);

// The commands, on the system clock.
Result<std::string> export_memorandum(const std::string& case_id, const std::string& content);
Result<std::string> export_professional_memo(const std::string& case_id, std::uint32_t revision,
                                             const std::string& format, const std::string& content);

}  // namespace velmo
