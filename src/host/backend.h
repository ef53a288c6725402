#pragma once
// The window and web-view host as the entry point drives it: one backend per
// platform (src/host/gtk/ here) and an in-memory double for tests and tools.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/host.h"

namespace velmo::context {
struct ApplicationContext;
}

namespace velmo::host {

class Backend {
public:
    virtual ~Backend() = default;
    // Registers the host's update facility; its settings come from the context.
    virtual void register_updater() = 0;
    // Installs the single handler of the program's IPC commands.
    virtual void set_command_handler(CommandHandler handler) = 0;
    // Receives the URL of a link that the user activated to open in a new
    // browsing context (target _blank); the host itself never opens a second
    // window. The handler checks the URL and hands it to the browser. Without
    // a handler such links do nothing.
    virtual void set_external_link_handler(std::function<void(const std::string& url)> handler) { (void)handler; }
    // Called on the main thread when the page's process ended abnormally
    // (the page is gone, its channels and listeners with it): it ends what
    // waits on the user for that page, such as a sign-in in the browser.
    virtual void set_page_lost_handler(std::function<void()> handler) { (void)handler; }
    // Builds the application from the context: creates the window "main"
    // showing index.html. On failure, the host's description of it.
    virtual std::expected<void, std::string> build(std::shared_ptr<const context::ApplicationContext> context) = 0;
    // Runs the event loop on the calling (main) thread with the run-event hook
    // until the process is to end; returns the exit code of the last exit
    // request that was not prevented (0 when it carried no code).
    virtual int run(RunEventHook hook) = 0;
};

}  // namespace velmo::host
