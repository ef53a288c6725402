/*
 * Checks the embedded page assets and the protocol that serves them. The embedded table is
 * decompressed and compared with the built files in the binary directory's dist folder. Brotli
 * decoding must refuse damaged or truncated streams. The tests pin how request paths are
 * normalised and how script hashes enter only the script-src directive. They also pin which asset,
 * content type and policy header each served path gets, that unmatched paths get index.html, and
 * that an empty table makes serving fail.
 */
#include "host/asset_protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/base64.h"
#include "common/sha256.h"
#include "context/application_context.h"

namespace velmo::host {
namespace {

// A file that cannot be opened yields an empty vector, not an error.
std::vector<std::uint8_t> dist_file(const std::string& path) {
    std::ifstream file(std::string(VELMO_BINARY_DIR) + "/dist" + path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Returns the first header with exactly this name, or "<absent>", so a missing header compares
// like any other string.
std::string header(const AssetResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return "<absent>";
}

// Forms the policy source for the module: its SHA-256 digest, base64-encoded, after 'sha256- and
// before a closing quote. A 32-byte digest encodes to 44 characters, and 8 + 44 + 1 gives the 53
// checked below.
std::string module_hash() {
    const auto module = dist_file("/assets/index-CZdrN6pb.js");
    const auto digest = sha256(std::span<const std::uint8_t>(module));
    return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

// The table holds exactly three files in a fixed order. Each must decompress to its built bytes
// and be stored smaller than it decompresses.
TEST(EmbeddedAssets, TableHoldsTheBuiltPage) {
    const context::EmbeddedAssetTable table = context::embedded_asset_table();
    ASSERT_EQ(table.files.size(), 3u);
    EXPECT_EQ(table.files[0].path, "/assets/index-zKgY4yxE.css");
    EXPECT_EQ(table.files[1].path, "/index.html");
    EXPECT_EQ(table.files[2].path, "/assets/index-CZdrN6pb.js");
    for (const auto& file : table.files) {
        const auto bytes = table.get(file.path);
        ASSERT_TRUE(bytes) << file.path;
        EXPECT_EQ(*bytes, dist_file(std::string(file.path))) << file.path;
        EXPECT_LT(file.compressed.size(), bytes->size()) << file.path;
    }
    // The one script hash is the module's, in its final policy form.
    ASSERT_EQ(table.script_hashes.size(), 1u);
    EXPECT_EQ(table.script_hashes[0], module_hash());
    EXPECT_EQ(table.script_hashes[0].size(), 53u);
    EXPECT_EQ(table.policy_hashes("/index.html"), std::vector<std::string>{module_hash()});
    // Exact, case-sensitive matches only.
    EXPECT_FALSE(table.get("/INDEX.html"));
    EXPECT_FALSE(table.get("index.html"));
    EXPECT_FALSE(table.get("/index.html "));
}

// Starting from index.html's stored stream, a halved stream and one with a trailing zero byte are
// refused. A flipped byte must either be refused or give different bytes. Empty input is refused.
TEST(EmbeddedAssets, CorruptOrTruncatedStreamsAreAbsent) {
    const context::EmbeddedAssetTable table = context::embedded_asset_table();
    std::vector<std::uint8_t> stored(table.files[1].compressed.begin(), table.files[1].compressed.end());
    ASSERT_TRUE(context::brotli_decompress(stored));
    auto truncated = stored;
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(context::brotli_decompress(truncated));
    auto trailing = stored;
    trailing.push_back(0x00);
    EXPECT_FALSE(context::brotli_decompress(trailing));
    auto flipped = stored;
    flipped[flipped.size() / 2] ^= 0xff;
    const auto damaged = context::brotli_decompress(flipped);
    EXPECT_TRUE(!damaged || *damaged != dist_file("/index.html"));
    EXPECT_FALSE(context::brotli_decompress(std::vector<std::uint8_t>{}));
}

// An empty or root path maps to index.html, and a missing leading slash is added. Repeated slashes
// collapse, and dot segments resolve, with ".." above the root dropped. Percent escapes decode,
// %2F included, while malformed escapes stay as written. A query, a fragment and a trailing slash
// are removed.
TEST(AssetProtocol, PathNormalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"index.html", "/index.html"},
        {"/assets/", "/assets"},
        {"//assets///index-CZdrN6pb.js", "/assets/index-CZdrN6pb.js"},
        {"/./assets/./index-CZdrN6pb.js", "/assets/index-CZdrN6pb.js"},
        {"/assets/x/../index-CZdrN6pb.js", "/assets/index-CZdrN6pb.js"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/assets/index%2DCZdrN6pb.js", "/assets/index-CZdrN6pb.js"},
        {"%2Fassets%2Findex-CZdrN6pb.js", "/assets/index-CZdrN6pb.js"},
        {"/a%2", "/a%2"},
        {"/a%zz", "/a%zz"},
        {"/index.html?x=1#y", "/index.html"},
    };
    for (const auto& [raw, normalised] : cases) EXPECT_EQ(normalise_asset_path(raw), normalised) << raw;
}

// Hashes are appended, space-separated, to the script-src directive only. script-src-elem is not
// treated as it, and an empty list leaves the policy unchanged.
TEST(AssetProtocol, PolicyHashesGoIntoScriptSrcOnly) {
    EXPECT_EQ(policy_with_script_hashes("default-src 'self'; script-src 'self'; img-src data:", {"'sha256-a'", "'b'"}),
              "default-src 'self'; script-src 'self' 'sha256-a' 'b'; img-src data:");
    EXPECT_EQ(policy_with_script_hashes("script-src-elem 'self'", {"'h'"}), "script-src-elem 'self'");
    EXPECT_EQ(policy_with_script_hashes("script-src 'self'", {}), "script-src 'self'");
}

// Every path gets 200. Unknown paths and case mismatches get index.html. A trailing slash or a
// percent escape still reaches the named asset. Only HTML responses carry a
// Content-Security-Policy, the configured policy with the module hash.
TEST(AssetProtocol, ServingTheOrigin) {
    const auto context = context::build_application_context();
    const std::string page_policy = policy_with_script_hashes(context->configuration.security.csp, {module_hash()});
    EXPECT_NE(page_policy.find("script-src 'self' " + module_hash()), std::string::npos);

    struct Case {
        const char* path;
        const char* asset;
        const char* type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/favicon.ico", "/index.html", "text/html"},
        {"/made/up/path", "/index.html", "text/html"},
        {"/assets/index-CZdrN6pb.js", "/assets/index-CZdrN6pb.js", "text/javascript"},
        {"/assets/index-CZdrN6pb.js/", "/assets/index-CZdrN6pb.js", "text/javascript"},
        {"/assets/index%2DCZdrN6pb.js", "/assets/index-CZdrN6pb.js", "text/javascript"},
        {"/assets/index-zKgY4yxE.css", "/assets/index-zKgY4yxE.css", "text/css"},
        {"/ASSETS/index-zKgY4yxE.css", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        const auto response = serve_asset(*context, c.path);
        ASSERT_TRUE(response) << c.path;
        EXPECT_EQ(response->status, 200) << c.path;
        EXPECT_EQ(response->asset_path, c.asset) << c.path;
        EXPECT_EQ(response->content_type, c.type) << c.path;
        EXPECT_EQ(header(*response, "Content-Type"), c.type) << c.path;
        EXPECT_EQ(response->body, dist_file(c.asset)) << c.path;
        const std::string expected_policy = std::string(c.type) == "text/html" ? page_policy : "<absent>";
        EXPECT_EQ(header(*response, "Content-Security-Policy"), expected_policy) << c.path;
    }
}

// With an empty table even "/" has nothing to fall back to, so serving returns an error mentioning
// "asset not found".
TEST(AssetProtocol, NothingToServeIsAnError) {
    context::EmbeddedAssetTable empty{};
    const auto context = context::build_application_context(empty);
    const auto response = serve_asset(*context, "/");
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find("asset not found"), std::string::npos);
}

}  // namespace
}  // namespace velmo::host
