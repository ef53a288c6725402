#pragma once
// The "--journey" option and the process-wide JourneyArgument cell.
//
// The cell is set once by start-up, before the event loop runs and so before
// any command can arrive, and never changes afterwards. Reading it never
// fails and never waits, from any thread.

#include <span>
#include <string>
#include <variant>

#include "common/error_code.h"

namespace velmo {

// The option was not given: not journey mode.
struct JourneyNone {
    friend bool operator==(const JourneyNone&, const JourneyNone&) = default;
};

// One of: none; the accepted value (the argument exactly as delivered, later
// used as a file path); or the code "journey_argument_invalid".
using JourneyOutcome = std::variant<JourneyNone, std::string, ErrorCode>;

// Reads the option from the arguments after the program path. Only the exact
// argument "--journey" opens the option; its value is the next argument,
// which must exist, be non-empty and not begin with "--". A second
// occurrence after an accepted value is an error. Everything else is passed
// over. A malformed option is an error outcome, never a failed start.
JourneyOutcome parse_journey_option(std::span<const std::string> arguments);

// Journey mode: the option was given at all, valid or not.
inline bool is_journey_mode(const JourneyOutcome& outcome) {
    return !std::holds_alternative<JourneyNone>(outcome);
}

// Stores the outcome into the cell; false (and nothing stored) when the cell
// was already set.
bool set_journey_argument(JourneyOutcome outcome);

// The cell's outcome, or nullptr while it is unset.
const JourneyOutcome* journey_argument() noexcept;

// Command journey_mode_requested: unset -> "journey_argument_unavailable";
// error -> the stored code; none -> false; an accepted value -> true.
Result<bool> journey_mode_requested();

}  // namespace velmo
