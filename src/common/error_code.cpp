/*
 * Checks the form of error-code text and builds the codes derived from a value: one carrying an
 * HTTP status, one from a journal publishing outcome.
 */
#include "common/error_code.h"

#include <cerrno>

namespace velmo {

bool is_error_code_text(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

ErrorCode error_connector_provider_http(std::uint16_t status) {
    // Status 503 yields "connector_provider_http_503".
    return ErrorCode("connector_provider_http_" + std::to_string(status));
}

ErrorCode journal_publish_error(std::error_code error) {
    // Only file_exists counts as a conflict; any other error becomes an I/O failure.
    if (error == std::errc::file_exists) return error_connector_journal_conflict();
    return error_connector_journal_io_failed();
}

}  // namespace velmo
