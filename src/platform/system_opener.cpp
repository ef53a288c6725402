#include "platform/system_opener.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/engine_environment.h"
#include "common/unique_fd.h"

namespace velmo::platform {
namespace {

// Between fork and exec only async-signal-safe calls: the parent has other
// threads whose locks the child's copy of memory may hold.
[[noreturn]] void run_program(const char* path, char* const argv[], char* const envp[], int null_fd, int status_fd) {
    // Descriptors 0-2 on /dev/null (dup2 leaves them open across exec).
    for (int target = 0; target <= 2; ++target) {
        if (::dup2(null_fd, target) < 0) {
            const int error = errno;
            (void)::write(status_fd, &error, sizeof error);
            ::_exit(127);
        }
    }
    // Every other descriptor of this process closes at exec, whether or not
    // its owner asked for that; the status pipe is already close-on-exec.
    (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // This process ignores SIGPIPE; the browser must not inherit that.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(path, argv, envp);
    const int error = errno;
    (void)::write(status_fd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

OpenerStart start_opener(const std::filesystem::path& program, const std::string& argument) {
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return OpenerStart::unavailable;

    // Everything the children need is made before fork.
    std::string path = program.string();
    std::string argument_copy = argument;
    char* argv[] = {path.data(), argument_copy.data(), nullptr};
    std::vector<std::string> environment = environment_for_user_programs();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.valid()) return OpenerStart::failed;
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return OpenerStart::failed;
    UniqueFd status_read(status_pipe[0]);
    UniqueFd status_write(status_pipe[1]);

    const pid_t intermediate = ::fork();
    if (intermediate < 0) return OpenerStart::failed;
    if (intermediate == 0) {
        ::close(status_pipe[0]);
        (void)::setsid();
        const pid_t opener = ::fork();
        if (opener == 0) run_program(path.c_str(), argv, envp.data(), null_fd.get(), status_pipe[1]);
        if (opener < 0) {
            const int error = errno;
            (void)::write(status_pipe[1], &error, sizeof error);
        }
        ::_exit(0);
    }

    status_write.reset();
    int wait_status = 0;
    while (::waitpid(intermediate, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // End of file: the program replaced the child's image (the pipe closed at
    // exec). A number: why it could not be started.
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(status_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == 0 ? OpenerStart::started : OpenerStart::failed;
}

}  // namespace velmo::platform
