"""A private X display, a scratch home and helpers to drive the program's
window from outside: find it, measure it, photograph it and ask it to close."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "journey"))
from xvfb_display import start_xvfb  # noqa: E402
from web_processes import web_process_account  # noqa: E402

from Xlib import X, Xatom, display as xdisplay, protocol


class HostSession:
    def __init__(self, artifacts_dir, keep_home=None, start_display=start_xvfb):
        self.artifacts_dir = artifacts_dir
        os.makedirs(artifacts_dir, exist_ok=True)
        self.home = keep_home or tempfile.mkdtemp(prefix="velmo-host-e2e-")
        self._own_home = keep_home is None
        for sub in ("data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.home, sub), mode=0o700, exist_ok=True)
        self.xvfb, self.display_name = start_display("1600x1000x24")
        self.last_screenshot = None
        self.program_logs = []  # the stderr of each program started, a file each
        self._x = xdisplay.Display(self.display_name)

    def env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.display_name,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "LANG": "C.UTF-8",
        }
        return env

    def web_data_folder(self):
        return os.path.join(self.home, "data", "com.velmo.desktop")

    # -- the program -------------------------------------------------------
    def start(self, argv, log_name):
        log = open(os.path.join(self.artifacts_dir, log_name + ".stderr.txt"), "wb")
        self.program_logs.append(log.name)
        process = subprocess.Popen(["dbus-run-session", "--"] + argv, env=self.env(), stdout=subprocess.PIPE,
                                   stderr=log, start_new_session=True)
        process.log_file = log
        return process

    # -- windows -----------------------------------------------------------
    def toplevel_windows(self):
        """Mapped windows on the root that carry a name (GTK's top-levels)."""
        found = []
        root = self._x.screen().root
        for child in root.query_tree().children:
            try:
                attributes = child.get_attributes()
                if attributes.map_state != X.IsViewable:
                    continue
                name = self._window_name(child)
                if name is None:
                    continue
                geometry = child.get_geometry()
                found.append({"id": child.id, "name": name, "width": geometry.width, "height": geometry.height,
                              "x": geometry.x, "y": geometry.y, "window": child})
            except Exception:  # the window went away while we looked
                continue
        return found

    def _window_name(self, window):
        utf8 = self._x.intern_atom("UTF8_STRING")
        net_name = self._x.intern_atom("_NET_WM_NAME")
        prop = window.get_full_property(net_name, utf8)
        if prop is not None:
            return prop.value.decode("utf-8", "replace") if isinstance(prop.value, bytes) else str(prop.value)
        prop = window.get_full_property(Xatom.WM_NAME, X.AnyPropertyType)
        if prop is not None:
            value = prop.value
            return value.decode("latin-1") if isinstance(value, bytes) else str(value)
        return None

    def window_icon(self, window):
        """The window's icon as the window manager sees it: (width, height,
        RGBA bytes) of its first image, or None."""
        prop = window["window"].get_full_property(self._x.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
        if prop is None or len(prop.value) < 2:
            return None
        width, height = prop.value[0], prop.value[1]
        rgba = bytearray()
        for argb in prop.value[2:2 + width * height]:
            rgba += bytes(((argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff, (argb >> 24) & 0xff))
        return width, height, bytes(rgba)

    def wait_for_window(self, title, timeout=90.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for window in self.toplevel_windows():
                if window["name"] == title:
                    return window
            time.sleep(0.1)
        raise AssertionError(f"no window titled {title!r} within {timeout} s")

    def request_close(self, window):
        """What a window manager does when the user clicks the close button."""
        wm_protocols = self._x.intern_atom("WM_PROTOCOLS")
        wm_delete = self._x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window["window"], client_type=wm_protocols,
                                             data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
        window["window"].send_event(event, event_mask=X.NoEventMask)
        self._x.flush()

    def click(self, window, x, y):
        """A real pointer click (through the XTEST extension) in the window."""
        from Xlib.ext import xtest
        root = self._x.screen().root
        root.warp_pointer(window["x"] + x, window["y"] + y)
        self._x.sync()
        xtest.fake_input(self._x, X.ButtonPress, 1)
        xtest.fake_input(self._x, X.ButtonRelease, 1)
        self._x.sync()

    def screenshot(self, window, name):
        path = os.path.join(self.artifacts_dir, name)
        full = path + ".root.png"
        subprocess.run(["import", "-display", self.display_name, "-window", "root", full], check=True)
        crop = f"{window['width']}x{window['height']}+{window['x']}+{window['y']}"
        subprocess.run(["convert", full, "-crop", crop, "+repage", path], check=True)
        os.remove(full)
        self.last_screenshot = path
        return path

    def pixel(self, image, x, y):
        out = subprocess.run(["convert", image, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                              f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"],
                             check=True, capture_output=True, text=True).stdout
        return tuple(int(v) for v in out.strip().split(","))

    def tell_what_it_saw(self, name):
        """For a failed case's output: the windows on the display at this
        moment, whether the program told on its stderr that its web process
        ended, the last screenshot taken before, and a screenshot of each
        window as the case failed."""
        last = self.last_screenshot
        for line in web_process_account(self.program_logs):
            print(line, flush=True)
        try:
            windows = self.toplevel_windows()
        except Exception as error:  # the display went away
            print(f"the display could not be read at the failure: {error!r}", flush=True)
            return
        shown = [f"{w['name']!r} {w['width']}x{w['height']}" for w in windows]
        print(f"windows at the failure: {', '.join(shown) if shown else 'none'}", flush=True)
        print(f"last screenshot: {last or 'none yet'}", flush=True)
        for index, window in enumerate(windows):
            try:
                print(f"failure screenshot: {self.screenshot(window, f'failure-{name}-{index + 1}.png')}", flush=True)
            except Exception as error:  # the window closed meanwhile
                print(f"no failure screenshot of {window['name']!r}: {error!r}", flush=True)

    # -- clean-up ----------------------------------------------------------
    def stop(self, process):
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        process.log_file.close()

    def close(self):
        try:
            self._x.close()
        except Exception:
            pass
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            self.xvfb.wait()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)


def read_reports(process, until, timeout=90.0):
    """Reads the probe's JSON report lines up to and including the next one
    named `until`; lines after it stay for the next call."""
    reports = {}
    deadline = time.monotonic() + timeout
    if not hasattr(process, "report_buffer"):
        process.report_buffer = b""
    fd = process.stdout.fileno()
    while True:
        while b"\n" in process.report_buffer:
            line, process.report_buffer = process.report_buffer.split(b"\n", 1)
            line = line.strip()
            if not line.startswith(b"{"):
                continue
            report = json.loads(line)
            reports[report["name"]] = report
            if report["name"] == until:
                return reports
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        process.report_buffer += chunk
    raise AssertionError(f"no report {until!r} within {timeout} s; got {sorted(reports)}")


def wait_exit(process, timeout):
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the program did not end within {timeout} s")


def run_case(name, body, case):
    """Runs one case's body, prints the verdict line and closes the case
    whatever happened; the exit code is 0 for a pass, 1 for a failed check."""
    try:
        body(case)
    except AssertionError as failure:
        print(f"FAILED {name}: {failure}", flush=True)
        case.session.tell_what_it_saw(name)
        return 1
    finally:
        case.close()
    print(f"passed {name}")
    return 0
