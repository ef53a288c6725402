// The strict base64 codec: a text it decodes is exactly the encoding of what
// it decoded to (one text per byte string), the size it announces for such a
// text is the size it gives, and any bytes encode to a text that decodes back
// to them.

#include "common/base64.h"
#include "fuzz_check.h"

#include <vector>

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    const auto decoded = base64_decode(text);
    const auto announced = base64_decoded_size(text);
    if (decoded) {
        VELMO_FUZZ_CHECK(announced.has_value());
        VELMO_FUZZ_CHECK(*announced == decoded->size());
        VELMO_FUZZ_CHECK(base64_encode(*decoded) == text);
        std::vector<std::uint8_t> into(decoded->size());
        VELMO_FUZZ_CHECK(base64_decode_into(text, into) && into == *decoded);
    }
    const std::string encoded = base64_encode(std::span<const std::uint8_t>(data, size));
    const auto back = base64_decode(encoded);
    VELMO_FUZZ_CHECK(back && std::equal(back->begin(), back->end(), data, data + size) && back->size() == size);
    return 0;
}
