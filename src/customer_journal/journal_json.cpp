/*
 * Maps the program's JSON writer and reader onto journal texts, turning a write failure into the
 * journal's invalid error.
 */
#include "customer_journal/journal_json.h"

namespace velmo {

Result<std::string> journal_json_text(const Json& value) {
    auto text = write_json(value, JsonWriteOptions{});
    if (!text) return fail(error_connector_journal_invalid());
    return std::move(*text);
}

std::optional<Json> journal_read_json(std::string_view text) {
    JsonReadOptions options;
    options.duplicate_members = JsonDuplicateMembers::refuse;
    // Leaves room for the reply and record levels the journal wraps around a document.
    options.max_depth = kJsonMaxDepth + kJournalWrapperDepth;
    auto value = read_json(text, options);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace velmo
