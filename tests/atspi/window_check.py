#!/usr/bin/python3
"""The window as a screen reader sees it, over the AT-SPI bus: every control that takes the
keyboard has a name, "Start Download" is found by its role and name and pressed, and the
progress bar and the answer to the press can be read."""
import sys
import time

import pyatspi

FOCUSABLE_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
    pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_LIST,
}


def find_app(name, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == name and app.childCount > 0:
                return app
        time.sleep(0.2)
    return None


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def main():
    app = find_app(sys.argv[1] if len(sys.argv) > 1 else "tolvex", 20)
    if app is None:
        names = [a.name for a in pyatspi.Registry.getDesktop(0) if a is not None]
        print("FAIL: the application never appeared on the AT-SPI bus (there: %s)" % names)
        return 1
    failures = []
    nodes = list(walk(app))
    controls = [n for n in nodes if n.getRole() in FOCUSABLE_ROLES
                and n.getState().contains(pyatspi.STATE_FOCUSABLE)
                and n.getState().contains(pyatspi.STATE_SHOWING)]
    for node in controls:
        if not node.name.strip():
            failures.append("unnamed %s" % node.getRoleName())
    print("controls with a name: %d of %d" % (len(controls) - len(failures), len(controls)))

    bars = [n for n in nodes if n.getRole() == pyatspi.ROLE_PROGRESS_BAR]
    if not bars or bars[0].name != "Download progress":
        failures.append("no progress bar named 'Download progress'")
    else:
        value = bars[0].queryValue()
        print("progress bar: value %s of %s" % (value.currentValue, value.maximumValue))

    starts = [n for n in nodes if n.getRole() == pyatspi.ROLE_PUSH_BUTTON
              and n.name == "Start Download"]
    if len(starts) != 1:
        failures.append("found %d 'Start Download' buttons" % len(starts))
    else:
        action = starts[0].queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        action.doAction(names.index("Press") if "Press" in names else 0)
        # With no address the window answers with a message box, read from the bus.
        deadline = time.monotonic() + 30
        answer = None
        while answer is None and time.monotonic() < deadline:
            for node in walk(app):
                if node.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG) and \
                        node.getState().contains(pyatspi.STATE_SHOWING):
                    answer = node
                    break
            time.sleep(0.2)
        if answer is None:
            failures.append("pressing 'Start Download' brought no message")
        else:
            texts = [n.name for n in walk(answer) if n.getRole() == pyatspi.ROLE_LABEL]
            print("message: %s | %s" % (answer.name, " | ".join(t for t in texts if t)))
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
