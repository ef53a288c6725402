#pragma once
// Whether the customer's Codex sign-in is present and usable right now: one
// "status" run of the sidecar, read from its exit code alone. Nothing is
// kept between calls.

#include "common/error_code.h"

#include <asio/awaitable.hpp>

#include <string>

namespace velmo::codex {

// The caller holds both run permits. Success when the sidecar exited with 0
// within the status limit. Failures, in the order they are checked:
// "connector_codex_cleanup_unconfirmed", "connector_runtime_busy" (a session
// is live; nothing is started), "connector_official_runtime_unavailable" (no
// sidecar, no start, a failed wait or no exit in time; a late sidecar is
// killed), "connector_codex_not_authenticated" (any other exit code).
asio::awaitable<Status> probe_codex_status();

// The command: both permits, the probe, then "connected" or the probe's code
// ("connector_runtime_unavailable" when the permits cannot be had).
asio::awaitable<Result<std::string>> codex_auth_status();

}  // namespace velmo::codex
