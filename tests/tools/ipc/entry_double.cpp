// velmo-entry-double: the program's start-up sequence and run-event hook,
// unchanged, over the in-memory host instead of the window. Its event loop serves page calls
// read from standard input (the velmo-ipc line protocol) and ends, as a
// closed window does, when the input ends and every call has been answered.
// With VELMO_DOUBLE_BUILD_FAILURE set, the host refuses to build the
// application with that description.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "host/memory_host.h"
#include "ipc_line_server.h"
#include "main/desktop_startup.h"
#include "shell/journey_commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    std::signal(SIGPIPE, SIG_IGN);

    const int code = velmo::run_desktop(arguments, [] {
        auto backend = std::make_unique<velmo::host::MemoryBackend>();
        if (const char* failure = std::getenv("VELMO_DOUBLE_BUILD_FAILURE")) backend->fail_build(failure);
        auto* raw = backend.get();
        raw->on_running([raw] {
            // The reader is detached: the process ends with the loop.
            std::thread([raw] {
                auto* server = new velmo::tools::IpcLineServer(std::cout, *raw->app());
                server->serve(std::cin, [raw](std::string command, nlohmann::json args,
                                              std::vector<velmo::RepeatedMember> repeated) {
                    return raw->call(std::move(command), std::move(args), std::move(repeated));
                });
                server->wait_all_answered();
                raw->close_window();
            }).detach();
        });
        return backend;
    }, [] { return velmo::context::build_application_context(); }, &velmo::handle_run_event);
    // Not fflush(nullptr): the reader thread may sit in a read of standard
    // input, holding its lock, when a command ends the process.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}
