#pragma once
// The Codex diagnostics files: one small JSON document per runtime sidecar,
// per capability check and per failed home preparation, in
// <roaming data>/VELMO/codex-diagnostics-v1. Each holds the binding of what it
// served (identifiers only, never turn content), its last 64 events and the
// first failure reported to it. It is rewritten whole after every event,
// through a temporary file flushed to disk and renamed over it, so a reader
// sees the previous document or the new one. Each opening first deletes the
// oldest matching files, so at most 15 older files remain beside the new one.
//
// The folder is opened once, without following a link, and every later file
// operation goes through that handle: a folder swapped for a link afterwards
// is never followed. A link, FIFO or device standing at a file's name is
// refused, never opened.

#include "common/error_code.h"
#include "common/json_value.h"
#include "common/unique_fd.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::codex {

inline constexpr std::size_t kDiagnosticsEventWindow = 64;
inline constexpr std::size_t kDiagnosticsKeptOlderFiles = 15;
inline constexpr std::size_t kDiagnosticsDocumentLimit = 131'072;

struct DiagnosticsSession {
    std::filesystem::path path;
    std::deque<Json> events;        // oldest first, at most 64
    Json binding = Json::object();
    std::optional<Json> first_failure;  // {"code", "event"}
    UniqueFd folder;      // the folder the file lives in
};

// "<base>/VELMO/codex-diagnostics-v1".
std::filesystem::path diagnostics_folder_under(const std::filesystem::path& base);
// The folder under the roaming data folder, or
// "connector_codex_diagnostics_unavailable" when that cannot be resolved.
Result<std::filesystem::path> roaming_diagnostics_folder();

// Creates the folder if needed, refuses it when it is a link, prunes the
// matching files to the 15 newest, and records "native_start".
Result<DiagnosticsSession> open_diagnostics_session(const std::filesystem::path& folder);

// Appends one event (and sets the first failure when a code is given and none
// is set), then rewrites the file. Memory changes first: a failed write keeps
// the event and the next good write brings the file up to date.
Status record_sidecar_diagnostics_event(DiagnosticsSession& session, std::string_view event, Json fields,
                                        std::optional<ErrorCode> code = std::nullopt);

// Replaces the session's binding with the identifiers of a turn (in memory).
void diagnostics_binding_from_turn(DiagnosticsSession& session, const Json& turn);

// A session for one capability check: binding {"purpose":
// "connector_capability", "requested_model_identifier": model}, then
// "capability_start".
Result<DiagnosticsSession> open_capability_diagnostics(std::string_view requested_model_identifier);

// A file of its own for a failed "customer-home-prepare": "native_start",
// then "home_preparation_failed" with the code.
Status record_home_preparation_failure(const Json& turn, const ErrorCode& code);

// "native-" prefix and extension exactly "json" (case-sensitive).
bool is_native_diagnostics_file(std::string_view file_name);

// Test seam: the system clock read for file names and event times.
void set_diagnostics_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace velmo::codex
