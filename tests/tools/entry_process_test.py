#!/usr/bin/env python3
"""The program's start-up sequence as processes: the entry double runs the
same sequence as the program over the in-memory host, serving page calls on
standard input. Every run gets a scratch home and data folder."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

DOUBLE = sys.argv.pop(1)


def abstract_socket_names(pid):
    """The abstract Unix-domain socket names bound by the process's sockets,
    read from /proc."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    names = []
    with open("/proc/net/unix") as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) >= 8 and fields[6] in inodes and fields[7].startswith("@"):
                names.append(fields[7][1:])
    return names


# Binds an abstract name with a socket of each type given and holds them
# until its standard input ends.
SQUATTER = """
import socket, sys
types = {"stream": socket.SOCK_STREAM, "dgram": socket.SOCK_DGRAM, "seqpacket": socket.SOCK_SEQPACKET}
held = []
for kind in sys.argv[2].split(","):
    held.append(socket.socket(socket.AF_UNIX, types[kind]))
    held[-1].bind(b"\\0" + sys.argv[1].encode())
print("bound", flush=True)
sys.stdin.read()
"""

# The audit architecture and socket(2)'s number, for a seccomp filter.
SECCOMP_ARCHES = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}


def refuse_socket_diagnostics():
    """Run in a child before its exec: a seccomp filter makes every
    socket(AF_NETLINK, ...) of the process fail with EACCES, as in a sandbox
    without netlink; other calls go on."""
    import ctypes
    arch, socket_call = SECCOMP_ARCHES[os.uname().machine]

    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                    ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Filter))]

    load, jump_equal, ret = 0x20, 0x15, 0x06
    allow, refuse = 0x7FFF0000, 0x00050000 | 13  # SECCOMP_RET_ERRNO | EACCES
    rules = [(load, 0, 0, 4), (jump_equal, 0, 5, arch),  # arch
             (load, 0, 0, 0), (jump_equal, 0, 3, socket_call),  # syscall number
             (load, 0, 0, 16), (jump_equal, 0, 1, 16),  # first argument: AF_NETLINK
             (ret, 0, 0, refuse), (ret, 0, 0, allow)]
    filters = (Filter * len(rules))(*[Filter(*rule) for rule in rules])
    program = Program(len(rules), filters)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        raise OSError(ctypes.get_errno(), "no_new_privs")
    if libc.prctl(22, 2, ctypes.byref(program), 0, 0) != 0:  # PR_SET_SECCOMP, SECCOMP_MODE_FILTER
        raise OSError(ctypes.get_errno(), "seccomp")


class Instance:
    def __init__(self, env, *arguments):
        self.process = subprocess.Popen([DOUBLE, *arguments], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def call(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=30)
        stderr = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return code, stderr


class EntryProcessTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.scratch.name, "home")
        os.mkdir(self.home)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "XDG_DATA_HOME": os.path.join(self.scratch.name, "data")}
        self.lock = os.path.join(self.scratch.name, "data", "VELMO", "runtime", "desktop-instance.lock")

    def tearDown(self):
        self.scratch.cleanup()

    def run_once(self, *arguments, env=None, stdin=b"", preexec_fn=None):
        return subprocess.run([DOUBLE, *arguments], env=env or self.env, input=stdin,
                              capture_output=True, timeout=30, preexec_fn=preexec_fn)

    def test_a_second_instance_ends_with_code_2_silently_and_leaves_the_first_running(self):
        first = Instance(self.env)
        try:
            self.assertEqual(first.call("journey_mode_requested"), {"id": 1, "ok": True, "value": False})
            self.assertEqual(stat.S_IMODE(os.stat(self.lock).st_mode), 0o600)
            started = time.monotonic()
            second = self.run_once("--journey", "pack.json", stdin=b"journey_mode_requested\n")
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(second.returncode, 2)
            self.assertEqual(second.stdout, b"")
            self.assertEqual(second.stderr, b"")
            # The first instance is untouched and keeps answering.
            self.assertEqual(first.call("journey_mode_requested {}"), {"id": 2, "ok": True, "value": False})
            self.assertEqual(os.path.getsize(self.lock), 0)
        finally:
            code, stderr = first.close()
        self.assertEqual((code, stderr), (0, b""))
        # The lock went with the process; the file stays.
        self.assertTrue(os.path.exists(self.lock))
        self.assertEqual(self.run_once().returncode, 0)

    def test_a_second_instance_ends_with_code_2_whatever_became_of_the_lock_file(self):
        def remove(lock):
            os.remove(lock)

        def replace_with_another_file(lock):
            other = lock + ".other"
            with open(other, "wb") as f:
                f.write(b"another file\n")
            os.rename(other, lock)

        def replace_with_a_link(lock):
            elsewhere = os.path.join(self.scratch.name, "elsewhere.lock")
            open(elsewhere, "wb").close()
            os.remove(lock)
            os.symlink(elsewhere, lock)

        for change in (remove, replace_with_another_file, replace_with_a_link):
            with self.subTest(change=change.__name__):
                first = Instance(self.env)
                try:
                    self.assertEqual(first.call("journey_mode_requested"), {"id": 1, "ok": True, "value": False})
                    change(self.lock)
                    for attempt in (1, 2):
                        second = self.run_once(stdin=b"journey_mode_requested\n")
                        self.assertEqual((second.returncode, second.stdout, second.stderr), (2, b"", b""), attempt)
                    self.assertEqual(first.call("journey_mode_requested"), {"id": 2, "ok": True, "value": False})
                finally:
                    code, stderr = first.close()
                self.assertEqual((code, stderr), (0, b""))
                # Once the first has ended, whatever now lies at the name is
                # opened again.
                self.assertEqual(self.run_once().returncode, 0)
                self.assertTrue(os.path.exists(self.lock))

    def test_a_second_instance_ends_with_code_2_whatever_became_of_the_lock_folder(self):
        runtime = os.path.dirname(self.lock)
        velmo = os.path.dirname(runtime)
        elsewhere = os.path.join(self.scratch.name, "elsewhere")

        def remove_runtime():
            shutil.rmtree(runtime)

        def rename_runtime():
            os.rename(runtime, runtime + ".moved")

        def rename_velmo():
            os.rename(velmo, velmo + ".moved")

        def replace_runtime_with_a_link():
            os.rename(runtime, runtime + ".moved")
            os.mkdir(elsewhere)
            os.symlink(elsewhere, runtime)

        def replace_runtime_with_a_file():
            os.rename(runtime, runtime + ".moved")
            with open(runtime, "wb") as f:
                f.write(b"a file\n")

        # The code of a start once the first has ended: a file where the
        # folder belongs cannot be made a folder.
        for change, afterwards in ((remove_runtime, 0), (rename_runtime, 0), (rename_velmo, 0),
                                   (replace_runtime_with_a_link, 0), (replace_runtime_with_a_file, 2)):
            with self.subTest(change=change.__name__):
                shutil.rmtree(os.path.join(self.scratch.name, "data"), ignore_errors=True)
                shutil.rmtree(elsewhere, ignore_errors=True)
                first = Instance(self.env)
                try:
                    self.assertEqual(first.call("journey_mode_requested"), {"id": 1, "ok": True, "value": False})
                    change()
                    for attempt in (1, 2):
                        second = self.run_once(stdin=b"journey_mode_requested\n")
                        self.assertEqual((second.returncode, second.stdout, second.stderr), (2, b"", b""), attempt)
                    self.assertEqual(first.call("journey_mode_requested"), {"id": 2, "ok": True, "value": False})
                finally:
                    code, stderr = first.close()
                self.assertEqual((code, stderr), (0, b""))
                later = self.run_once(stdin=b"journey_mode_requested\n")
                self.assertEqual(later.returncode, afterwards, later)
                if afterwards == 0:
                    self.assertEqual(json.loads(later.stdout.splitlines()[0]), {"id": 1, "ok": True, "value": False})

    def test_only_a_stream_socket_of_this_user_on_the_name_stops_a_start(self):
        first = Instance(self.env)
        try:
            self.assertEqual(first.call("journey_mode_requested"), {"id": 1, "ok": True, "value": False})
            names = abstract_socket_names(first.process.pid)
        finally:
            self.assertEqual(first.close(), (0, b""))
        self.assertEqual(len(names), 1, names)
        root = os.geteuid() == 0
        nobody = 65534
        diagnostics_refusable = os.uname().machine in SECCOMP_ARCHES
        runtime = os.path.dirname(self.lock)
        # (what, the squatter's user (None: this user), its socket types,
        #  whether the first instance runs beside it, with its runtime folder
        #  moved away so that only the name can stop a second start, whether
        #  the start may not ask the kernel's socket diagnostics, the code of
        #  each start)
        cases = [
            ("this user's stream socket", None, "stream", False, False, 2),
            # Anyone may bind any abstract name: another user's socket must
            # not keep this user's program from starting.
            ("another user's stream socket", nobody, "stream", False, False, 0),
            # Names are kept apart per type: another user's sockets of the
            # other types sit beside the instance's and must not hide it.
            ("another user's decoys beside the instance", nobody, "dgram,seqpacket", True, False, 2),
            ("this user's decoys beside the instance", None, "dgram,seqpacket", True, False, 2),
            # Where the holder cannot be told, the folder and file locks
            # decide, as they would without the name.
            ("another user's stream socket, no diagnostics", nobody, "stream", False, True, 0),
            ("this user's stream socket, no diagnostics", None, "stream", False, True, 0),
        ]
        for what, user, types, beside_first, no_diagnostics, code in cases:
            with self.subTest(what):
                if user is not None and not root:
                    continue  # only root can act as another user
                if no_diagnostics and not diagnostics_refusable:
                    continue
                shutil.rmtree(os.path.join(self.scratch.name, "data"), ignore_errors=True)
                first = Instance(self.env) if beside_first else None
                squatter = None
                try:
                    if first:
                        self.assertEqual(first.call("journey_mode_requested"), {"id": 1, "ok": True, "value": False})
                    as_user = {} if user is None else {"user": user, "group": user, "extra_groups": []}
                    # The system's interpreter: another user may not reach this one.
                    squatter = subprocess.Popen(["/usr/bin/python3", "-c", SQUATTER, names[0], types],
                                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, **as_user)
                    self.assertEqual(squatter.stdout.readline(), b"bound\n")
                    if first:
                        os.rename(runtime, runtime + ".moved")
                    # The kernel's dump of the sockets lists them in no set
                    # order: ask several times.
                    for attempt in range(6):
                        done = self.run_once(stdin=b"journey_mode_requested\n",
                                             preexec_fn=refuse_socket_diagnostics if no_diagnostics else None)
                        if code == 2:
                            self.assertEqual((done.returncode, done.stdout, done.stderr), (2, b"", b""), attempt)
                        else:
                            self.assertEqual(done.returncode, 0, (attempt, done))
                            self.assertEqual(json.loads(done.stdout.splitlines()[0]),
                                             {"id": 1, "ok": True, "value": False})
                    if first:
                        self.assertEqual(first.call("journey_mode_requested"), {"id": 2, "ok": True, "value": False})
                finally:
                    if squatter:
                        squatter.stdin.close()
                        squatter.wait(timeout=30)
                        squatter.stdout.close()
                    if first:
                        self.assertEqual(first.close(), (0, b""))

    def test_a_lock_file_left_with_content_is_opened_and_kept(self):
        os.makedirs(os.path.dirname(self.lock))
        with open(self.lock, "wb") as left:
            left.write(b"left by an earlier run\n")
        done = self.run_once("--journey", "pack.json", stdin=b"journey_mode_requested\n")
        # A journey that ends without a receipt: the run-event hook asks for code 1.
        self.assertEqual(done.returncode, 1, done)
        self.assertEqual([json.loads(line) for line in done.stdout.splitlines()],
                         [{"id": 1, "ok": True, "value": True}, {"exit_requested": 1}])
        with open(self.lock, "rb") as kept:
            self.assertEqual(kept.read(), b"left by an earlier run\n")

    def test_a_malformed_journey_option_still_starts_in_journey_mode(self):
        for arguments in (("--journey",), ("--journey", ""), ("--journey", "--other"), ("--journey", "a", "--journey")):
            with self.subTest(arguments=arguments):
                done = self.run_once(*arguments, stdin=b"journey_mode_requested\n")
                self.assertEqual(done.returncode, 1, done)
                self.assertEqual([json.loads(line) for line in done.stdout.splitlines()],
                                 [{"id": 1, "ok": False, "error": "journey_argument_invalid"}, {"exit_requested": 1}])

    def test_the_lock_lives_under_the_home_data_folder_without_xdg_data_home(self):
        env = dict(self.env)
        del env["XDG_DATA_HOME"]
        env["XDG_DATA_HOME"] = "relative/data"  # not absolute: ignored
        done = self.run_once(env=env)
        self.assertEqual(done.returncode, 0, done)
        self.assertTrue(os.path.exists(os.path.join(self.home, ".local", "share", "VELMO", "runtime",
                                                    "desktop-instance.lock")))

    def test_a_lock_folder_that_cannot_be_created_ends_with_code_2_silently(self):
        blocker = os.path.join(self.scratch.name, "file")
        with open(blocker, "w") as f:
            f.write("x")
        env = dict(self.env, XDG_DATA_HOME=os.path.join(blocker, "data"))
        done = self.run_once(env=env, stdin=b"journey_mode_requested\n")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (2, b"", b""))

    def test_a_failed_build_ends_with_code_101_and_the_message(self):
        env = dict(self.env, VELMO_DOUBLE_BUILD_FAILURE="the display cannot be opened")
        done = self.run_once(env=env)
        self.assertEqual(done.returncode, 101)
        self.assertEqual(done.stderr, b"error while building VELMO desktop: the display cannot be opened\n")
        self.assertEqual(done.stdout, b"")


if __name__ == "__main__":
    unittest.main()
