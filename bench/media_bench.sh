#!/usr/bin/env bash
# What the television's media pages cost, with the shipped programs: pirve-tv
# on a 1920×1080 virtual screen in one network namespace, pirve-cli in
# another, paired by the code on the television's QR. Prints:
#   - a 12-megapixel JPEG: from the companion holding the television's answer
#     to its upload (the last byte is stored by then) to the photo's pixels
#     in the screen's memory;
#   - a 1080p H.264 MP4: the same, to its first frame;
#   - 60 s of 1080p30 software playback: pirve-tv's CPU, and the pictures the
#     screen showed (changes of the screen's memory) against the 1800 sent;
#   - pirve-tv's resident memory idle, with a gallery of 1,000 photos open,
#     and during playback.
# Figures only; nothing here passes or fails on time.
#
#   bash bench/media_bench.sh <build-dir> [--quick]   (--quick: 15 s of playback, 200 photos)
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

build=$(realpath "${1:?usage: media_bench.sh <build-dir> [--quick]}")
play_s=60 photos=1000
[ "${2:-}" = --quick ] && play_s=15 photos=200
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tv=$build/linux/pirve-tv
cli=$build/cli/pirve-cli

require_root
require_tools ip Xvfb import zbarimg xdotool gst-launch-1.0
require_built "$tv" "$cli"
magick=$(command -v convert-im6.q16 || command -v convert)
python=$(python_bin)

work=$(mktemp -d /tmp/pirve-media-bench.XXXXXX)
on_exit rm -rf "$work"
chmod 755 "$work"
mkdir -p "$work/media" "$work/co" "$work/fb"
tv_ns=$(netns_name mb-tv)
co_ns=$(netns_name mb-co)
netns_pair "$tv_ns" "$co_ns" bt0 bc0

start_xvfb - 1920x1080 -br -fbdir "$work/fb"
screen=$work/fb/Xvfb_screen0
start_tv "$tv_ns" "$work/tv" "$work/tv.log" "$tv"
companion() { ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$work/co" LANG=C.UTF-8 "$cli" "$@"; }
rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

payload=$(screen_qr - "$XVFB_DISPLAY" "$work/qr.png") || fail "no QR code on the television"
# Xvfb paints the pointer into the screen's memory (screenshots leave it
# out), at the centre: on the pixel watched below and on the middle row
# counted for pictures. Parked in a corner it covers neither. Moved once the
# television is connected: a server left without clients resets, and the
# pointer with it.
DISPLAY=$XVFB_DISPLAY xdotool mousemove 1919 1079
code=$("$python" -c 'import json,sys; print(json.loads(sys.argv[1])["code"])' "$payload")
companion discover >/dev/null
companion pair 1 "$code" >/dev/null || fail "pairing failed"
# The process start_tv started is the television itself (each step execs
# the next); looking it up by name could find another television of the same
# build, run by a test beside this bench.
pid=$TV_PID
[ "/proc/$pid/exe" -ef "$tv" ] || fail "$pid is not the television's process"
sleep 2
echo "pirve-tv resident memory, idle and paired: $(rss_mb "$pid") MB"

# ---- a gallery of many photos ---------------------------------------------------------------
# Put straight into the receiving folder, as if received long ago.
received=$work/tv/Documents/Received
mkdir -p "$received"
for i in $(seq "$photos"); do
    "$magick" -size 800x600 "xc:rgb($((i % 256)),$((i * 7 % 256)),$((i * 13 % 256)))" "$received/old-$i.jpg"
done
touch -d '1 hour ago' "$received"/old-*
DISPLAY=$XVFB_DISPLAY xdotool key Down
sleep 2
# Walk down the grid and back, as someone looking for a photo would.
for _ in $(seq 30); do companion key down >/dev/null; done
sleep 3
for _ in $(seq 30); do companion key up >/dev/null; done
sleep 3
echo "pirve-tv resident memory with a gallery of $photos photos open: $(rss_mb "$pid") MB"
companion key back >/dev/null
sleep 2
echo "pirve-tv resident memory after leaving the gallery: $(rss_mb "$pid") MB"

# ---- test media ------------------------------------------------------------------------
echo "making the test media…" >&2
"$magick" -size 4000x3000 plasma:fractal -fill '#00ff00' -draw 'rectangle 1800,1300 2200,1700' \
    -quality 90 "$work/big.jpg"
"$magick" -size 640x360 xc:'#2040d0' "$work/blue.jpg"
# What phones record: 8-bit 4:2:0 H.264, High profile. Left to itself,
# x264enc takes videotestsrc's richest format and writes High 4:4:4 10-bit,
# four times the bytes to decode and convert of what anyone sends.
h264="video/x-raw,format=I420,width=1920,height=1080,framerate=30/1 ! x264enc speed-preset=superfast"
gst-launch-1.0 -q videotestsrc num-buffers=150 pattern=solid-color foreground-color=0xffff00ff \
    ! $h264 ! video/x-h264,profile=high ! mp4mux ! filesink location="$work/first.mp4"
frames=$(((play_s + 10) * 30))
gst-launch-1.0 -q videotestsrc num-buffers=$frames pattern=smpte horizontal-speed=6 \
    ! $h264 bitrate=8000 ! video/x-h264,profile=high ! mp4mux ! filesink location="$work/long.mp4"

# From the companion's answer to the colour at the screen's centre.
latency() { # file colour label
    local at shown
    # Apart from the file before (a send begun right after another one joins
    # that one's slideshow instead of showing at once).
    # A new name each time: a file the television already holds whole is
    # not sent again, and would not be shown.
    sleep 2
    blue_runs=$((${blue_runs:-0} + 1))
    cp "$work/blue.jpg" "$work/media/blue-$blue_runs.jpg"
    companion send "$work/media/blue-$blue_runs.jpg" >/dev/null
    sleep 2
    "$python" "$here/pixel_wait.py" "$screen" 960 540 "$2" 20 >"$work/shown" &
    local watcher=$!
    sleep 0.3
    companion send "$1" >/dev/null
    at=$(date +%s.%N)
    wait "$watcher" || true
    shown=$(cat "$work/shown")
    [ -n "$shown" ] || { echo "$3: not shown within 20 s"; return; }
    "$python" -c 'import sys; print("%s: %.0f ms" % (sys.argv[3], (float(sys.argv[1]) - float(sys.argv[2])) * 1000))' \
        "$shown" "$at" "$3"
}
for run in 1 2 3; do
    cp "$work/big.jpg" "$work/media/photo-$run.jpg"
    latency "$work/media/photo-$run.jpg" 0,255,0 "12 MP JPEG, answer to pixels (run $run)"
done
for run in 1 2 3; do
    cp "$work/first.mp4" "$work/media/first-$run.mp4"
    latency "$work/media/first-$run.mp4" 255,0,255 "1080p H.264 MP4, answer to first frame (run $run)"
done

# ---- 1080p30 software playback ---------------------------------------------------------------
companion send "$work/long.mp4" >/dev/null
sleep 3 # past the start
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)
"$python" "$here/screen_changes.py" "$screen" >"$work/changes" &
changes=$!
before=$(cpu "$pid")
peak=0
for _ in $(seq "$play_s"); do
    sleep 1
    now=$(rss_mb "$pid")
    peak=$("$python" -c 'import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))' "$peak" "$now")
done
after=$(cpu "$pid")
kill "$changes"
shown=$(wc -l <"$work/changes")
"$python" -c '
import sys
cpu, ticks, seconds, shown = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
sent = seconds * 30
print("1080p30 playback, %d s: pirve-tv CPU %.0f %% of one core; %d pictures shown of %d (%.1f per second), %d not shown"
      % (seconds, 100 * cpu / ticks / seconds, shown, sent, shown / seconds, max(0, sent - shown)))
' "$((after - before))" "$ticks" "$play_s" "$shown"
echo "pirve-tv resident memory during playback: peak $peak MB"
companion key back >/dev/null

