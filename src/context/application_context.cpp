/*
 * Assembles the read-only application context: identity, the single window "main", the content
 * security policy, build and packaging settings, the updater settings object, package information
 * parsed from the version constant, the access grants, the window icon and the embedded assets. It
 * also supplies the helpers this needs: window lookup by label, origin extraction from a URL and a
 * strict major.minor.patch parser.
 */
#include "context/application_context.h"

#include <charconv>

#include "context/deployment_constants.h"

namespace velmo::context {

const WindowSettings* ApplicationContext::window(std::string_view label) const {
    for (const auto& settings : configuration.windows) {
        if (settings.label == label) return &settings;
    }
    return nullptr;
}

const nlohmann::json& ApplicationContext::update_settings() const {
    // A static empty object lets the method return a reference that stays valid when no updater
    // entry exists.
    static const nlohmann::json kNone = nlohmann::json::object();
    const auto found = configuration.facilities.find("updater");
    return found == configuration.facilities.end() ? kNone : found->second;
}

std::string url_origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, authority_end));
}

std::string content_security_policy() {
    std::string policy;
    policy += "default-src 'self'; ";
    policy += "connect-src 'self' ";
    policy += kIpcOrigin;
    policy += " ";
    policy += url_origin(deployment::kServiceOrigin);
    policy += " ";
    policy += url_origin(deployment::kSupabaseUrl);
    policy += "; ";
    policy += "img-src 'self' data:; ";
    policy += "style-src 'self'; ";
    policy += "script-src 'self'";
    return policy;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::string_view rest = text;
    // Build metadata is split off first, at the first plus, then pre-release at the first dash of
    // what remains, so "1.2.3-rc.1+b" yields pre-release "rc.1", metadata "b" and core "1.2.3"; an
    // empty part after either sign fails.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build_metadata = std::string(rest.substr(plus + 1));
        if (version.build_metadata.empty()) return std::nullopt;
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        if (version.pre_release.empty()) return std::nullopt;
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        const std::string_view number = i < 2 ? rest.substr(0, dot) : rest;
        // Each number must be non-empty and free of leading zeros ("01" fails, "0" passes);
        // from_chars must use every character and fit in 64 bits, so signs, spaces or overflow
        // fail.
        if (number.empty() || (number.size() > 1 && number[0] == '0')) return std::nullopt;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
        if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
        if (i < 2) {
            if (dot == std::string_view::npos) return std::nullopt;
            rest = rest.substr(dot + 1);
        }
    }
    return version;
}

namespace {

nlohmann::json update_settings_object() {
    // Keys in sorted order. A release script replaces this whole object.
    nlohmann::json settings = nlohmann::json::object();
    settings["active"] = false;
    settings["comment"] =
        "Development configuration: no update endpoint and no production verification key. "
        "The release script replaces this whole object for a qualified release.";
    settings["endpoints"] = nlohmann::json::array();
    settings["insecureTransportAllowed"] = false;
    settings["verificationKey"] = "development-disabled-no-update-key";
    return settings;
}

}  // namespace

std::shared_ptr<const ApplicationContext> build_application_context(EmbeddedAssetTable assets) {
    auto context = std::make_shared<ApplicationContext>();
    AppConfiguration& config = context->configuration;

    // 1. Identity.
    config.product_name = kProductName;
    config.main_binary_name = kProductName;
    config.version = kAppVersion;
    config.identifier = kIdentifier;

    // 2. The window "main"; every setting not named here keeps its default.
    WindowSettings main_window;
    main_window.label = "main";
    main_window.url = "index.html";
    main_window.title = "VELMO";
    main_window.width = 1100.0;
    main_window.height = 760.0;
    main_window.use_https_scheme = true;
    config.windows.push_back(std::move(main_window));

    // 3. Security.
    config.security.csp = content_security_policy();

    // 4. Build settings.
    config.build.dev_url = "http://127.0.0.1:1420/";
    config.build.frontend_dist = "../dist";

    // 5. Packaging.
    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                           "icons/icon.png"};
    config.bundle.external_bin = {"binaries/velmo-codex-sidecar"};

    // 6. The update facility's settings.
    config.facilities["updater"] = update_settings_object();

    // 7. Package information.
    context->package.name = kProductName;
    // kAppVersion "0.1.43" parses to 0, 1, 43; a value that failed to parse would leave 0.0.0
    // rather than an error.
    context->package.version = parse_semantic_version(kAppVersion).value_or(SemanticVersion{});
    context->package.authors = "";
    context->package.description =
        "VELMO desktop shell: OS credential storage, device keys, envelopes. No corpus, no backend secrets.";
    context->package.package_name = "velmo-desktop";

    // 8. Access grants.
    context->access_grants = build_access_grants();

    // 9. Assembly.
    context->window_icon = WindowIcon{window_icon_rgba(), 16, 16};
    // The table is copied into an owned, immutable heap object, so the context does not depend on
    // the caller's argument.
    context->assets = std::make_unique<const EmbeddedAssetTable>(assets);
    return context;
}

std::shared_ptr<const ApplicationContext> build_application_context() {
    return build_application_context(embedded_asset_table());
}

}  // namespace velmo::context
