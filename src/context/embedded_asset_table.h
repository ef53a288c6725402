#pragma once
// The page compiled into the program: three Brotli-compressed files (page
// document, style sheet, script module) and the policy hashes that the host
// adds to the policy of every page it serves. The bytes lie in read-only data;
// the table only refers to them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::context {

struct EmbeddedAsset {
    std::string_view path;                    // begins with "/"
    std::span<const std::uint8_t> compressed;  // one complete Brotli stream
};

struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

struct EmbeddedAssetTable {
    std::span<const EmbeddedAsset> files;
    // Policy hashes ("'sha256-<base64>'") added to the policy of every page.
    std::span<const std::string_view> script_hashes;
    // Per HTML asset, the hashes of its own inline scripts.
    std::span<const PageHashes> page_hashes;

    // Exact, case-sensitive match of the whole path.
    const EmbeddedAsset* find(std::string_view path) const;
    // The decompressed bytes, decompressed afresh on every call; nothing when
    // the path is absent or its stream does not decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
    // The hashes of script_hashes followed by the page's own list.
    std::vector<std::string> policy_hashes(std::string_view page_path) const;
};

// The table compiled into this program (generated from the built page).
EmbeddedAssetTable embedded_asset_table();

// Decompresses one Brotli stream through small fixed working buffers.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace velmo::context
