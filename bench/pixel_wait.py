#!/usr/bin/env python3
"""Waits until one pixel of an X screen shows a colour: watches the screen's
memory (the file Xvfb -fbdir keeps) 1000 times a second and prints the time
(seconds since the epoch) when the pixel first came within 40 of the colour
on every channel. Gives up after LIMIT seconds and prints nothing.

  pixel_wait.py XVFB-SCREEN-FILE X Y R,G,B LIMIT
"""
import mmap
import struct
import sys
import time


def main():
    path, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    want = [int(c) for c in sys.argv[4].split(",")]
    limit = float(sys.argv[5])
    with open(path, "rb") as f:
        screen = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    fields = struct.unpack(">25I", screen[:100])  # the XWD header
    header, order, bpp, bytes_per_line, colours = fields[0], fields[7], fields[11], fields[12], fields[19]
    at = header + colours * 12 + y * bytes_per_line + x * (bpp // 8)
    end = time.time() + limit
    while time.time() < end:
        b = screen[at:at + 4]
        rgb = (b[2], b[1], b[0]) if order == 0 else (b[1], b[2], b[3])
        if all(abs(rgb[i] - want[i]) < 40 for i in range(3)):
            print(f"{time.time():.4f}", flush=True)
            return
        time.sleep(0.001)


main()
