#include "shell/deployment_config.h"

#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/url_checks.h"
#include "context/deployment_constants.h"

namespace velmo {
namespace {

// The key is meant to ship in clients, but only a publishable one: the
// vendor's publishable prefix and 31 further letters, digits, "-" or "_".
// Refusing any other form at build time keeps a secret key from being
// compiled in by mistake.
constexpr std::string_view kPublishableKeyPrefix = "sb_publishable_";

constexpr bool has_publishable_key_form(std::string_view key) {
    if (key.size() != kPublishableKeyPrefix.size() + 31) return false;
    if (key.substr(0, kPublishableKeyPrefix.size()) != kPublishableKeyPrefix) return false;
    for (char c : key.substr(kPublishableKeyPrefix.size())) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

static_assert(has_publishable_key_form(deployment::kSupabaseAnonKey),
              "VELMO_SUPABASE_ANON_KEY must be a publishable key: \"sb_publishable_\" and 31 characters");

}  // namespace

Result<DeploymentConfig> deployment_config_from(const DeploymentConstants& constants) {
    if (!check_deployment_url(constants.serviceOrigin, DeploymentUrlMode::origin) ||
        !check_deployment_url(constants.supabaseUrl, DeploymentUrlMode::authentication)) {
        return fail(error_deployment_config_invalid());
    }
    return DeploymentConfig{std::string(constants.serviceOrigin), std::string(constants.supabaseUrl),
                            std::string(constants.supabaseAnonKey)};
}

Result<DeploymentConfig> deployment_config() {
    return deployment_config_from({deployment::kServiceOrigin, deployment::kSupabaseUrl, deployment::kSupabaseAnonKey});
}

std::string deployment_config_json(const DeploymentConfig& config) {
    Json reply = Json::object();
    reply["serviceOrigin"] = config.serviceOrigin;
    reply["supabaseUrl"] = config.supabaseUrl;
    reply["supabaseAnonKey"] = config.supabaseAnonKey;
    return write_json_record(reply);
}

}  // namespace velmo
