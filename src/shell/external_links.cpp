/*
 * Opens an https link in the user's browser through the desktop's opener, after refusing any
 * journey run and checking the URL. The three outcomes of start_opener map onto the command's
 * answers.
 */
#include "shell/external_links.h"

#include "common/url_checks.h"
#include "platform/system_opener.h"

namespace velmo {

Status open_external_https_with(const JourneyOutcome* argument, const std::string& url,
                                const std::filesystem::path& opener) {
    // This check comes before the URL check, so a journey never parses the link.
    if (argument != nullptr && is_journey_mode(*argument)) return fail(error_external_open_forbidden_in_journey());
    const std::string serialised = VELMO_TRY(check_external_https_url(url));
    switch (platform::start_opener(opener, serialised)) {
        case platform::OpenerStart::started: return {};
        case platform::OpenerStart::unavailable: return fail(error_external_open_unavailable());
        case platform::OpenerStart::failed: break;
    }
    return fail(error_external_open_failed());
}

Status open_external_https(const std::string& url) {
    return open_external_https_with(journey_argument(), url, platform::kSystemOpenerPath);
}

}  // namespace velmo
