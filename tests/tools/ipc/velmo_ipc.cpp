// velmo-ipc: runs the program's commands without a window, through the same
// dispatcher and command bodies as the window, for tests in any language.
// It does not take the single-instance lock, so it runs beside the program.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "host/memory_host.h"
#include "ipc_line_server.h"
#include "main/invoke_dispatcher.h"
#include "main/journey_argument.h"

namespace {

constexpr const char* kHelp = R"(usage: velmo-ipc [program arguments...]

Runs the program's commands without a window. The arguments are read as the
program reads its command line (only "--journey <value>" has an effect).

Each non-empty line on standard input is one call:
  <command> [<JSON arguments>]          no arguments means {}
A progress-channel argument is written {"channel":<number>}.

Each answer is one line on standard output, in the order answers arrive
(asynchronous commands may answer after later calls):
  {"id":<n>,"ok":true,"value":<resolved JSON>}
  {"id":<n>,"ok":false,"error":<rejection JSON>}
  {"id":<n>,"tool_error":"<why the line is not a call>"}
  {"channel":<c>,"message":<JSON>}      a progress message sent on a channel
  {"exit_requested":<code>}             a command asked the application to exit
<n> numbers the non-empty input lines from 1. A rejection is the bare error
code as a JSON string, or the host's text for an unknown command or an
unreadable argument. The tool ends when its input ends and every call has
been answered.
)";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    velmo::set_journey_argument(velmo::parse_journey_option(arguments));

    auto app = std::make_shared<velmo::host::MemoryApplication>();
    velmo::tools::IpcLineServer server(std::cout, *app);
    const velmo::host::CommandHandler handler = &velmo::invoke_dispatcher;
    // Calls are handed over on this thread, which plays the window's main
    // thread: synchronous commands run here, one after the other.
    server.serve(std::cin, [&](std::string command, nlohmann::json args) {
        return velmo::host::deliver_call(handler, std::move(command), std::move(args), app);
    });
    server.wait_all_answered();
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}
