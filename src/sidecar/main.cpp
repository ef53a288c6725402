// velmo-codex-sidecar: the desktop's bridge to the customer's ChatGPT/Codex
// subscription, over the official Codex command-line program installed beside
// it. One mode word (and, for "capability", the model) on the command line.
#include <csignal>
#include <string>
#include <string_view>

#include "sidecar/sidecar_modes.h"

int main(int argc, char** argv) {
    using namespace velmo::sidecar;
    // A desktop that went away must not kill us half-way through a clean-up;
    // writes then fail and the mode ends with its failure.
    std::signal(SIGPIPE, SIG_IGN);
    // Codex's exit is read with waitpid, which finds nothing if the kernel
    // already collected it: the case when whatever started this program left
    // SIGCHLD ignored. Its default action keeps an ended child for us (and
    // Codex then starts with it too).
    struct sigaction child_signal {};
    child_signal.sa_handler = SIG_DFL;
    ::sigemptyset(&child_signal.sa_mask);
    ::sigaction(SIGCHLD, &child_signal, nullptr);
    if (argc < 2) return fail_with("connector_sidecar_failed");
    const std::string_view mode = argv[1];
    if (mode == "capability") {
        if (argc != 3) return fail_with("connector_sidecar_failed");
        return run_capability_mode(argv[2]);
    }
    if (argc != 2) return fail_with("connector_sidecar_failed");
    if (mode == "status") return run_status_mode();
    if (mode == "login") return run_login_mode();
    if (mode == "logout") return run_logout_mode();
    if (mode == "customer-home-prepare") return run_home_mode(true);
    if (mode == "customer-home-clear") return run_home_mode(false);
    if (mode == "run") return run_invocation_mode();
    if (mode == "customer-runtime") return run_runtime_mode(false);
    if (mode == "advisor-runtime") return run_runtime_mode(true);
    return fail_with("connector_sidecar_failed");
}
