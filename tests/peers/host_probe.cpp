// A test build of the host: the real context, asset table and GTK backend,
// with a probe script injected into the page. The probe reports through two
// commands of its own, which this program answers before handing every other
// call to the program's command handler:
//   probe_report {name, ok, detail}  one line of JSON on standard output
//   probe_done {code}                 asks the host to exit with the code
// Usage: velmo_host_probe [--script FILE] [--journey VALUE]

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "context/application_context.h"
#include "host/gtk/gtk_backend_options.h"
#include "host_probe_commands.h"
#include "main/journey_argument.h"

int main(int argc, char** argv) {
    // The journey option, read as the program reads it.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    velmo::set_journey_argument(velmo::parse_journey_option(arguments));
    velmo::host::GtkBackendOptions options;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--script") {
            std::ifstream file(argv[i + 1]);
            std::stringstream text;
            text << file.rdbuf();
            if (!file) {
                std::cerr << "cannot read " << argv[i + 1] << "\n";
                return 2;
            }
            options.probe_script = text.str();
        }
    }
    auto backend = velmo::host::make_gtk_backend_with_options(std::move(options));
    backend->register_updater();
    backend->set_command_handler(velmo::probe::probe_command_handler());
    backend->set_external_link_handler([](const std::string& url) {
        std::cout << nlohmann::json{{"name", "external_link"}, {"detail", url}}.dump() << std::endl;
    });
    auto built = backend->build(velmo::context::build_application_context());
    if (!built) {
        std::cerr << "error while building VELMO desktop: " << built.error() << "\n";
        return 101;
    }
    // The run-event hook of a journey, in small: an exit with the code 42 is
    // prevented; an exit without a code (the window closed) is prevented and
    // turned into an exit with the code 1.
    const int code = backend->run([](velmo::host::Application& app, velmo::host::RunEvent& event) {
        auto& exit = std::get<velmo::host::ExitRequested>(event);
        std::cout << nlohmann::json{{"name", "exit_requested"},
                                    {"detail", exit.code ? nlohmann::json(*exit.code) : nlohmann::json()}}
                         .dump()
                  << std::endl;
        if (exit.code == 42) {
            exit.prevent();
        } else if (!exit.code) {
            exit.prevent();
            app.request_exit(1);
        }
    });
    std::fflush(stdout);
    return code;
}
