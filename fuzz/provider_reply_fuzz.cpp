// ProviderReply: a text that reads as a reply writes to a text that reads
// back to an equal reply and writes to the same text again, in both the
// byte reader and the object reader of the written value.

#include "turn_types/provider_reply.h"
#include "fuzz_check.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = provider_reply_from_bytes(fuzz_text(data, size));
    if (!reply) return 0;
    const std::string written = provider_reply_to_json(*reply);
    auto again = provider_reply_from_bytes(written);
    VELMO_FUZZ_CHECK(again.has_value());
    VELMO_FUZZ_CHECK(*again == *reply);
    VELMO_FUZZ_CHECK(provider_reply_to_json(*again) == written);
    auto from_value = parse_provider_reply_object(provider_reply_to_value(*reply));
    VELMO_FUZZ_CHECK(from_value.has_value() && *from_value == *reply);
    return 0;
}
