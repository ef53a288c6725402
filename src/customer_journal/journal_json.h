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
// How much deeper than an outside document a journal text may nest: a
// provider body read at the reader's limit becomes the content of a reply
// object, which an entry record holds in turn. What the journal writes, it
// must be able to read back.
inline constexpr std::size_t kJournalWrapperDepth = 2;

// One JSON value read strictly (a repeated member refused), nested at most
// kJsonMaxDepth + kJournalWrapperDepth levels; empty on any fault.
std::optional<Json> journal_read_json(std::string_view text);

}  // namespace velmo
