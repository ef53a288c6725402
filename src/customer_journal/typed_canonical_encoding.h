#pragma once
// TypedCanonicalEncoding: a byte encoding of a JSON value in which every value
// carries a type letter and every length is explicit, so that two JSON texts
// with the same meaning encode to the same bytes. The page computes the same
// encoding for its result signatures; the journal takes the response checksum
// of a recorded reply over it. Both sides must agree byte for byte.

#include "common/error_code.h"
#include "common/sha256_stream.h"

#include <nlohmann/json.hpp>

#include <string>

namespace velmo {

// Feeds the encoding of value into the hash state, piece by piece. Fails with
// "connector_journal_invalid" for a number that is not finite or is integral
// with a magnitude above 2^53 - 1; the state is then unusable and must be
// discarded.
Status typed_canonical_digest(Sha256Stream& hasher, const nlohmann::ordered_json& value);

// The SHA-256 of the encoding as 64 lower-case hexadecimal characters.
Result<std::string> typed_canonical_checksum(const nlohmann::ordered_json& value);

// Whether the value has an encoding at all (no refused number inside), without
// producing it.
Status typed_canonical_check(const nlohmann::ordered_json& value);

// Whether the value itself, not looking inside it, has an encoding: false for
// a refused number and for the value kinds no JSON text holds. A value has an
// encoding when it and every value inside it pass.
bool typed_canonical_value_ok(const nlohmann::ordered_json& value);

// The whole encoding as text. Only for tests and small values: the checksum
// path never assembles it.
Result<std::string> typed_canonical_text(const nlohmann::ordered_json& value);

}  // namespace velmo
