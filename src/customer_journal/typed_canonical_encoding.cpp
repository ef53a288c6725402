/*
 * Encodes a JSON value as typed, length-prefixed text and feeds it to a sink: the SHA-256 stream
 * for checksums, a string for the text form, or nothing for a pure check. null, true and false
 * become n, t and f. Every number becomes d plus the 16 hex digits of its double bits. A string is
 * s, its byte count, a colon and its bytes as hex. Arrays and objects are a or o with their count,
 * then their items, with object members sorted by key. typed_canonical_value_ok decides which
 * numbers may enter, and the encoder refuses the whole value at the first one that fails.
 */
#include "customer_journal/typed_canonical_encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmo {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kLargestSafeInteger = 9007199254740991.0;  // 2^53 - 1
constexpr std::uint64_t kLargestSafeIntegerU = 9007199254740991ULL;
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool typed_canonical_value_ok(const Json& value) {
    switch (value.type()) {
    // Integers are turned into doubles for encoding, so any magnitude above 2^53 - 1 is refused
    // rather than rounded; 9007199254740991 itself passes.
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() <= kLargestSafeIntegerU;
    case Json::value_t::number_integer: {
        // The magnitude is tested on the integer itself: -2^53 is refused
        // although it converts exactly.
        const std::int64_t n = value.get<std::int64_t>();
        return n <= static_cast<std::int64_t>(kLargestSafeIntegerU) && n >= -static_cast<std::int64_t>(kLargestSafeIntegerU);
    }
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        // Doubles of that size are all integral, so for example 1e300 is refused while 0.5 and
        // -1.25 pass.
        return std::isfinite(d) && !(std::trunc(d) == d && std::fabs(d) > kLargestSafeInteger);
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
    default: return true;
    }
}

namespace {

// The encoder writes into any sink with an append(string_view) member: the
// hash state on the checksum path, a string for tests.
template <typename Sink>
class Encoder {
public:
    explicit Encoder(Sink& sink) : sink_(sink) {}

    Status encode(const Json& value) {
        switch (value.type()) {
        case Json::value_t::null: sink_.append("n"); return {};
        case Json::value_t::boolean: sink_.append(value.get<bool>() ? "t" : "f"); return {};
        case Json::value_t::number_unsigned:
            if (!typed_canonical_value_ok(value)) return fail(error_connector_journal_invalid());
            // An integer goes through double, so 1 as signed, 1 as unsigned and 1.0 all encode as
            // d3ff0000000000000.
            return number(static_cast<double>(value.get<std::uint64_t>()));
        case Json::value_t::number_integer:
            if (!typed_canonical_value_ok(value)) return fail(error_connector_journal_invalid());
            return number(static_cast<double>(value.get<std::int64_t>()));
        case Json::value_t::number_float:
            if (!typed_canonical_value_ok(value)) return fail(error_connector_journal_invalid());
            return number(value.get<double>());
        case Json::value_t::string: string(value.get_ref<const std::string&>()); return {};
        case Json::value_t::array: {
            prefix('a', value.size());
            for (const Json& item : value) VELMO_TRY_STATUS(encode(item));
            return {};
        }
        case Json::value_t::object: {
            // Only the numbers decide whether a value encodes: no order to
            // build when nothing is produced.
            if constexpr (Sink::kDiscards) {
                for (const auto& member : value.get_ref<const Json::object_t&>()) VELMO_TRY_STATUS(encode(member.second));
                return {};
            }
            std::vector<const std::pair<const std::string, Json>*> members;
            members.reserve(value.size());
            for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
            // std::string compares as unsigned bytes, so this is the order of
            // the keys' UTF-8 bytes with a prefix first.
            std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
            // For {"b":1,"a":null} this writes o2:s1:61ns1:62d3ff0000000000000.
            prefix('o', members.size());
            for (const auto* member : members) {
                string(member->first);
                VELMO_TRY_STATUS(encode(member->second));
            }
            return {};
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
        }
        return fail(error_connector_journal_invalid());
    }

private:
    Status number(double d) {
        if (d == 0.0) d = 0.0;  // negative zero is written as zero
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
        char text[17];
        text[0] = 'd';
        // The most significant nibble comes first: 1.0, whose bits are 0x3ff0000000000000, becomes
        // d3ff0000000000000, and zero becomes d0000000000000000.
        for (int i = 0; i < 16; ++i) text[1 + i] = kHexDigits[(bits >> (60 - 4 * i)) & 15];
        sink_.append(std::string_view(text, sizeof text));
        return {};
    }

    void prefix(char letter, std::size_t count) {
        char text[32];
        text[0] = letter;
        // The end passed is one short of the buffer, so the colon always fits; a 64-bit count
        // needs at most 20 digits. For example, prefix('a', 3) writes a3:.
        auto [end, ec] = std::to_chars(text + 1, text + sizeof text - 1, count);
        (void)ec;
        *end++ = ':';
        sink_.append(std::string_view(text, static_cast<std::size_t>(end - text)));
    }

    void string(const std::string& bytes) {
        prefix('s', bytes.size());
        if constexpr (Sink::kDiscards) return;
        // Hex in bounded pieces: the text of a large string is never held whole.
        std::array<char, 8192> chunk;
        std::size_t used = 0;
        for (unsigned char c : bytes) {
            chunk[used++] = kHexDigits[c >> 4];
            chunk[used++] = kHexDigits[c & 15];
            if (used == chunk.size()) {
                sink_.append(std::string_view(chunk.data(), used));
                used = 0;
            }
        }
        if (used != 0) sink_.append(std::string_view(chunk.data(), used));
    }

    Sink& sink_;
};

struct HashSink {
    static constexpr bool kDiscards = false;
    Sha256Stream& hasher;
    void append(std::string_view piece) { hasher.update(piece); }
};

struct TextSink {
    static constexpr bool kDiscards = false;
    std::string text;
    void append(std::string_view piece) { text.append(piece); }
};

// Only the numbers decide whether a value encodes; nothing is produced.
struct NoSink {
    static constexpr bool kDiscards = true;
    void append(std::string_view) {}
};

}  // namespace

// Runs the encoder over NoSink: nothing is sorted or hexed, but every number is still checked.
Status typed_canonical_check(const Json& value) {
    NoSink sink;
    return Encoder<NoSink>(sink).encode(value);
}

Status typed_canonical_digest(Sha256Stream& hasher, const Json& value) {
    HashSink sink{hasher};
    return Encoder<HashSink>(sink).encode(value);
}

Result<std::string> typed_canonical_checksum(const Json& value) {
    Sha256Stream hasher;
    // On failure the hasher holds a partial encoding and is dropped here.
    VELMO_TRY_STATUS(typed_canonical_digest(hasher, value));
    return hex_lower(hasher.finish());
}

Result<std::string> typed_canonical_text(const Json& value) {
    TextSink sink;
    VELMO_TRY_STATUS(Encoder<TextSink>(sink).encode(value));
    return std::move(sink.text);
}

}  // namespace velmo
