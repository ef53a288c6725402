"""The accessibility bus of the test's own D-Bus session, launched by the
test itself once the X display exists: its registry daemon must reach that
display to synthesise key events, and a bus activated on demand before it
would have no display at all."""

import os
import subprocess
import time

from gi.repository import Gio, GLib

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def _name_has_owner(connection, name):
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                                 Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def launch(display, log_path, timeout=20.0):
    """Starts the bus launcher in this session with the display; returns
    the launcher's process once it owns its name."""
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    if _name_has_owner(connection, "org.a11y.Bus"):
        raise AssertionError("an accessibility bus already runs in this session")
    env = dict(os.environ, DISPLAY=display)
    log = open(log_path, "wb")
    launcher = subprocess.Popen([LAUNCHER, "--launch-immediately", "--a11y=1"], env=env,
                                stdout=log, stderr=log)
    deadline = time.monotonic() + timeout
    while not _name_has_owner(connection, "org.a11y.Bus"):
        if launcher.poll() is not None:
            raise AssertionError(f"the accessibility bus launcher ended ({launcher.returncode})")
        if time.monotonic() > deadline:
            launcher.kill()
            raise AssertionError(f"the accessibility bus did not start within {timeout} s")
        time.sleep(0.05)
    return launcher
