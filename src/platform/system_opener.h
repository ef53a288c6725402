#pragma once
// Handing a link to the desktop's opener, which shows it in the user's
// default browser. The opener is a fixed program path, never looked up
// through PATH or the environment, and it is started directly: exactly one
// argument, no shell, so nothing in the link is ever interpreted as a
// command or an option of ours.

#include <filesystem>
#include <string>

namespace velmo::platform {

// The opener of this desktop (xdg-utils).
inline constexpr char kSystemOpenerPath[] = "/usr/bin/xdg-open";

enum class OpenerStart {
    started,      // the program is running (or has already run) with the argument
    unavailable,  // the program's path, links followed, is not a regular file
    failed,       // it could not be started (no process, or the program would not run)
};

// Starts program with argv {program, argument}: standard input, output and
// error on /dev/null, the environment (less the web engine's own settings,
// see engine_environment.h) and current folder inherited, signal
// dispositions and mask reset, no descriptor of this process but the three.
// It runs in a session of its own and is not this process's child (an
// intermediate child, reaped here at once, starts it), so it outlives this
// process and leaves no zombie behind. Waits only until the program has
// replaced the intermediate image, never for the program itself.
OpenerStart start_opener(const std::filesystem::path& program, const std::string& argument);

}  // namespace velmo::platform
