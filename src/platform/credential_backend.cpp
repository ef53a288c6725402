#include "platform/credential_backend.h"

#include "platform/libsecret_credential_backend.h"

#include <atomic>

namespace velmo::platform {
namespace {

// Installed backends are never destroyed while the process runs: a store
// operation on another thread may still hold a reference.
std::atomic<CredentialBackend*> g_installed{nullptr};

}  // namespace

CredentialBackend& credential_backend() {
    if (CredentialBackend* installed = g_installed.load(std::memory_order_acquire)) return *installed;
    static CredentialBackend* keyring = new LibsecretCredentialBackend();
    return *keyring;
}

void install_credential_backend(std::unique_ptr<CredentialBackend> backend) {
    g_installed.store(backend.release(), std::memory_order_release);
}

}  // namespace velmo::platform
