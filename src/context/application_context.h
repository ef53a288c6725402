#pragma once
// The application context: the configuration value from which the host builds
// the application (window "main", security policy, access grants, package
// information, update settings, icon, embedded assets). Built once at
// start-up, read-only afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/access_grants.h"
#include "context/embedded_asset_table.h"

namespace velmo::context {

// The program's one version constant.
inline constexpr char kAppVersion[] = "0.1.43";
inline constexpr char kProductName[] = "VELMO";
inline constexpr char kIdentifier[] = "com.velmo.desktop";

// The page origin (the secure variant of the host's own scheme, stable from
// run to run and from version to version: the page's web storage is bound to
// it) and the origin the policy names for the host's IPC.
inline constexpr char kAppScheme[] = "velmo";
inline constexpr char kAppHost[] = "app";
inline constexpr char kPageOrigin[] = "velmo://app";
inline constexpr char kIpcOrigin[] = "velmo://ipc";

struct WindowSettings {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title = "VELMO";
    double width = 1100.0;
    double height = 760.0;
    std::optional<double> x, y;
    bool center = false;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<bool> prevent_overflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    std::optional<std::string> theme;
    std::optional<std::string> parent;
    std::optional<std::string> background_color;
    std::optional<std::string> background_throttling;
    std::optional<std::string> user_agent;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> proxy_url;
    bool drag_drop_enabled = true;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = true;
    std::optional<bool> devtools;
    bool javascript_disabled = false;
    bool autofill = true;
    std::optional<std::string> data_directory;
};

struct SecuritySettings {
    std::string csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    // When true the host would leave served pages' policies alone; the program
    // lets it add the script hashes to every directive.
    bool disable_csp_rewriting = false;
    bool local_file_protocol_enabled = false;
    std::vector<std::string> local_file_protocol_scope;
    bool isolation = false;
    std::vector<std::string> capability_sets;  // empty: the access grants are the whole set
    std::map<std::string, std::string> extra_headers;
};

struct BuildSettings {
    std::string dev_url;
    std::string frontend_dist;
    std::optional<std::string> runner;
    std::optional<std::string> before_dev_command, before_build_command, before_bundle_command;
    std::vector<std::string> features;
    bool remove_unused_commands = false;
    std::vector<std::string> additional_watch_folders;
};

struct BundleSettings {
    bool active = true;
    std::string targets = "all";
    bool create_updater_artifacts = false;
    std::vector<std::string> icons;
    std::vector<std::string> external_bin;
};

struct AppConfiguration {
    std::optional<std::string> schema;
    std::optional<std::string> product_name;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    std::optional<std::string> tray_icon;
    bool macos_private_api = false;
    bool with_global_host_interface = false;
    bool linux_app_id_from_identifier = false;
    BuildSettings build;
    BundleSettings bundle;
    // Host facility name -> its configuration object; one entry, "updater".
    std::map<std::string, nlohmann::json> facilities;
};

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build_metadata;
};

struct PackageInformation {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// 16 by 16 pixels, red, green, blue, alpha (not premultiplied), rows from the
// top: 1,024 bytes in read-only data, referenced, not copied.
struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 16;
    std::uint32_t height = 16;
};

struct ApplicationContext {
    AppConfiguration configuration;
    PackageInformation package;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<WindowIcon> window_icon;
    AccessGrants access_grants;
    std::unique_ptr<const EmbeddedAssetTable> assets;
    std::optional<std::vector<std::string>> global_scripts;

    const WindowSettings* window(std::string_view label) const;
    // The update facility's settings (the "updater" entry of the facilities).
    const nlohmann::json& update_settings() const;
};

// The content security policy: five directives, the connect directive naming
// the page origin, the IPC origin and the deployment's two service origins.
std::string content_security_policy();

// The origin (scheme://host[:port]) of an absolute URL text.
std::string url_origin(std::string_view url);

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// The compiled-in window icon.
std::span<const std::uint8_t> window_icon_rgba();

// Builds the context around the given asset table. No error result.
std::shared_ptr<const ApplicationContext> build_application_context(EmbeddedAssetTable assets);
// The same with the table compiled into this program.
std::shared_ptr<const ApplicationContext> build_application_context();

}  // namespace velmo::context
