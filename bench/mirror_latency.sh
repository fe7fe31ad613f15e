#!/usr/bin/env bash
# Glass-to-glass latency of screen mirroring, pirve-cli beside Chromium's
# getDisplayMedia, both to the same pirve-tv in the same run.
#
# The sender's virtual screen (1280x720) shows this machine's clock in ms as
# 44 large black/white cells; the television (its own namespace and Xvfb,
# 1280x720) is screenshotted over and over and the clock read back from it.
# Latency of a screenshot = the time it was taken - the clock it shows.
# pirve-cli is measured for half the window before Chromium and half after,
# so that a load that drifts meanwhile weighs on both alike.
# The same screenshots of the sender's own screen give the floor that the
# clock's drawing and the screenshot method add by themselves; it is printed
# and subtracted. Prints p50/p95 latency, frames per second sent, bitrate and
# the CPU of sender and receiver, and for Chromium what it captured, how long
# its encoder took a picture and what it says held it back, so that a starved
# Chromium is seen as one. Figures only; nothing passes or fails.
#
# Chromium sends the codec family pirve-cli sends (CODEC=H264; CODEC=VP8 for
# the other) at our encoders' bitrate (KBPS=4000; 0 for Chromium's own
# estimate, which without feedback from the television stays near its start).
#
# BUSY=N starts N busy loops on the same cores for the whole run (both
# senders, the floor too): a starved machine, where a sender or receiver that
# queues instead of dropping shows a latency that climbs.
#
#   bash bench/mirror_latency.sh <build-dir>     (WINDOW_S=60 BUSY=0 CODEC=H264 KBPS=4000 by default)
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

build=$(realpath "${1:?usage: mirror_latency.sh <build-dir>}")
source_dir=$(realpath "$(dirname "$0")/..")
tv=$build/linux/pirve-tv
cli=$build/cli/pirve-cli
window=${WINDOW_S:-60}
busy=${BUSY:-0}
require_built "$tv" "$cli"
require_root

modules=$(puppeteer_modules "$build")

work=$(mktemp -d /tmp/pirve-mirror-latency.XXXXXX)
on_exit rm -rf "$work"
tv_ns=$(netns_name ml-tv)
co_ns=$(netns_name ml-co)
netns_pair "$tv_ns" "$co_ns" mt0 mc0
tv_address=$PAIR_ADDRESS_A

start_xvfb - 1280x720 -br
co_display=$XVFB_DISPLAY
start_xvfb - 1280x720 -br
tv_display=$XVFB_DISPLAY
DISPLAY=$co_display python3 "$source_dir/tests/e2e/mirror/screen_picture.py" clock &
stop_on_exit $!

start_tv "$tv_ns" "$work/tv" "$work/tv.log" "$tv"
tv_pid=$TV_PID

# The first code read only: a screenshot taken while the screen changes may
# yield the same code twice.
qr() { DISPLAY=$tv_display import -window root "$work/qr.png"; { zbarimg --raw -q "$work/qr.png" 2>/dev/null || true; } | sed -n 1p; }
payload=
for _ in $(seq 300); do payload=$(qr); [ -n "$payload" ] && break; sleep 0.1; done
[ -n "$payload" ] || { echo "no QR on the television: $(cat "$work/tv.log")" >&2; exit 1; }
field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$@"; }
companion() { ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$work/co" LANG=C.UTF-8 DISPLAY="$co_display" "$cli" "$@"; }
companion discover >/dev/null
companion pair 1 "$(field "$payload" 'd["code"]')" >/dev/null
sleep 1
payload=$(qr)
fingerprint=$(field "$payload" 'd["device"]["tlsFingerprint"]')
token=$(field "$(ip netns exec "$co_ns" curl -sk --max-time 10 \
    -d "{\"code\":\"$(field "$payload" 'd["code"]')\",\"clientName\":\"Chromium\"}" \
    "https://$tv_address:45873/v1/pair")" 'd["token"]')

# Screenshots of `display` for `seconds`, each with the time it was taken;
# prints one latency in ms per readable screenshot.
sample() { # display seconds
    python3 -B - "$1" "$2" "$source_dir/tests/e2e/mirror" <<'EOF'
import subprocess, sys, time
sys.path.insert(0, sys.argv[3])
from screen_picture import clock_cells
display, seconds = sys.argv[1], float(sys.argv[2])
end = time.time() + seconds
while time.time() < end:
    before = time.time()
    ppm = subprocess.run(['import', '-display', display, '-window', 'root', '-depth', '8', 'ppm:-'],
                         capture_output=True).stdout
    after = time.time()
    # P6 <w> <h> 255 then RGB bytes
    parts = ppm.split(b'\n', 3)
    width, height = map(int, parts[1].split())
    pixels = parts[3]
    shown = clock_cells(lambda x, y: pixels[3 * (y * width + x) + 1], width, height)
    taken = ((before + after) / 2 * 1000) % (1 << 43)
    # Anything else on screen (the pairing layout) may pass the parity by
    # chance; a clock seconds away from now is not the clock.
    if shown is not None and abs(taken - shown) < 5000:
        print(f"{taken - shown:.1f}")
EOF
}
# A process that has gone (a sender that failed) counts nothing, rather than
# ending the whole run through set -e without a word.
ticks() { awk '{ s += $14 + $15 } END { print s + 0 }' "$@" </dev/null 2>/dev/null || true; }
hz=$(getconf CLK_TCK)
stats() { # label, latency file, floor ms, cpu sender ticks, cpu receiver ticks, seconds, rate lines
    python3 - "$@" <<'EOF'
import statistics, sys
label, path, floor, sender, receiver, seconds, hz, rates = sys.argv[1:]
values = sorted(float(v) - float(floor) for v in open(path) if v.strip())
if len(values) < 5:
    print(f"{label}: too few readable screenshots ({len(values)}); {rates}"); sys.exit()
p = lambda q: values[min(len(values) - 1, int(q * len(values)))]
cpu = lambda t: int(t) / int(hz) / float(seconds) * 100
print(f"{label}: glass-to-glass p50 {p(0.5):.0f} ms, p95 {p(0.95):.0f} ms over {len(values)} screenshots; "
      f"{rates}; CPU sender {cpu(sender):.0f}%, receiver {cpu(receiver):.0f}% of one core")
EOF
}

echo "mirroring latency: 1280x720 at 30 fps asked, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg), ${window} s per sender"
# They inherit this script's cores (run it under taskset).
for _ in $(seq "$busy"); do
    sh -c 'while :; do :; done' &
    stop_on_exit $!
done
[ "$busy" -gt 0 ] && echo "with $busy busy loops on the same cores"
sample "$co_display" 10 >"$work/floor"
floor=$(python3 -c 'import statistics,sys; print(statistics.median(float(v) for v in open(sys.argv[1])))' "$work/floor")
echo "floor (the sender's own screen, same method): median ${floor} ms, subtracted below"

# pirve-cli mirror, in two halves around Chromium's run: the machine's load
# drifts over minutes (other work on it), and a sender measured wholly before
# the other would be compared with a different machine.
pirve_ticks=0 tv_ticks_pirve=0
: >"$work/pirve"
: >"$work/cli.rates"
pirve_segment() { # seconds
    ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$work/co" LANG=C.UTF-8 DISPLAY="$co_display" \
        "$cli" mirror >"$work/cli.out" 2>"$work/cli.err" &
    cli_pid=$!
    stop_on_exit "$cli_pid"
    sleep 5
    kill -0 "$cli_pid" 2>/dev/null || echo "pirve-cli mirror failed: $(tail -n 3 "$work/cli.err")"
    local s0 r0
    s0=$(ticks "/proc/$cli_pid/task"/*/stat); r0=$(ticks "/proc/$tv_pid/task"/*/stat)
    sample "$tv_display" "$1" >>"$work/pirve"
    pirve_ticks=$((pirve_ticks + $(ticks "/proc/$cli_pid/task"/*/stat) - s0))
    tv_ticks_pirve=$((tv_ticks_pirve + $(ticks "/proc/$tv_pid/task"/*/stat) - r0))
    kill -INT "$cli_pid" 2>/dev/null || true
    wait "$cli_pid" || true
    tail -n "$1" "$work/cli.out" >>"$work/cli.rates"
    sleep 3
}
pirve_segment $((window / 2))

# Chromium's getDisplayMedia to the same television.
# Chromium that ends before it sends (it lost its X connection, "X connection
# error received", when another run's X server took over our display's
# socket, before each run had a display number of its own): one more try,
# said so, rather than a run without Chromium's figures.
start_chromium() {
    ip netns exec "$co_ns" env NODE_PATH="$modules/node_modules" TV_ADDRESS="$tv_address" TOKEN="$token" \
        FINGERPRINT="$fingerprint" CODEC="${CODEC:-H264}" KBPS="${KBPS:-4000}" WORK="$work" HOME="$work" \
        DISPLAY="$co_display" CHROMIUM_LOG=1 \
        node "$source_dir/tests/e2e/mirror/display_sender.js" >"$work/chromium.out" 2>"$work/chromium.err" &
    node_pid=$!
    stop_on_exit "$node_pid"
    for _ in $(seq 1000); do
        grep -q '^{' "$work/chromium.out" && return 0
        kill -0 "$node_pid" 2>/dev/null || break
        sleep 0.1
    done
    return 1
}
if ! start_chromium; then
    echo "Chromium did not start sending, once more: $(grep -m1 -iE "x connection|error:" "$work/chromium.err" | grep -v dbus)"
    kill -TERM "$node_pid" 2>/dev/null || true
    wait "$node_pid" || true
    rm -rf "$work/chromium-display"
    start_chromium || true
fi
sleep 5
chromium_stats() { ticks $(for p in $(pgrep -f "$work/chromium-display"); do echo /proc/$p/task/*/stat; done); }
s0=$(chromium_stats); r0=$(ticks "/proc/$tv_pid/task"/*/stat)
sample "$tv_display" "$window" >"$work/chromium"
s1=$(chromium_stats); r1=$(ticks "/proc/$tv_pid/task"/*/stat)
kill -TERM "$node_pid" 2>/dev/null || true
wait "$node_pid" || true
sleep 3
pirve_segment $((window - window / 2))

rates=$(python3 -c '
import re, statistics, sys
rows = [re.search(r"\(([\d.]+) fps\), (\d+) kbit/s, (\w+)", l) for l in open(sys.argv[1])]
rows = [r for r in rows if r]
print(f"{rows[-1].group(3)} {statistics.median(float(r.group(1)) for r in rows):.1f} fps sent, "
      f"{statistics.median(int(r.group(2)) for r in rows)} kbit/s" if rows else "no figures")' "$work/cli.rates")
stats "pirve-cli mirror" "$work/pirve" "$floor" "$pirve_ticks" "$tv_ticks_pirve" "$window" "$hz" "$rates"

# What Chromium itself says it did, so that a starved or throttled Chromium
# shows beside its latency instead of being compared silently.
rates=$(tail -n "$window" "$work/chromium.out" | python3 -c '
import collections, json, statistics, sys
rows = [json.loads(l) for l in sys.stdin if l.startswith("{")]
if rows:
    last = rows[-1]
    median = lambda key: statistics.median(r[key] or 0 for r in rows)
    limit = collections.Counter(r["limitedBy"] for r in rows).most_common(1)[0][0]
    codec, encoder, width, height = last["codec"], last["encoder"], last["width"], last["height"]
    sent, captured, encode, kbps = median("fps"), median("captureFps"), median("encodeMs"), median("kbps")
    print(f"{codec} ({encoder}) {width}x{height} {sent:.1f} fps sent of {captured:.1f} captured, "
          f"encode {encode:.1f} ms a picture, limited by {limit}, {kbps:.0f} kbit/s")
else:
    print("no figures")' 2>/dev/null || echo "no figures")
stats "Chromium getDisplayMedia" "$work/chromium" "$floor" $((s1 - s0)) $((r1 - r0)) "$window" "$hz" "$rates"
grep -m1 '^source: ' "$work/chromium.out" | sed 's/^/Chromium /' || true
# Chromium sent but nothing was read back: tell whether the sender's own
# screen still shows the clock, the other half of where it can go missing.
if grep -q '^{' "$work/chromium.out" && [ ! -s "$work/chromium" ]; then
    echo "the sender's screen now: $(sample "$co_display" 2 | wc -l) readable screenshots of the clock in 2 s"
fi
grep -q '^{' "$work/chromium.out" || { echo "Chromium failed:"; grep -iE "capture|x11|xdamage|desktop|video source|NotReadable" "$work/chromium.err" | grep -v dbus | head -8; }
