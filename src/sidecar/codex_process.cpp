/*
 * Runs the `codex` program as a child process under a deadline. `locate_codex_program` finds it
 * beside the running executable, and `codex_environment` builds its environment from a few
 * inherited variables plus extras. `spawn` forks and execs it with given descriptors on 0, 1 and
 * 2. `run_codex` feeds optional input, collects capped output, reaps the child and kills it on
 * timeout. `CodexChild` instead leaves the child running with its output pipe open, to be waited
 * for or stopped later.
 */
#include "sidecar/codex_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmo::sidecar {
namespace {

// Caps each poll wait at 60 s so the loop rechecks; e.g. a deadline 90 s off gives 60000, 250 ms
// off gives 250, one already past gives 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Resets to -1, so closing twice, or closing a never-opened descriptor, does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// fork + exec with the given pipes; the child dies with the sidecar.
int spawn(const std::filesystem::path& program, const CodexCommand& command, int stdin_fd, int stdout_fd,
          int stderr_fd) {
    // argv and envp are built before the fork, so the child only reads memory already prepared.
    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    for (const auto& a : command.arguments) argv_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = command.environment;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = command.working_directory.string();
    // Taken before the fork for the child's check below.
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before `prctl`, no death signal would ever come, so the child gives up.
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // `dup2` clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while the
    // O_CLOEXEC originals close.
    if (::dup2(stdin_fd, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(stderr_fd, 2) < 0) ::_exit(127);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

}  // namespace

// The path of the running executable comes from the `/proc/self/exe` link; the sibling must be a
// regular file this process may execute.
std::optional<std::filesystem::path> locate_codex_program() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    auto path = self.parent_path() / "codex";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return std::nullopt;
    return path;
}

std::vector<std::string> codex_environment(const std::filesystem::path& codex_home,
                                           const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    // Only these variables are inherited, and only when set; `CODEX_HOME` and the extras follow
    // them.
    for (const char* name : {"PATH", "HOME", "LANG", "TMPDIR", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.push_back("CODEX_HOME=" + codex_home.string());
    for (const auto& e : extra) env.push_back(e);
    return env;
}

CodexOutcome run_codex(const std::filesystem::path& program, const CodexCommand& command,
                       Clock::time_point deadline) {
    CodexOutcome outcome;
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    // `/dev/null` stands in for stdin when there is no input and for stderr when it is not merged.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return outcome;
    if (command.input && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        ::close(null_fd);
        return outcome;
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        close_fd(in_pipe[0]);
        close_fd(in_pipe[1]);
        ::close(null_fd);
        return outcome;
    }
    int child_in = command.input ? in_pipe[0] : null_fd;
    int child_err = command.merge_standard_error ? out_pipe[1] : null_fd;
    pid_t pid = spawn(program, command, child_in, out_pipe[1], child_err);
    // The parent drops the child's pipe ends, so reading sees end-of-file once the child side
    // closes its output.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    ::close(null_fd);
    if (pid < 0) {
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        return outcome;
    }
    outcome.started = true;

    int write_fd = in_pipe[1];
    int read_fd = out_pipe[0];
    // A non-blocking write keeps a slowly reading child from stalling the loop; `written` tracks
    // partial writes.
    if (write_fd >= 0) ::fcntl(write_fd, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    const std::string empty;
    const std::string& input = command.input ? *command.input : empty;
    // With empty input the child's stdin is closed at once, so it sees end-of-file.
    if (write_fd >= 0 && input.empty()) close_fd(write_fd);
    char chunk[16384];
    while (read_fd >= 0 || write_fd >= 0) {
        int wait = remaining_ms(deadline);
        if (wait == 0) {
            outcome.timed_out = true;
            break;
        }
        pollfd fds[2];
        int n = 0;
        if (read_fd >= 0) fds[n++] = {read_fd, POLLIN, 0};
        if (write_fd >= 0) fds[n++] = {write_fd, POLLOUT, 0};
        int ready = ::poll(fds, n, wait);
        // An interrupted poll retries; any other poll failure ends the exchange.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == read_fd) {
                ssize_t got = ::read(read_fd, chunk, sizeof chunk);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (got <= 0) {
                    close_fd(read_fd);
                    continue;
                }
                // A chunk that would pass the cap is dropped, but reading goes on.
                if (outcome.output.size() + static_cast<std::size_t>(got) > command.output_cap) {
                    outcome.output_too_large = true;  // keep draining so the child is not stuck
                } else {
                    outcome.output.append(chunk, static_cast<std::size_t>(got));
                }
            } else {
                ssize_t put = ::write(write_fd, input.data() + written, input.size() - written);
                if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                // A failed write, e.g. the child closed its stdin, stops feeding input while
                // output is still read.
                if (put <= 0) {
                    close_fd(write_fd);
                    continue;
                }
                written += static_cast<std::size_t>(put);
                if (written == input.size()) close_fd(write_fd);
            }
        }
    }
    close_fd(write_fd);
    close_fd(read_fd);

    int status = 0;
    // Skipped when the exchange already timed out, which goes straight to the kill.
    while (!outcome.timed_out) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Death by signal gives -1.
            outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return outcome;
        }
        // A wait failure other than EINTR returns without killing.
        if (done < 0 && errno != EINTR) return outcome;
        if (remaining_ms(deadline) == 0) {
            outcome.timed_out = true;
            break;
        }
        ::usleep(5000);
    }
    ::kill(pid, SIGKILL);
    // Blocking reap after SIGKILL, so the killed child leaves no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
}

// Zero grace means an unreaped child is killed at once, not asked to stop.
CodexChild::~CodexChild() {
    stop(std::chrono::milliseconds(0));
    close_output();
}

// The child's stdin is `/dev/null`; the read end of its output is kept in `output_fd_` for the
// caller.
bool CodexChild::start(const std::filesystem::path& program, const CodexCommand& command) {
    int out_pipe[2];
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return false;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(null_fd);
        return false;
    }
    int child_err = command.merge_standard_error ? out_pipe[1] : null_fd;
    pid_t pid = spawn(program, command, null_fd, out_pipe[1], child_err);
    ::close(out_pipe[1]);
    ::close(null_fd);
    if (pid < 0) {
        ::close(out_pipe[0]);
        return false;
    }
    pid_ = pid;
    output_fd_ = out_pipe[0];
    return true;
}

void CodexChild::close_output() { close_fd(output_fd_); }

// Polls every 5 ms and checks at least once; nullopt means timeout, failure, or death by a signal,
// which `reaped_` tells apart.
std::optional<int> CodexChild::wait_until(Clock::time_point deadline) {
    if (pid_ < 0) return std::nullopt;
    while (!reaped_) {
        pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            break;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        ::usleep(5000);
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return std::nullopt;
}

void CodexChild::stop(std::chrono::milliseconds grace) {
    if (pid_ < 0 || reaped_) return;
    if (grace.count() > 0) {
        ::kill(pid_, SIGTERM);
        // A child that died of SIGTERM gives nullopt but is reaped, so it is not killed again.
        if (wait_until(Clock::now() + grace) || reaped_) return;
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

}  // namespace velmo::sidecar
