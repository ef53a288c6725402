#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace velmo::platform {
namespace {

struct SpawnFileActions {
    posix_spawn_file_actions_t actions;
    SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

// Wires one standard stream of the child: the null device, or the child's
// end of a new pipe (the parent's end is kept in parent_end).
int wire_stream(SpawnFileActions& file_actions, int target, ChildStream mode, bool child_reads, Pipe& pipe) {
    if (mode == ChildStream::null) {
        return posix_spawn_file_actions_addopen(&file_actions.actions, target, "/dev/null",
                                                child_reads ? O_RDONLY : O_WRONLY, 0);
    }
    auto made = make_pipe();
    if (!made) return made.error();
    pipe = std::move(*made);
    const int child_fd = child_reads ? pipe.read_end.get() : pipe.write_end.get();
    // dup2 onto 0/1/2 clears close-on-exec on the copy only.
    return posix_spawn_file_actions_adddup2(&file_actions.actions, child_fd, target);
}

// The system calls directly: this C library's <sys/pidfd.h> lacks C linkage
// for C++ callers.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int exit_code_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;  // killed or dumped by signal si_status
}

}  // namespace

std::expected<ChildProcess, int> ChildProcess::start(const ChildCommand& command) {
    if (command.standard_input == ChildStream::pipe) {
        // A write to a child that has gone must be an EPIPE error, never a
        // signal that ends this process. The program ignores SIGPIPE at
        // start-up; this holds it for every other host of this code too.
        static std::once_flag ignore_sigpipe;
        std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    }
    SpawnFileActions file_actions;
    Pipe in_pipe, out_pipe, err_pipe;
    if (int e = wire_stream(file_actions, STDIN_FILENO, command.standard_input, true, in_pipe)) return std::unexpected(e);
    if (int e = wire_stream(file_actions, STDOUT_FILENO, command.standard_output, false, out_pipe)) return std::unexpected(e);
    if (int e = wire_stream(file_actions, STDERR_FILENO, command.standard_error, false, err_pipe)) return std::unexpected(e);
    // Nothing but the three streams crosses into the child, whatever other
    // code of this process forgot to mark close-on-exec.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&file_actions.actions, 3)) return std::unexpected(e);

    SpawnAttributes attributes;
    sigset_t all_signals, no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
    posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
    if (int e = posix_spawnattr_setflags(&attributes.attributes,
                                         POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) {
        return std::unexpected(e);
    }

    const std::string program = command.program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& pair : command.environment) envp.push_back(const_cast<char*>(pair.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (int e = ::posix_spawn(&pid, program.c_str(), &file_actions.actions, &attributes.attributes, argv.data(),
                              envp.data())) {
        return std::unexpected(e);
    }
    // The child is ours until we collect it, so its id cannot be recycled
    // between the spawn and this call.
    UniqueFd pidfd(pidfd_open(pid));
    ChildProcess child(pid, std::move(pidfd), std::move(in_pipe.write_end), std::move(out_pipe.read_end));
    if (!child.pidfd_.valid()) return std::unexpected(errno);  // child's destructor kills and collects it
    for (const UniqueFd* end : {&child.stdin_, &child.stdout_}) {
        if (end->valid()) {
            if (int e = set_nonblocking(end->get())) return std::unexpected(e);
        }
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { end(); }

std::optional<int> ChildProcess::exit_code_if_exited() const noexcept {
    if (!pidfd_.valid()) return std::nullopt;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
        return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    return exit_code_of(info);
}

UniqueFd ChildProcess::open_exit_watch() const noexcept {
    if (pid_ <= 0) return UniqueFd();
    return UniqueFd(pidfd_open(pid_));
}

void ChildProcess::kill_group() noexcept {
    if (pid_ <= 0) return;
    // The group id is the child's id, still reserved because the child has not
    // been collected; the pidfd reaches the child even if it left the group.
    ::kill(-pid_, SIGKILL);
    if (pidfd_.valid()) pidfd_send_signal(pidfd_.get(), SIGKILL);
}

void ChildProcess::end() noexcept {
    stdin_.reset();
    stdout_.reset();
    if (pid_ <= 0) return;
    kill_group();
    siginfo_t info{};
    if (pidfd_.valid()) {
        // A non-blocking pidfd would make this wait report EAGAIN instead of
        // waiting for the kill to take effect.
        const int flags = ::fcntl(pidfd_.get(), F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(pidfd_.get(), F_SETFL, flags & ~O_NONBLOCK);
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 &&
               errno == EINTR) {
        }
    } else {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pidfd_.reset();
    pid_ = -1;
}

}  // namespace velmo::platform
