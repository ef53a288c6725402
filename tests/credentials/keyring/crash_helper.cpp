// A store client that kills itself with SIGKILL just before its N-th change
// to the keyring (write or delete), to show that an operation cut short at
// any step leaves a readable store. Runs against the real keyring.
//   crash_helper KILL_AT set NAME VALUE      credential_set
//   crash_helper KILL_AT counter SCOPE       next_proof_counter, prints the value
// The last step is handing out the result. KILL_AT -1 never kills. Exit 0 on success, 3 when the operation failed.
#include "credentials/credential_store.h"
#include "credentials/device_identity.h"
#include "platform/libsecret_credential_backend.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using namespace velmo;

class KillingBackend final : public platform::CredentialBackend {
public:
    explicit KillingBackend(long kill_at) : kill_at_(kill_at) {}
    std::expected<std::optional<SecretBytes>, platform::StoreFailure> read(std::string_view name) override {
        return inner_.read(name);
    }
    std::expected<void, platform::StoreFailure> write(std::string_view name, std::span<const std::uint8_t> value) override {
        step();
        return inner_.write(name, value);
    }
    std::expected<platform::DeleteOutcome, platform::StoreFailure> remove(std::string_view name) override {
        step();
        return inner_.remove(name);
    }

    // One step of the operation: a change to the store, or handing out the result.
    void step() {
        if (changes_++ == kill_at_) ::kill(::getpid(), SIGKILL);
    }

private:
    platform::LibsecretCredentialBackend inner_;
    long kill_at_;
    long changes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const long kill_at = std::strtol(argv[1], nullptr, 10);
    auto owned = std::make_unique<KillingBackend>(kill_at);
    KillingBackend* backend = owned.get();
    platform::install_credential_backend(std::move(owned));
    const std::string mode = argv[2];
    if (mode == "set" && argc == 5) {
        if (!credentials::credential_set(argv[3], argv[4])) return 3;
        backend->step();
        return 0;
    }
    if (mode == "counter") {
        auto value = credentials::next_proof_counter(argv[3]);
        if (!value) return 3;
        // Handing the value out is the last step; a kill here loses only the reply.
        backend->step();
        std::printf("%llu\n", static_cast<unsigned long long>(*value));
        return 0;
    }
    return 2;
}
