#!/usr/bin/env python3
"""Memory of running processes, sampled 50 times a second until the first
one named ends (or, with --once, read once).

  proc_memory.py [--once] WATCH_PID [PID...]

Prints one line per process: "PID RSS_KB ANON_KB", the largest resident set
(VmRSS) and the largest private memory (RssAnon) seen while sampling. A
process that is gone prints zeros.
"""
import sys
import time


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
    while True:
        watched_alive = False
        for pid in pids:
            seen = sample(pid)
            if seen is None:
                continue
            watched_alive = watched_alive or pid == pids[0]
            peak[pid] = (max(peak[pid][0], seen[0]), max(peak[pid][1], seen[1]))
        if once or not watched_alive:
            break
        time.sleep(0.02)
    for pid in pids:
        print(pid, *peak[pid])


if __name__ == "__main__":
    main()
