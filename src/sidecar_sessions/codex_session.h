#pragma once
// A long-lived runtime sidecar and the session that holds it.
//
// The sidecar runs in "customer-runtime" or "advisor-runtime" mode and is
// driven over its standard streams: one request line written, one reply line
// read, strictly alternating, with one request in flight per sidecar (the
// session's own lock is held across a whole request and across a close).
// Every request runs under a time limit that covers writing, reading and
// checking; any failure closes the channel for good, so a late reply can
// never be taken for the answer to a later request. A session ends by closing
// the sidecar's input; only an exit code 0 within the close limit, with its
// remaining output drained, confirms the clean-up.

#include "sidecar_runtime/codex_runtime_state.h"
#include "sidecar_runtime/sidecar_launch.h"
#include "sidecar_sessions/codex_diagnostics.h"
#include "common/error_code.h"
#include "common/json_value.h"
#include "platform/child_process.h"

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::codex {

inline constexpr std::size_t kControlLineLimit = 4'194'304;  // request text and reply content, without the line feed
inline constexpr std::size_t kSessionPreparedIdLimit = 128;
inline constexpr std::uint64_t kControlIdMax = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr SidecarDuration kControlTimeLimitMax = std::chrono::seconds(14'460);

enum class CodexSessionKind { customer, advisor };

// The sidecar's standard output behind one 8 KiB buffer that lives as long
// as the sidecar: bytes past the line feed that ended a reply stay here and
// are read first next time.
class SidecarOutputReader {
public:
    explicit SidecarOutputReader(UniqueFd fd) : fd_(std::move(fd)) {}

    // One line without its line feed, at most limit bytes before it. End of
    // output (even within a line), a read error or a longer line:
    // "connector_codex_control_invalid".
    asio::awaitable<Result<std::string>> read_line(std::size_t limit);
    // Reads and discards everything up to end of output, buffered bytes
    // first; more than cap bytes in all, or a read error:
    // "connector_codex_control_invalid".
    asio::awaitable<Status> drain(std::uint64_t cap);

private:
    asio::awaitable<Result<std::size_t>> fill(asio::posix::stream_descriptor& pipe);

    UniqueFd fd_;
    std::array<char, 8'192> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct RuntimeSidecar {
    platform::ChildProcess child;
    SidecarOutputReader stdout_reader;
    DiagnosticsSession diagnostics;
    UniqueFd stdin_pipe;  // empty once dropped: the sidecar reads end of input
    std::uint64_t next_request_id = 1;
    bool channel_closed = false;
};

struct CodexSession {
    explicit CodexSession(CodexSessionKind session_kind) : kind(session_kind) {}

    AsyncMutex lock;  // the session's own lock (last in the lock order)
    std::optional<RuntimeSidecar> sidecar;
    std::vector<std::string> prepared_invocation_ids;
    std::optional<Json> binding;
    CodexSessionKind kind;
    bool closed = false;
    bool cleanup_unconfirmed = false;
};

// Opens the sidecar's diagnostics file under the roaming data folder, starts
// the sidecar in the kind's mode and records "sidecar_started".
// "connector_codex_diagnostics_unavailable", the lookup's code,
// "connector_official_runtime_unavailable" (start), or
// "connector_codex_control_invalid" (pipes missing).
Result<RuntimeSidecar> start_sidecar_runtime(CodexSessionKind kind);

// The request line with its line feed: {"id","method","turn"} compact with
// sorted members. "connector_codex_control_invalid" for an id outside 1 to
// 2^53 - 1, a method other than "prepare"/"exchange" with a turn or "close"
// without one, or a text over the line limit.
Result<std::string> build_control_request_line(std::string_view method, std::uint64_t id, const Json* turn);

// Checks one reply line's content against the request id: the result, the
// sidecar's own error code, or "connector_codex_control_invalid".
Result<Json> parse_control_reply(std::string_view content, std::uint64_t id);

// Writes one request and reads its reply (no time limit of its own).
asio::awaitable<Result<Json>> control_exchange(RuntimeSidecar& sidecar, std::string_view method, std::uint64_t id,
                                               const Json* turn);

// One request under time limit d (0 < d <= 14,460 s), with its
// "request_start" and "request_end" events. The caller holds the session's
// lock and marks the session closed after any failure.
asio::awaitable<Result<Json>> send_control_request(RuntimeSidecar& sidecar, std::string_view method,
                                                   const Json* turn, SidecarDuration time_limit);

// After a failed request: the session refuses every later turn, and a
// sidecar it holds gets no further request (its input is closed).
void mark_session_closed(CodexSession& session);

// Locks the session and ends its sidecar: input closed, then exit and drain
// side by side within the close limit, then "sidecar_closed". A clean close
// resets the session (keeping its kind); anything else kills the sidecar's
// group, leaves the session closed with its clean-up unconfirmed and fails
// "connector_codex_cleanup_unconfirmed" (or the recording's code).
asio::awaitable<Status> close_sidecar_session(std::shared_ptr<CodexSession> session);

}  // namespace velmo::codex
