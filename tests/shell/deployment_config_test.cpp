// The deployment configuration: the compiled-in values pass their checks and
// come back as written; other deployments run through the same body.
#include <gtest/gtest.h>

#include <string>

#include "common/url_checks.h"
#include "shell/deployment_config.h"
#include "context/deployment_constants.h"

namespace velmo {
namespace {

// The host is a 20-character label plus the fixed suffix, 32 characters in all; the authentication
// cases below accept this length and refuse 31 or 33.
constexpr std::string_view kAuthUrl = "https://abcdefghij0123456789.supabase.co";
// A plain https origin that passes the origin rules but not the authentication rules.
constexpr std::string_view kOrigin = "https://api.velmo.test";
// The key is never checked, so this value only has to come back unchanged.
constexpr std::string_view kKey = "sb_publishable_velmoLocalDevelopmentKey0123456";

TEST(DeploymentConfig, CompiledInValuesComeBackByteForByte) {
    // Two calls, so the second must return exactly what the first did.
    for (int call = 0; call < 2; ++call) {
        const auto config = deployment_config();
        // The streamed error text is built only when the assertion fails, and the ASSERT stops the
        // test before the dereferences below can touch an empty result.
        ASSERT_TRUE(config.has_value()) << config.error().text();
        EXPECT_EQ(config->serviceOrigin, deployment::kServiceOrigin);
        EXPECT_EQ(config->supabaseUrl, deployment::kSupabaseUrl);
        EXPECT_EQ(config->supabaseAnonKey, deployment::kSupabaseAnonKey);
    }
}

TEST(DeploymentConfig, ReplyIsCompactJsonInMemberOrder) {
    // Built directly rather than through deployment_config_from, so the serialiser runs on values
    // that were never checked.
    const DeploymentConfig config{"https://api.example.org", std::string(kAuthUrl), "k\"\\"};
    EXPECT_EQ(deployment_config_json(config),
              "{\"serviceOrigin\":\"https://api.example.org\","
              "\"supabaseUrl\":\"https://abcdefghij0123456789.supabase.co\","
              "\"supabaseAnonKey\":\"k\\\"\\\\\"}");
}

// One input and whether it should pass; the authentication test reuses it for URLs.
struct OriginCase {
    std::string_view origin;
    bool valid;
};

// Each case is judged twice: once by check_deployment_url in origin mode, and once through
// deployment_config_from with a valid authentication URL and key, so any failure there comes from
// the origin alone.
TEST(DeploymentConfig, ServiceOriginRules) {
    const OriginCase cases[] = {
        {"https://api.velmo.test", true},
        {"https://api.velmo.test/", true},     // path "/" after parsing; returned with the "/"
        {"https://api.velmo.test:443", true},  // the default port is dropped by the parser
        {"https://API.Velmo.TEST", true},
        {"https://localhost", true},  // an origin need not have a "."
        {"https://api.velmo.test/api", false},
        {"https://api.velmo.test:8443", false},
        {"https://127.0.0.1", false},
        {"https://0x7f.1", false},
        {"https://127.1", false},
        {"https://[::1]", false},
        {"https://user@api.velmo.test", false},
        {"https://user:pw@api.velmo.test", false},
        {"https://:pw@api.velmo.test", false},
        {"https://api.velmo.test?", false},
        {"https://api.velmo.test?a=1", false},
        {"https://api.velmo.test#", false},
        {"https://api.velmo.test#top", false},
        {"http://api.velmo.test", false},
        {"wss://api.velmo.test", false},
        {"api.velmo.test", false},
        {"https://", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin));
        EXPECT_EQ(check_deployment_url(c.origin, DeploymentUrlMode::origin), c.valid);
        // The brace list is origin, authentication URL, key, in that order.
        const auto config = deployment_config_from({c.origin, kAuthUrl, kKey});
        if (c.valid) {
            ASSERT_TRUE(config.has_value());
            EXPECT_EQ(config->serviceOrigin, c.origin);  // as written, not as parsed
            EXPECT_EQ(config->supabaseUrl, kAuthUrl);
            EXPECT_EQ(config->supabaseAnonKey, kKey);
        } else {
            ASSERT_FALSE(config.has_value());
            // Whatever rule an origin breaks, the one code deployment_config_invalid is returned.
            EXPECT_EQ(config.error(), "deployment_config_invalid");
        }
    }
}

// Authentication mode accepts a change of letter case, a trailing slash and the default port. It
// refuses a host one character too short or too long, a hyphen or underscore in the label, another
// or dotted suffix, any path, another port, a query, a fragment, a user part and plain http.
TEST(DeploymentConfig, AuthenticationUrlRules) {
    const OriginCase cases[] = {
        {"https://abcdefghij0123456789.supabase.co", true},
        {"https://abcdefghij0123456789.supabase.co/", true},
        {"https://ABCDEFGHIJ0123456789.SUPABASE.CO", true},
        {"https://abcdefghij0123456789.supabase.co:443", true},
        {"https://abcdefghij012345678.supabase.co", false},    // 31-character host
        {"https://abcdefghij01234567890.supabase.co", false},  // 33-character host
        {"https://abcdefghij-123456789.supabase.co", false},
        {"https://abcdefghij_123456789.supabase.co", false},
        {"https://abcdefghij0123456789.supabase.cz", false},
        {"https://abcdefghij0123456789.supabase.co.", false},
        {"https://abcdefghij0123456789.supabase.co/auth", false},
        {"https://abcdefghij0123456789.supabase.co:8443", false},
        {"https://abcdefghij0123456789.supabase.co?", false},
        {"https://abcdefghij0123456789.supabase.co#", false},
        {"https://u@abcdefghij0123456789.supabase.co", false},
        {"http://abcdefghij0123456789.supabase.co", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin));
        EXPECT_EQ(check_deployment_url(c.origin, DeploymentUrlMode::authentication), c.valid);
        const auto config = deployment_config_from({kOrigin, c.origin, kKey});
        // Only success is compared here; the error code for a refused URL is not.
        EXPECT_EQ(config.has_value(), c.valid);
        // Checking config as well guards the dereference when has_value already disagreed with the
        // expectation.
        if (c.valid && config) {
            EXPECT_EQ(config->supabaseUrl, c.origin);
        }
    }
}

TEST(DeploymentConfig, OriginIsNotHeldToTheAuthenticationRules) {
    EXPECT_TRUE(check_deployment_url("https://api.velmo.test", DeploymentUrlMode::origin));
    EXPECT_FALSE(check_deployment_url("https://api.velmo.test", DeploymentUrlMode::authentication));
    // The authentication URL in the origin's place passes; the reverse fails.
    EXPECT_TRUE(deployment_config_from({kAuthUrl, kAuthUrl, kKey}).has_value());
    // The first call passes because the authentication host is also a valid origin; this one fails
    // because kOrigin in the second slot breaks the authentication rules.
    EXPECT_FALSE(deployment_config_from({kOrigin, kOrigin, kKey}).has_value());
}

TEST(DeploymentConfig, KeyIsReturnedUnchecked) {
    // Spaces and any other text in the key are passed through untouched.
    const auto config = deployment_config_from({kOrigin, kAuthUrl, "anything at all"});
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->supabaseAnonKey, "anything at all");
}

}  // namespace
}  // namespace velmo
