/*
 * Decides whether the page may call a command. Host facility commands are checked against a
 * granted and a refused map keyed by command name, and a grant applies only to a local-origin
 * caller from the embedded assets whose window label matches one of its glob patterns. Program
 * commands need the embedded-assets source and, only when gated, the same grant check. The grant
 * table grants six event and updater commands to the window "main" and leaves program commands
 * ungated.
 */
#include "context/access_grants.h"

namespace velmo::context {

namespace {

// Backtracking wildcard match: on a mismatch after a star, the star absorbs one more text
// character and matching resumes. Example: "m*n" against "main" backs up twice before the final n
// matches, so it returns true.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool grant_applies(const CommandGrant& grant, const CallSource& source) {
    // Remote grants would need a URL pattern check; this program has none and
    // treats any remote grant as not applying.
    if (grant.origin != GrantOrigin::local || !source.from_embedded_assets) return false;
    for (const auto& pattern : grant.window_patterns) {
        if (pattern.matches(source.window_label)) return true;
    }
    return false;
}

bool any_grant_applies(const GrantMap& map, std::string_view command, const CallSource& source) {
    const auto found = map.find(command);
    if (found == map.end()) return false;
    for (const auto& grant : found->second) {
        if (grant_applies(grant, source)) return true;
    }
    return false;
}

}  // namespace

bool WindowPattern::matches(std::string_view label) const { return glob_match(glob_, label); }

bool is_host_command(std::string_view command) { return command.starts_with(host_command::kPrefix); }

bool host_command_permitted(const AccessGrants& grants, std::string_view command, const CallSource& source) {
    // Refusal is checked first, so a refusal overrides any grant for the same command.
    if (any_grant_applies(grants.refused, command, source)) return false;
    return any_grant_applies(grants.granted, command, source);
}

bool program_command_permitted(const AccessGrants& grants, std::string_view command, const CallSource& source) {
    if (!source.from_embedded_assets) return false;
    if (!grants.own_commands_gated) return true;
    return host_command_permitted(grants, command, source);
}

AccessGrants build_access_grants() {
    AccessGrants grants;
    const char* table[] = {
        host_command::kEventListen,     host_command::kEventUnlisten,
        host_command::kUpdaterCheck,    host_command::kUpdaterDownload,
        host_command::kUpdaterDownloadAndInstall, host_command::kUpdaterInstall,
    };
    for (const char* command : table) {
        CommandGrant grant;
        grant.origin = GrantOrigin::local;
        grant.window_patterns.emplace_back("main");
        grants.granted[command] = {grant};
        grants.granted_order.emplace_back(command);
    }
    grants.own_commands_gated = false;
    return grants;
}

}  // namespace velmo::context
