#pragma once
// Command open_external_https: a plain https link to a named host, shown in
// the user's browser through the desktop's opener; never in a recorded
// journey.

#include <filesystem>
#include <string>

#include "common/error_code.h"
#include "shell/journey_argument.h"

namespace velmo {

// In order:
//   1. journey mode (an accepted value or a malformed option)
//                                  "external_open_forbidden_in_journey" (the URL is not looked at)
//   2. check_external_https_url    "external_url_invalid"
//   3. the opener is not a regular file
//                                  "external_open_unavailable"
//   4. the opener could not be started
//                                  "external_open_failed"
// The opener gets the serialised URL as its only argument; nothing waits
// for it.
Status open_external_https_with(const JourneyOutcome* argument, const std::string& url,
                                const std::filesystem::path& opener);

// The command: the process's JourneyArgument and the desktop's opener.
Status open_external_https(const std::string& url);

}  // namespace velmo
