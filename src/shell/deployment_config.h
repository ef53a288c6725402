#pragma once
// The deployment this build talks to: the service API origin, the
// authentication service's URL and its publishable client key. The values
// are compiled in (context/deployment_constants.h, from the build's cache
// variables) and handed to the page as they were written.

#include <string>
#include <string_view>

#include "common/error_code.h"

namespace velmo {

struct DeploymentConfig {
    std::string serviceOrigin;
    std::string supabaseUrl;
    std::string supabaseAnonKey;
};

// The compiled-in values, or "deployment_config_invalid" when either URL
// fails its check. Every call checks again and builds new strings.
Result<DeploymentConfig> deployment_config();

// The body of deployment_config() over any three values, so that the checks
// can be exercised with other deployments than the one compiled in.
struct DeploymentConstants {
    std::string_view serviceOrigin;
    std::string_view supabaseUrl;
    std::string_view supabaseAnonKey;
};
Result<DeploymentConfig> deployment_config_from(const DeploymentConstants& constants);

// The command's reply: a compact JSON object with serviceOrigin, supabaseUrl
// and supabaseAnonKey, in that order (not sorted: send the text as it is).
std::string deployment_config_json(const DeploymentConfig& config);

}  // namespace velmo
