#pragma once
// The start-up of the program, from the command line to the running event
// loop, over any window host backend (the GTK one in the program, the
// in-memory double in tests).
//
//  0. give SIGCHLD its default action (it may have been left ignored by
//     whatever started the process);
//  1. read the "--journey" option into JourneyArgument;
//  2. take the single-instance lock, else end at once with code 2, silently;
//  3. create the host backend, register its update facility, install
//     invoke_dispatcher as the only handler of the program's commands and
//     hand links activated for a new browsing context to the browser opener
//     of open_external_https;
//  4. build the application context on the 8 MiB start-up thread;
//  5. build the application (window "main");
//  6. run the event loop with the run-event hook until the process is to end.
// Start-up failures after the lock end with code 101 and one line on the
// standard error stream.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "host/backend.h"
#include "context/application_context.h"

namespace velmo {

inline constexpr int kExitInstanceLockUnavailable = 2;
inline constexpr int kExitStartupFailed = 101;

using BackendFactory = std::function<std::unique_ptr<host::Backend>()>;
using ContextBuilder = std::function<std::shared_ptr<const context::ApplicationContext>()>;

// Returns the process exit code. arguments are the command-line arguments
// after the program path. The backend is created only once the lock is held,
// so a second instance never touches the window system.
int run_desktop(std::span<const std::string> arguments, const BackendFactory& make_backend,
                const ContextBuilder& build_context = [] { return context::build_application_context(); },
                host::RunEventHook hook = {});

}  // namespace velmo
