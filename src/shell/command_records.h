#pragma once
// Reply forms of the records that the command surface itself defines.

#include "common/json_value.h"
#include "shell/deployment_config.h"

namespace velmo {

// DeploymentConfig: serviceOrigin, supabaseUrl, supabaseAnonKey, in that order.
Json to_reply_json(const DeploymentConfig& config);

}  // namespace velmo
