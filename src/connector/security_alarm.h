#pragma once
// Security alarm records: one small JSON file per rejected tool action of a
// connector invocation, under <local data>/VELMO/security-alarms/. The
// record names the model, the protocol and the kind of action, never the
// invocation's text or the key. Files are written once and never read back.

#include "common/error_code.h"

#include <string_view>

namespace velmo {

// True for 1 to 120 bytes of ASCII letters, digits, ".", "_", ":" and "-".
bool is_alarm_event_type(std::string_view text) noexcept;

// Writes <ms>-<first 16 hex of the SHA-256 of the file's bytes>.json.
// "security_alarm_receipt_invalid" for a model outside the catalogue, a
// protocol other than "v2"/"v3" or a bad event type (nothing is written);
// "capability_receipt_time_invalid", "security_alarm_receipt_path_unavailable",
// "security_alarm_receipt_write_failed" as the file step fails.
Status write_security_alarm_receipt(std::string_view requested_model_identifier, std::string_view protocol_version,
                                    std::string_view event_type, bool filesystem_cleanup_failed);

}  // namespace velmo
