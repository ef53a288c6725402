/*
 * Copies a DeploymentConfig's three fields into a Json object under their camelCase reply keys.
 */
#include "shell/command_records.h"

namespace velmo {

Json to_reply_json(const DeploymentConfig& config) {
    Json record = Json::object();
    record["serviceOrigin"] = config.serviceOrigin;
    record["supabaseUrl"] = config.supabaseUrl;
    record["supabaseAnonKey"] = config.supabaseAnonKey;
    return record;
}

}  // namespace velmo
