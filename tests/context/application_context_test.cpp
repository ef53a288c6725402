/*
 * Tests the fixed application context from build_application_context: the single main window and
 * its settings, identity and package metadata, the content security policy, the update settings
 * and the embedded window icon. It also tests the url_origin and parse_semantic_version helpers
 * directly. The policy's connect sources are compared with the deployment constants so the two
 * cannot drift apart. The icon's bytes are compared with an independent decode of the icon file
 * and with a checked-in raw copy.
 */
#include "context/application_context.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "context/deployment_constants.h"

namespace velmo::context {
namespace {

// Splits on every occurrence of separator and keeps empty pieces: "a; b" with "; " gives {"a",
// "b"}, "a; " gives {"a", ""}, and text without the separator comes back as one piece.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        // When end is npos, end - start is still large enough that substr takes the rest of the
        // text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + separator.size();
    }
}

TEST(ApplicationContext, WindowMainWithItsSettings) {
    const auto context = build_application_context();
    ASSERT_EQ(context->configuration.windows.size(), 1u);
    const WindowSettings* main = context->window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->title, "VELMO");
    EXPECT_EQ(main->url, "index.html");
    EXPECT_DOUBLE_EQ(main->width, 1100.0);
    EXPECT_DOUBLE_EQ(main->height, 760.0);
    EXPECT_TRUE(main->create && main->visible && main->focus && main->decorations);
    EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable);
    EXPECT_FALSE(main->always_on_top || main->skip_taskbar || main->fullscreen || main->maximized);
    EXPECT_FALSE(main->min_width || main->max_width || main->min_height || main->max_height);
    EXPECT_TRUE(main->use_https_scheme);
    EXPECT_FALSE(main->incognito);
    EXPECT_FALSE(main->zoom_hotkeys_enabled);
    EXPECT_FALSE(main->devtools.has_value());
    EXPECT_FALSE(main->data_directory.has_value());
    // window() looks a window up by label and yields null for a label that has no window.
    EXPECT_EQ(context->window("other"), nullptr);
}

TEST(ApplicationContext, IdentityVersionAndPackage) {
    const auto context = build_application_context();
    const AppConfiguration& config = context->configuration;
    EXPECT_EQ(config.product_name, "VELMO");
    EXPECT_EQ(config.main_binary_name, "VELMO");
    EXPECT_EQ(config.version, "0.1.43");
    EXPECT_EQ(config.identifier, "com.velmo.desktop");
    EXPECT_FALSE(config.with_global_host_interface);
    EXPECT_FALSE(config.tray_icon.has_value());
    EXPECT_EQ(context->package.name, "VELMO");
    EXPECT_EQ(context->package.package_name, "velmo-desktop");
    EXPECT_EQ(context->package.authors, "");
    EXPECT_EQ(context->package.description,
              "VELMO desktop shell: OS credential storage, device keys, envelopes. No corpus, no backend secrets.");
    const SemanticVersion& version = context->package.version;
    EXPECT_EQ(version.major, 0u);
    EXPECT_EQ(version.minor, 1u);
    EXPECT_EQ(version.patch, 43u);
    EXPECT_TRUE(version.pre_release.empty() && version.build_metadata.empty());
    EXPECT_FALSE(context->app_icon.has_value());
    EXPECT_FALSE(context->global_scripts.has_value());
    EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.ico",
                                                             "icons/icon.png"}));
    EXPECT_EQ(config.bundle.external_bin, (std::vector<std::string>{"binaries/velmo-codex-sidecar"}));
    EXPECT_EQ(config.build.frontend_dist, "../dist");
}

TEST(ApplicationContext, PolicyNamesExactlyTheDeploymentOrigins) {
    const auto context = build_application_context();
    // Directives are separated by exactly "; ", giving five with connect-src second; its own
    // sources are then split on single spaces.
    const auto directives = split(context->configuration.security.csp, "; ");
    ASSERT_EQ(directives.size(), 5u);
    EXPECT_EQ(directives[0], "default-src 'self'");
    EXPECT_EQ(directives[2], "img-src 'self' data:");
    EXPECT_EQ(directives[3], "style-src 'self'");
    EXPECT_EQ(directives[4], "script-src 'self'");
    const auto connect = split(directives[1], " ");
    ASSERT_EQ(connect.front(), "connect-src");
    const std::set<std::string> sources(connect.begin() + 1, connect.end());
    // The same two service origins as the deployment configuration.
    EXPECT_EQ(sources, (std::set<std::string>{"'self'", kIpcOrigin, url_origin(deployment::kServiceOrigin),
                                              url_origin(deployment::kSupabaseUrl)}));
    // Five tokens are the directive name plus four sources, so this catches a repeated source that
    // the set comparison above would fold together.
    EXPECT_EQ(connect.size(), 5u);
    EXPECT_FALSE(context->configuration.security.dev_csp.has_value());
    EXPECT_FALSE(context->configuration.security.disable_csp_rewriting);
    EXPECT_FALSE(context->configuration.security.local_file_protocol_enabled);
}

TEST(ApplicationContext, UpdateSettingsHoldNoEndpointAndNoKey) {
    const auto context = build_application_context();
    const nlohmann::json& settings = context->update_settings();
    ASSERT_TRUE(settings.is_object());
    std::vector<std::string> keys;
    // nlohmann::json objects keep their keys sorted by default, so the expected list is in
    // alphabetical order rather than insertion order.
    for (auto it = settings.begin(); it != settings.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "comment", "endpoints", "insecureTransportAllowed",
                                              "verificationKey"}));
    EXPECT_EQ(settings["active"], false);
    EXPECT_EQ(settings["endpoints"], nlohmann::json::array());
    EXPECT_EQ(settings["insecureTransportAllowed"], false);
    EXPECT_EQ(settings["verificationKey"], "development-disabled-no-update-key");
}

TEST(ApplicationContext, UrlOrigins) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://abcdefghij0123456789.supabase.co", "https://abcdefghij0123456789.supabase.co"},
        {"https://api.velmo.test/", "https://api.velmo.test"},
        {"https://h.example:8443/auth/v1?x#y", "https://h.example:8443"},
        {"https://h.example?x", "https://h.example"},
    };
    // url_origin keeps scheme, host and port and drops any path, query or fragment, a lone
    // trailing slash included.
    for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

TEST(ApplicationContext, SemanticVersions) {
    ASSERT_TRUE(parse_semantic_version("0.1.43"));
    const auto full = parse_semantic_version("1.2.3-rc.1+build.5");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pre_release, "rc.1");
    EXPECT_EQ(full->build_metadata, "build.5");
    // Each rejected string breaks one rule: three non-empty numeric parts, no leading zero, no
    // empty pre-release or build part, digits only, no fourth part.
    for (const char* bad : {"", "0.1", "0.1.", "01.1.1", "1.2.3-", "1.2.3+", "a.b.c", "1.2.3.4", "1..3"}) {
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    }
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector,
    // which then fails the comparison.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(ApplicationContext, WindowIconIsTheFirstImageOfTheApplicationIcon) {
    const auto context = build_application_context();
    ASSERT_TRUE(context->window_icon.has_value());
    const WindowIcon& icon = *context->window_icon;
    EXPECT_EQ(icon.width, 16u);
    EXPECT_EQ(icon.height, 16u);
    // 16 by 16 pixels at four bytes each gives the 1024 bytes checked here.
    ASSERT_EQ(icon.rgba.size(), 1024u);
    // Referenced where it lies, not copied.
    EXPECT_EQ(icon.rgba.data(), window_icon_rgba().data());

    // Decoded independently from the icon file by ImageMagick.
    const std::string command = std::string("convert '") + VELMO_SOURCE_DIR + "/icons/icon.ico[0]' -depth 8 rgba:-";
    // popen runs the command through the shell; [0] selects the first image inside the .ico and
    // rgba:- writes raw 8-bit RGBA to standard output.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::uint8_t> decoded;
    std::array<std::uint8_t, 4096> buffer{};
    // Reads until fread returns zero, appending only the n bytes actually read from each block.
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // A nonzero status from pclose means the decode failed, and the byte comparison below would
    // then prove nothing.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(decoded, std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end()));
    // The checked-in raw RGBA file must match the same decode byte for byte.
    EXPECT_EQ(read_file(std::string(VELMO_SOURCE_DIR) + "/icons/16x16.rgba"), decoded);
}

}  // namespace
}  // namespace velmo::context
