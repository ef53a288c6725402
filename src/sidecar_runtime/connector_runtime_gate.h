#pragma once
// The connector run gate: one process-wide semaphore of two permits through
// which all connector work passes. A turn operation takes one permit and never
// waits; an exclusive operation takes both and waits for them, claiming each
// as it comes free, so no turn operation starts once it has begun to wait.

#include "sidecar_runtime/async_fifo_semaphore.h"
#include "common/error_code.h"

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>

namespace velmo::codex {

// The guard of one or two run permits; gives them back when dropped.
using ConnectorRuntimePermit = SemaphorePermit;

class ConnectorRuntimeSemaphore {
public:
    static constexpr std::size_t permits = 2;

    ConnectorRuntimeSemaphore() : gate_(permits) {}

    // One attempt for one permit: "connector_runtime_busy" when none is free
    // (an exclusive waiter has claimed freed permits) or the gate is closed.
    Result<ConnectorRuntimePermit> try_acquire_permit();

    // Waits without a time limit for both permits. Completion signature
    // void(Result<ConnectorRuntimePermit>); "connector_runtime_unavailable"
    // when the gate is closed.
    template <typename CompletionToken>
    auto async_acquire_exclusive(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(Result<ConnectorRuntimePermit>)>(
            [this](auto handler) {
                auto executor = asio::get_associated_executor(handler, asio::system_executor());
                gate_.async_acquire(
                    permits, asio::bind_executor(executor, [h = std::move(handler)](SemaphorePermit permit) mutable {
                        if (!permit) {
                            std::move(h)(Result<ConnectorRuntimePermit>(fail(error_connector_runtime_unavailable())));
                        } else {
                            std::move(h)(Result<ConnectorRuntimePermit>(std::move(permit)));
                        }
                    }));
            },
            token);
    }

    void close() { gate_.close(); }
    std::size_t free_permits() const { return gate_.free_permits(); }
    std::size_t waiters() const { return gate_.waiters(); }

private:
    AsyncFifoSemaphore gate_;
};

// The process-wide gate. It exists for the whole process and is never
// destroyed, so detached tasks may still hold permits at exit.
ConnectorRuntimeSemaphore& connector_runtime_semaphore();

// One permit of the process-wide gate, without waiting.
Result<ConnectorRuntimePermit> try_acquire_connector_runtime_permit();

// Both permits of the process-wide gate, waiting as long as needed.
template <typename CompletionToken>
auto acquire_connector_runtime_exclusive(CompletionToken&& token) {
    return connector_runtime_semaphore().async_acquire_exclusive(std::forward<CompletionToken>(token));
}

}  // namespace velmo::codex
