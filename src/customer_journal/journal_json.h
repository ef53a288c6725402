#pragma once
// The JSON texts of the journal and the delivery records, all from the
// program's writer and reader, with their failures mapped to the journal's
// code.

#include "common/error_code.h"
#include "common/json_reader.h"
#include "common/json_sha256.h"
#include "common/json_value.h"
#include "common/json_writer.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The compact text with members sorted; "connector_journal_invalid" when the
// value holds something no JSON text has.
Result<std::string> journal_json_text(const Json& value);
// One JSON value read strictly (a repeated member refused); empty on any fault.
std::optional<Json> journal_read_json(std::string_view text);

}  // namespace velmo
