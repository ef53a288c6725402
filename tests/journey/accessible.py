"""Reads and drives the program's window through the desktop accessibility
tree (AT-SPI), as assistive technology does: elements are found by their
role and accessible name, texts are read from the tree, buttons are pressed
through their accessible action and text is typed as key events."""

import time

import pyatspi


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


def labelled(node, label):
    name = name_of(node)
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
        root = within or self.document() or self.app
        return [node for node in walk(root)
                if role_of(node) == role and (name is None or labelled(node, name)) and is_showing(node)]

    def find(self, role, name=None, within=None, timeout=30.0):
        def look():
            found = self.elements(role, name, within)
            return found[0] if found else None
        try:
            return wait_until(look, f"a showing {role} named {name!r}", timeout)
        except NotFound as failure:
            raise NotFound(f"{failure}\n{describe(self.document() or self.app)}") from None

    def absent(self, role, name=None, timeout=30.0):
        wait_until(lambda: not self.elements(role, name), f"no showing element {name!r}", timeout)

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
