"""Reads and drives the program's window through the desktop accessibility
tree (AT-SPI), as assistive technology does: elements are found by their
role and accessible name, texts are read from the tree, buttons are pressed
through their accessible action and text is typed as key events."""

import os
import time

import pyatspi

from web_processes import web_process_account


# X11's Control modifier bit and the keysyms of "a" (select all with Ctrl+A)
# and Return.
CONTROL_MASK = 1 << 2
KEYSYM_A = 0x61
KEYSYM_RETURN = 0xFF0D


# How long one step of a person's input (focus, typing, scrolling) may take
# to show; generous, as a fully loaded machine stretches every step.
STEP_TIMEOUT = 30.0


class NotFound(AssertionError):
    pass


def role_of(node):
    try:
        return node.getRole()
    except Exception:  # the element went away while we looked
        return None


def role_name(node):
    try:
        return node.getRoleName()
    except Exception:
        return "?"


def children(node):
    try:
        count = node.childCount
    except Exception:  # the element went away while we looked
        return []
    found = []
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is not None:
            found.append(child)
    return found


def walk(node):
    """Every element under node, depth first, node included."""
    stack = [node]
    while stack:
        current = stack.pop()
        yield current
        stack.extend(reversed(children(current)))


def name_of(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def labelled_as(name, label):
    """A name labelled so: the label itself, or the label and a value (a
    form field's name takes in its value)."""
    return name == label or name.startswith(label + " ")


def text_of(node):
    """The element's text as a screen reader reads it: its own text, with
    each embedded element (U+FFFC in the text) read in its place; an element
    without text of its own reads as its children's texts, else its name."""
    kids = children(node)
    try:
        value = node.queryText().getText(0, -1)
    except Exception:  # no text of its own
        parts = [part for part in (text_of(child) for child in kids) if part]
        return " ".join(parts) if parts else name_of(node)
    if "\ufffc" not in value:
        return value
    embedded = iter(kids)
    parts = []
    for char in value:
        if char == "\ufffc":
            child = next(embedded, None)
            parts.append(text_of(child) if child is not None else "")
        else:
            parts.append(char)
    return "".join(parts)


def states_of(node):
    try:
        return node.getState()
    except Exception:
        return None


def is_showing(node):
    """Rendered (an element scrolled out of the view still counts: a person
    scrolls to it)."""
    state = states_of(node)
    return state is not None and state.contains(pyatspi.STATE_VISIBLE)


def is_enabled(node):
    state = states_of(node)
    return state is not None and state.contains(pyatspi.STATE_ENABLED)


def describe(node, depth=0, limit=400):
    """The tree under node as indented lines (for failure messages)."""
    lines = []

    def visit(current, level):
        if len(lines) >= limit:
            return
        lines.append("  " * level + f"[{role_name(current)}] {name_of(current)!r}")
        for child in children(current):
            visit(child, level + 1)

    visit(node, depth)
    return "\n".join(lines)


def wait_until(condition, what, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise NotFound(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Look:
    """One reading of the page: the elements found in a single walk of the
    tree. The page replaces a whole panel when it redraws, so two reads may
    straddle a replacement; what a check sees together in one look was on
    screen together. Each element's name, state and text are read once, on
    first use, and kept, so that every question asked of a look has the
    same answer."""

    def __init__(self, root):
        self._nodes = [(node, role_of(node)) for node in walk(root)]
        self._read = {}

    def _kept(self, reader, index):
        key = (reader, index)
        if key not in self._read:
            self._read[key] = reader(self._nodes[index][0])
        return self._read[key]

    def _indices(self, role, name):
        return [index for index, (_, found) in enumerate(self._nodes)
                if found == role and (name is None or labelled_as(self._kept(name_of, index), name))
                and self._kept(is_showing, index)]

    def all(self, role, name=None):
        """Rendered elements of the role; with a name, those labelled so."""
        return [self._nodes[index][0] for index in self._indices(role, name)]

    def has(self, role, name=None):
        return bool(self._indices(role, name))

    def names(self, role, name=None):
        return [self._kept(name_of, index) for index in self._indices(role, name)]

    def with_text(self, role, name=None):
        """(element, text) of each rendered element of the role."""
        return [(self._nodes[index][0], self._kept(text_of, index)) for index in self._indices(role, name)]

    def enabled(self, role, name=None):
        """Whether one of these rendered elements is enabled."""
        return any(self._kept(is_enabled, index) for index in self._indices(role, name))

    def texts(self, *roles):
        """The texts of the rendered elements of these roles, empty ones left out."""
        return [text for role in roles for _, text in self.with_text(role) if text]

    def alert_text(self):
        """What the page's alerts say, as one text ("" without an alert)."""
        return " ".join(self.texts(pyatspi.ROLE_NOTIFICATION, pyatspi.ROLE_ALERT)).strip()

    def summary(self):
        """The headings, buttons (a disabled one marked so), status and alert
        texts of this look, a line each."""
        def listed(items):
            items = list(items)
            return ", ".join(repr(item) for item in items) if items else "none"
        buttons = [self._kept(name_of, index) + ("" if self._kept(is_enabled, index) else " (disabled)")
                   for index in self._indices(pyatspi.ROLE_PUSH_BUTTON, None)]
        return "\n".join([
            f"  headings: {listed(self.names(pyatspi.ROLE_HEADING))}",
            f"  buttons: {listed(buttons)}",
            f"  status: {listed(self.texts(pyatspi.ROLE_STATUS_BAR))}",
            f"  alerts: {listed(self.texts(pyatspi.ROLE_NOTIFICATION, pyatspi.ROLE_ALERT))}",
        ])


class Window:
    """The program's application in the accessibility tree, found by its
    name and, where the caller started it itself, its process (an earlier
    run's entry may linger a moment). A program started through a script in
    its own namespace has a process id the caller cannot know: the name
    alone finds it there."""

    def __init__(self, app_name, pid=None, timeout=60.0):
        self.app_name = app_name
        self.pid = pid
        self.app = wait_until(self._find_app, f"the application {app_name!r} in the accessibility tree", timeout)

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            try:
                if name_of(app) == self.app_name and (self.pid is None or app.get_process_id() == self.pid):
                    return app
            except Exception:  # it went away while we looked
                continue
        return None

    def document(self):
        for node in walk(self.app):
            if role_of(node) == pyatspi.ROLE_DOCUMENT_WEB:
                return node
        return None

    def elements(self, role, name=None, within=None):
        """Rendered elements of the role; with a name, those labelled so. A
        form field's accessible name is its label's whole text, which takes
        in the field's own value (a filled "Email" field is named "Email
        road@example.com"): the label alone names it too."""
        return self.look(within).all(role, name)

    def look(self, within=None):
        """One reading of the page (or of the element within)."""
        return Look(within or self.document() or self.app)

    def wait_for(self, condition, what, timeout=STEP_TIMEOUT, within=None, detail=None):
        """The first look in which condition holds, reading the page again
        until it does; past the limit, a failure that tells what the last
        look showed, and what detail(look) makes of it where given."""
        last = []

        def attempt():
            look = self.look(within)
            last[:] = [look]
            return look if condition(look) else None
        try:
            return wait_until(attempt, what, timeout)
        except NotFound as failure:
            shown = last[0].summary() if last else "  nothing: the page was never read"
            if last and detail:
                shown += f"\n  {detail(last[0])}"
            raise NotFound(f"{failure}; the window showed:\n{shown}") from None

    def find(self, role, name=None, within=None, timeout=STEP_TIMEOUT):
        return self.wait_for(lambda look: look.has(role, name), f"a showing {role} named {name!r}",
                             timeout, within).all(role, name)[0]

    def absent(self, role, name=None, timeout=STEP_TIMEOUT):
        self.wait_for(lambda look: not look.has(role, name), f"no showing element {name!r}", timeout)

    def expect_no_alert(self, where, role, name, timeout=STEP_TIMEOUT):
        """No alert on the screen that shows the element (role, name): waits
        for a look with that element, then that same look must hold no
        alert. A look taken while the page redraws may show neither, so the
        element is what tells the screen was read whole."""
        look = self.wait_for(lambda seen: seen.has(role, name), f"{where}: a showing {role} named {name!r}", timeout)
        text = look.alert_text()
        if text:
            raise AssertionError(f"{where}: the page shows the alert {text!r}; the window showed:\n{look.summary()}")
        return look

    def summary(self):
        """What the window shows now (see Look.summary)."""
        return self.look().summary()

    # -- acting as a person ------------------------------------------------
    def press(self, node):
        """The element's own activation action (what a screen reader's
        "activate" does: a click for a button, a choice for a menu item)."""
        action = node.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        if not names:
            raise AssertionError(f"{name_of(node)!r} has no action")
        for wanted in ("press", "click", "activate", "jump"):
            if wanted in names:
                action.doAction(names.index(wanted))
                return
        # WebKit names a menu item's only action "".
        action.doAction(0)

    def activate_from_keyboard(self, node):
        """Focus and Return, for an element whose accessible action does
        nothing (WebKit's disclosure summary)."""
        self.focus(node)
        pyatspi.Registry.generateKeyboardEvent(KEYSYM_RETURN, None, pyatspi.KEY_SYM)

    def scroll_to(self, node):
        """Scrolls the page until the element's top is in view, as a person
        scrolls to read it."""
        component = node.queryComponent()
        component.scrollTo(pyatspi.SCROLL_TOP_EDGE)
        frame = self.app.getChildAtIndex(0).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)

        def in_view():
            box = component.getExtents(pyatspi.DESKTOP_COORDS)
            return frame.y <= box.y < frame.y + frame.height
        wait_until(in_view, f"{name_of(node)!r} scrolled into view", STEP_TIMEOUT)

    def focus(self, node):
        node.queryComponent().grabFocus()
        wait_until(lambda: states_of(node).contains(pyatspi.STATE_FOCUSED), f"focus on {name_of(node)!r}", STEP_TIMEOUT)

    def type_into(self, node, text):
        """Focuses the field and types text as key events over whatever it
        held (select all, then type)."""
        self.focus(node)
        if text_of(node):
            pyatspi.Registry.generateKeyboardEvent(CONTROL_MASK, None, pyatspi.KEY_LOCKMODIFIERS)
            try:
                pyatspi.Registry.generateKeyboardEvent(KEYSYM_A, None, pyatspi.KEY_SYM)
            finally:
                pyatspi.Registry.generateKeyboardEvent(CONTROL_MASK, None, pyatspi.KEY_UNLOCKMODIFIERS)
        pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
        wait_until(lambda: text_of(node) == text or (role_of(node) == pyatspi.ROLE_PASSWORD_TEXT
                                                   and len(text_of(node)) == len(text)),
                   f"{name_of(node)!r} to hold the typed text (it holds {text_of(node)!r})", STEP_TIMEOUT)


def report_failure(failure, window, last_screenshot, artifacts=None, program_stderr=()):
    """Tells what a failed window test saw: the failure, the window's
    headings, buttons, status and alert texts at this moment, whether the
    program told on its stderr (the files given) that its web process
    ended, the last screenshot written and the window's accessibility tree;
    printed, and kept as failure.txt in the artifacts folder where one is
    given."""
    lines = [f"FAILED: {failure}", "what the window showed at the failure:"]
    tree = None
    if window is None:
        lines.append("  no window of the program in the accessibility tree yet")
    else:
        try:
            lines.append(window.summary())
            tree = describe(window.document() or window.app)
        except Exception as error:  # the bus or the program went away
            lines.append(f"  the window could not be read: {error!r}")
    lines += web_process_account(program_stderr)
    lines.append(f"last screenshot: {last_screenshot or 'none yet'}")
    if tree:
        lines += ["the accessibility tree:", tree]
    text = "\n".join(lines)
    print(text, flush=True)
    if artifacts is not None:
        with open(os.path.join(artifacts, "failure.txt"), "w") as out:
            out.write(text + "\n")
    return text
