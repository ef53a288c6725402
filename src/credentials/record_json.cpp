/*
 * Parses one flat JSON object with a single forward pass: Reader keeps a cursor i_ into the text,
 * and record() reads name, colon, value and separator in turn, giving up on the whole parse at the
 * first problem. Names and string values are decoded into SecretBytes, with escapes and surrogate
 * pairs turned into UTF-8 and the result checked as valid UTF-8. Numbers must be non-negative
 * integers that fit in 64 bits. find_member then looks a name up in the returned list.
 */
#include "credentials/record_json.h"

#include "common/utf8_check.h"

namespace velmo::credentials {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::optional<std::vector<RecordMember>> record() {
        std::vector<RecordMember> members;
        skip_ws();
        if (!take('{')) return std::nullopt;
        skip_ws();
        if (!take('}')) {
            for (;;) {
                RecordMember m;
                SecretBytes name;
                if (!string(name)) return std::nullopt;
                m.name.assign(text_view(name));
                // Duplicate names are refused by a linear scan over the earlier members, so each
                // name belongs to one member.
                for (const auto& seen : members) {
                    if (seen.name == m.name) return std::nullopt;
                }
                skip_ws();
                if (!take(':')) return std::nullopt;
                skip_ws();
                // A value that starts with a quote is a string. Anything else must be an unsigned
                // integer, so true, null, a nested object or a minus sign all fail.
                if (peek() == '"') {
                    m.is_string = true;
                    if (!string(m.text)) return std::nullopt;
                } else if (!unsigned_integer(m.number)) {
                    return std::nullopt;
                }
                members.push_back(std::move(m));
                skip_ws();
                if (take('}')) break;
                if (!take(',')) return std::nullopt;
                skip_ws();
            }
        }
        skip_ws();
        // Anything but white space after the closing brace fails the parse. An empty object {}
        // gives an empty list.
        if (i_ != s_.size()) return std::nullopt;
        return members;
    }

private:
    // Returns '\0' at the end of the text, which matches none of the characters the reader looks
    // for.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) { ++i_; return true; }
        return false;
    }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // Reads four hex digits in either case, most significant first: '00e9' gives 0xE9.
    bool hex4(char32_t& v) {
        if (s_.size() - i_ < 4) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    bool string(SecretBytes& out) {
        if (!take('"')) return false;
        const std::size_t start = out.size();
        for (;;) {
            if (i_ >= s_.size()) return false;
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') break;
            // Raw control characters must be escaped in JSON and are refused. Other raw bytes,
            // including non-ASCII ones, are copied as they are and checked at the end.
            if (c < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        char32_t low;
                        if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        // Only the bytes this call appended, counted from start, are checked, since out may
        // already hold data.
        return is_valid_utf8(std::span<const std::uint8_t>(out.data() + start, out.size() - start));
    }

    bool unsigned_integer(std::uint64_t& v) {
        const std::size_t start = i_;
        v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            const std::uint64_t digit = static_cast<std::uint64_t>(s_[i_] - '0');
            // Overflow is caught before multiplying. With v = 1844674407370955161, the digit 5
            // gives UINT64_MAX and is accepted, while the digit 6 is refused.
            if (v > (UINT64_MAX - digit) / 10) return false;
            v = v * 10 + digit;
            ++i_;
        }
        if (i_ == start) return false;
        if (s_[start] == '0' && i_ - start > 1) return false;  // leading zero: not JSON
        // A fraction or exponent makes it a non-integer JSON number.
        return peek() != '.' && peek() != 'e' && peek() != 'E';
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<RecordMember>> read_flat_record(std::string_view text) { return Reader(text).record(); }

// Returns the first match. For lists from read_flat_record that is the one match, since duplicates
// are refused there.
const RecordMember* find_member(const std::vector<RecordMember>& members, std::string_view name) {
    for (const auto& m : members) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

}  // namespace velmo::credentials
