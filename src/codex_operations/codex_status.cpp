#include "codex_operations/codex_status.h"

#include "sidecar_runtime/codex_runtime_state.h"
#include "sidecar_runtime/connector_runtime_gate.h"
#include "sidecar_runtime/sidecar_launch.h"

#include <asio/use_awaitable.hpp>

namespace velmo::codex {

asio::awaitable<Status> probe_codex_status() {
    Status idle = co_await check_codex_runtime_idle(asio::use_awaitable);
    if (!idle) co_return fail(std::move(idle).error());
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(sidecar_time_limits().status);
    // Standard input, output and error all on the null device: only the exit
    // code answers, whatever the sidecar prints.
    auto started = start_sidecar(SidecarVerb::status);
    if (!started) co_return fail(error_connector_official_runtime_unavailable());
    platform::ChildProcess child = std::move(*started);
    const std::optional<int> exit_code = co_await wait_sidecar_exit(child, deadline);
    // The child is released (killed with its group if still running) when
    // this frame ends.
    if (!exit_code) co_return fail(error_connector_official_runtime_unavailable());
    if (*exit_code != 0) co_return fail(error_connector_codex_not_authenticated());
    co_return Status{};
}

asio::awaitable<Result<std::string>> codex_auth_status() {
    auto permit = co_await acquire_connector_runtime_exclusive(asio::use_awaitable);
    if (!permit) co_return fail(std::move(permit).error());
    Status probe = co_await probe_codex_status();
    permit->release();
    if (!probe) co_return fail(std::move(probe).error());
    co_return std::string("connected");
}

}  // namespace velmo::codex
