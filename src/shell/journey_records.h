#pragma once
// The two records that report the outcome of a recorded journey: the
// receipt of a journey that reached its end (supplied by the page, checked
// here) and the failure record (stamped here). Both are written as
// two-space JSON with their members in the record's order and no final
// newline.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/error_code.h"
#include "common/json_reader.h"
#include "common/json_value.h"

namespace velmo {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kJourneyReceiptMaxBytes = 65'536;
inline constexpr std::size_t kJourneyFailureMaxBytes = 4'096;

// The argument of record_journey_receipt. Read from a JSON object with
// exactly these eight members, or from an array of eight items in this order.
struct JourneyReceipt {
    std::string schema_version;
    std::string case_id;
    std::string final_state;
    std::string disposition;
    std::string connector_kind;
    bool exported = false;
    bool export_path_present = false;
    std::string completed_at;

    // The argument reader: a member outside the set, a missing member, a
    // member the call's text repeated or a value of another type is refused
    // with the reason (which names "struct JourneyReceipt").
    static std::expected<JourneyReceipt, std::string> from_argument(const nlohmann::json& value,
                                                                    const RepeatedMemberLookup& repeated = {});
};

// The receipt's checks, in order, each failing with "journey_receipt_invalid":
// schema_version, connector_kind, exported, export_path_present, case_id
// (UUID text, hex digits of either case), final_state, disposition,
// completed_at (24 characters, form only: month 13 passes). Then the file
// text, which must fit kJourneyReceiptMaxBytes.
Result<std::string> journey_receipt_text(const JourneyReceipt& receipt);

// The failure record's text. The stage must be one of the twelve names and
// the code 1 to 120 bytes of ASCII letters, digits, ".", "_", ":" and "-"
// ("journey_failure_receipt_invalid" otherwise); a clock before the Unix epoch
// gives "capability_receipt_time_invalid". failed_at is "unix-ms:" and the
// milliseconds since the epoch, rounded down.
Result<std::string> journey_failure_text(std::string_view stage, std::string_view error_code, SystemTime now);

}  // namespace velmo
