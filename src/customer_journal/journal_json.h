#pragma once
// The JSON texts of the journal, all written by the program's canonical
// writer: compact, object members sorted by key bytes, exact number forms.

#include "common/error_code.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

using Json = nlohmann::ordered_json;

// The compact sorted text of a value; "connector_journal_invalid" when the
// value cannot be written.
Result<std::string> journal_json_text(const Json& value);
// The hashed JSON text's SHA-256 as 64 lower-case hexadecimal characters.
Result<std::string> journal_json_sha256(const Json& value);
// One JSON value read strictly (a repeated member refused); empty on any fault.
std::optional<Json> journal_read_json(std::string_view text);
// Equality as records compare values (the integer 1 differs from 1.0).
bool journal_json_equal(const Json& a, const Json& b);

}  // namespace velmo
