#pragma once
// The sidecar's folders, under the local-data folder ($XDG_DATA_HOME, else
// ~/.local/share), never the user's own ~/.codex:
//   VELMO/codex-sidecar/account    the Codex home of the sign-in (CODEX_HOME)
//   VELMO/codex-sidecar/customer   the customer home: the working root and
//                                  the Codex state of the customer's turns
//   VELMO/codex-sidecar/run-XXXXXX a one-shot run's own folder, removed after
// Every folder is made 0700.
#include <filesystem>
#include <optional>

#include "common/error_code.h"

namespace velmo::sidecar {

Result<std::filesystem::path> sidecar_root();
Result<std::filesystem::path> account_home();  // made when missing
Result<std::filesystem::path> customer_home_path();

// Makes the folder (and missing parents) with mode 0700; refuses a symlink.
Status make_private_folder(const std::filesystem::path& folder);

// Removes a folder and everything in it without following symlinks. Missing
// is success.
Status remove_tree(const std::filesystem::path& folder);

// A new empty 0700 folder inside parent, named prefix + random letters.
Result<std::filesystem::path> make_unique_folder(const std::filesystem::path& parent, const char* prefix);

}  // namespace velmo::sidecar
