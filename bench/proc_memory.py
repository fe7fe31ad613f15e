#!/usr/bin/env python3
"""Memory and CPU time of running processes, sampled 50 times a second until
the first one named ends (or, with --once, read once).

  proc_memory.py [--once] WATCH_PID [PID...]

Prints one line per process: "PID RSS_KB ANON_KB CPU_S", the largest
resident set (VmRSS) and the largest private memory (RssAnon) seen while
sampling, and the CPU time (user + system) it used between the first and
the last sample. A process that is gone prints zeros.
"""
import os
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def sample(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
    except OSError:
        return None
    if fields.get("State", "").strip().startswith(("Z", "X")):
        return None  # ended, not yet waited for
    kb = lambda name: int(fields.get(name, "0 kB").split()[0])
    return kb("VmRSS"), kb("RssAnon")


def main():
    args = sys.argv[1:]
    once = args[:1] == ["--once"]
    pids = [int(p) for p in args[1:]] if once else [int(p) for p in args]
    peak = {pid: (0, 0) for pid in pids}
    cpu = {pid: [None, None] for pid in pids}  # first, last
    while True:
        watched_alive = False
        for pid in pids:
            seen = sample(pid)
            if seen is None:
                continue
            watched_alive = watched_alive or pid == pids[0]
            peak[pid] = (max(peak[pid][0], seen[0]), max(peak[pid][1], seen[1]))
            used = cpu_seconds(pid)
            if used is not None:
                cpu[pid][0] = used if cpu[pid][0] is None else cpu[pid][0]
                cpu[pid][1] = used
        if once or not watched_alive:
            break
        time.sleep(0.02)
    for pid in pids:
        first, last = cpu[pid]
        print(pid, *peak[pid], f"{(last or 0) - (first or 0):.2f}")


if __name__ == "__main__":
    main()
