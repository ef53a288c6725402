/*
 * Checks the page's export arguments and writes the content into a VELMO folder under the user's
 * Documents, under a name stamped with the current time in milliseconds. Each command checks all
 * its arguments before it reaches write_export_file, so an invalid call creates no folder and
 * writes no file. The *_at forms take the clock so that tests can fix the name. The plain forms
 * pass the system clock.
 */
#include "shell/exports.h"

#include <filesystem>

#include "common/atomic_file.h"
#include "platform/user_folders.h"

namespace velmo {
namespace {

// The only argument that becomes part of a path: ASCII letters, digits and
// "-", tested by code ranges so no locale can widen the set ("..", "/" and
// "\" can never pass).
bool is_case_id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The id must be 1 to kExportCaseIdMaxBytes bytes long. The empty id is refused here, not by the
// character test, which lets an empty string pass.
bool case_id_length_valid(const std::string& case_id) {
    return !case_id.empty() && case_id.size() <= kExportCaseIdMaxBytes;
}

bool case_id_characters_valid(const std::string& case_id) {
    for (const char c : case_id) {
        if (!is_case_id_character(c)) return false;
    }
    return true;
}

bool content_valid(const std::string& content) { return !content.empty() && content.size() <= kExportContentMaxBytes; }

}  // namespace

Result<std::string> write_export_file(const std::string& name_before_time, const std::string& name_after_time,
                                      std::string_view content, const SystemClock& clock) {
    const auto documents = platform::documents_folder();
    if (!documents) return fail(error_export_path_unavailable());
    // Documents too is made when missing (a desktop without one is common);
    // the VELMO folder must be a folder of its own, not a link.
    const std::filesystem::path folder = *documents / "VELMO";
    if (!platform::create_own_private_folder(folder)) return fail(error_export_failed());

    // The clock is read before the write because its value names the file. A time before the epoch
    // is refused, so the name never holds a negative number.
    const auto since_epoch = clock().time_since_epoch();
    if (since_epoch < SystemTime::duration::zero()) return fail(error_export_failed());
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

    // For example, case id "a1" at 1234 ms gives "VELMO-a1-1234.json". Two exports of one id in
    // the same millisecond share that name, and the later one replaces the earlier.
    const std::filesystem::path path = folder / (name_before_time + std::to_string(milliseconds) + name_after_time);
    if (!write_file_atomically(path, content)) return fail(error_export_failed());
    return path.string();
}

Result<std::string> export_memorandum_at(const std::string& case_id, const std::string& content,
                                         const SystemClock& clock) {
    if (!content_valid(content)) return fail(error_export_invalid());
    if (!case_id_length_valid(case_id) || !case_id_characters_valid(case_id)) return fail(error_export_invalid());
    return write_export_file("VELMO-" + case_id + "-", ".json", content, clock);
}

Result<std::string> export_professional_memo_at(const std::string& case_id, std::uint32_t revision,
                                                const std::string& format, const std::string& content,
                                                const SystemClock& clock) {
    // Every check fails with the same code, so their order only decides how much work is skipped.
    // The format also picks the extension: revision 3 as html gives
    // "VELMO-memo-<id>-r3-<ms>.html".
    if (format != "json" && format != "html") return fail(error_export_invalid());
    if (!content_valid(content)) return fail(error_export_invalid());
    if (!case_id_length_valid(case_id)) return fail(error_export_invalid());
    if (revision < 1 || revision > kExportRevisionMax) return fail(error_export_invalid());
    if (!case_id_characters_valid(case_id)) return fail(error_export_invalid());
    return write_export_file("VELMO-memo-" + case_id + "-r" + std::to_string(revision) + "-", "." + format, content,
                             clock);
}

Result<std::string> export_memorandum(const std::string& case_id, const std::string& content) {
    return export_memorandum_at(case_id, content, &system_clock_now);
}

Result<std::string> export_professional_memo(const std::string& case_id, std::uint32_t revision,
                                             const std::string& format, const std::string& content) {
    return export_professional_memo_at(case_id, revision, format, content, &system_clock_now);
}

}  // namespace velmo
