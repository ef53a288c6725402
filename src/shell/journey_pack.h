#pragma once
// Recorded-journey packs: the document named by "--journey", read, checked
// against this very build and handed to the page as it was written. The
// program never replays a pack; it only tells the page whether the pack
// belongs to this build.

#include <cstddef>
#include <filesystem>

#include "common/error_code.h"
#include "common/json_value.h"
#include "shell/journey_argument.h"
#include "shell/deployment_config.h"

namespace velmo {

// Largest pack that is read, in bytes (a pack of exactly this size passes).
inline constexpr std::size_t kJourneyPackMaxBytes = 2'097'152;

// Every boundary list of a pack holds this many steps.
inline constexpr std::size_t kJourneyPackSteps = 30;

// The checks of a parsed pack, in two groups: the shape checks fail with
// "journey_config_invalid" and all run before any binding check, which fails
// with "journey_config_not_build_bound". Stops at the first failure.
Status check_recorded_pack(const Json& pack, const DeploymentConfig& config);

// Reads the pack file: a regular file, not a link, of at most
// kJourneyPackMaxBytes, holding one strict JSON value. The file is opened
// once and never waited on, so a named pipe or a device named by the option
// cannot hang the main thread.
//   missing, or unreadable          "journey_config_unavailable"
//   a link, a folder, a pipe, a device, too large, not one JSON value
//                                   "journey_config_invalid"
Result<Json> read_recorded_pack(const std::filesystem::path& path);

// Command journey_config over a given JourneyArgument: unset
// "journey_argument_unavailable"; a stored error, that code; none, null
// without touching any file; a pack path, the checked document.
Result<Json> journey_config_for(const JourneyOutcome* argument);

// Command journey_config over the process's JourneyArgument.
Result<Json> journey_config();

}  // namespace velmo
