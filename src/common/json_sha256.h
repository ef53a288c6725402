#pragma once
// Hashes of JSON values: SHA-256, as 64 lower-case hexadecimal characters, of
// the value's compact text with the members of every object sorted by the
// UTF-8 bytes of their names (json_writer.h fixes the text to the byte).

#include "common/error_code.h"
#include "common/json_value.h"

#include <string>

namespace velmo {

// The hash of journal identifiers, request hashes and receipt payloads:
// non-ASCII characters as their UTF-8 bytes. Fails with
// "connector_journal_invalid" only when the value holds something no JSON
// text has (invalid UTF-8, a non-finite number, a binary value, nesting past
// the writer's limit), which never happens for a value from read_json.
Result<std::string> json_sha256(const Json& value);

// The hash of the contract and advisor checksums: the same text with every
// character above U+007F written as \u escapes of its UTF-16 code units, so
// that the hashed text is ASCII. Faults are repaired (invalid UTF-8 as
// U+FFFD, a non-finite number as null), which again never happens for a
// value from read_json; a repaired value cannot match a checksum computed
// elsewhere, so it fails the comparison it is used for.
std::string canonical_json_sha256(const Json& value);

}  // namespace velmo
