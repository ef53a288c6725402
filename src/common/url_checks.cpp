/*
 * Applies the program's URL rules on top of parse_url. Each check parses the text with the WHATWG
 * parser and then rejects any component its rule disallows, so the verdict matches what a browser
 * reads. check_deployment_url answers yes or no; check_external_https_url also returns the
 * parser's serialisation.
 */
#include "common/url_checks.h"

#include "common/url.h"
#include "common/url_text.h"

namespace velmo {
namespace {

bool is_ascii_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool check_deployment_url(std::string_view text, DeploymentUrlMode mode) {
    const auto url = parse_url(text);
    if (!url) return false;
    if (!url->host) return false;
    if (url->scheme != "https") return false;
    if (url->host->is_ip_address()) return false;
    if (url->port) return false;
    if (!url->username.empty()) return false;
    if (!url->password.empty()) return false;
    if (url->opaque_path || url->pathname() != "/") return false;
    if (url->query || url->fragment) return false;
    if (mode == DeploymentUrlMode::origin) return true;

    const std::string& host = url->host->text;
    constexpr std::size_t reference_length = 20;
    // With the 12-character suffix, a host must be exactly 32 characters long: 20 for the
    // reference, then the suffix.
    if (host.size() != reference_length + kAuthenticationDomainSuffix.size()) return false;
    if (std::string_view(host).substr(reference_length) != kAuthenticationDomainSuffix) return false;
    for (std::size_t i = 0; i < reference_length; ++i) {
        if (!is_ascii_alphanumeric(host[i])) return false;
    }
    return true;
}

Result<std::string> check_external_https_url(std::string_view text) {
    if (text.empty() || text.size() > 2048) return fail(error_external_url_invalid());
    const auto code_points = url_detail::text::decode_utf8(text);
    if (!code_points) return fail(error_external_url_invalid());
    // The parser would silently drop surrounding spaces and controls and every tab and newline,
    // and it never trims other white space such as U+00A0. So any white space is rejected here
    // instead of being altered.
    for (char32_t c : *code_points) {
        if (is_white_space(c)) return fail(error_external_url_invalid());
    }
    const auto url = parse_url(text);
    if (!url) return fail(error_external_url_invalid());
    if (!url->host) return fail(error_external_url_invalid());
    if (url->scheme != "https") return fail(error_external_url_invalid());
    if (!url->username.empty()) return fail(error_external_url_invalid());
    if (!url->password.empty()) return fail(error_external_url_invalid());
    if (url->port) return fail(error_external_url_invalid());
    if (url->host->is_ip_address()) return fail(error_external_url_invalid());
    // A host without a dot, such as "localhost", fails.
    if (url->host->text.find('.') == std::string::npos) return fail(error_external_url_invalid());
    return url->href();
}

}  // namespace velmo
