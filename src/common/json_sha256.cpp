/*
 * Hashes a value as the SHA-256 hex of its compact, name-sorted JSON text, in two variants that
 * differ in how non-ASCII characters are written and whether write faults fail or are repaired.
 */
#include "common/json_sha256.h"

#include "common/json_writer.h"
#include "common/sha256.h"

namespace velmo {

Result<std::string> json_sha256(const Json& value) {
    auto text = write_json(value, {.order = JsonMemberOrder::sorted, .non_ascii = JsonNonAscii::raw,
                                   .layout = JsonLayout::compact, .faults = JsonFaults::refuse});
    // Every write failure becomes connector_journal_invalid, whatever its cause.
    if (!text) return fail(error_connector_journal_invalid());
    return sha256_hex(*text);
}

std::string canonical_json_sha256(const Json& value) {
    auto text = write_json(value, {.order = JsonMemberOrder::sorted, .non_ascii = JsonNonAscii::escaped,
                                   .layout = JsonLayout::compact, .faults = JsonFaults::repair});
    return sha256_hex(*text);
}

}  // namespace velmo
