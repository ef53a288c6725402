"""The web processes of the program's window, watched and ended from
outside as a crash would end them.

A web process first tells the engine its process id over a socket whose
number is its third argument, then closes that socket. One that dies before
it has told it ends the whole program in the engine's own launcher, which no
program can survive; every end this module causes comes after that point
and, for a process caught as it starts, long before the page's first paint."""

import os
import signal
import time

COMM = "WebKitWebProces"  # the kernel keeps 15 characters of the name
# What the program writes on stderr, and only then, when its window's web
# process has ended.
WEB_PROCESS_ENDED = "the window's web process"


def ends_told(path):
    """The lines of the program's stderr (a file) that tell of the end of
    its window's web process."""
    with open(path, errors="replace") as f:
        return [line.strip() for line in f if WEB_PROCESS_ENDED in line]


def web_process_account(program_stderr):
    """What the program's stderr (the files given, each a run) told of the
    end of its window's web process, as lines of a failure report."""
    if not program_stderr:
        return ["the program's stderr: none kept"]
    told, unread = [], []
    for path in program_stderr:
        try:
            told += [f"  {os.path.basename(path)}: {line}" for line in ends_told(path)]
        except OSError as error:
            unread.append(f"  {os.path.basename(path)} could not be read: {error.strerror}")
    if told:
        return ["the program told of its web process on stderr:"] + told + unread
    names = ", ".join(os.path.basename(path) for path in program_stderr)
    return [f"the program told of no end of its web process on stderr ({names})"] + unread


def _stat(pid):
    """The process's name and the fields of its stat line after the name
    (state, parent, ...); None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 1:].split()


def _parent_of(pid):
    stat = _stat(pid)
    return int(stat[1][1]) if stat else None


def children(pid):
    """The process's children: from the kernel's list of each thread's
    children where it keeps one, else by the parent of every process."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    if not os.path.exists(f"/proc/{pid}/task/{tasks[0]}/children"):
        return [int(entry) for entry in os.listdir("/proc") if entry.isdigit() and _parent_of(entry) == pid]
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(child) for child in f.read().split()]
        except OSError:
            continue
    return found


def _alive_web_process(pid):
    stat = _stat(pid)
    return stat is not None and stat[0] == COMM and stat[1][0] not in ("Z", "X")


def web_processes(program_pid):
    """The program's living web processes."""
    return [pid for pid in children(program_pid) if _alive_web_process(pid)]


_STARTING = object()


def _pid_socket(pid):
    """What the socket the process tells its id over refers to now: None
    once it is closed, _STARTING while the process has not yet taken its
    own arguments (its command line is still being set up)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
        number = int(argv[3])
    except (OSError, IndexError, ValueError):
        return _STARTING
    try:
        return os.readlink(f"/proc/{pid}/fd/{number}")
    except OSError:
        return None


class Watcher:
    """Finds each new web process of the program as it appears (every
    millisecond or so) and tells when it has told the engine its id."""

    def __init__(self, program_pid):
        self.program_pid = program_pid
        self.seen = []

    def next_process(self, timeout):
        """The next web process not seen before, as soon as it exists."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for pid in web_processes(self.program_pid):
                if pid not in self.seen:
                    self.seen.append(pid)
                    return pid
            time.sleep(0.001)
        return None

    @staticmethod
    def wait_reported(pid, timeout):
        """Waits until the process has closed the socket it tells its id
        over (or died); true when it got there within the limit. Should its
        number have been taken again before the first look, the limit ends
        the wait: by then the process is far past that point."""
        deadline = time.monotonic() + timeout
        first = _STARTING
        while time.monotonic() < deadline:
            if not _alive_web_process(pid):
                return True
            now = _pid_socket(pid)
            if first is _STARTING:
                first = now
            if now is None or (first is not _STARTING and now != first):
                return True
            time.sleep(0.001)
        return False


def end(pid, sig=signal.SIGKILL):
    """Ends the process with the signal, as a crash would; true when it was
    still there to end."""
    try:
        os.kill(pid, sig)
        return True
    except ProcessLookupError:
        return False


def wait_gone(pid, timeout=30.0):
    deadline = time.monotonic() + timeout
    while _alive_web_process(pid):
        if time.monotonic() > deadline:
            raise AssertionError(f"the web process {pid} was still there {timeout} s after its signal")
        time.sleep(0.01)
