/*
 * Records, under a mutex, each name that set_web_engine_environment actually added, so that
 * environment_for_user_programs can copy environ while leaving those names out. Names the user had
 * already set are never recorded, so they pass through unchanged.
 */
#include "platform/engine_environment.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace velmo::platform {
namespace {

struct AddedNames {
    std::mutex mutex;
    std::vector<std::string> names;
};

AddedNames& added() {
    static AddedNames names;
    return names;
}

}  // namespace

void set_web_engine_environment(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;
    // With overwrite 0 an existing value is kept; when setenv fails, nothing is recorded.
    if (::setenv(name, value, 0) != 0) return;
    std::lock_guard lock(added().mutex);
    added().names.emplace_back(name);
}

std::vector<std::string> environment_for_user_programs() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(added().mutex);
        names = added().names;
    }
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' has no separator to find, so its whole text is taken as its name.
        const std::string_view name = text.substr(0, text.find('='));
        bool ours = false;
        for (const auto& added_name : names) ours = ours || name == added_name;
        if (!ours) out.emplace_back(text);
    }
    return out;
}

}  // namespace velmo::platform
