#include "common/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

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

void append_u_escape(std::string& out, std::uint32_t unit) {
    char text[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out.append(text, 6);
}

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

class Writer {
public:
    explicit Writer(const JsonWriteOptions& options) : options_(options) {}

    bool value(const Json& v, std::size_t depth) {
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
                out_ += "null";
                return true;
            case Json::value_t::boolean:
                out_ += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
                return true;
            case Json::value_t::number_unsigned: {
                char text[24];
                auto end = std::to_chars(text, text + sizeof text, v.get_ref<const Json::number_unsigned_t&>()).ptr;
                out_.append(text, end);
                return true;
            }
            case Json::value_t::number_integer: {
                char text[24];
                auto end = std::to_chars(text, text + sizeof text, v.get_ref<const Json::number_integer_t&>()).ptr;
                out_.append(text, end);
                return true;
            }
            case Json::value_t::number_float: {
                const double d = v.get_ref<const Json::number_float_t&>();
                if (!std::isfinite(d)) return fault(JsonWriteError::non_finite_number);
                append_json_double(out_, d);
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

    std::string take() { return std::move(out_); }
    JsonWriteError error() const { return error_; }

private:
    bool fault(JsonWriteError error) {
        if (options_.faults == JsonFaults::refuse) {
            error_ = error;
            return false;
        }
        out_ += "null";
        return true;
    }

    void newline(std::size_t depth) {
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }

    bool array(const Json::array_t& items, std::size_t depth) {
        if (items.empty()) {
            out_ += "[]";
            return true;
        }
        const bool pretty = options_.layout == JsonLayout::pretty;
        out_ += '[';
        bool first = true;
        for (const Json& item : items) {
            if (!first) out_ += ',';
            first = false;
            if (pretty) newline(depth);
            if (!value(item, depth)) return false;
        }
        if (pretty) newline(depth - 1);
        out_ += ']';
        return true;
    }

    bool object(const Json::object_t& members, std::size_t depth) {
        if (members.empty()) {
            out_ += "{}";
            return true;
        }
        const bool pretty = options_.layout == JsonLayout::pretty;
        out_ += '{';
        if (options_.order == JsonMemberOrder::kept || members.size() == 1) {
            bool first = true;
            for (const Member& m : members) {
                if (!first) out_ += ',';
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
                if (i) out_ += ',';
                if (!member(*scratch_[base + i], depth, pretty)) return false;
            }
            scratch_.resize(base);
        }
        if (pretty) newline(depth - 1);
        out_ += '}';
        return true;
    }

    bool member(const Member& m, std::size_t depth, bool pretty) {
        if (pretty) newline(depth);
        if (!string(m.first)) return false;
        out_ += pretty ? ": " : ":";
        return value(m.second, depth);
    }

    bool string(std::string_view s) {
        out_ += '"';
        const bool escape_non_ascii = options_.non_ascii == JsonNonAscii::escaped;
        std::size_t i = 0;
        const std::size_t n = s.size();
        while (i < n) {
            // Copy the longest run that needs no attention in one append.
            std::size_t run = i;
            while (run < n && kByteClass[static_cast<std::uint8_t>(s[run])] == 0) ++run;
            if (run != i) out_.append(s.data() + i, run - i);
            i = run;
            if (i == n) break;
            const auto b = static_cast<std::uint8_t>(s[i]);
            if (b < 0x80) {
                switch (b) {
                    case '"': out_ += "\\\""; break;
                    case '\\': out_ += "\\\\"; break;
                    case 0x08: out_ += "\\b"; break;
                    case 0x09: out_ += "\\t"; break;
                    case 0x0A: out_ += "\\n"; break;
                    case 0x0C: out_ += "\\f"; break;
                    case 0x0D: out_ += "\\r"; break;
                    default: append_u_escape(out_, b); break;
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
                if (escape_non_ascii) append_u_escape(out_, scalar);
                else out_ += "\xEF\xBF\xBD";
                i += ill_formed_length(s.substr(i));
                continue;
            }
            if (!escape_non_ascii) {
                out_.append(s.data() + i, length);
            } else if (scalar < 0x10000) {
                append_u_escape(out_, scalar);
            } else {
                const std::uint32_t v = scalar - 0x10000;
                append_u_escape(out_, 0xD800 + (v >> 10));
                append_u_escape(out_, 0xDC00 + (v & 0x3FF));
            }
            i += length;
        }
        out_ += '"';
        return true;
    }

    const JsonWriteOptions& options_;
    std::string out_;
    std::vector<const Member*> scratch_;
    JsonWriteError error_ = JsonWriteError::invalid_utf8;
};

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
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
    char text[40];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    const std::string_view sci(text, static_cast<std::size_t>(result.ptr - text));
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out += '-';
        pos = 1;
    }
    const std::size_t e = sci.find('e');
    char digits[24];
    std::size_t count = 0;
    for (std::size_t i = pos; i < e; ++i)
        if (sci[i] != '.') digits[count++] = sci[i];
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    if (exponent >= 0 && exponent <= 15) {
        const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (count <= integer_digits) {
            out.append(digits, count);
            out.append(integer_digits - count, '0');
            out += ".0";
        } else {
            out.append(digits, integer_digits);
            out += '.';
            out.append(digits + integer_digits, count - integer_digits);
        }
    } else if (exponent >= -5 && exponent <= -1) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, count);
    } else {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, count - 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        char exp_text[8];
        auto end = std::to_chars(exp_text, exp_text + sizeof exp_text, exponent < 0 ? -exponent : exponent).ptr;
        out.append(exp_text, end);
    }
}

std::string write_json_double(double value) {
    std::string out;
    append_json_double(out, value);
    return out;
}

std::expected<std::string, JsonWriteError> write_json(const Json& value, const JsonWriteOptions& options) {
    Writer writer(options);
    if (!writer.value(value, 0)) return std::unexpected(writer.error());
    return writer.take();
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
