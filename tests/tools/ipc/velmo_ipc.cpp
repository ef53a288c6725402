// velmo-ipc: runs the program's commands without a window, through the same
// dispatcher and command bodies as the window, for tests in any language.
// It does not take the single-instance lock, so it runs beside the program.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "sidecar_runtime/sidecar_launch.h"
#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "host/memory_host.h"
#include "ipc_line_server.h"
#include "main/invoke_dispatcher.h"
#include "platform/child_process.h"
#include "shell/journey_argument.h"

namespace {

// Printed only when --help or -h is the sole argument.
constexpr const char* kHelp = R"(usage: velmo-ipc [--sidecar-limits-ms=<JSON>] [--fail-file-step=<step>] [program arguments...]

Runs the program's commands without a window. The arguments are read as the
program reads its command line (only "--journey <value>" has an effect).

--sidecar-limits-ms={"status":300,...} (the tool's own option, taken out
before the program's arguments are read) shortens the sidecar's time limits
for tests, in milliseconds, by name: status, login, login_exit, logout,
run_margin, capability, customer_home, prepare, exchange_margin, close.

--fail-file-step=<step> (the tool's own option too) makes that step of every
file the program replaces through a temporary file fail with an I/O error:
open_temporary, write, flush, rename or flush_folder.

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

constexpr std::string_view kLimitsOption = "--sidecar-limits-ms=";
constexpr std::string_view kFailFileStepOption = "--fail-file-step=";

// Consulted only through fail_chosen_step, which is installed only once a step name has matched.
velmo::FileWriteStep g_failing_step;

// Only the chosen step gets an I/O error; every other step gets an empty error_code.
std::error_code fail_chosen_step(velmo::FileWriteStep step, const std::filesystem::path&) {
    return step == g_failing_step ? std::make_error_code(std::errc::io_error) : std::error_code();
}

// Applies the tool's file-step option; false when it names no step.
bool apply_failing_file_step(std::string_view name) {
    using velmo::FileWriteStep;
    // Names match exactly; given twice, the later option wins because g_failing_step is
    // overwritten.
    const std::pair<std::string_view, FileWriteStep> steps[] = {
        {"open_temporary", FileWriteStep::open_temporary}, {"write", FileWriteStep::write},
        {"flush", FileWriteStep::flush}, {"rename", FileWriteStep::rename},
        {"flush_folder", FileWriteStep::flush_folder},
    };
    for (const auto& [text, step] : steps) {
        if (text != name) continue;
        g_failing_step = step;
        velmo::set_atomic_write_fault(&fail_chosen_step);
        return true;
    }
    return false;
}

// Applies the tool's limits option; false when it cannot be read.
bool apply_sidecar_limits(std::string_view text) {
    auto value = velmo::read_json(text);
    // The option must be a JSON object; a number, array or unreadable text fails it.
    if (!value || !value->is_object()) return false;
    // Starts from a default-constructed SidecarTimeLimits, so any member the option leaves out
    // keeps that value.
    velmo::codex::SidecarTimeLimits limits;
    using Member = velmo::codex::SidecarDuration velmo::codex::SidecarTimeLimits::*;
    // Member pointers let one loop set whichever field a name picks.
    const std::pair<const char*, Member> names[] = {
        {"status", &velmo::codex::SidecarTimeLimits::status},
        {"login", &velmo::codex::SidecarTimeLimits::login},
        {"login_exit", &velmo::codex::SidecarTimeLimits::login_exit},
        {"logout", &velmo::codex::SidecarTimeLimits::logout},
        {"run_margin", &velmo::codex::SidecarTimeLimits::run_margin},
        {"capability", &velmo::codex::SidecarTimeLimits::capability},
        {"customer_home", &velmo::codex::SidecarTimeLimits::customer_home},
        {"prepare", &velmo::codex::SidecarTimeLimits::prepare},
        {"exchange_margin", &velmo::codex::SidecarTimeLimits::exchange_margin},
        {"close", &velmo::codex::SidecarTimeLimits::close},
    };
    for (const auto& [name, ms] : value->items()) {
        const auto known = std::find_if(std::begin(names), std::end(names),
                                        [&](const auto& entry) { return name == entry.first; });
        // An unknown name or a value that is not an unsigned integer fails the whole option, and
        // since nothing is applied until the loop ends, {"status":300,"login":-1} sets no limit at
        // all.
        if (known == std::end(names) || !ms.is_number_unsigned()) return false;
        limits.*(known->second) = std::chrono::milliseconds(ms.get<std::uint64_t>());
    }
    velmo::codex::set_sidecar_time_limits_for_tests(limits);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // A closed output pipe then makes writes fail instead of killing the tool.
    std::signal(SIGPIPE, SIG_IGN);
    // As the program does at start: an inherited "ignore SIGCHLD" would hide
    // every sidecar's exit.
    velmo::platform::restore_default_child_signal();
    // The tool's own options are erased wherever they stand and every other argument is kept in
    // order, so ["--journey","x","--fail-file-step=write"] leaves ["--journey","x"].
    for (auto it = arguments.begin(); it != arguments.end();) {
        const std::string_view argument = *it;
        bool applied = false;
        if (argument.starts_with(kLimitsOption)) {
            applied = apply_sidecar_limits(argument.substr(kLimitsOption.size()));
        } else if (argument.starts_with(kFailFileStepOption)) {
            applied = apply_failing_file_step(argument.substr(kFailFileStepOption.size()));
        } else {
            ++it;
            continue;
        }
        // An option that cannot be applied ends the tool with code 2 before any call is read.
        if (!applied) {
            std::fprintf(stderr, "velmo-ipc: unreadable %s\n", it->c_str());
            return 2;
        }
        it = arguments.erase(it);
    }
    // Only the arguments left after the tool's options are parsed.
    velmo::set_journey_argument(velmo::parse_journey_option(arguments));

    auto app = std::make_shared<velmo::host::MemoryApplication>();
    // The server must exist before serve so that channel messages and exit requests from the
    // application reach standard output.
    velmo::tools::IpcLineServer server(std::cout, *app);
    const velmo::host::CommandHandler handler = &velmo::invoke_dispatcher;
    // Calls are handed over on this thread, which plays the window's main
    // thread: synchronous commands run here, one after the other.
    server.serve(std::cin, [&](std::string command, nlohmann::json args, std::vector<velmo::RepeatedMember> repeated) {
        // Each call is delivered to the dispatcher with the shared application, which is the host
        // of every command body.
        return velmo::host::deliver_call(handler, std::move(command), std::move(args), app, std::move(repeated));
    });
    // Asynchronous commands may still answer after the input ends, so the tool waits for them
    // before flushing.
    server.wait_all_answered();
    std::cout.flush();
    std::fflush(nullptr);
    // _Exit skips destructors and stdio flushing, hence the explicit flushes above; the tool ends
    // with 0 even when a command requested another exit code.
    std::_Exit(0);
}
