"""An X display that no other test on the machine can see or take.

Xvfb keeps its lock file in /tmp and its socket in /tmp/.X11-unix, both
shared by every test on the machine. Within a pid namespace the lock's owner
is invisible, so Xvfb would call a live lock stale and take its display,
and a client that connects through the socket file could reach another
test's server. Here Xvfb runs in a mount namespace of its own whose /tmp is
a folder of ours, and that folder's socket directory is bound over
/tmp/.X11-unix of the caller's namespace, so the caller's clients find it
there. The caller must be in a private mount namespace of its own (as
in tests/peers/in_provider_namespace.sh) with the right to mount."""

import os
import select
import subprocess
import time

# The private display number is likely 0 in every namespace, and Xvfb
# writes its compiled keymap as /var/lib/xkb/server-<display>.xkm: that
# folder is made private too, or two servers starting at once overwrite each
# other's keymap and one of them dies.
XVFB_SCRIPT = ('mkdir -p "$1/.xkb" && { [ ! -d /var/lib/xkb ] || mount --bind "$1/.xkb" /var/lib/xkb; } && '
               'mount --bind "$1" /tmp && shift && exec Xvfb "$@"')


def start_private_xvfb(folder, screen="1600x1000x24", timeout=15):
    """Starts Xvfb with its /tmp in folder; returns (process, display name)."""
    if os.environ.get("VELMO_IN_PROVIDER_NAMESPACE") != "1":
        raise RuntimeError("a private display needs the private namespace (tests/peers/in_provider_namespace.sh)")
    sockets = os.path.join(folder, ".X11-unix")
    os.makedirs(sockets, exist_ok=True)
    os.chmod(folder, 0o1777)
    os.chmod(sockets, 0o1777)
    subprocess.run(["mount", "--bind", sockets, "/tmp/.X11-unix"], check=True)
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["unshare", "--mount", "sh", "-c", XVFB_SCRIPT, "xvfb", folder,
                             "-displayfd", str(write_fd), "-screen", "0", screen, "-nolisten", "tcp"],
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
