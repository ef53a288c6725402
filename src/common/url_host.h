#pragma once
// Host parsing of the URL parser: domains (through IDNA), IPv4 in all the
// numeric forms browsers accept, IPv6, and the opaque hosts of non-special
// schemes. Internal to the URL parser.

#include <optional>
#include <string>
#include <string_view>

#include "common/url.h"

namespace velmo::url_detail {

// `input` is the host text as it stood in the URL (UTF-8, still
// percent-encoded). `special` selects domain processing; otherwise the host
// is opaque.
std::optional<UrlHost> parse_host(std::string_view input, bool special);

}  // namespace velmo::url_detail
