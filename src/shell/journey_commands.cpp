/*
 * Carries out the commands that end a journey, over the JourneyArgument cell and the receipt flag.
 * The receipt and failure records are written atomically under the local data folder. The close
 * command requests the exit, and the run-event hook turns a zero-code exit without a receipt into
 * a recorded failure with code 1. The receipt flag is the shared state: only a written receipt
 * sets it, and both close and the hook read it.
 */
#include "shell/journey_commands.h"

#include <filesystem>
#include <variant>

#include "common/atomic_file.h"
#include "platform/user_folders.h"

namespace velmo {

SystemTime system_clock_now() { return std::chrono::system_clock::now(); }

JourneyReceiptFlag& journey_receipt_recorded() {
    // Never destroyed: the run-event hook may read it until the process ends.
    static auto* flag = new JourneyReceiptFlag();
    return *flag;
}

Result<std::string> write_journey_file(std::string_view name, std::string_view bytes) {
    const auto local_data = platform::local_data_folder();
    if (!local_data) return fail(error_journey_receipt_path_unavailable());
    const std::filesystem::path folder = *local_data / "VELMO";
    if (!platform::create_private_folders(folder)) return fail(error_journey_receipt_write_failed());
    const std::filesystem::path path = folder / name;
    if (!write_file_atomically(path, bytes)) return fail(error_journey_receipt_write_failed());
    return path.string();
}

Result<std::string> write_journey_failure(std::string_view stage, std::string_view error_code, SystemTime now) {
    const std::string text = VELMO_TRY(journey_failure_text(stage, error_code, now));
    return write_journey_file(kJourneyFailureFileName, text);
}

Result<std::string> record_journey_receipt_for(const JourneyOutcome* argument, const JourneyReceipt& receipt,
                                               JourneyReceiptFlag& flag) {
    // Unlike the failure record, a malformed option is refused here with its own stored code. A
    // JourneyNone outcome answers journey_mode_required.
    if (argument == nullptr) return fail(error_journey_argument_unavailable());
    if (const auto* code = std::get_if<ErrorCode>(argument)) return fail(*code);
    if (!is_journey_mode(*argument)) return fail(error_journey_mode_required());
    const std::string text = VELMO_TRY(journey_receipt_text(receipt));
    std::string path = VELMO_TRY(write_journey_file(kJourneyReceiptFileName, text));
    // The flag is set only after the file is in place. A failed write leaves it false, so a later
    // successful close is still refused.
    flag.set();
    return path;
}

Result<std::string> record_journey_failure_for(const JourneyOutcome* argument, const std::string& stage,
                                               const std::string& error_code, SystemTime now) {
    // A journey started with a malformed option still reports its failure.
    if (argument == nullptr || !is_journey_mode(*argument)) return fail(error_journey_mode_required());
    return write_journey_failure(stage, error_code, now);
}

Status close_recorded_journey_for(const JourneyOutcome* argument, const JourneyReceiptFlag& flag,
                                  host::Application& app, bool successful) {
    if (argument == nullptr || !is_journey_mode(*argument)) return fail(error_journey_mode_required());
    // An unsuccessful close needs no receipt. A successful close without a receipt is refused and
    // the application keeps running.
    if (successful && !flag.recorded()) return fail(error_journey_receipt_required());
    // The run-event hook lets this exit pass: a receipt is recorded, or the
    // code is 1.
    app.request_exit(successful ? 0 : 1);
    return {};
}

void handle_run_event_for(const JourneyOutcome* argument, const JourneyReceiptFlag& flag, const SystemClock& clock,
                          host::Application& app, host::RunEvent& event) {
    auto* exit = std::get_if<host::ExitRequested>(&event);
    if (exit == nullptr) return;
    // Exits outside a journey, or after a receipt was recorded, pass untouched.
    if (argument == nullptr || !is_journey_mode(*argument) || flag.recorded()) return;
    // An exit with no code is treated the same as code 0.
    if (exit->code && *exit->code != 0) return;
    // Best effort: the exit code reports the failure even when the record
    // cannot be written.
    (void)write_journey_failure("startup", error_journey_receipt_missing_on_exit().text(), clock());
    // Cancels this zero-code exit so that the process does not end with success when no receipt
    // was recorded.
    exit->prevent();
    // Raises a new exit request with code 1, which this hook lets through.
    app.request_exit(1);
}

Result<std::string> record_journey_receipt(const JourneyReceipt& receipt) {
    return record_journey_receipt_for(journey_argument(), receipt, journey_receipt_recorded());
}

Result<std::string> record_journey_failure(const std::string& stage, const std::string& error_code) {
    return record_journey_failure_for(journey_argument(), stage, error_code, system_clock_now());
}

// The shared pointer is dereferenced without a check, so it must not be null.
Status close_recorded_journey(const std::shared_ptr<host::Application>& app, bool successful) {
    return close_recorded_journey_for(journey_argument(), journey_receipt_recorded(), *app, successful);
}

void handle_run_event(host::Application& app, host::RunEvent& event) {
    handle_run_event_for(journey_argument(), journey_receipt_recorded(), &system_clock_now, app, event);
}

}  // namespace velmo
