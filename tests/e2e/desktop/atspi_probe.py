#!/usr/bin/python3
"""Reads a running Qt app's accessibility tree over AT-SPI.

  atspi_probe.py apps                       the applications: "pid<TAB>name"
  atspi_probe.py tree <pid>                 every showing object: "role<TAB>name"
  atspi_probe.py find <pid> <role> <name>   the centre "x y" of the first
                                            showing object with that role and
                                            name ("*": any name; exit 1 when
                                            there is none)
  atspi_probe.py value <pid> <name>         the current value of a showing
                                            object with a value (a progress bar)

Names are printed with "\\n" for line breaks, so that each object is one line.
"""
import sys

import pyatspi


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    for index in range(node.childCount):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is not None and showing(child):
            yield from walk(child, depth + 1)


def main():
    if sys.argv[1] == "apps":
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None:
                print(f"{app.get_process_id()}\t{app.name}")
        return
    command, pid = sys.argv[1], int(sys.argv[2])
    app = application(pid)
    if app is None:
        sys.exit(2)
    if command == "tree":
        for node in walk(app):
            print(f"{node.getRoleName()}\t{node.name.replace(chr(10), chr(92) + 'n')}")
        return
    if command == "find":
        role, name = sys.argv[3], sys.argv[4]
        for node in walk(app):
            if node.getRoleName() == role and name in ("*", node.name):
                box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                print(box.x + box.width // 2, box.y + box.height // 2)
                return
        sys.exit(1)
    if command == "value":
        for node in walk(app):
            if node.name == sys.argv[3]:
                print(node.queryValue().currentValue)
                return
        sys.exit(1)
    sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
