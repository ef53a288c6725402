#pragma once
// The application context: the configuration value from which the host builds
// the application (window "main", security policy, access grants, package
// information, update settings, icon, embedded assets).

#include <memory>
#include <string>

namespace velmo::context {

inline constexpr char kAppVersion[] = "0.1.43";

struct WindowConfig {
    std::string label = "main";
    std::string title = "VELMO";
    int width = 1100;
    int height = 760;
    std::string url = "index.html";
};

struct ApplicationContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    WindowConfig window;
};

// Builds the context from the compiled-in configuration. No error result.
std::shared_ptr<const ApplicationContext> build_application_context();

}  // namespace velmo::context
