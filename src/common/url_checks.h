#pragma once
// The URL rules of the program: which URLs may name the deployment, and which
// links may leave the program for the user's browser. Both parse with the
// WHATWG parser (common/url.h) so they judge a text the way the page and the
// browser will read it. Neither touches shared state; any thread may call.

#include <string>
#include <string_view>

#include "common/error_code.h"

namespace velmo {

// The authentication service's hosts end in this suffix; the 20 characters
// before it are the deployment's project reference.
inline constexpr std::string_view kAuthenticationDomainSuffix = ".supabase.co";

enum class DeploymentUrlMode {
    origin,          // the service API origin
    authentication,  // the authentication service's base URL
};

// True when `text` is a bare https origin with a domain host: no credentials,
// no port other than the default, path "/", no query or fragment (not even an
// empty one). Authentication mode also wants the host to be a 20-character
// alphanumeric project reference followed by kAuthenticationDomainSuffix.
bool check_deployment_url(std::string_view text, DeploymentUrlMode mode);

// Lets through only a plain https link to a named host: 1 to 2,048 bytes, no
// white space anywhere (nothing is trimmed), no credentials, no explicit
// port, a host that is not an IP address and has a ".". Returns the parser's
// serialisation of the link (what must be opened), else
// "external_url_invalid".
Result<std::string> check_external_https_url(std::string_view text);

}  // namespace velmo
