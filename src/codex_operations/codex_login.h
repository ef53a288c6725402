#pragma once
// The customer's sign-in through the sidecar's "login" mode, and its cancel.
// The sidecar prints the sign-in links it wants opened, one JSON value per
// line; each accepted link goes to the page over its progress channel. The
// page's cancel reaches the run through CodexLoginCancel and becomes one
// "cancel" line on the sidecar's input.

#include "common/error_code.h"
#include "host/host.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace velmo::codex {

inline constexpr std::string_view kOpenAiAuthorizationHost = "auth.openai.com";
inline constexpr std::uint64_t kLoginOutputCap = 65'536;

// The link as the page may receive it: a checked external https link on the
// authorisation host, path "/oauth/authorize", any query, no fragment; its
// normalised text. "external_url_invalid" otherwise.
Result<std::string> check_login_authorization_url(std::string_view text);

// Command codex_login: "connected" once the sign-in ended and the status
// probe confirms it.
asio::awaitable<Result<std::string>> codex_login(std::shared_ptr<host::ProgressChannel> on_progress);

// Command codex_cancel_login: signals the running sign-in; null when none runs.
Status codex_cancel_login();

}  // namespace velmo::codex
