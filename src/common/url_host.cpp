/*
 * Turns the host text of a URL into a UrlHost of one of four kinds: IPv6, opaque, IPv4 or domain.
 * parse_host is the entry point. A bracketed host goes through parse_ipv6 and serialise_ipv6, and
 * a host of a non-special scheme is checked and percent-encoded as opaque. A special host is
 * percent-decoded, checked as UTF-8, mapped by domain_to_ascii and screened for forbidden bytes,
 * and when its last label is numeric it is reparsed by parse_ipv4 and serialise_ipv4. Every
 * failure is an empty optional with no reason attached.
 */
#include "common/url_host.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/url_text.h"

namespace velmo::url_detail {
namespace {

// Bytes that may never appear in a host; parse_opaque_host lets '%' through on its own.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// The wider set checked on a domain after IDNA mapping adds every C0 control, '%' and DEL.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always returns at least one part and keeps empty ones, so "a..b" gives "a", "", "b" and "a."
// gives "a", "".
std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal, an
// empty hexadecimal or octal body meaning zero. Values are capped just above
// 2^32 so that huge parts still fail the range checks without overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part, as in "1..2", fails the whole address.
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x", or "0" followed by nothing else, means zero.
    if (input.empty()) return 0;
    constexpr std::uint64_t cap = (std::uint64_t{1} << 32) + 1;
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Any hex letter is read first and then refused if it exceeds the radix, so "09" fails as
        // octal and "1a" fails as decimal.
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        // Clamping keeps value * radix from overflowing on long inputs, and the cap still exceeds
        // every limit that parse_ipv4 tests.
        if (value > cap) value = cap;
    }
    return value;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

bool is_hex_digit(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Fills eight 16-bit pieces from the text between the brackets. compress holds the piece index
// where "::" stood; the pieces after it are parsed left to right and moved to the end afterwards.
// at() yields kEof past the end, so look-ahead never reads out of range.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t i) -> char32_t {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : text::kEof;
    };

    // A leading colon is valid only as "::"; the skipped first piece stays zero.
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return std::nullopt;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != text::kEof) {
        if (piece_index == 8) return std::nullopt;
        if (at(pointer) == ':') {
            // A second "::" is refused.
            if (compress) return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // A piece takes at most four hex digits; a fifth leaves the pointer on a digit, which then
        // fails the checks below.
        while (length < 4 && is_hex_digit(at(pointer))) {
            value = value * 0x10 + hex_value(at(pointer));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return std::nullopt;
            // Rewinds over the digits just read as hex, since they are the first decimal number of
            // the dotted part.
            pointer -= length;
            // The dotted part needs two pieces, so it must begin at piece 6 or earlier.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(pointer) != text::kEof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) ++pointer;
                    else return std::nullopt;
                }
                if (!(at(pointer) >= '0' && at(pointer) <= '9')) return std::nullopt;
                while (at(pointer) >= '0' && at(pointer) <= '9') {
                    const unsigned number = at(pointer) - '0';
                    // A number that starts with 0 may have no further digits, so "01" is refused
                    // here even though parse_ipv4 reads it as octal.
                    if (!ipv4_piece) ipv4_piece = number;
                    else if (*ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                // Each decimal number is shifted into the current piece and two numbers fill one
                // piece, so "1.2" gives 0x0102.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            // Fewer than four numbers, as in "::1.2.3", fail.
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single trailing colon, as in "1:", is refused; "1::" stays valid because the
            // second colon takes the compress branch.
            if (at(pointer) == text::kEof) return std::nullopt;
        } else if (at(pointer) != text::kEof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Example "1::2": piece 0 is 1, compress is 2, piece 2 is 2 and piece_index ends at 3, so
        // one swap moves address[2] to address[7] and leaves zeros between.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::", all eight pieces must be given.
        return std::nullopt;
    }
    return address;
}

// Hexadecimal pieces without leading zeros; the first longest run of two or
// more zero pieces becomes "::".
std::string serialise_ipv6(const Ipv6Address& address) {
    // best_length starts at 1, so a lone zero piece is written as "0" and only runs of two or more
    // are compressed. The strict comparison keeps the first of several equal runs.
    std::optional<std::size_t> compress;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    std::string output = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // The previous piece already wrote its trailing ':', so one more colon is enough,
            // except at the start; [1,0,0,0,0,0,0,0] becomes "[1::]".
            output += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        char piece[8];
        // "%x" gives lower-case hex without leading zeros, and four digits plus the terminator fit
        // the buffer.
        std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(address[i]));
        output += piece;
        if (i != 7) output += ':';
    }
    output += ']';
    return output;
}

std::optional<UrlHost> parse_opaque_host(std::string_view input) {
    for (unsigned char c : input) {
        // '%' is allowed in opaque hosts; escapes already in the input are left as they are.
        if (c != '%' && is_forbidden_host_code_point(c)) return std::nullopt;
    }
    std::string output;
    // Only C0 controls, DEL and bytes of 0x80 and up are escaped.
    text::append_percent_encoded(output, input, text::EncodeSet::c0_control);
    return UrlHost{UrlHostKind::opaque, std::move(output)};
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        // Every part but the last must fit in one byte.
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// A domain whose last label is a number (decimal, or "0x" hexadecimal) is an
// IPv4 address or nothing: "example.0x1" must not become a name lookup.
bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    // A single trailing dot is dropped before the last label is examined; an input that is only
    // empty is not a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        // A bare "0x" counts too, matching parse_ipv4_number, which reads it as zero.
        return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    }
    return false;
}

}  // namespace

std::optional<UrlHost> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" and an unclosed bracket fail, and the bracket form is tried for special and
        // non-special schemes alike.
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return UrlHost{UrlHostKind::ipv6, serialise_ipv6(*address)};
    }
    // Non-special hosts may be empty; special ones may not.
    if (!special) return parse_opaque_host(input);
    if (input.empty()) return std::nullopt;

    // Decoding comes before IDNA, so escaped letters and dots are mapped like literal ones. It
    // also comes before the forbidden-byte check, so an escaped '/' or '@' is still caught.
    const std::string decoded = text::percent_decode(input);
    if (!text::is_valid_utf8(decoded)) return std::nullopt;  // would decode to U+FFFD, which IDNA refuses
    auto ascii = domain_to_ascii(decoded);
    // domain_to_ascii lower-cases plain ASCII names itself and sends all others through UTS 46
    // processing; an empty result is refused.
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii) {
        if (is_forbidden_domain_code_point(c)) return std::nullopt;
    }
    // Only a numeric last label triggers IPv4 parsing, and then a failed parse fails the host
    // instead of falling back to a domain.
    if (ends_in_a_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) return std::nullopt;
        return UrlHost{UrlHostKind::ipv4, serialise_ipv4(*address)};
    }
    return UrlHost{UrlHostKind::domain, std::move(*ascii)};
}

}  // namespace velmo::url_detail
