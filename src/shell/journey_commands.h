#pragma once
// The commands that end a recorded journey and report its outcome: the
// receipt and failure files under <local data>/VELMO/, the close command
// with its exit code, and the run-event hook that turns any other exit of a
// journey into a failure with exit code 1.
//
// Each command has a body over explicit state (the JourneyArgument, the
// receipt flag, the clock), which tests drive, and the command itself over
// the process's state. Everything here runs on the main thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error_code.h"
#include "host/host.h"
#include "shell/journey_argument.h"
#include "shell/journey_records.h"

namespace velmo {

inline constexpr std::string_view kJourneyReceiptFileName = "journey-receipt.json";
inline constexpr std::string_view kJourneyFailureFileName = "journey-failure.json";

using SystemClock = std::function<SystemTime()>;
SystemTime system_clock_now();

// JourneyReceiptRecorded: false until a receipt file was written, then true
// for the rest of the process.
class JourneyReceiptFlag {
public:
    bool recorded() const noexcept { return recorded_.load(); }
    void set() noexcept { recorded_.store(true); }

private:
    std::atomic<bool> recorded_{false};
};
JourneyReceiptFlag& journey_receipt_recorded();

// Writes <local data>/VELMO/<name> through <name>.tmp: created or truncated
// (a link there is not followed), written, flushed, then renamed over the
// final name, which replaces an earlier record in one step (a failed write
// never leaves the earlier record deleted). Answers the written path.
//   no local data folder                         "journey_receipt_path_unavailable"
//   the folder, the file, the flush or the rename "journey_receipt_write_failed"
Result<std::string> write_journey_file(std::string_view name, std::string_view bytes);

// The failure record "journey-failure.json"; the receipt flag is not touched.
Result<std::string> write_journey_failure(std::string_view stage, std::string_view error_code, SystemTime now);

Result<std::string> record_journey_receipt_for(const JourneyOutcome* argument, const JourneyReceipt& receipt,
                                               JourneyReceiptFlag& flag);
Result<std::string> record_journey_failure_for(const JourneyOutcome* argument, const std::string& stage,
                                               const std::string& error_code, SystemTime now);
Status close_recorded_journey_for(const JourneyOutcome* argument, const JourneyReceiptFlag& flag,
                                  host::Application& app, bool successful);
void handle_run_event_for(const JourneyOutcome* argument, const JourneyReceiptFlag& flag, const SystemClock& clock,
                          host::Application& app, host::RunEvent& event);

// The commands and the hook over the process's state.
Result<std::string> record_journey_receipt(const JourneyReceipt& receipt);
Result<std::string> record_journey_failure(const std::string& stage, const std::string& error_code);
Status close_recorded_journey(const std::shared_ptr<host::Application>& app, bool successful);
void handle_run_event(host::Application& app, host::RunEvent& event);

}  // namespace velmo
