"""An Xvfb display for tests that run a real window.

Xvfb keeps its lock file in /tmp and its socket in /tmp/.X11-unix, both
shared by every test on the machine, and picks the first display whose lock
has no live owner. Inside a pid namespace the owner of another test's lock is
invisible, so Xvfb would call that lock stale and take the display: the
socket file then leads the other test's clients (python-xlib tries it first)
to the wrong server, and whichever server ends first removes the other's lock.

So in a private namespace (tests/peers/in_provider_namespace.sh, or
tests/support/in_display_namespace.sh for tests that need nothing else)
Xvfb runs in a mount namespace of its own whose /tmp (and compiled keymap
folder) is a folder of the test's scratch, and that folder's socket directory is bound over
/tmp/.X11-unix of the test's namespace, where its clients look. Its abstract
socket lives in the test's own network namespace. Outside such a namespace
(where namespaces cannot be made) displays are shared, and the lock files
are the only guard."""
import os
import select
import subprocess
import time

# Xvfb also writes its compiled keymap as /var/lib/xkb/server-<display>.xkm,
# and every private server is likely to be display 0: that folder is made
# private too, or two servers starting at once overwrite each other's keymap
# and one of them dies.
XVFB_SCRIPT = ('mkdir -p "$1/.xkb" && { [ ! -d /var/lib/xkb ] || mount --bind "$1/.xkb" /var/lib/xkb; } && '
               'mount --bind "$1" /tmp && shift && exec Xvfb "$@"')
NAMESPACE_MARKERS = ("VELMO_IN_PROVIDER_NAMESPACE", "VELMO_IN_DISPLAY_NAMESPACE")


def in_private_namespace():
    return any(os.environ.get(marker) == "1" for marker in NAMESPACE_MARKERS)


def private_x_folder():
    """The namespace's own /tmp for its Xvfb servers, bound (once) so that
    its sockets appear in /tmp/.X11-unix of the namespace. Every server of
    the namespace shares it, so their locks see each other."""
    folder = os.path.join(os.environ["VELMO_SCRATCH"], "x")
    sockets = os.path.join(folder, ".X11-unix")
    os.makedirs(sockets, exist_ok=True)
    os.chmod(folder, 0o1777)
    os.chmod(sockets, 0o1777)
    os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
    if not os.path.samefile(sockets, "/tmp/.X11-unix"):
        subprocess.run(["mount", "--bind", sockets, "/tmp/.X11-unix"], check=True)
    return folder


def start_xvfb(screen="1280x1024x24", timeout=15):
    """Starts Xvfb on a free display; returns (process, display name such as ":5")."""
    if in_private_namespace():
        command = ["unshare", "--mount", "sh", "-c", XVFB_SCRIPT, "xvfb", private_x_folder()]
    else:
        command = ["Xvfb"]
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(command + ["-displayfd", str(write_fd), "-screen", "0", screen, "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + timeout
    try:
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise RuntimeError("Xvfb did not report its display")
            chunk = os.read(read_fd, 16)
            if not chunk:
                raise RuntimeError("Xvfb ended before reporting its display")
            number += chunk
    except BaseException:
        xvfb.kill()
        xvfb.wait()
        raise
    finally:
        os.close(read_fd)
    return xvfb, ":" + number.decode().strip()
