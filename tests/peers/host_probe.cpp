// A test build of the host: the real context, asset table and GTK backend,
// with a probe script injected into the page. The probe reports through two
// commands of its own, which this program answers before handing every other
// call to the program's command handler:
//   probe_report {name, ok, detail}  one line of JSON on standard output
//   probe_done {code}                 asks the host to exit with the code
// Usage: velmo_host_probe [--script FILE] [--journey VALUE]
//        velmo_host_probe --program-startup [--journey-receipt FILE] [--script FILE] [--journey VALUE]
// With --program-startup the probe runs the program's own start-up sequence
// and run-event hook (instance lock, context thread, exit codes) instead of
// the small hook below. With --journey-receipt, the first page call is
// preceded by record_journey_receipt with the file's JSON and then
// close_recorded_journey {successful: true}, handed to the program's handler
// as the page would send them; both answers are reported. With --withhold
// COMMAND, the page's calls of that command are rejected with
// "probe_withheld" and never reach the program (so a test can keep the
// page's start-up from ending a journey by itself).

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "context/application_context.h"
#include "host/gtk/gtk_backend_options.h"
#include "host_probe_commands.h"
#include "main/desktop_startup.h"
#include "shell/journey_argument.h"
#include "shell/journey_commands.h"

namespace {

std::optional<std::string> read_text(const char* path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    if (!file) return std::nullopt;
    return text.str();
}

void print_report(const std::string& name, const nlohmann::json& detail) {
    std::cout << nlohmann::json{{"name", name}, {"detail", detail}}.dump() << std::endl;
}

// Hands one call to the handler as the page would and reports its answer.
void call_as_page(const velmo::host::CommandHandler& handler, const std::shared_ptr<velmo::host::Application>& app,
                  const std::string& command, nlohmann::json arguments) {
    nlohmann::json answer = nullptr;
    velmo::host::IpcCall call{command, std::move(arguments), std::make_unique<velmo::probe::CapturedReply>(answer), app};
    handler(std::move(call));
    print_report(command, answer);
}

// The GTK backend with the probe's commands in front of whatever handler the
// start-up sequence installs.
class ProbeBackend final : public velmo::host::Backend {
public:
    ProbeBackend(std::unique_ptr<velmo::host::Backend> inner, std::optional<nlohmann::json> receipt,
                 std::optional<std::string> withheld)
        : inner_(std::move(inner)), receipt_(std::move(receipt)), withheld_(std::move(withheld)) {}

    void register_updater() override { inner_->register_updater(); }
    void set_command_handler(velmo::host::CommandHandler handler) override {
        auto probe = velmo::probe::probe_command_handler(handler);
        inner_->set_command_handler([probe, handler, receipt = receipt_,
                                     withheld = withheld_](velmo::host::IpcCall call) mutable {
            if (withheld && call.command == *withheld) {
                call.reply->reject("\"probe_withheld\"");
                return true;
            }
            if (receipt) {
                call_as_page(handler, call.app, "record_journey_receipt", nlohmann::json{{"receipt", *receipt}});
                call_as_page(handler, call.app, "close_recorded_journey", nlohmann::json{{"successful", true}});
                receipt.reset();
            }
            return probe(std::move(call));
        });
    }
    void set_external_link_handler(std::function<void(const std::string&)> handler) override {
        inner_->set_external_link_handler(std::move(handler));
    }
    void set_page_lost_handler(std::function<void()> handler) override {
        inner_->set_page_lost_handler(std::move(handler));
    }
    std::expected<void, std::string> build(std::shared_ptr<const velmo::context::ApplicationContext> context) override {
        return inner_->build(std::move(context));
    }
    int run(velmo::host::RunEventHook hook) override { return inner_->run(std::move(hook)); }

private:
    std::unique_ptr<velmo::host::Backend> inner_;
    std::optional<nlohmann::json> receipt_;
    std::optional<std::string> withheld_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    velmo::host::GtkBackendOptions options;
    bool program_startup = false;
    std::optional<nlohmann::json> receipt;
    std::optional<std::string> withheld;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--program-startup") program_startup = true;
        if (i + 1 >= argc) continue;
        if (option == "--withhold") withheld = argv[i + 1];
        if (option == "--web-memory-limit") options.web_memory_limit_mib = static_cast<unsigned>(std::stoul(argv[i + 1]));
        if (option == "--script" || option == "--journey-receipt") {
            auto text = read_text(argv[i + 1]);
            if (!text) {
                std::cerr << "cannot read " << argv[i + 1] << "\n";
                return 2;
            }
            if (option == "--script") options.probe_script = std::move(*text);
            if (option == "--journey-receipt") receipt = nlohmann::json::parse(*text);
        }
    }
    if (program_startup) {
        const int code = velmo::run_desktop(
            arguments,
            [&] {
                return std::make_unique<ProbeBackend>(velmo::host::make_gtk_backend_with_options(std::move(options)),
                                                      std::move(receipt), std::move(withheld));
            },
            [] { return velmo::context::build_application_context(); }, &velmo::handle_run_event);
        std::fflush(nullptr);
        ::_exit(code);
    }

    // The journey option, read as the program reads it.
    velmo::set_journey_argument(velmo::parse_journey_option(arguments));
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
    // Calls still running on the worker pool answer through the host after
    // the loop ends, and static destructors must not run under those workers:
    // the host stays alive and the process ends here, as the program's entry
    // ends it.
    std::fflush(nullptr);
    ::_exit(code);
}
