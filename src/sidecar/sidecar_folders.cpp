#include "sidecar/sidecar_folders.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo::sidecar {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

ErrorCode home_error() { return ErrorCode("connector_codex_home_unavailable"); }

}  // namespace

Result<std::filesystem::path> sidecar_root() {
    std::filesystem::path base;
    if (auto data = absolute_variable("XDG_DATA_HOME")) {
        base = *data;
    } else if (auto home = absolute_variable("HOME")) {
        base = *home / ".local" / "share";
    } else {
        return fail(home_error());
    }
    return base / "VELMO" / "codex-sidecar";
}

Status make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path walked;
    for (const auto& part : folder) {
        walked /= part;
        struct stat info {};
        if (::lstat(walked.c_str(), &info) == 0) {
            if (S_ISLNK(info.st_mode) && walked == folder) return fail(home_error());
            continue;
        }
        if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) return fail(home_error());
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(home_error());
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(home_error());
    return {};
}

Result<std::filesystem::path> account_home() {
    auto root = VELMO_TRY(sidecar_root());
    VELMO_TRY_STATUS(make_private_folder(root));
    auto home = root / "account";
    VELMO_TRY_STATUS(make_private_folder(home));
    return home;
}

Result<std::filesystem::path> customer_home_path() {
    auto root = VELMO_TRY(sidecar_root());
    return root / "customer";
}

Status remove_tree(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);  // removes links, never follows them
    if (error) return fail(home_error());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) return fail(home_error());
    return {};
}

Result<std::filesystem::path> make_unique_folder(const std::filesystem::path& parent, const char* prefix) {
    VELMO_TRY_STATUS(make_private_folder(parent));
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(home_error());
    return std::filesystem::path(pattern);
}

}  // namespace velmo::sidecar
