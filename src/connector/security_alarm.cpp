/*
 * Checks and writes one security alarm record. The model, the protocol and the event type are all
 * checked before the clock is read. The record is written as pretty text with its members sorted,
 * and the file is named from the time and a hash of that text.
 */
#include "connector/security_alarm.h"

#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/sha256.h"
#include "turn_types/contract_manifest.h"
#include "connector/receipt_files.h"

#include <string>

namespace velmo {

bool is_alarm_event_type(std::string_view text) noexcept {
    // A byte outside ASCII fails every range test below, so only the listed characters pass.
    if (text.empty() || text.size() > 120) return false;
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == ':' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

Status write_security_alarm_receipt(std::string_view requested_model_identifier, std::string_view protocol_version,
                                    std::string_view event_type, bool filesystem_cleanup_failed) {
    if (!is_catalogued_model(requested_model_identifier) || (protocol_version != "v2" && protocol_version != "v3") ||
        !is_alarm_event_type(event_type)) {
        return fail(error_security_alarm_receipt_invalid());
    }
    // The clock is read only after every input check passes.
    const std::uint64_t millis = VELMO_TRY(unix_millis_now());

    Json record = Json::object();
    record["schema_version"] = "velmo-tool-action-alarm-v1";
    record["requested_model_identifier"] = requested_model_identifier;
    record["protocol_version"] = protocol_version;
    record["event_type"] = event_type;
    // Whatever the caller knows, an alarm stands for one refused action and
    // a turn that kept nothing of its result.
    record["tool_action_count"] = 1;
    record["filesystem_cleanup_failed"] = filesystem_cleanup_failed;
    record["outcome"] = "turn_aborted_no_partial_result_accepted";
    record["recorded_at"] = "unix-ms:" + std::to_string(millis);

    const std::string text = write_json_pretty(record, JsonMemberOrder::sorted);
    // The name joins the time and the start of the text's hash, for example 1700000000123-<16
    // hex>. The text already holds that same time, so two alarms in one millisecond share a name
    // only when every member matches.
    const std::string name = std::to_string(millis) + "-" + sha256_hex(text).substr(0, 16);
    return write_receipt_file("security-alarms", name, text,
                              ReceiptFolderCodes{error_security_alarm_receipt_path_unavailable(),
                                                 error_security_alarm_receipt_write_failed()});
}

}  // namespace velmo
