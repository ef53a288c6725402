#pragma once
// Running the Codex command-line program as a child of the sidecar.
//
// The child stays in the sidecar's process group, so the desktop's kill of
// that group ends it too; it also gets SIGKILL as its parent-death signal, so
// a sidecar killed on its own never leaves a Codex process behind. Every run
// is bounded by a deadline, after which the child is killed and reaped.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::sidecar {

using Clock = std::chrono::steady_clock;

struct CodexCommand {
    std::vector<std::string> arguments;      // after the program path
    std::vector<std::string> environment;    // "NAME=value", exactly these
    std::filesystem::path working_directory; // empty: the sidecar's own
    std::optional<std::string> input;        // written to standard input, then closed; none: /dev/null
    bool merge_standard_error = false;       // standard error into the output pipe (else /dev/null)
    std::size_t output_cap = 0;              // bytes of output kept; more is a "too large" outcome
};

struct CodexOutcome {
    bool started = false;
    bool timed_out = false;
    bool output_too_large = false;
    int exit_code = -1;  // -1 when the child was ended by a signal or not reaped
    std::string output;
};

// The Codex binary beside the sidecar's own executable, when it is a regular
// executable file; none otherwise.
std::optional<std::filesystem::path> locate_codex_program();

// Runs the command to its end or to the deadline, whichever comes first.
CodexOutcome run_codex(const std::filesystem::path& program, const CodexCommand& command, Clock::time_point deadline);

// A started child whose output the caller reads itself (the login mode).
class CodexChild {
public:
    CodexChild() = default;
    CodexChild(const CodexChild&) = delete;
    CodexChild& operator=(const CodexChild&) = delete;
    ~CodexChild();

    // Starts the child with its output on a pipe (standard input from
    // /dev/null). False when it cannot be started.
    bool start(const std::filesystem::path& program, const CodexCommand& command);
    int output_fd() const { return output_fd_; }
    void close_output();
    // Waits for the exit until the deadline; the exit code, or none on time-out
    // (the child keeps running) or after a signal.
    std::optional<int> wait_until(Clock::time_point deadline);
    // Asks the child to end, then kills it when it has not ended within grace.
    void stop(std::chrono::milliseconds grace);

private:
    int pid_ = -1;
    int output_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// The environment handed to Codex: the sidecar's own PATH, HOME, LANG, TMPDIR
// and TLS trust settings, CODEX_HOME set to codex_home, plus the given extra
// pairs. Every Codex process gets one of our folders as its home: without
// one, Codex writes its helper files into the user's ~/.codex.
std::vector<std::string> codex_environment(const std::filesystem::path& codex_home,
                                           const std::vector<std::string>& extra = {});

}  // namespace velmo::sidecar
