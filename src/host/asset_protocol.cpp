/*
 * Maps a request path onto an entry of the embedded asset table and builds the reply for it.
 * serve_asset normalises the path and tries it with fallbacks in a fixed order. For the first
 * entry found, it sets the content type from the suffix, adds a content security policy for HTML,
 * and appends the configured extra headers.
 */
#include "host/asset_protocol.h"

#include "context/application_context.h"

namespace velmo::host {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after '%'; a '%' followed by anything else is copied as
        // it stands, e.g. "%zz" stays "%zz".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace

std::string normalise_asset_path(std::string_view raw_path) {
    // Query and fragment are not part of the path.
    raw_path = raw_path.substr(0, raw_path.find_first_of("?#"));
    // Decoding runs before splitting, so an encoded separator or dot segment is treated like a
    // literal one.
    const std::string decoded = percent_decode(raw_path);
    std::vector<std::string_view> segments;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        // Example: "/a/./b//../c?x" keeps a, pushes b, skips the empty and "." segments, and pops
        // b for "..", yielding "/a/c". A ".." with nothing left to pop is dropped.
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    if (segments.empty()) return "/index.html";
    std::string path;
    for (const auto segment : segments) {
        path += '/';
        path += segment;
    }
    return path;
}

std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
    std::string out;
    std::string_view rest = policy;
    bool first = true;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        std::string_view directive = rest.substr(0, end);
        while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
        // Empty directives from doubled or trailing ';' are dropped; e.g. "default-src 'self';;
        // script-src 'self';" becomes "default-src 'self'; script-src 'self' <hashes>".
        if (!directive.empty()) {
            if (!first) out += "; ";
            first = false;
            out += directive;
            // The directive name ends at the first space, so only an exact "script-src" gets the
            // hashes. A policy without one comes back re-joined, with no hashes added.
            const auto name = directive.substr(0, directive.find(' '));
            if (name == "script-src") {
                for (const auto& hash : hashes) {
                    out += ' ';
                    out += hash;
                }
            }
        }
        if (end == std::string_view::npos) break;
        rest = rest.substr(end + 1);
    }
    return out;
}

std::string asset_content_type(std::string_view path) {
    // Suffixes are compared case-sensitively; anything unlisted is served as raw bytes.
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".ico")) return "image/x-icon";
    return "application/octet-stream";
}

std::expected<AssetResponse, std::string> serve_asset(const context::ApplicationContext& context,
                                                      std::string_view raw_path) {
    const context::EmbeddedAssetTable& table = *context.assets;
    const std::string path = normalise_asset_path(raw_path);
    // Fallback order: the exact entry, the same name with ".html", the folder's index.html, then
    // the page document. For example, "/docs" tries "/docs", "/docs.html", "/docs/index.html",
    // then "/index.html".
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        auto bytes = table.get(candidate);
        if (!bytes) continue;
        AssetResponse response;
        response.asset_path = candidate;
        response.content_type = asset_content_type(candidate);
        response.headers.emplace_back("Content-Type", response.content_type);
        if (response.content_type == "text/html") {
            const std::string& policy = context.configuration.security.csp;
            // With rewriting disabled the configured policy is sent unchanged; otherwise the
            // served entry's own hashes go into its script-src.
            const std::string served = context.configuration.security.disable_csp_rewriting
                                           ? policy
                                           : policy_with_script_hashes(policy, table.policy_hashes(candidate));
            response.headers.emplace_back("Content-Security-Policy", served);
        }
        for (const auto& [name, value] : context.configuration.security.extra_headers) {
            response.headers.emplace_back(name, value);
        }
        response.body = std::move(*bytes);
        return response;
    }
    // Reached only when even /index.html is absent from the table; the message names the
    // normalised path.
    return std::unexpected(std::string("asset not found: ") + path);
}

}  // namespace velmo::host
