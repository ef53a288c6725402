#include "main/desktop_startup.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "codex_operations/codex_login.h"
#include "main/desktop_instance_lock.h"
#include "main/invoke_dispatcher.h"
#include "main/startup_thread.h"
#include "platform/child_process.h"
#include "shell/external_links.h"
#include "shell/journey_argument.h"

namespace velmo {
namespace {

int startup_failed(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    return kExitStartupFailed;
}

}  // namespace

int run_desktop(std::span<const std::string> arguments, const BackendFactory& make_backend,
                const ContextBuilder& build_context, host::RunEventHook hook) {
    // Whoever started the program may have left SIGCHLD ignored; the waits
    // for the sidecar need the ended child kept for them.
    platform::restore_default_child_signal();
    set_journey_argument(parse_journey_option(arguments));

    if (!take_desktop_instance_lock()) return kExitInstanceLockUnavailable;

    std::unique_ptr<host::Backend> backend = make_backend ? make_backend() : nullptr;
    if (!backend) return startup_failed("error while building VELMO desktop: no window host is available");
    backend->register_updater();
    backend->set_command_handler(&invoke_dispatcher);
    // A link the user activates for a new browsing context (target _blank)
    // takes the road of open_external_https: the same URL check, refused in
    // a recorded journey, opened by the desktop's browser. A refused link
    // opens nothing; the window stays where it is either way.
    backend->set_external_link_handler([](const std::string& url) { (void)open_external_https(url); });
    // A page whose process died can no longer finish a sign-in in the
    // browser: the sign-in is cancelled rather than left waiting for it.
    backend->set_page_lost_handler([] { (void)codex::codex_cancel_login(); });

    std::shared_ptr<const context::ApplicationContext> context;
    const auto outcome = run_on_startup_thread([&] { context = build_context(); });
    if (outcome == StartupThreadOutcome::not_created) return startup_failed("unable to create thread with 8MiB stack");
    if (outcome != StartupThreadOutcome::completed || !context) {
        return startup_failed("the application context failed during creation");
    }

    if (auto built = backend->build(std::move(context)); !built) {
        return startup_failed("error while building VELMO desktop: " + built.error());
    }
    const int code = backend->run(std::move(hook));
    // The host stays alive: detached tasks may still answer calls through it
    // until the process ends. Kept reachable from here, so that leak checks
    // do not take it for lost.
    // Never destroyed, also not by static destructors.
    static auto* kept_until_exit = new std::vector<std::unique_ptr<host::Backend>>();
    kept_until_exit->push_back(std::move(backend));
    return code;
}

}  // namespace velmo
