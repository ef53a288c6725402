#include "sidecar_runtime/connector_runtime_gate.h"

namespace velmo::codex {

Result<ConnectorRuntimePermit> ConnectorRuntimeSemaphore::try_acquire_permit() {
    ConnectorRuntimePermit permit = gate_.try_acquire(1);
    if (!permit) return fail(error_connector_runtime_busy());
    return permit;
}

ConnectorRuntimeSemaphore& connector_runtime_semaphore() {
    // Deliberately leaked: tasks still running at exit must not find it gone.
    static auto* const gate = new ConnectorRuntimeSemaphore();
    return *gate;
}

Result<ConnectorRuntimePermit> try_acquire_connector_runtime_permit() {
    return connector_runtime_semaphore().try_acquire_permit();
}

}  // namespace velmo::codex
