// The URL parser against Node's WHATWG URL implementation: every vector of
// tests/common/data/url_vectors.json (written by gen_url_vectors.mjs) must
// parse to the same components, or fail where Node fails.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/url.h"
#include "common/url_checks.h"

namespace velmo {
namespace {

nlohmann::json load_vectors() {
    std::ifstream file(VELMO_SOURCE_DIR "/tests/common/data/url_vectors.json");
    return nlohmann::json::parse(file);
}

TEST(UrlVectors, MatchNodeField_by_field) {
    const nlohmann::json document = load_vectors();
    const auto& vectors = document.at("vectors");
    ASSERT_GT(vectors.size(), 100u);
    for (const auto& vector : vectors) {
        const std::string input = vector.at("input").get<std::string>();
        SCOPED_TRACE(testing::Message() << "input " << nlohmann::json(input).dump());
        const auto url = parse_url(input);
        if (vector.contains("failure")) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            continue;
        }
        if (!url) {
            ADD_FAILURE() << "failed to parse, expected " << vector.at("href").get<std::string>();
            continue;
        }
        EXPECT_EQ(url->href(), vector.at("href").get<std::string>());
        EXPECT_EQ(url->protocol(), vector.at("protocol").get<std::string>());
        EXPECT_EQ(url->username, vector.at("username").get<std::string>());
        EXPECT_EQ(url->password, vector.at("password").get<std::string>());
        EXPECT_EQ(url->hostname(), vector.at("hostname").get<std::string>());
        EXPECT_EQ(url->port_text(), vector.at("port").get<std::string>());
        EXPECT_EQ(url->pathname(), vector.at("pathname").get<std::string>());
        EXPECT_EQ(url->search(), vector.at("search").get<std::string>());
        EXPECT_EQ(url->hash(), vector.at("hash").get<std::string>());
    }
}

// The URL checks over the same inputs, against the same rules written over
// Node's parse (tests/common/data/gen_url_vectors.mjs).
TEST(UrlVectors, ChecksAgreeWithNode) {
    const nlohmann::json document = load_vectors();
    for (const auto& vector : document.at("vectors")) {
        const std::string input = vector.at("input").get<std::string>();
        SCOPED_TRACE(testing::Message() << "input " << nlohmann::json(input).dump());
        const auto external = check_external_https_url(input);
        if (vector.at("external").is_null()) {
            EXPECT_FALSE(external.has_value()) << "let through as " << *external;
            if (!external) {
                EXPECT_EQ(external.error(), "external_url_invalid");
            }
        } else {
            EXPECT_EQ(external.value_or("(refused)"), vector.at("external").get<std::string>());
        }
        EXPECT_EQ(check_deployment_url(input, DeploymentUrlMode::origin),
                  vector.at("deployment_origin").get<bool>());
        EXPECT_EQ(check_deployment_url(input, DeploymentUrlMode::authentication),
                  vector.at("deployment_authentication").get<bool>());
    }
}

// Hosts that Node 20 accepts although current IDNA processing refuses them
// (and so does the browser engine's ICU): ACE labels whose Punycode decodes
// to nothing but ASCII, and a right-to-left label starting with a digit,
// which breaks the bidi rule. They are kept out of the vector file.
TEST(UrlIdna, RefusesWhatNodeLetsThrough) {
    EXPECT_FALSE(parse_url("https://xn--abc-.com/"));
    EXPECT_FALSE(parse_url("https://xn--mnchen-3ya-.example/"));
    EXPECT_FALSE(parse_url("https://1\u0639\u0631\u0628\u064a.com/"));
    EXPECT_FALSE(domain_to_ascii("1\u0639\u0631\u0628\u064a.com"));
    EXPECT_EQ(domain_to_ascii("\u0639\u0631\u0628\u064a.com"), "xn--ngbrx4e.com");
}

}  // namespace
}  // namespace velmo
