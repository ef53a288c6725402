// TEMPORARY stand-in until the common JSON writer lands.
#include "customer_journal/journal_json.h"

#include "common/sha256.h"

namespace velmo {

Result<std::string> journal_json_text(const Json& value) {
    try {
        nlohmann::json sorted = nlohmann::json::parse(value.dump());
        return sorted.dump();
    } catch (...) {
        return fail(error_connector_journal_invalid());
    }
}

Result<std::string> journal_json_sha256(const Json& value) {
    auto text = VELMO_TRY(journal_json_text(value));
    return sha256_hex(text);
}

std::optional<Json> journal_read_json(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (...) {
        return std::nullopt;
    }
}

bool journal_json_equal(const Json& a, const Json& b) { return a == b && a.type() == b.type(); }

}  // namespace velmo
