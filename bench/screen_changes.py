#!/usr/bin/env python3
"""Counts the pictures an X screen shows: watches the screen's memory (the
file Xvfb -fbdir keeps) and prints the time of every change, one line each,
until killed.

  screen_changes.py XVFB-SCREEN-FILE

A change is a difference in three full rows (at 30, 50 and 70 per cent of
the height), sampled 250 times a second: enough for a moving picture that
changes everywhere, such as scrolling text, at up to 60 frames a second.
"""
import mmap
import struct
import sys
import time


def main():
    with open(sys.argv[1], "rb") as f:
        screen = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    fields = struct.unpack(">25I", screen[:100])  # the XWD header
    header, height, bytes_per_line, colours = fields[0], fields[5], fields[12], fields[19]
    start = header + colours * 12
    rows = [start + (height * share // 100) * bytes_per_line for share in (30, 50, 70)]
    last = None
    while True:
        now = b"".join(screen[row:row + bytes_per_line] for row in rows)
        if now != last:
            print(f"{time.time():.4f}", flush=True)
            last = now
        time.sleep(0.004)


if __name__ == "__main__":
    main()
