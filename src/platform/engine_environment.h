#pragma once
// Settings for the window's web engine that the engine only reads from the
// process environment. They are meant for this process and the engine's own
// helper processes, not for programs started on the user's behalf (the
// browser a link opens may itself be built on the same engine).

#include <string>
#include <vector>

namespace velmo::platform {

// Sets name=value in this process's environment unless the user already set
// name (then the user's value stays and is passed on as usual). Call before
// any other thread runs: the environment has no lock of its own.
void set_web_engine_environment(const char* name, const char* value);

// This process's environment as "NAME=value" entries, without the entries
// set_web_engine_environment added: the environment of programs started for
// the user.
std::vector<std::string> environment_for_user_programs();

}  // namespace velmo::platform
