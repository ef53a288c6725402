#pragma once
// Serving the page origin from the embedded asset table: path normalisation,
// the fallbacks to the page document, the content type and, for HTML, the
// content security policy with the page's policy hashes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::context {
struct ApplicationContext;
}

namespace velmo::host {

struct AssetResponse {
    int status = 200;
    std::string asset_path;  // the table entry that was served
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // includes Content-Type
    std::vector<std::uint8_t> body;
};

// The request path as the table is searched for it: percent-decoded, one
// trailing "/" dropped, repeated separators and "." segments removed ("..",
// which the URL parser normally resolves, goes up one segment), an empty path
// taken as "/index.html".
std::string normalise_asset_path(std::string_view raw_path);

// The configured policy with the hashes appended to its "script-src".
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes);

std::string asset_content_type(std::string_view path);

// Answers one request of the page origin; the error is the host's "asset not
// found" text when not even the page document can be served.
std::expected<AssetResponse, std::string> serve_asset(const context::ApplicationContext& context,
                                                      std::string_view raw_path);

}  // namespace velmo::host
