#include "platform/credential_backend.h"

#include "platform/libsecret_credential_backend.h"

#include <atomic>
#include <mutex>
#include <vector>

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
    // Every backend ever installed stays reachable from this list until the
    // process ends (leak checks see it kept, not lost).
    static std::mutex mutex;
    static std::vector<std::unique_ptr<CredentialBackend>>* kept = new std::vector<std::unique_ptr<CredentialBackend>>();
    std::lock_guard lock(mutex);
    g_installed.store(backend.get(), std::memory_order_release);
    kept->push_back(std::move(backend));
}

}  // namespace velmo::platform
