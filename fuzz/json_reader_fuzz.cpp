// The strict JSON reader: whatever it accepts, the program's writer gives a
// text that reads back to an equal value and writes to the same text again;
// the call-argument reading accepts what it accepts, and more only where
// the depth limit is the reason.

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "fuzz_check.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    for (auto duplicates : {JsonDuplicateMembers::refuse, JsonDuplicateMembers::keep_last}) {
        JsonReadOptions options;
        options.duplicate_members = duplicates;
        auto value = read_json(text, options);
        if (duplicates == JsonDuplicateMembers::keep_last) {
            // The same rules, only without the depth limit.
            const bool arguments_read = read_call_arguments_json(text).has_value();
            if (value) VELMO_FUZZ_CHECK(arguments_read);
            if (arguments_read && !value) VELMO_FUZZ_CHECK(value.error().kind == JsonReadErrorKind::too_deep);
        }
        if (!value) continue;
        const std::string written = write_json_sorted(*value);
        auto again = read_json(written);
        VELMO_FUZZ_CHECK(again.has_value());
        VELMO_FUZZ_CHECK(json_equal(*again, *value));
        VELMO_FUZZ_CHECK(write_json_sorted(*again) == written);
    }
    return 0;
}
