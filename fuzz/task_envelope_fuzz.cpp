// Task envelopes: a text not sealed to this device never opens, whatever its
// form, and every refusal is one of the envelope's own codes.

#include "credentials/device_identity.h"
#include "credentials/task_envelope.h"
#include "fuzz_check.h"
#include "platform/memory_credential_backend.h"

#include <memory>

using namespace velmo;

namespace {

const std::string kScope(64, 'a');

platform::MemoryCredentialBackend& store() {
    static platform::MemoryCredentialBackend* backend = [] {
        auto owned = std::make_unique<platform::MemoryCredentialBackend>();
        auto* raw = owned.get();
        platform::install_credential_backend(std::move(owned));
        if (!credentials::device_public_keys(kScope, true)) std::abort();
        return raw;
    }();
    return *backend;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    store().clear_journal();
    auto opened = credentials::open_task_envelope(fuzz_text(data, size), kScope);
    VELMO_FUZZ_CHECK(!opened.has_value());
    const std::string& code = opened.error().text();
    VELMO_FUZZ_CHECK(code == "envelope_invalid" || code == "envelope_open_failed");
    return 0;
}
