// The link rule for the browser: what is let through, and in which form.
#include <gtest/gtest.h>

#include <string>

#include "common/url_checks.h"

namespace velmo {
namespace {

// Pairs an input with the exact text check_external_https_url must hand back for it.
struct ExternalCase {
    std::string input;
    std::string expected;  // the serialised link, or "" when refused
};

TEST(CheckExternalHttpsUrl, NormalisesWhatItLetsThrough) {
    const ExternalCase cases[] = {
        {"https://Example.COM", "https://example.com/"},
        {"https://example.com:443/a?b=c#d", "https://example.com/a?b=c#d"},
        {"https://example.com/?#", "https://example.com/?#"},
        {"https://m\xC3\xBCnchen.de/x", "https://xn--mnchen-3ya.de/x"},
        {"https://example.com/a/../b/./c", "https://example.com/b/c"},
        {"https://example.com/\"<>`", "https://example.com/%22%3C%3E%60"},
        {"https:example.com/x", "https://example.com/x"},
        {"https:\\\\example.com\\x", "https://example.com/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = check_external_https_url(c.input);
        // ASSERT rather than EXPECT, so an empty result is never dereferenced on the next line.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.expected);
    }
}

// Refusals cover other schemes, any user or password, any port but the default, whitespace at
// either end or inside, including non-ASCII spaces, single-label hosts, numeric and bracketed
// hosts, an empty host, ports past 65535, and bytes that are not UTF-8; every one reports the same
// code.
TEST(CheckExternalHttpsUrl, RefusesEverythingElse) {
    const std::string refused[] = {
        "",
        "http://example.com/",
        "ftp://example.com/",
        "wss://example.com/",
        "https://user@example.com/",
        "https://user:pw@example.com/",
        "https://:pw@example.com/",
        "https://example.com:8443/",
        "https://example.com:0/",
        "https://example.com/ ",
        " https://example.com/",
        "https://example.com/a\nb",
        "https://example.com/a\tb",
        "https://example.com/a\xE2\x80\xA8",  // U+2028
        "https://example.com/a\xC2\xA0",      // U+00A0
        "https://example.com/a\xE3\x80\x80",  // U+3000
        "https://intranet/",
        "https://127.0.0.1/",
        "https://127.1/",
        "https://0x7f.1/",
        "https://2130706433/",
        "https://[::1]/",
        "https://[2001:db8::1]/",
        "https:///",
        "https://exa mple.com/",
        "https://example.com:65536/",
        "not a url",
        "https://example.com/\xFF",  // not UTF-8
    };
    for (const auto& input : refused) {
        SCOPED_TRACE(input);
        const auto result = check_external_https_url(input);
        // The streamed *result is only evaluated when the assertion fails, that is when a value
        // exists, so it prints what was let through.
        ASSERT_FALSE(result.has_value()) << *result;
        EXPECT_EQ(result.error(), "external_url_invalid");
    }
}

TEST(CheckExternalHttpsUrl, LengthLimitCountsBytes) {
    const std::string prefix = "https://example.com/";
    // The prefix is 20 bytes, so 2028 letters make exactly 2048; that input comes back unchanged,
    // and one byte more is refused.
    const std::string at_limit = prefix + std::string(2048 - prefix.size(), 'a');
    EXPECT_EQ(check_external_https_url(at_limit).value_or(""), at_limit);
    EXPECT_FALSE(check_external_https_url(at_limit + "a"));

    std::string wide = prefix;  // two bytes per "é", percent-encoded when printed
    while (wide.size() + 2 <= 2048) wide += "\xC3\xA9";
    ASSERT_EQ(wide.size(), 2048u);
    // The printed form is far longer than 2048, since each pair becomes six percent-encoded
    // characters (20 + 6 × 1014 = 6104), yet it passes, so the limit is measured on the input
    // bytes.
    EXPECT_TRUE(check_external_https_url(wide));
    EXPECT_FALSE(check_external_https_url(wide + "a"));
}

}  // namespace
}  // namespace velmo
