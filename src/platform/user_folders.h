#pragma once
// The per-user folders the program keeps its files in, resolved the way a
// Linux desktop expects: the XDG base-directory variables when they hold an
// absolute path, otherwise the conventional places under the home folder.
//
//   local data   $XDG_DATA_HOME, else <home>/.local/share   (lock, journal, receipts)
//   roaming data $XDG_CONFIG_HOME, else <home>/.config       (diagnostics)
//   documents    XDG_DOCUMENTS_DIR of user-dirs.dirs, else <home>/Documents (exports)
//
// The home folder is $HOME when it is an absolute path, else the account's
// home folder from the password database. Nothing here creates a folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmo::platform {

std::optional<std::filesystem::path> home_folder();
std::optional<std::filesystem::path> local_data_folder();
std::optional<std::filesystem::path> roaming_data_folder();
std::optional<std::filesystem::path> documents_folder();

// The value of XDG_DOCUMENTS_DIR in the text of a user-dirs.dirs file, with
// "$HOME" expanded to home. The file is read as data, never run: only the
// two forms the file uses ("$HOME/..." and an absolute path, in double
// quotes, backslash escaping the next character) are understood; anything
// else yields nothing. The last assignment wins, as when the file is sourced.
std::optional<std::filesystem::path> documents_folder_from_user_dirs(std::string_view text,
                                                                     const std::filesystem::path& home);

// Creates folder and any missing parents with mode 0700 (existing folders
// are kept as they are). False when a component cannot be created or an
// existing one is not a folder.
bool create_private_folders(const std::filesystem::path& folder);

// The same, and then folder itself must be a folder, not a link to one: the
// program's records go where it put its own folder, never through a link
// someone else left in its place. Links above it are followed as usual.
bool create_own_private_folder(const std::filesystem::path& folder);

}  // namespace velmo::platform
