/*
 * Looks up embedded files by exact path with a linear scan and returns their contents
 * Brotli-decompressed on each request, with nothing cached. It also gathers the hashes a page's
 * policy must allow: the shared script hashes followed by those recorded for that page.
 */
#include "context/embedded_asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace velmo::context {

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view path) const {
    for (const auto& file : files) {
        if (file.path == path) return &file;
    }
    return nullptr;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view path) const {
    const EmbeddedAsset* file = find(path);
    if (file == nullptr) return std::nullopt;
    return brotli_decompress(file->compressed);
}

std::vector<std::string> EmbeddedAssetTable::policy_hashes(std::string_view page_path) const {
    // A page with no entry gets only the shared hashes; only the first matching entry is used.
    std::vector<std::string> hashes(script_hashes.begin(), script_hashes.end());
    for (const auto& page : page_hashes) {
        if (page.path == page_path) {
            hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
            break;
        }
    }
    return hashes;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
    // Input is fed in 4096-byte chunks through a fixed buffer, and output drains through another
    // of the same size and is appended after every decoder call.
    constexpr std::size_t kWorkingBuffer = 4096;
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::vector<std::uint8_t> output;
    output.reserve(stream.size());
    std::array<std::uint8_t, kWorkingBuffer> in_buffer{};
    std::array<std::uint8_t, kWorkingBuffer> out_buffer{};

    std::size_t consumed = 0;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = in_buffer.data();
    for (;;) {
        // Input is refilled only once the decoder has taken all of the previous chunk.
        if (available_in == 0 && consumed < stream.size()) {
            const std::size_t chunk = std::min(kWorkingBuffer, stream.size() - consumed);
            std::copy_n(stream.data() + consumed, chunk, in_buffer.data());
            consumed += chunk;
            available_in = chunk;
            next_in = in_buffer.data();
        }
        std::size_t available_out = out_buffer.size();
        std::uint8_t* next_out = out_buffer.data();
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appending before the switch keeps the bytes produced on the call that finishes the
        // stream.
        output.insert(output.end(), out_buffer.data(), next_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream make it corrupt.
                if (available_in != 0 || consumed != stream.size()) return std::nullopt;
                return output;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // Needing more input once every compressed byte has been handed over cannot be
                // satisfied, so the call fails rather than looping.
                if (consumed == stream.size()) return std::nullopt;  // truncated
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

}  // namespace velmo::context
