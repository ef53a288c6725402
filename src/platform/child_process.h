#pragma once
// A child process that cannot outlive its owner.
//
// The child is started in a process group of its own (so a terminal's signals
// do not reach it and everything it starts can be ended with it), with an
// environment of exactly the pairs given, its standard streams each on the
// null device or on a pipe, every other descriptor closed, and the default
// signal dispositions (the parent ignores SIGPIPE; the child must not inherit
// that). The parent holds a pidfd for it, so a signal can never reach a
// recycled process id.
//
// Starting a child with a piped standard input makes this process ignore
// SIGPIPE (once), so writing to a child that has ended is an error value.
//
// Dropping the owner kills the whole group with SIGKILL and collects the
// child, so no process of the group and no zombie is left behind. The child is
// collected only there: while the owner lives the child's id stays reserved
// (at worst as a zombie), which makes the group kill safe even after the
// child has exited. Observing the exit never collects it (waitid WNOWAIT).

#include "common/unique_fd.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::platform {

enum class ChildStream { null, pipe };

struct ChildCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;    // after argv[0], which is the program path
    std::vector<std::string> environment;  // "NAME=value" pairs, exactly these
    ChildStream standard_input = ChildStream::null;
    ChildStream standard_output = ChildStream::null;
    ChildStream standard_error = ChildStream::null;
};

class ChildProcess {
public:
    // Starts the command. The error is the errno of the failed step (the
    // program missing or not executable reports as ENOENT/EACCES here).
    static std::expected<ChildProcess, int> start(const ChildCommand& command);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    // A new pidfd of the child, readable once it has exited, for an
    // asynchronous exit wait (a file of its own, so the waiter may make it
    // non-blocking without touching the owner's).
    UniqueFd open_exit_watch() const noexcept;

    // The parent's ends of the pipes, taken once (empty when not piped or
    // already taken). Both are non-blocking and close-on-exec.
    UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }

    // The exit code when the child has exited, without collecting it and
    // without waiting: 0-255 for a normal exit, 128 + N for signal N. Empty
    // while it runs or when the query fails.
    std::optional<int> exit_code_if_exited() const noexcept;

    // Kills the whole process group now (the child and whatever it started).
    // Errors are ignored: the group may be gone already.
    void kill_group() noexcept;

private:
    ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out) noexcept
        : pid_(pid), pidfd_(std::move(pidfd)), stdin_(std::move(in)), stdout_(std::move(out)) {}
    void end() noexcept;

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdin_;
    UniqueFd stdout_;
};

}  // namespace velmo::platform
