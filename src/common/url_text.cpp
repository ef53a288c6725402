/*
 * Text helpers for the URL parser: percent-encoding by EncodeSet, UTF-8 encoding of code points,
 * strict UTF-8 decoding and lenient percent-decoding. in_encode_set is the single test behind both
 * append_percent_encoded overloads. The code-point overload UTF-8-encodes through append_utf8
 * before escaping, while the UTF-8 overload escapes bytes directly.
 */
#include "common/url_text.h"

namespace velmo::url_detail::text {
namespace {

// Returns -1 for a non-hex byte, so one call gives both the test and the value.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_escaped_byte(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // Escapes use upper-case hex, so byte 0xE9 becomes "%E9".
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

}  // namespace

bool in_encode_set(char32_t c, EncodeSet set) noexcept {
    // C0 controls, DEL and everything above ASCII belong to every set, so a non-ASCII code point
    // is always escaped.
    if (c <= 0x1F || c > 0x7E) return true;
    switch (set) {
    case EncodeSet::c0_control:
        return false;
    case EncodeSet::fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}';
    case EncodeSet::userinfo:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
               c == ']' || c == '^' || c == '|';
    }
    // Reached only for a value outside the enumerators, which is then escaped.
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    // Example: U+00E9 takes the second branch and becomes 0xC3 0xA9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        // Only ASCII reaches here, since in_encode_set claims everything above 0x7E, so the
        // narrowing cast keeps the value.
        out += static_cast<char>(c);
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) append_escaped_byte(out, b);
}

void append_percent_encoded(std::string& out, std::string_view utf8, EncodeSet set) {
    for (unsigned char b : utf8) {
        // Bytes of 0x80 and up are escaped one at a time without decoding, so this overload
        // accepts malformed UTF-8 as it is.
        if (b >= 0x80 || in_encode_set(b, set)) append_escaped_byte(out, b);
        else out += static_cast<char>(b);
    }
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char32_t>(lead);
            ++i;
            continue;
        }
        std::size_t length;
        char32_t c;
        char32_t minimum;
        // Leads from 0x80 to 0xC1 and from 0xF5 up cannot start a sequence; 0xC0 and 0xC1 could
        // only give overlong two-byte forms.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        // A sequence cut short by the end of the input fails.
        if (i + length > bytes.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong three- and four-byte forms such as E0 80 80, the maximum
        // catches F4 leads above U+10FFFF, and surrogates are refused.
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out += c;
        i += length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) { return decode_utf8(bytes).has_value(); }

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Two bytes must follow the '%', so a "%4" at the end or a "%zz" is copied unchanged. The
        // decoded bytes are not checked, so the result need not be UTF-8.
        if (input[i] == '%' && i + 2 < input.size() && hex_digit_value(input[i + 1]) >= 0 &&
            hex_digit_value(input[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(input[i + 1]) * 16 + hex_digit_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

}  // namespace velmo::url_detail::text
