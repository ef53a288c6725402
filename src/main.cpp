// Process entry: hands the command line to the start-up sequence over the
// GTK window host and ends the process with its exit code.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "host/gtk_backend.h"
#include "main/desktop_startup.h"
#include "shell/journey_commands.h"

int main(int argc, char** argv) {
    // The journey option is read from the arguments exactly as delivered;
    // the window system gets none of them.
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    // A peer that goes away must fail a write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const int code = velmo::run_desktop(
        arguments, [] { return velmo::host::make_gtk_backend(); },
        [] { return velmo::context::build_application_context(); }, &velmo::handle_run_event);

    // Static destructors must not run under live worker threads: end here.
    std::fflush(nullptr);
    ::_exit(code);
}
