#!/usr/bin/env bash
# Mirroring benchmark with the shipped television program: headless Chromium
# sends a 1280×720, 30 fps canvas (VP8, then H.264) through the real HTTPS API
# to pirve-tv, which shows it on a virtual X screen; each runs in a network
# namespace of its own, joined by a veth pair. The pairing code is read from
# the QR code on the television's screen. Prints:
#   - the HTTPS round trip Chromium sees for an offer (the first one of the
#     process, then the median and worst of the rest): the television builds
#     its receiving pipeline and answers within it;
#   - pirve-tv's CPU use while mirroring, with the pictures its screen showed
#     per second (changes of the screen's memory, so what a viewer sees) and
#     what Chromium actually sent (it may lower the frame rate when the
#     shared machine is busy), and its peak memory.
# Figures only; nothing here passes or fails on time.
#
#   bash bench/mirror_bench.sh <build-dir> [--quick]   (WINDOW_S=15 OFFERS=5 by default;
#                                                       --quick: WINDOW_S=4 OFFERS=2)
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

build=$(realpath "${1:?usage: mirror_bench.sh <build-dir> [--quick]}")
if [ "${2:-}" = --quick ]; then
    export WINDOW_S=${WINDOW_S:-4} OFFERS=${OFFERS:-2}
fi
source_dir=$(realpath "$(dirname "$0")/..")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tv=$build/linux/pirve-tv

require_root
require_tools ip curl node npm Xvfb import zbarimg /usr/bin/chromium
require_built "$tv"
python=$(python_bin)

modules=$(puppeteer_modules "$build")

work=$(mktemp -d /tmp/pirve-mirror-bench.XXXXXX)
on_exit rm -rf "$work"
tv_ns=$(netns_name mb-tv)
sender_ns=$(netns_name mb-snd)
# libnice skips interfaces named veth*: the pair's ends have names of their own.
netns_pair "$tv_ns" "$sender_ns" tv0 snd0 10.216.$(($$ % 200 + 20))
tv_address=$PAIR_ADDRESS_A

# The television's screen; its memory is a file, watched for new pictures.
mkdir "$work/fb"
start_xvfb - 1920x1080 -br -fbdir "$work/fb"
mkdir -p "$work/tv/run"
chmod 700 "$work/tv/run"
ip netns exec "$tv_ns" env -i PATH="$PATH" HOME="$work/tv" DISPLAY="$XVFB_DISPLAY" QT_QPA_PLATFORM=xcb \
    XDG_RUNTIME_DIR="$work/tv/run" "$tv" >"$work/tv.log" 2>&1 &
tv_pid=$!
stop_on_exit "$tv_pid"

payload=$(screen_qr - "$XVFB_DISPLAY" "$work/start.png") || fail "no QR on the television's screen (log: $(tail -n 20 "$work/tv.log"))"
json() { "$python" -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$@"; }
code=$(json "$payload" 'd["code"]')
fingerprint=$(json "$payload" 'd["device"]["tlsFingerprint"]')
token=$(json "$(ip netns exec "$sender_ns" curl -sk --max-time 10 -d "{\"code\":\"$code\",\"clientName\":\"bench\"}" \
    "https://$tv_address:45873/v1/pair")" 'd["token"]') || fail "pairing with the code on screen failed"

"$python" "$here/screen_changes.py" "$work/fb/Xvfb_screen0" >"$work/changes" &
stop_on_exit $!

ticks() { awk '{ print $14 + $15 }' "/proc/$tv_pid/stat"; }
hz=$(getconf CLK_TCK)

echo "mirroring benchmark: pirve-tv, Chromium $(/usr/bin/chromium --version 2>/dev/null | awk '{print $2}'), 1280x720 canvas of scrolling text at 30 fps, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
: >"$work/roundtrips"
ip netns exec "$sender_ns" env NODE_PATH="$modules/node_modules" TV_ADDRESS="$tv_address" TOKEN="$token" \
    FINGERPRINT="$fingerprint" WORK="$work" HOME="$work" WINDOW_S="${WINDOW_S:-15}" OFFERS="${OFFERS:-5}" \
    node "$source_dir/tests/e2e/mirror/bench.js" 2>"$work/node.err" |
while IFS= read -r line; do
    case "$line" in
    *'"measure":"start"'*)
        start_ticks=$(ticks); start_time=$(date +%s.%N) ;;
    *'"measure":"end"'*)
        end_ticks=$(ticks); end_time=$(date +%s.%N)
        codec=$(json "$line" 'd["codec"]')
        "$python" - "$codec" "$start_ticks" "$end_ticks" "$start_time" "$end_time" "$hz" "$work/changes" <<'EOF'
import sys
codec, t0, t1, s0, s1, hz, changes = sys.argv[1:]
s0, s1 = float(s0), float(s1)
seconds = s1 - s0
cpu = (int(t1) - int(t0)) / int(hz) / seconds * 100
shown = sum(1 for line in open(changes) if s0 <= float(line) < s1)
fps = shown / seconds
print(f"  {codec:5} pirve-tv CPU {cpu:5.1f}% of one core over {seconds:.1f} s, {fps:5.1f} pictures shown/s, "
      f"{cpu / max(fps, 0.1):.2f}% per picture/s")
EOF
        ;;
    *'"sender"'*)
        json "$line" '"        Chromium sent %s %dx%d at %.1f fps, %.0f kbit/s" % (d["codec"], d["width"], d["height"], d["fps"], d["kbps"])' ;;
    *'"offer"'*)
        echo "$line" >>"$work/roundtrips" ;;
    esac
done
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "the sender failed: $(cat "$work/node.err")"

"$python" - "$work/roundtrips" <<'EOF'
import json, statistics, sys
trips = [json.loads(l)["roundTripMs"] for l in open(sys.argv[1])]
rest = trips[1:] or trips
print(f"  offer round trip (Chromium -> pirve-tv -> answer): first of the process {trips[0]:.0f} ms; "
      f"the other {len(rest)}: median {statistics.median(rest):.0f} ms, worst {max(rest):.0f} ms")
EOF
awk '/VmHWM|RssAnon/ { printf "  pirve-tv %s %.0f MiB\n", $1, $2 / 1024 }' "/proc/$tv_pid/status"
