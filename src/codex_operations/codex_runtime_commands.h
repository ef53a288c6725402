#pragma once
// The commands that end the Codex runtime or the customer's sign-in: the
// runtime shutdown and the two close commands, and the sign-out. Each takes
// both run permits, so no turn operation runs beside it.

#include "sidecar_runtime/sidecar_launch.h"
#include "common/error_code.h"
#include "host/host.h"
#include "shell/journey_argument.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace velmo::codex {

inline constexpr std::uint64_t kAuthCommandStdoutCap = 65'536;

// Closes every live session (side by side), clears the customer home when it
// was prepared and, after a confirmed clean-up, unbinds the runtime; any
// failure leaves the clean-up unconfirmed for the rest of the process. The
// caller holds both run permits.
asio::awaitable<Status> shutdown_codex_runtime();

// Command close_customer_runtime: the shutdown under both permits.
asio::awaitable<Status> close_customer_runtime();

// Command close_interactive_app: the shutdown under both permits, then exit
// code 0 through the host's exit path. A failed shutdown leaves the program
// running. Refused in journey mode, where only the journey's own close ends
// the program.
asio::awaitable<Status> close_interactive_app(std::shared_ptr<host::Application> app);
// The same with the journey cell given (for tests).
asio::awaitable<Status> close_interactive_app_for(const JourneyOutcome* journey, std::shared_ptr<host::Application> app);

// One sign-out run of the sidecar ("logout"; "login" is the only other
// accepted word): exit 0 within the limit is success.
asio::awaitable<Status> run_codex_auth_command(std::string_view word, SidecarDuration limit);

// Command codex_logout: the shutdown, then the sidecar's "logout" run;
// "disconnected".
asio::awaitable<Result<std::string>> codex_logout();

}  // namespace velmo::codex
