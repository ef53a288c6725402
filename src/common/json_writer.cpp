#include "common/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace velmo {
namespace {

using Member = Json::object_t::value_type;

// Per byte: 0 = copied as it is, 1 = needs an escape (quotation mark, reverse
// solidus, controls), 2 = start of a multi-byte UTF-8 sequence (or an invalid
// byte).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 0x20; ++b) table[b] = 1;
    table['"'] = 1;
    table['\\'] = 1;
    for (int b = 0x80; b < 0x100; ++b) table[b] = 2;
    return table;
}();

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of bytes (Unicode
// Table 3-7), with its scalar value; 0 when the sequence is ill-formed.
std::size_t decode_utf8(std::string_view bytes, std::uint32_t& scalar) {
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        scalar = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        scalar = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;  // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        scalar = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < low || b > high) return 0;
        low = 0x80;
        high = 0xBF;
        scalar = (scalar << 6) | (b & 0x3F);
    }
    return length;
}

// Length of the maximal ill-formed prefix to replace by one U+FFFD (the
// W3C/Unicode "maximal subpart" practice): the lead byte plus every following
// byte that still continues a valid prefix.
std::size_t ill_formed_length(std::string_view bytes) {
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    for (; i < length && i < bytes.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < low || b > high) break;
        low = 0x80;
        high = 0xBF;
    }
    return i;
}

// Where the writer's text goes. The writer runs twice per text: once into a
// CountSink, which only adds up the length, and once into a BufferSink over a
// buffer of exactly that length, so the text is never copied as a growing
// string would copy itself.
class CountSink {
public:
    void put(char) { ++size_; }
    void append(const char*, std::size_t n) { size_ += n; }
    void fill(std::size_t n, char) { size_ += n; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

class BufferSink {
public:
    BufferSink(char* begin, std::size_t size) : at_(begin), end_(begin + size) {}
    void put(char c) {
        room(1);
        *at_++ = c;
    }
    void append(const char* text, std::size_t n) {
        room(n);
        std::memcpy(at_, text, n);
        at_ += n;
    }
    void fill(std::size_t n, char c) {
        room(n);
        std::memset(at_, c, n);
        at_ += n;
    }
    bool full() const { return at_ == end_; }

private:
    // Both passes run the same code on the same value, so the count is
    // exact; a write past it would be a fault of this file, never of the data.
    void room(std::size_t n) const {
        if (n > static_cast<std::size_t>(end_ - at_)) std::abort();
    }
    char* at_;
    char* end_;
};

#if defined(__x86_64__) && defined(__GNUC__)
// Skips whole 64-byte blocks of bytes that are copied as they are, 32 bytes
// per comparison, on processors that have AVX2 (the program itself is built
// for every x86-64); returns where the first block that is not clean starts.
__attribute__((target("avx2"))) std::size_t clean_blocks_end_avx2(const char* data, std::size_t i,
                                                                   std::size_t n) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i reverse_solidus = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(0x20);
    while (i + 64 <= n) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
        // Signed bytes: a control and any byte from 0x80 up are below 0x20.
        const __m256i flagged_a = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, reverse_solidus)),
            _mm256_cmpgt_epi8(space, a));
        const __m256i flagged_b = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, reverse_solidus)),
            _mm256_cmpgt_epi8(space, b));
        const __m256i any = _mm256_or_si256(flagged_a, flagged_b);
        if (!_mm256_testz_si256(any, any)) break;
        i += 64;
    }
    return i;
}

bool has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

// Length of the run from i of bytes that are copied as they are: none of
// them is below U+0020, a quotation mark, a reverse solidus or part of a
// multi-byte sequence. Long strings are most of a large text, so the scan
// tests sixteen bytes at a time where the processor has SSE2 (every x86-64
// does), 32 where it has AVX2, and eight at a time elsewhere, then byte by
// byte to the first that needs attention.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    const char* data = s.data();
#if defined(__x86_64__) && defined(__GNUC__)
    if (i + 64 <= n && has_avx2()) i = clean_blocks_end_avx2(data, i, n);
#endif
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i reverse_solidus = _mm_set1_epi8('\\');
    // As signed bytes, everything from 0x80 up is negative: one comparison
    // flags both the controls and the bytes of multi-byte sequences.
    const __m128i space = _mm_set1_epi8(0x20);
    auto flagged = [&](const char* at) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, reverse_solidus)),
                            _mm_cmplt_epi8(x, space));
    };
    while (i + 64 <= n) {
        const __m128i any = _mm_or_si128(_mm_or_si128(flagged(data + i), flagged(data + i + 16)),
                                         _mm_or_si128(flagged(data + i + 32), flagged(data + i + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
        i += 64;
    }
    while (i + 16 <= n) {
        const int mask = _mm_movemask_epi8(flagged(data + i));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        i += 16;
    }
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (i + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, data + i, 8);
        const std::uint64_t quote = x ^ (kOnes * '"');
        const std::uint64_t reverse_solidus = x ^ (kOnes * '\\');
        // The high bit of a byte's place is set by a control (below 0x20), a
        // byte equal to either character, or a byte with its own high bit.
        const std::uint64_t flagged =
            ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((reverse_solidus - kOnes) & ~reverse_solidus) | x;
        if (flagged & kHighs) break;
        i += 8;
    }
#endif
    while (i < n && kByteClass[static_cast<std::uint8_t>(data[i])] == 0) ++i;
    return i;
}

// The shortest digits of a value with at most 15 significant digits and at
// most six after the point, without the general conversion: such a value is
// m / 10^k for an integer m below 10^15, and when the division (exact m,
// exact power, one correctly rounded step) gives the value back, m's digits
// read back to it. They are also the shortest and the only such digits: any
// other decimal of at most 15 digits lies at least 10^-15 of the value away,
// farther than the neighbouring binary64 values (2^-52 of it). Most numbers
// in replies are of this kind (amounts, rates, shares), and the general
// conversion costs several times as much. Fills digits (no trailing zeros)
// and the scientific exponent; false when the value is not of this kind.
bool short_decimal_digits(double magnitude, char* digits, std::size_t& count, int& exponent) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    for (int k = 0; k < 7; ++k) {
        const double scaled = magnitude * kPowers[k];
        if (!(scaled < 1e15)) return false;
        const auto m = static_cast<std::uint64_t>(scaled);
        if (static_cast<double>(m) != scaled || m == 0) continue;
        if (static_cast<double>(m) / kPowers[k] != magnitude) continue;
        const std::size_t length = static_cast<std::size_t>(std::to_chars(digits, digits + 16, m).ptr - digits);
        count = length;
        while (count > 1 && digits[count - 1] == '0') --count;
        exponent = static_cast<int>(length) - 1 - k;
        return true;
    }
    return false;
}

// The program's number form of a finite binary64 value, into text; returns
// its length (at most 26 characters).
std::size_t format_json_double(char* text, double value) {
    char* out = text;
    if (value == 0) {
        const std::string_view zero = std::signbit(value) ? "-0.0" : "0.0";
        std::memcpy(out, zero.data(), zero.size());
        return zero.size();
    }
    if (value < 0) *out++ = '-';
    char digits[24];
    std::size_t count = 0;
    int exponent = 0;
    if (!short_decimal_digits(std::fabs(value), digits, count, exponent)) {
        // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX.
        char sci_text[40];
        const auto result =
            std::to_chars(sci_text, sci_text + sizeof sci_text, std::fabs(value), std::chars_format::scientific);
        const char* at = sci_text;
        for (; *at != 'e'; ++at)
            if (*at != '.') digits[count++] = *at;
        ++at;
        const bool negative_exponent = *at++ == '-';
        for (; at != result.ptr; ++at) exponent = exponent * 10 + (*at - '0');
        if (negative_exponent) exponent = -exponent;
    }
    auto copy = [&out](const char* from, std::size_t n) {
        std::memcpy(out, from, n);
        out += n;
    };

    if (exponent >= 0 && exponent <= 15) {
        const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (count <= integer_digits) {
            copy(digits, count);
            std::memset(out, '0', integer_digits - count);
            out += integer_digits - count;
            copy(".0", 2);
        } else {
            copy(digits, integer_digits);
            *out++ = '.';
            copy(digits + integer_digits, count - integer_digits);
        }
    } else if (exponent >= -5 && exponent <= -1) {
        copy("0.", 2);
        std::memset(out, '0', static_cast<std::size_t>(-exponent - 1));
        out += -exponent - 1;
        copy(digits, count);
    } else {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            copy(digits + 1, count - 1);
        }
        copy(exponent < 0 ? "e-" : "e+", 2);
        out = std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
    }
    return static_cast<std::size_t>(out - text);
}

template <typename Sink>
class Writer {
public:
    // any_order: members are visited in the order the value holds them
    // whatever the options say. Only a count may use it, whose result does
    // not depend on the order; a fault found then is reported by a second,
    // sorted count, so that it is the first one in the text's own order.
    Writer(const JsonWriteOptions& options, Sink& sink, bool any_order = false)
        : options_(options), out_(sink), any_order_(any_order) {}


    // Numbers and other values inside `checked` are also shown to check.
    void check_within(const Json* checked, JsonValueCheck check) {
        checked_ = checked;
        check_ = check;
    }

    bool value(const Json& v, std::size_t depth) {
        if (checked_ == nullptr) return write_value(v, depth);
        const bool entering = !checking_ && &v == checked_;
        if (entering) checking_ = true;
        bool ok;
        if (checking_ && !check_(v)) {
            error_ = JsonWriteError::refused_by_check;
            ok = false;
        } else {
            ok = write_value(v, depth);
        }
        if (entering) checking_ = false;
        return ok;
    }

    bool write_value(const Json& v, std::size_t depth) {
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
                text("null");
                return true;
            case Json::value_t::boolean:
                if (v.get_ref<const Json::boolean_t&>()) text("true");
                else text("false");
                return true;
            case Json::value_t::number_unsigned: {
                char digits[24];
                auto end = std::to_chars(digits, digits + sizeof digits, v.get_ref<const Json::number_unsigned_t&>()).ptr;
                out_.append(digits, static_cast<std::size_t>(end - digits));
                return true;
            }
            case Json::value_t::number_integer: {
                char digits[24];
                auto end = std::to_chars(digits, digits + sizeof digits, v.get_ref<const Json::number_integer_t&>()).ptr;
                out_.append(digits, static_cast<std::size_t>(end - digits));
                return true;
            }
            case Json::value_t::number_float: {
                const double d = v.get_ref<const Json::number_float_t&>();
                if (!std::isfinite(d)) return fault(JsonWriteError::non_finite_number);
                char digits[48];
                out_.append(digits, format_json_double(digits, d));
                return true;
            }
            case Json::value_t::string:
                return string(v.get_ref<const Json::string_t&>());
            case Json::value_t::binary:
                return fault(JsonWriteError::binary_value);
            case Json::value_t::array:
                if (depth >= kJsonMaxWriteDepth) return fault(JsonWriteError::too_deep);
                return array(v.get_ref<const Json::array_t&>(), depth + 1);
            case Json::value_t::object:
                if (depth >= kJsonMaxWriteDepth) return fault(JsonWriteError::too_deep);
                return object(v.get_ref<const Json::object_t&>(), depth + 1);
        }
        return fault(JsonWriteError::binary_value);
    }

    bool string(std::string_view s) {
        out_.put('"');
        const bool escape_non_ascii = options_.non_ascii == JsonNonAscii::escaped;
        std::size_t i = 0;
        const std::size_t n = s.size();
        while (i < n) {
            // Copy the longest run that needs no attention in one append.
            const std::size_t run = plain_run_end(s, i);
            if (run != i) out_.append(s.data() + i, run - i);
            i = run;
            if (i == n) break;
            const auto b = static_cast<std::uint8_t>(s[i]);
            if (b < 0x80) {
                switch (b) {
                    case '"': text("\\\""); break;
                    case '\\': text("\\\\"); break;
                    case 0x08: text("\\b"); break;
                    case 0x09: text("\\t"); break;
                    case 0x0A: text("\\n"); break;
                    case 0x0C: text("\\f"); break;
                    case 0x0D: text("\\r"); break;
                    default: u_escape(b); break;
                }
                ++i;
                continue;
            }
            std::uint32_t scalar = 0;
            const std::size_t length = decode_utf8(s.substr(i), scalar);
            if (length == 0) {
                if (options_.faults == JsonFaults::refuse) {
                    error_ = JsonWriteError::invalid_utf8;
                    return false;
                }
                scalar = 0xFFFD;
                if (escape_non_ascii) u_escape(scalar);
                else text("\xEF\xBF\xBD");
                i += ill_formed_length(s.substr(i));
                continue;
            }
            if (!escape_non_ascii) {
                out_.append(s.data() + i, length);
            } else if (scalar < 0x10000) {
                u_escape(scalar);
            } else {
                const std::uint32_t v = scalar - 0x10000;
                u_escape(0xD800 + (v >> 10));
                u_escape(0xDC00 + (v & 0x3FF));
            }
            i += length;
        }
        out_.put('"');
        return true;
    }

    JsonWriteError error() const { return error_; }

private:
    // A literal's length is known here; no pass over it at run time.
    template <std::size_t N>
    void text(const char (&t)[N]) {
        out_.append(t, N - 1);
    }

    void u_escape(std::uint32_t unit) {
        const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                                kHex[unit & 15]};
        out_.append(escape, 6);
    }

    bool fault(JsonWriteError error) {
        if (options_.faults == JsonFaults::refuse) {
            error_ = error;
            return false;
        }
        text("null");
        return true;
    }

    void newline(std::size_t depth) {
        out_.put('\n');
        out_.fill(depth * 2, ' ');
    }

    bool array(const Json::array_t& items, std::size_t depth) {
        if (items.empty()) {
            text("[]");
            return true;
        }
        const bool pretty = options_.layout == JsonLayout::pretty;
        out_.put('[');
        bool first = true;
        for (const Json& item : items) {
            if (!first) out_.put(',');
            first = false;
            if (pretty) newline(depth);
            if (!value(item, depth)) return false;
        }
        if (pretty) newline(depth - 1);
        out_.put(']');
        return true;
    }

    bool object(const Json::object_t& members, std::size_t depth) {
        if (members.empty()) {
            text("{}");
            return true;
        }
        const bool pretty = options_.layout == JsonLayout::pretty;
        out_.put('{');
        if (options_.order == JsonMemberOrder::kept || members.size() == 1 || any_order_) {
            bool first = true;
            for (const Member& m : members) {
                if (!first) out_.put(',');
                first = false;
                if (!member(m, depth, pretty)) return false;
            }
        } else {
            // The sorted order lives on one shared scratch stack: this object's
            // members occupy [base, base + n) while nested objects push above.
            const std::size_t base = scratch_.size();
            for (const Member& m : members) scratch_.push_back(&m);
            std::sort(scratch_.begin() + static_cast<std::ptrdiff_t>(base), scratch_.end(),
                      [](const Member* a, const Member* b) { return a->first < b->first; });
            const std::size_t n = members.size();
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out_.put(',');
                if (!member(*scratch_[base + i], depth, pretty)) return false;
            }
            scratch_.resize(base);
        }
        if (pretty) newline(depth - 1);
        out_.put('}');
        return true;
    }

    bool member(const Member& m, std::size_t depth, bool pretty) {
        if (pretty) newline(depth);
        if (!string(m.first)) return false;
        if (pretty) text(": ");
        else out_.put(':');
        return value(m.second, depth);
    }

    const JsonWriteOptions& options_;
    Sink& out_;
    bool any_order_;
    const Json* checked_ = nullptr;
    JsonValueCheck check_ = nullptr;
    bool checking_ = false;
    std::vector<const Member*> scratch_;
    JsonWriteError error_ = JsonWriteError::invalid_utf8;
};

// The length of the text that write gives, or its first fault. The count
// skips the sorting; only a fault makes it count again in the text's order.
template <typename Write>
std::expected<std::size_t, JsonWriteError> count_text(const JsonWriteOptions& options, Write write,
                                                      const Json* checked = nullptr, JsonValueCheck check = nullptr) {
    CountSink count;
    Writer<CountSink> counter(options, count, true);
    counter.check_within(checked, check);
    if (write(counter)) return count.size();
    CountSink again;
    Writer<CountSink> ordered(options, again);
    ordered.check_within(checked, check);
    if (!write(ordered)) return std::unexpected(ordered.error());
    std::abort();  // the two counts disagree: a fault of this file
}

// Counts, then writes into a string of exactly the counted size.
template <typename Write>
std::expected<std::string, JsonWriteError> write_exact(const JsonWriteOptions& options, Write write) {
    const auto counted = count_text(options, write);
    if (!counted) return std::unexpected(counted.error());
    const std::size_t size = *counted;
    std::string text;
    text.resize_and_overwrite(size, [&](char* data, std::size_t) {
        // The second argument is not used: the library this builds with
        // passes the capacity there.
        BufferSink sink(data, size);
        Writer<BufferSink> writer(options, sink);
        if (!write(writer) || !sink.full()) std::abort();  // the two passes disagree
        return size;
    });
    return text;
}

void sort_members_in(Json& value, std::size_t depth) {
    if (depth >= kJsonMaxWriteDepth) return;
    if (value.is_array()) {
        for (Json& item : value.get_ref<Json::array_t&>()) sort_members_in(item, depth + 1);
    } else if (value.is_object()) {
        auto& members = value.get_ref<Json::object_t&>();
        // The members are pairs with const names, which std::sort cannot move;
        // rebuild the object in sorted order instead.
        std::vector<std::pair<std::string, Json>> items;
        items.reserve(members.size());
        for (auto& m : members) items.emplace_back(m.first, std::move(m.second));
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        auto& storage = static_cast<std::vector<Member>&>(members);
        storage.clear();
        storage.reserve(items.size());
        for (auto& [name, item] : items) {
            storage.emplace_back(std::move(name), std::move(item));
            sort_members_in(storage.back().second, depth + 1);
        }
    }
}

}  // namespace

void append_json_double(std::string& out, double value) {
    char text[48];
    out.append(text, format_json_double(text, value));
}

std::string write_json_double(double value) {
    std::string out;
    append_json_double(out, value);
    return out;
}

std::expected<std::string, JsonWriteError> write_json(const Json& value, const JsonWriteOptions& options) {
    return write_exact(options, [&value](auto& writer) { return writer.value(value, 0); });
}

void JsonChunkSink::hand_on() {
    if (used_ == 0 || failed_) return;
    const std::span<char> next = flush_(buffer_.first(used_));
    if (next.size() != buffer_.size()) {
        failed_ = true;
    } else {
        flushed_ += used_;
        buffer_ = next;
    }
    used_ = 0;
}

void JsonChunkSink::append_slowly(const char* text, std::size_t n) {
    while (n > 0 && !failed_) {
        const std::size_t step = std::min(n, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, text, step);
        used_ += step;
        text += step;
        n -= step;
        if (used_ == buffer_.size()) hand_on();
    }
}

void JsonChunkSink::fill(std::size_t n, char c) {
    while (n > 0 && !failed_) {
        const std::size_t step = std::min(n, buffer_.size() - used_);
        std::memset(buffer_.data() + used_, c, step);
        used_ += step;
        n -= step;
        if (used_ == buffer_.size()) hand_on();
    }
}

bool JsonChunkSink::finish() {
    hand_on();
    return !failed_;
}

std::expected<void, JsonWriteError> write_json_to(const Json& value, const JsonWriteOptions& options,
                                                  JsonChunkSink& sink) {
    Writer<JsonChunkSink> writer(options, sink);
    if (!writer.value(value, 0)) return std::unexpected(writer.error());
    return {};
}

std::expected<void, JsonWriteError> write_json_string_to(std::string_view text, const JsonWriteOptions& options,
                                                         JsonChunkSink& sink) {
    Writer<JsonChunkSink> writer(options, sink);
    if (!writer.string(text)) return std::unexpected(writer.error());
    return {};
}

std::expected<std::size_t, JsonWriteError> json_text_size(const Json& value, const JsonWriteOptions& options) {
    return count_text(options, [&value](auto& writer) { return writer.value(value, 0); });
}

std::expected<std::size_t, JsonWriteError> json_text_size_checking(const Json& value, const JsonWriteOptions& options,
                                                                   const Json& checked, JsonValueCheck check) {
    return count_text(options, [&value](auto& writer) { return writer.value(value, 0); }, &checked, check);
}

std::string write_json_string(std::string_view text) {
    const JsonWriteOptions options{.faults = JsonFaults::repair};
    return *write_exact(options, [text](auto& writer) { return writer.string(text); });
}

std::string write_json_sorted(const Json& value) {
    return *write_json(value, {.order = JsonMemberOrder::sorted, .faults = JsonFaults::repair});
}

std::string write_json_record(const Json& value) {
    return *write_json(value, {.order = JsonMemberOrder::kept, .faults = JsonFaults::repair});
}

std::string write_json_pretty(const Json& value, JsonMemberOrder order) {
    return *write_json(value, {.order = order, .layout = JsonLayout::pretty, .faults = JsonFaults::repair});
}

void sort_json_members(Json& value) { sort_members_in(value, 0); }

}  // namespace velmo
