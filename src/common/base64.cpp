#include "common/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace velmo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Set in a group's value by any character outside the alphabet ("=" included:
// padding is handled apart, in the last group only).
constexpr std::uint32_t kInvalid = 0x01000000;

// One table per position in a group of four: the character's six bits placed
// where they land in the group's 24 bits, so a group decodes with four loads
// and three ORs, and one test covers all four characters.
constexpr std::array<std::uint32_t, 256> make_table(int shift) {
    std::array<std::uint32_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
    return table;
}
constexpr auto kGroup0 = make_table(18);
constexpr auto kGroup1 = make_table(12);
constexpr auto kGroup2 = make_table(6);
constexpr auto kGroup3 = make_table(0);

inline std::uint32_t group_value(const unsigned char* c) {
    return kGroup0[c[0]] | kGroup1[c[1]] | kGroup2[c[2]] | kGroup3[c[3]];
}

// The three bytes of a group, most significant first, plus one byte of the
// next group's place that the next store overwrites.
inline void store_group(std::uint8_t* out, std::uint32_t value) {
    std::uint32_t word = value << 8;
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    std::memcpy(out, &word, 4);
}

std::size_t padding_of(std::string_view text) {
    if (text.empty() || text.back() != '=') return 0;
    return text[text.size() - 2] == '=' ? 2 : 1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    return text.size() / 4 * 3 - padding_of(text);
}

bool base64_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    const auto size = base64_decoded_size(text);
    if (!size || *size != out.size()) return false;
    if (text.empty()) return true;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* to = out.data();
    const std::size_t groups = text.size() / 4;
    // Every group but the last is stored four bytes wide; the invalid marks
    // are gathered and tested once at the end.
    std::uint32_t marks = 0;
    for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, to += 3) {
        const std::uint32_t value = group_value(in);
        marks |= value;
        store_group(to, value);
    }
    const std::size_t padding = padding_of(text);
    std::uint32_t value;
    if (padding == 0) {
        value = group_value(in);
    } else if (padding == 1) {
        value = kGroup0[in[0]] | kGroup1[in[1]] | kGroup2[in[2]];
    } else {
        value = kGroup0[in[0]] | kGroup1[in[1]];
    }
    if (((marks | value) & kInvalid) != 0) return false;
    // The bits after the last byte must be zero.
    if (padding == 1 && (value & 0xFF) != 0) return false;
    if (padding == 2 && (value & 0xFFFF) != 0) return false;
    to[0] = static_cast<std::uint8_t>(value >> 16);
    if (padding < 2) to[1] = static_cast<std::uint8_t>(value >> 8);
    if (padding < 1) to[2] = static_cast<std::uint8_t>(value);
    return true;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    const auto size = base64_decoded_size(text);
    if (!size) return std::nullopt;
    std::vector<std::uint8_t> out(*size);
    if (!base64_decode_into(text, out)) return std::nullopt;
    return out;
}

std::optional<std::string> base64_decode_to_string(std::string_view text) {
    const auto size = base64_decoded_size(text);
    if (!size) return std::nullopt;
    std::string out;
    bool ok = false;
    // The buffer is at least *size long; the second argument is not used, as
    // the library this builds with passes the capacity there.
    out.resize_and_overwrite(*size, [&](char* data, std::size_t) {
        ok = base64_decode_into(text, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data), *size));
        return *size;
    });
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace velmo
