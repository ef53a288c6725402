#pragma once
// A parser for absolute URLs following the WHATWG URL Standard, as browsers
// read them. The URL checks of the program (deployment origins, external
// links, sign-in links) must agree with what the page's own URL parser and the
// browser make of the same text, so this is the standard's state machine, not
// an RFC 3986 reader.
//
// Only absolute URLs are parsed (there is no base URL). Input is UTF-8; text
// that is not valid UTF-8 does not parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

enum class UrlHostKind {
    domain,  // an ASCII domain after IDNA processing, lower case
    ipv4,    // printed as dotted decimal
    ipv6,    // printed in brackets, compressed
    opaque,  // the host of a non-special URL, percent-encoded as given
    empty,   // an empty host ("file:///x", "foo://")
};

struct UrlHost {
    UrlHostKind kind = UrlHostKind::empty;
    std::string text;  // the serialised host (IPv6 with its brackets)

    bool is_ip_address() const noexcept { return kind == UrlHostKind::ipv4 || kind == UrlHostKind::ipv6; }
};

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded; empty means none
    std::optional<UrlHost> host;
    std::optional<std::uint16_t> port;  // absent when none was given or it was the scheme's default
    bool opaque_path = false;  // "mailto:x": the path is one opaque string
    std::vector<std::string> path;  // segments (or the single opaque string)
    std::optional<std::string> query;  // without "?"; present but empty for a bare "?"
    std::optional<std::string> fragment;  // without "#"; present but empty for a bare "#"

    bool special() const noexcept;

    // The serialisation the standard defines, and the getters of the
    // standard's URL API built on it.
    std::string href() const;
    std::string protocol() const;  // "https:"
    std::string hostname() const;  // "" without a host
    std::string port_text() const;  // "" without a port
    std::string pathname() const;
    std::string search() const;  // "" when the query is absent or empty
    std::string hash() const;  // "" when the fragment is absent or empty
};

// Parses `input` as an absolute URL; nullopt when the standard's parser
// returns failure (or the input is not UTF-8).
std::optional<Url> parse_url(std::string_view input);

// The standard's "domain to ASCII" with the lenient flags URL parsing uses:
// UTS #46 non-transitional processing, no STD3 rules, no hyphen or DNS length
// checks, bidi and joiner checks on. Exposed for tests.
std::optional<std::string> domain_to_ascii(std::string_view utf8_domain);

}  // namespace velmo
