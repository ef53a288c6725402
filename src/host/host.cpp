/*
 * Builds the host's two rejection texts, each returned as a compact JSON string literal so that
 * every backend rejects page calls in the same form.
 */
#include "host/host.h"

namespace velmo::host {

std::string not_found_text(const std::string& command) {
    // Invalid UTF-8 in the command name becomes U+FFFD instead of making dump throw; non-ASCII
    // text stays unescaped.
    return nlohmann::json("command " + command + " not found").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string argument_error_text(const std::string& command, const std::string& key, const std::string& reason) {
    return nlohmann::json("invalid args `" + key + "` for command `" + command + "`: " + reason).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmo::host
