#pragma once
// Which of the host's own facility commands the page may call. The program's
// own commands stand outside the grants: the page served from the embedded
// assets calls them without any grant, a page of any other origin not at all.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::context {

// The host's own commands, by facility. The page reaches them by these names.
namespace host_command {
inline constexpr std::string_view kPrefix = "host:";
inline constexpr char kEventListen[] = "host:event|listen";
inline constexpr char kEventUnlisten[] = "host:event|unlisten";
inline constexpr char kEventEmit[] = "host:event|emit";
inline constexpr char kEventEmitTo[] = "host:event|emit_to";
inline constexpr char kUpdaterCheck[] = "host:updater|check";
inline constexpr char kUpdaterDownload[] = "host:updater|download";
inline constexpr char kUpdaterDownloadAndInstall[] = "host:updater|download_and_install";
inline constexpr char kUpdaterInstall[] = "host:updater|install";
inline constexpr char kResourcesClose[] = "host:resources|close";
inline constexpr char kWindowClose[] = "host:window|close";
inline constexpr char kWindowDestroy[] = "host:window|destroy";
inline constexpr char kWebviewToggleDevtools[] = "host:webview|toggle_devtools";
}  // namespace host_command

enum class GrantOrigin { local, remote };

// A glob over window labels: "*" matches any run of characters, "?" one.
class WindowPattern {
public:
    explicit WindowPattern(std::string glob) : glob_(std::move(glob)) {}
    bool matches(std::string_view label) const;
    const std::string& text() const { return glob_; }

private:
    std::string glob_;
};

struct CommandGrant {
    GrantOrigin origin = GrantOrigin::local;
    std::optional<std::string> remote_url_pattern;  // only for remote grants
    std::vector<WindowPattern> window_patterns;
    std::vector<WindowPattern> webview_patterns;
    std::optional<unsigned> scope_ref;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessGrants {
    // Kept in the grant table's order; the map orders keys itself, so the
    // table order is recorded separately for anyone who lists them.
    GrantMap granted;
    std::vector<std::string> granted_order;
    GrantMap refused;
    std::map<unsigned, std::vector<std::string>> command_scopes;
    std::map<std::string, std::vector<std::string>, std::less<>> facility_scopes;
    bool own_commands_gated = false;
};

// Where a call comes from, as the host tells it.
struct CallSource {
    bool from_embedded_assets = false;  // the page served from the app origin, main frame
    std::string window_label;
};

bool is_host_command(std::string_view command);

// A host facility command: runs only when granted for a local-origin caller
// in a window that a grant's pattern matches, and not refused.
bool host_command_permitted(const AccessGrants& grants, std::string_view command, const CallSource& source);

// A program command: open to the page of the embedded assets; a page of any
// other origin would need a remote grant, and none exists.
bool program_command_permitted(const AccessGrants& grants, std::string_view command, const CallSource& source);

AccessGrants build_access_grants();

}  // namespace velmo::context
