// Placeholders of commands whose bodies are not built yet (see the header).
// Delete a command's lines here when its real body is wired in.
#include "main/unbuilt_commands.h"

namespace velmo::unbuilt {

// Codex runtime.
Status codex_cancel_login() { return fail(error_connector_official_runtime_unavailable()); }
asio::awaitable<Result<std::string>> codex_login(std::shared_ptr<host::ProgressChannel>) { co_return fail(error_connector_official_runtime_unavailable()); }
asio::awaitable<Result<std::string>> codex_logout() { co_return fail(error_connector_official_runtime_unavailable()); }
asio::awaitable<Status> close_customer_runtime() { co_return fail(error_connector_official_runtime_unavailable()); }
asio::awaitable<Status> close_interactive_app(std::shared_ptr<host::Application>) { co_return fail(error_connector_official_runtime_unavailable()); }

}  // namespace velmo::unbuilt
