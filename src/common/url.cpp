/*
 * Turns UTF-8 text into a Url by running the WHATWG basic URL parser as a state machine over code
 * points, and serialises a Url back through the standard's getters. parse_url decodes and cleans
 * the input; run_parser then walks it one code point at a time. A shared buffer collects the
 * current scheme, userinfo, host, port or path segment until a delimiter flushes it into the Url.
 * A state hands the same code point to the next state by decrementing the pointer. A kEof value is
 * fed after the last code point so that open buffers get flushed.
 */
#include "common/url.h"

#include "common/url_host.h"
#include "common/url_text.h"

namespace velmo {
namespace {

using url_detail::text::EncodeSet;
using url_detail::text::kEof;
namespace text = url_detail::text;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Special schemes get authority slashes, a backslash that acts as a slash, the special query
// encode set, and a host that must not be empty unless the scheme is file.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Works on raw code points, so "C:" and "C|" both count; the normalised check below runs on stored
// segments and accepts only ":".
bool is_windows_drive_letter(std::u32string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Segments arrive already percent-encoded, so an encoded dot is matched as "%2e" in either case:
// "%2E" counts as ".", and ".%2E" counts as "..".
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
           equals_ignoring_ascii_case(s, "%2e%2e");
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) text::append_utf8(out, c);
    return out;
}

// Drops the last segment, except when a file URL's only segment is a drive letter such as "C:";
// that segment stays, so ".." cannot climb above the drive.
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// The standard's basic URL parser without a base URL and without a state
// override. `in` has had its surrounding C0 controls and spaces and its
// tabs and newlines removed.
std::optional<Url> run_parser(const std::u32string& in) {
    Url url;
    State state = State::scheme_start;
    std::u32string buffer;
    // A second "@" shows the earlier one was part of the userinfo, so that earlier one is
    // re-inserted as "%40".
    bool at_sign_seen = false;
    // Keeps the colons of an IPv6 literal such as "[::1]" from being read as the port separator.
    bool inside_brackets = false;
    // The first ":" in the userinfo switches output from username to password; later colons go
    // into the password.
    bool password_token_seen = false;
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(in.size());

    // True when the code point after `pointer` is c; it looks one ahead without moving the
    // pointer.
    const auto remaining_starts_with = [&](std::ptrdiff_t pointer, char32_t c) {
        return pointer + 1 < size && in[pointer + 1] == c;
    };

    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        // The loop runs one step past the last code point. At pointer == size, c is kEof, so each
        // state can flush what it holds.
        const char32_t c = pointer < size ? in[pointer] : kEof;
        // Recomputed on every step because the scheme is only set partway through; before the ":"
        // it is false.
        const bool special = url.special();
        switch (state) {
        case State::scheme_start:
            if (is_ascii_alpha(c)) {
                buffer += ascii_lower(c);
                state = State::scheme;
            } else {
                return std::nullopt;  // without a base, a URL needs a scheme
            }
            break;

        case State::scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += ascii_lower(c);
            } else if (c == ':') {
                url.scheme = to_utf8(buffer);
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::file;
                } else if (url.special()) {
                    state = State::special_authority_slashes;
                } else if (remaining_starts_with(pointer, '/')) {
                    state = State::path_or_authority;
                    ++pointer;
                } else {
                    // Anything else, such as "mailto:x", keeps the rest of the input as one opaque
                    // string in path[0].
                    url.opaque_path = true;
                    url.path.assign(1, std::string());
                    state = State::opaque_path;
                }
            } else {
                return std::nullopt;  // no scheme after all, and there is no base
            }
            break;

        case State::special_authority_slashes:
            if (c == '/' && remaining_starts_with(pointer, '/')) {
                ++pointer;
            } else {
                --pointer;
            }
            state = State::special_authority_ignore_slashes;
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --pointer;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --pointer;
            }
            break;

        case State::authority:
            if (c == '@') {
                if (at_sign_seen) buffer.insert(0, U"%40");
                at_sign_seen = true;
                for (char32_t code_point : buffer) {
                    if (code_point == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    text::append_percent_encoded(password_token_seen ? url.password : url.username, code_point,
                                                 EncodeSet::userinfo);
                }
                buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return std::nullopt;
                // Rewinds to the first code point after the last "@" (or to the authority's start)
                // so the host state rereads the collected text. With buffer "h" and "/" at p, the
                // pointer becomes p-2, and the loop's increment reads "h" at p-1.
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer += c;
            }
            break;

        case State::host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return std::nullopt;
                auto host = url_detail::parse_host(to_utf8(buffer), special);
                if (!host) return std::nullopt;
                url.host = std::move(*host);
                buffer.clear();
                state = State::port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                --pointer;
                if (special && buffer.empty()) return std::nullopt;
                auto host = url_detail::parse_host(to_utf8(buffer), special);
                if (!host) return std::nullopt;
                url.host = std::move(*host);
                buffer.clear();
                state = State::path_start;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += c;
            }
            break;

        case State::port:
            if (is_ascii_digit(c)) {
                buffer += c;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    // Accumulates in 32 bits and fails as soon as the value passes 65535, so a
                    // long run of digits cannot overflow; "65536" fails on its last digit, and
                    // "0080" reads as 80.
                    for (char32_t digit : buffer) {
                        port = port * 10 + (digit - '0');
                        if (port > 65535) return std::nullopt;
                    }
                    if (default_port(url.scheme) == port) url.port.reset();
                    else url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::path_start;
                --pointer;
            } else {
                return std::nullopt;
            }
            break;

        case State::file:
            url.scheme = "file";
            url.host = UrlHost{UrlHostKind::empty, ""};
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else {
                state = State::path;
                --pointer;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                state = State::path;
                --pointer;
            }
            break;

        case State::file_host:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                // Nothing is consumed from the buffer here; the path state stores the drive letter
                // as the first segment.
                if (is_windows_drive_letter(buffer)) {
                    // "file://C:/x": the drive letter stays in the buffer and
                    // becomes the first path segment.
                    state = State::path;
                } else if (buffer.empty()) {
                    url.host = UrlHost{UrlHostKind::empty, ""};
                    state = State::path_start;
                } else {
                    auto host = url_detail::parse_host(to_utf8(buffer), true);
                    if (!host) return std::nullopt;
                    if (host->text == "localhost") host = UrlHost{UrlHostKind::empty, ""};
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer += c;
            }
            break;

        case State::path_start:
            // A special path consumes one leading slash or backslash. A non-special URL with "?"
            // or "#" right after the host gets an empty path, and kEof leaves the path empty.
            if (special) {
                state = State::path;
                if (c != '/' && c != '\\') --pointer;
            } else if (c == '?') {
                url.query = std::string();
                state = State::query;
            } else if (c == '#') {
                url.fragment = std::string();
                state = State::fragment;
            } else if (c != kEof) {
                state = State::path;
                if (c != '/') --pointer;
            }
            break;

        case State::path: {
            // A backslash separates segments only for special schemes.
            const bool slash = c == '/' || (special && c == '\\');
            if (c == kEof || slash || c == '?' || c == '#') {
                // The buffer holds the segment already percent-encoded, so
                // "%2e" is still visible as such here.
                const std::string segment = to_utf8(buffer);
                if (is_double_dot_segment(segment)) {
                    shorten_path(url);
                    if (!slash) url.path.emplace_back();
                } else if (is_single_dot_segment(segment)) {
                    if (!slash) url.path.emplace_back();
                } else {
                    std::string kept = segment;
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) kept[1] = ':';
                    url.path.push_back(std::move(kept));
                }
                buffer.clear();
                if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                }
            } else {
                // Percent-encodes the code point first and keeps the encoded form in the buffer,
                // so the dot-segment checks above see "%2e" as written.
                std::string encoded;
                text::append_percent_encoded(encoded, c, EncodeSet::path);
                for (unsigned char b : encoded) buffer += b;
            }
            break;
        }

        case State::opaque_path:
            if (c == '?') {
                url.query = std::string();
                state = State::query;
            } else if (c == '#') {
                url.fragment = std::string();
                state = State::fragment;
            } else if (c != kEof) {
                // An opaque path encodes only with the c0_control set and is never split into
                // segments.
                text::append_percent_encoded(url.path[0], c, EncodeSet::c0_control);
            }
            break;

        case State::query:
            if (c == '#') {
                url.fragment = std::string();
                state = State::fragment;
            } else if (c != kEof) {
                // Special schemes encode the query with the special_query set, others with the
                // query set.
                text::append_percent_encoded(*url.query, c, special ? EncodeSet::special_query : EncodeSet::query);
            }
            break;

        case State::fragment:
            if (c != kEof) text::append_percent_encoded(*url.fragment, c, EncodeSet::fragment);
            break;
        }
        // The loop stops only after a step that saw kEof and did not step back. A state that steps
        // back on kEof passes it to the next state first.
        if (pointer >= size) break;
    }
    return url;
}

}  // namespace

bool Url::special() const noexcept { return is_special_scheme(scheme); }

std::optional<Url> parse_url(std::string_view input) {
    auto decoded = text::decode_utf8(input);
    // Input that is not valid UTF-8 fails here, before any parsing.
    if (!decoded) return std::nullopt;
    std::u32string& s = *decoded;

    // Leading and trailing C0 controls and spaces go, then every tab and
    // newline anywhere: browsers ignore them in pasted or wrapped links.
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && s[begin] <= 0x20) ++begin;
    while (end > begin && s[end - 1] <= 0x20) --end;
    std::u32string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r') cleaned += s[i];
    }
    return run_parser(cleaned);
}

std::string Url::protocol() const { return scheme + ':'; }

std::string Url::hostname() const { return host ? host->text : std::string(); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const {
    // An opaque path is returned as stored, without a leading slash.
    if (opaque_path) return path.empty() ? std::string() : path[0];
    std::string out;
    for (const std::string& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

// A bare "?" yields "" here, although href still prints the "?".
std::string Url::search() const { return query && !query->empty() ? '?' + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? '#' + *fragment : std::string(); }

std::string Url::href() const {
    std::string out = scheme + ':';
    if (host) {
        out += "//";
        // Userinfo is printed only when there is some, and the ":" appears only with a password.
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ':' + password;
            out += '@';
        }
        out += host->text;
        if (port) out += ':' + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // "web+x:/.//a": without the "/." the path would read as a host.
        out += "/.";
    }
    out += pathname();
    if (query) out += '?' + *query;
    if (fragment) out += '#' + *fragment;
    return out;
}

}  // namespace velmo
