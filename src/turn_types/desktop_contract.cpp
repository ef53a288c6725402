/*
 * Resolves a JSON Pointer path against a Json tree and returns a pointer into that tree, or null
 * when any step fails. The path is split at each slash; a token is unescaped for object lookups or
 * read as a decimal index for arrays.
 */
#include "turn_types/desktop_contract.h"

#include <string>

namespace velmo {

namespace {

std::string unescape_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        // "~0" becomes "~" and "~1" becomes "/"; any other tilde, including a trailing one, is
        // copied as it is, so "a~1b" gives "a/b" and "a~2" stays "a~2".
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            out += token[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

bool array_index(std::string_view token, std::size_t& index) {
    // Empty tokens, leading zeros such as "01" and more than 18 digits are refused, which keeps
    // index * 10 from overflowing a 64-bit size_t; "-" fails as a non-digit.
    if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return false;
    index = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

}  // namespace

const Json* resolve_json_pointer(const Json& root, std::string_view pointer) {
    const Json* current = &root;
    // An empty pointer means the whole document; any other pointer must begin with a slash.
    if (pointer.empty()) return current;
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    while (true) {
        std::size_t slash = pointer.find('/');
        std::string_view raw = pointer.substr(0, slash);
        if (current->is_object()) {
            auto it = current->find(unescape_token(raw));
            if (it == current->end()) return nullptr;
            current = &*it;
        } else if (current->is_array()) {
            std::size_t index = 0;
            if (!array_index(raw, index) || index >= current->size()) return nullptr;
            current = &(*current)[index];
        } else {
            // A number, string or other scalar reached before the path ends stops the lookup with
            // null.
            return nullptr;
        }
        // The last token has been resolved; "/a/" ends with an empty token, which looks up the
        // member named "".
        if (slash == std::string_view::npos) return current;
        pointer.remove_prefix(slash + 1);
    }
}

}  // namespace velmo
