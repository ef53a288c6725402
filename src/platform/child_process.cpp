#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace velmo::platform {

namespace detail {
// The child as the owner and its exit collectors share it. Everything here is
// read and changed under the mutex, so a collector cannot collect the child
// while the owner signals its group or opens a watch on its id.
struct ChildState {
    std::mutex mutex;
    pid_t pid = -1;
    UniqueFd pidfd;
    bool collected = false;
    std::optional<int> exit_code;  // the code seen when it was collected
};
}  // namespace detail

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

// The exit of an uncollected child, seen without collecting it; empty while
// it runs or when the query fails.
std::optional<int> observed_exit(const detail::ChildState& state) {
    if (!state.pidfd.valid()) return std::nullopt;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state.pidfd.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
        return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    return exit_code_of(info);
}

// Whether any process but the leader is in process group pgid, read from
// /proc. True whenever that cannot be told for sure (no /proc, or a /proc of
// another pid namespace, whose ids would not be ours): the leader then stays
// uncollected, which is always safe.
bool others_in_group(pid_t pgid) {
    char self[32] = {};
    const ssize_t self_length = ::readlink("/proc/self", self, sizeof self - 1);
    if (self_length <= 0 || std::string_view(self, static_cast<std::size_t>(self_length)) != std::to_string(::getpid())) {
        return true;
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return true;
    bool found = false;
    while (!found) {
        errno = 0;
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) {
            found = errno != 0;  // a failed listing proves nothing
            break;
        }
        pid_t pid = 0;
        const std::string_view name(entry->d_name);
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || pid == pgid) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold anything, so the
        // fields are read after its last ')'.
        const std::string path = "/proc/" + std::string(name) + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // gone meanwhile
        char text[512];
        const ssize_t length = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (length <= 0) continue;
        const std::string_view stat(text, static_cast<std::size_t>(length));
        const auto close_paren = stat.rfind(')');
        if (close_paren == std::string_view::npos) continue;
        char state = 0;
        long parent = 0;
        long group = 0;
        const std::string fields(stat.substr(close_paren + 1));
        if (std::sscanf(fields.c_str(), " %c %ld %ld", &state, &parent, &group) == 3 && group == pgid) found = true;
    }
    ::closedir(proc);
    return found;
}

}  // namespace

void restore_default_child_signal() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGCHLD, &action, nullptr);
}

ChildExit ChildExitCollector::collect_if_ended() const noexcept {
    if (!state_) return ChildExit::collected;
    std::lock_guard lock(state_->mutex);
    if (state_->collected) return ChildExit::collected;
    if (!observed_exit(*state_)) return ChildExit::running;
    // Collecting the leader frees its id, and with it the group's id once the
    // group is empty; while others of the group run, the leader keeps the id
    // reserved for the owner's group kill.
    if (others_in_group(state_->pid)) return ChildExit::group_left_over;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state_->pidfd.get()), &info, WEXITED | WNOHANG) !=
            0 ||
        info.si_pid == 0) {
        return ChildExit::running;
    }
    state_->exit_code = exit_code_of(info);
    state_->collected = true;
    return ChildExit::collected;
}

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
    auto state = std::make_shared<detail::ChildState>();
    state->pid = pid;
    state->pidfd = UniqueFd(pidfd_open(pid));
    const int pidfd_error = errno;
    const bool have_pidfd = state->pidfd.valid();
    ChildProcess child(pid, std::move(state), std::move(in_pipe.write_end), std::move(out_pipe.read_end));
    if (!have_pidfd) return std::unexpected(pidfd_error);  // child's destructor kills and collects it
    for (const UniqueFd* end : {&child.stdin_, &child.stdout_}) {
        if (end->valid()) {
            if (int e = set_nonblocking(end->get())) return std::unexpected(e);
        }
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      state_(std::move(other.state_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
        state_ = std::move(other.state_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { end(); }

std::optional<int> ChildProcess::exit_code_if_exited() const noexcept {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->collected) return state_->exit_code;
    return observed_exit(*state_);
}

UniqueFd ChildProcess::open_exit_watch() const noexcept {
    if (!state_) return UniqueFd();
    std::lock_guard lock(state_->mutex);
    // Once collected, the id may belong to another process: the watch is a
    // copy of our own pidfd, which stays readable.
    if (state_->collected) {
        if (!state_->pidfd.valid()) return UniqueFd();
        return UniqueFd(::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 0));
    }
    return UniqueFd(pidfd_open(state_->pid));
}

namespace {

// The caller holds the state's mutex.
void signal_group(detail::ChildState& state) noexcept {
    if (state.collected || state.pid <= 0) return;
    // The group id is the child's id, still reserved because the child has not
    // been collected; the pidfd reaches the child even if it left the group.
    ::kill(-state.pid, SIGKILL);
    if (state.pidfd.valid()) pidfd_send_signal(state.pidfd.get(), SIGKILL);
}

}  // namespace

void ChildProcess::kill_group() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    signal_group(*state_);
}

void ChildProcess::end() noexcept {
    stdin_.reset();
    stdout_.reset();
    pid_ = -1;
    if (!state_) return;
    std::shared_ptr<detail::ChildState> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (state->collected || state->pid <= 0) return;
    signal_group(*state);
    siginfo_t info{};
    if (state->pidfd.valid()) {
        // A non-blocking pidfd would make this wait report EAGAIN instead of
        // waiting for the kill to take effect.
        const int flags = ::fcntl(state->pidfd.get(), F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(state->pidfd.get(), F_SETFL, flags & ~O_NONBLOCK);
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state->pidfd.get()), &info, WEXITED) != 0 &&
               errno == EINTR) {
        }
    } else {
        while (::waitpid(state->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    state->collected = true;
    state->exit_code = std::nullopt;
}

}  // namespace velmo::platform
