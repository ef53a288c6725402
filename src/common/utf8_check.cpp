/*
 * Validates UTF-8 without decoding it. ASCII runs are skipped eight bytes at a time. Each
 * multi-byte sequence is checked by its lead byte, the range allowed for its second byte and the
 * continuation pattern of the remaining bytes. The string_view overload views the same bytes as
 * unsigned.
 */
#include "common/utf8_check.h"

#include <cstring>

namespace velmo {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII, most of any text here, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            // memcpy avoids unaligned loads, and any byte with its high bit set ends the fast
            // path.
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i == n) break;
        const std::uint8_t b0 = bytes[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;       // overlong
            if (b0 == 0xED) hi = 0x9F;       // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;       // overlong
            if (b0 == 0xF4) hi = 0x8F;       // above U+10FFFF
        } else {
            return false;
        }
        // Tested before any continuation byte is read, so a truncated sequence at the end never
        // reads past the buffer.
        if (n - i < len) return false;
        // The narrowed second-byte ranges reject overlongs, surrogates and values above U+10FFFF
        // without computing the code point.
        if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

bool is_valid_utf8(std::string_view text) noexcept {
    return is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace velmo
