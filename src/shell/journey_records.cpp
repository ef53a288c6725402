/*
 * Turns a recorded journey's outcome into the text of one of two records. The receipt arrives from
 * the page: `JourneyReceipt::from_argument` reads it from either an eight-item array or an object,
 * and `journey_receipt_text` then checks its values and writes it. The failure record is built
 * here from a stage name, an error code and a clock reading. Both writers put members in record
 * order and refuse text over their size limits. The member table `kReceiptMembersInOrder` drives
 * both argument forms and `take_member`.
 */
#include "shell/journey_records.h"

#include <array>
#include <optional>

#include "common/json_writer.h"

namespace velmo {
namespace {

constexpr std::string_view kReceiptSchema = "velmo-windows-journey-receipt-v1";
constexpr std::string_view kFailureSchema = "velmo-windows-journey-failure-v1";
constexpr std::string_view kStruct = "struct JourneyReceipt";
// Sizes the member table and is the array length `from_argument` requires; its refusal text spells
// out "8", so the two must change together.
constexpr std::size_t kReceiptMembers = 8;
constexpr std::size_t kFailureCodeMaxBytes = 120;

// The stage names a failure record may carry; they are matched by a straight scan, so their order
// has no meaning.
constexpr std::array<std::string_view, 12> kStages = {
    "startup",      "sign_in",       "cleanup",       "progress",        "case_entry",      "memorandum",
    "confirmation", "configuration", "clarification", "connector_setup", "targeted_repair", "capability_check",
};

// The receipt's members in record order, with whether each is a boolean.
struct ReceiptMember {
    std::string_view name;
    bool boolean;
};
// This order is the array form's positional order, the order of the object form's missing-member
// and type checks, and the index `take_member` switches on.
constexpr std::array<ReceiptMember, kReceiptMembers> kReceiptMembersInOrder = {{
    {"schema_version", false},
    {"case_id", false},
    {"final_state", false},
    {"disposition", false},
    {"connector_kind", false},
    {"exported", true},
    {"export_path_present", true},
    {"completed_at", false},
}};

// Names a JSON type for refusal texts; every type not listed, the integer, unsigned and floating
// kinds among them, is reported as "a number".
std::string kind_of(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        default: return "a number";
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks only the shape: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere; version and variant digits are not looked at.
bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_position ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

// "2024-01-31T12:34:56.789Z": the form only, every digit position any digit.
bool is_timestamp_text(std::string_view text) {
    constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != kForm.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kForm[i] == 'd' ? !is_digit(text[i]) : text[i] != kForm[i]) return false;
    }
    return true;
}

// Bytes above ASCII fall outside every range here, whether `char` is signed or not, so any
// non-ASCII code is refused.
bool is_failure_code_text(std::string_view code) {
    if (code.empty() || code.size() > kFailureCodeMaxBytes) return false;
    for (const char c : code) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !is_digit(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}

std::unexpected<std::string> refused(std::string reason) { return std::unexpected(std::move(reason)); }

// Stores one member's value into the record, or says why it cannot.
std::optional<std::string> take_member(JourneyReceipt& receipt, std::size_t index, const nlohmann::json& value) {
    const ReceiptMember& member = kReceiptMembersInOrder[index];
    // The type is checked against the table before anything is stored, so a refusal leaves this
    // member untouched.
    if (member.boolean ? !value.is_boolean() : !value.is_string()) {
        return "invalid type: " + kind_of(value) + ", expected " + (member.boolean ? "a boolean" : "a string") +
               " for field `" + std::string(member.name) + "` of " + std::string(kStruct);
    }
    // Cases must follow `kReceiptMembersInOrder`; index 7 falls to `default`, which stores
    // `completed_at`.
    switch (index) {
        case 0: receipt.schema_version = value.get<std::string>(); break;
        case 1: receipt.case_id = value.get<std::string>(); break;
        case 2: receipt.final_state = value.get<std::string>(); break;
        case 3: receipt.disposition = value.get<std::string>(); break;
        case 4: receipt.connector_kind = value.get<std::string>(); break;
        case 5: receipt.exported = value.get<bool>(); break;
        case 6: receipt.export_path_present = value.get<bool>(); break;
        default: receipt.completed_at = value.get<std::string>(); break;
    }
    return std::nullopt;
}

}  // namespace

std::expected<JourneyReceipt, std::string> JourneyReceipt::from_argument(const nlohmann::json& value,
                                                                         const RepeatedMemberLookup& repeated) {
    JourneyReceipt receipt;
    // Array form: exactly eight items, taken by position, with no unknown or duplicate check; a
    // wrongly typed item is refused under its member's name, e.g. a number third names
    // `final_state`.
    if (value.is_array()) {
        if (value.size() != kReceiptMembers) {
            return refused("invalid length " + std::to_string(value.size()) + ", expected " + std::string(kStruct) +
                           " with 8 elements");
        }
        for (std::size_t i = 0; i < kReceiptMembers; ++i) {
            if (auto reason = take_member(receipt, i, value[i])) return refused(std::move(*reason));
        }
        return receipt;
    }
    if (!value.is_object()) return refused("invalid type: " + kind_of(value) + ", expected " + std::string(kStruct));
    // Unknown names are sought first, over every member, so an object with both an unknown and a
    // missing member is refused for the unknown one.
    for (const auto& [name, item] : value.items()) {
        bool known = false;
        for (const auto& member : kReceiptMembersInOrder) known = known || member.name == name;
        if (!known) return refused("unknown field `" + name + "`, expected " + std::string(kStruct));
    }
    // Each member once: the reading of the text kept only the last of a
    // repeated one, which must not pass for the receipt the page sent.
    if (const std::string* name = repeated.in(value))
        return refused("duplicate field `" + *name + "` of " + std::string(kStruct));
    // In record order, a missing member is refused before any later member's type is checked.
    for (std::size_t i = 0; i < kReceiptMembers; ++i) {
        const auto it = value.find(kReceiptMembersInOrder[i].name);
        if (it == value.end()) {
            return refused("missing field `" + std::string(kReceiptMembersInOrder[i].name) + "` of " +
                           std::string(kStruct));
        }
        if (auto reason = take_member(receipt, i, *it)) return refused(std::move(*reason));
    }
    return receipt;
}

Result<std::string> journey_receipt_text(const JourneyReceipt& receipt) {
    // Every check fails with the same code, so the order of this chain changes only which tests
    // run, not the result.
    const bool valid = receipt.schema_version == kReceiptSchema && receipt.connector_kind == "fake_local" &&
                       receipt.exported && receipt.export_path_present && is_uuid_text(receipt.case_id) &&
                       receipt.final_state == "CANDIDATE_COMPLETED" && receipt.disposition == "candidate_answered" &&
                       is_timestamp_text(receipt.completed_at);
    if (!valid) return fail(error_journey_receipt_invalid());

    Json record = Json::object();
    record["schema_version"] = receipt.schema_version;
    record["case_id"] = receipt.case_id;
    record["final_state"] = receipt.final_state;
    record["disposition"] = receipt.disposition;
    record["connector_kind"] = receipt.connector_kind;
    record["exported"] = receipt.exported;
    record["export_path_present"] = receipt.export_path_present;
    record["completed_at"] = receipt.completed_at;
    // Members are inserted in record order and written with kept order, so the file lists them in
    // that order.
    std::string text = write_json_pretty(record, JsonMemberOrder::kept);
    // The limit applies to the formatted text, so it can only be checked after writing.
    if (text.size() > kJourneyReceiptMaxBytes) return fail(error_journey_receipt_invalid());
    return text;
}

Result<std::string> journey_failure_text(std::string_view stage, std::string_view error_code, SystemTime now) {
    bool known_stage = false;
    // The stage must match one of `kStages` exactly, case included.
    for (const auto name : kStages) known_stage = known_stage || name == stage;
    if (!known_stage || !is_failure_code_text(error_code)) return fail(error_journey_failure_receipt_invalid());

    const auto since_epoch = now.time_since_epoch();
    // A time before the epoch is refused here, so the count below is never negative.
    if (since_epoch < SystemTime::duration::zero()) return fail(error_capability_receipt_time_invalid());
    // Truncation is rounding down for a time after the epoch.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

    Json record = Json::object();
    record["schema_version"] = kFailureSchema;
    record["stage"] = stage;
    record["error_code"] = error_code;
    record["outcome"] = "failed";
    // E.g. a clock 1,500.9 ms after the epoch gives `"unix-ms:1500"`.
    record["failed_at"] = "unix-ms:" + std::to_string(milliseconds);
    std::string text = write_json_pretty(record, JsonMemberOrder::kept);
    if (text.size() > kJourneyFailureMaxBytes) return fail(error_journey_failure_receipt_invalid());
    return text;
}

}  // namespace velmo
