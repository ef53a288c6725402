/*
 * Resolves the home, data, config and documents folders, and creates private folder chains. Every
 * lookup other than home_folder builds on the home folder, and the data and config lookups prefer
 * an absolute XDG variable. documents_folder reads user-dirs.dirs from the config folder as plain
 * text, line by line. Creation walks a path one component at a time with mkdir mode 0700.
 */
#include "platform/user_folders.h"

#include "common/file_read.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmo::platform {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    // An unset, empty or relative value counts as absent, so the caller falls back.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_from_password_database() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no size hint; 16384 bytes is then the first try.
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles from 16384 to 32768 and on up
        // to 1 MiB; a further ERANGE at that size yields nothing.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A zero return with found null means this user has no entry; a relative home is refused
        // too.
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return std::nullopt;
        return std::filesystem::path(entry.pw_dir);
    }
}

std::optional<std::filesystem::path> under_home(const char* relative) {
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / relative;
}

// The quoted value of one assignment line, escapes undone; nothing when the
// line is not `NAME="..."` with a closing quote.
std::optional<std::string> quoted_value(std::string_view rest) {
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    std::string value;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '\\') {
            // A trailing backslash has nothing to escape and refuses the value; text after the
            // closing quote is ignored.
            if (++i == rest.size()) return std::nullopt;
            value.push_back(rest[i]);
        } else if (c == '"') {
            return value;
        } else {
            value.push_back(c);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
    if (auto home = absolute_variable("HOME")) return home;
    return home_from_password_database();
}

std::optional<std::filesystem::path> local_data_folder() {
    if (auto folder = absolute_variable("XDG_DATA_HOME")) return folder;
    return under_home(".local/share");
}

std::optional<std::filesystem::path> roaming_data_folder() {
    if (auto folder = absolute_variable("XDG_CONFIG_HOME")) return folder;
    return under_home(".config");
}

std::optional<std::filesystem::path> documents_folder_from_user_dirs(std::string_view text,
                                                                     const std::filesystem::path& home) {
    static constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    std::optional<std::filesystem::path> result;
    std::size_t start = 0;
    // The <= lets the text after the last newline be read; start then passes the size, which ends
    // the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.starts_with(kKey)) continue;
        auto value = quoted_value(line.substr(kKey.size()));
        if (!value) continue;
        // With home /home/u, "$HOME/Docs" gives /home/u/Docs and "/srv/d" stays as it is. A value
        // of any other form leaves the earlier result in place.
        if (*value == "$HOME") {
            result = home;
        } else if (value->starts_with("$HOME/")) {
            result = home / value->substr(6);
        } else if (value->starts_with("/")) {
            result = std::filesystem::path(*value);
        }
    }
    return result;
}

std::optional<std::filesystem::path> documents_folder() {
    auto home = home_folder();
    if (!home) return std::nullopt;
    if (auto config = roaming_data_folder()) {
        // The file is a few hundred bytes; anything huge or not a regular
        // file is not one the desktop wrote, and the default serves.
        if (auto text = read_file_capped(*config / "user-dirs.dirs", 64 * 1024)) {
            if (auto folder = documents_folder_from_user_dirs(*text, *home)) return folder;
        }
    }
    return *home / "Documents";
}

bool create_private_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        // For /a/b the parts are /, a and b; the root, and the empty part a trailing slash yields,
        // are not created.
        if (part == current.root_path() || part.empty()) continue;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return false;
        struct stat info {};
        if (::stat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    return true;
}

bool create_own_private_folder(const std::filesystem::path& folder) {
    if (!create_private_folders(folder)) return false;
    struct stat info {};
    // lstat does not follow a final link, so a link to a folder fails here even though
    // create_private_folders accepted it.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace velmo::platform
