// Sealed delivery records: a text not sealed for this identity never opens
// and is refused with the record's own codes; a JSON object read from the
// input seals and opens back to an equal value.

#include "common/json_reader.h"
#include "customer_journal/credential_key_store.h"
#include "customer_journal/sealed_delivery.h"
#include "fuzz_check.h"
#include "platform/memory_credential_backend.h"

#include <memory>

using namespace velmo;

namespace {

const Json& identity() {
    static const Json value{{"userId", "11111111-1111-4111-8111-111111111111"},
                            {"deviceId", "22222222-2222-4222-8222-222222222222"},
                            {"executionSessionId", "33333333-3333-4333-8333-333333333333"},
                            {"signingKeyId", "44444444-4444-4444-8444-444444444444"},
                            {"connectorKind", "openai_api"}};
    return value;
}

platform::MemoryCredentialBackend& store() {
    static platform::MemoryCredentialBackend* backend = [] {
        auto owned = std::make_unique<platform::MemoryCredentialBackend>();
        auto* raw = owned.get();
        platform::install_credential_backend(std::move(owned));
        // The identity's key exists, so that a refusal is about the text.
        if (!seal_customer_delivery(identity(), Json::object())) std::abort();
        return raw;
    }();
    return *backend;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    store().clear_journal();
    const std::string_view text = fuzz_text(data, size);
    auto opened = open_customer_delivery(identity(), text);
    VELMO_FUZZ_CHECK(!opened.has_value());
    const std::string& code = opened.error().text();
    VELMO_FUZZ_CHECK(code == "connector_journal_invalid" || code == "connector_delivery_authentication_failed");

    auto value = read_json(text);
    if (value && value->is_object()) {
        auto sealed = seal_customer_delivery(identity(), *value);
        VELMO_FUZZ_CHECK(sealed.has_value());
        auto back = open_customer_delivery(identity(), *sealed);
        VELMO_FUZZ_CHECK(back.has_value() && json_equal(*back, *value));
    }
    return 0;
}
