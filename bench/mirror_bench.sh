#!/usr/bin/env bash
# Mirroring benchmark: headless Chromium sends a 1280×720, 30 fps canvas (VP8,
# then H.264) through the real HTTPS API to bench_mirror_receiver (the local
# API with the mirroring receiver, no screen), each in a network namespace of
# its own. Prints:
#   - time from an offer's arrival at the receiver to its answer (the first
#     offer of the process, then the median and worst of the rest), and the
#     HTTPS round trip Chromium sees;
#   - the receiver's CPU use while decoding, with frames shown per second
#     and what Chromium actually sent (it may lower the frame rate when the
#     shared machine is busy), and its peak memory.
# Figures only; nothing here passes or fails on time.
#
#   bash bench/mirror_bench.sh <build-dir>     (WINDOW_S=15 OFFERS=5 by default)
set -euo pipefail

build=$(realpath "${1:?usage: mirror_bench.sh <build-dir>}")
source_dir=$(realpath "$(dirname "$0")/..")
receiver=$build/bench/bench_mirror_receiver
[ -x "$receiver" ] || { echo "missing $receiver (build bench_mirror_receiver)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }

modules=$build/mirror-e2e
if ! cmp -s "$source_dir/tests/e2e/mirror/package-lock.json" "$modules/package-lock.json" \
    || [ ! -d "$modules/node_modules/puppeteer-core" ]; then
    mkdir -p "$modules"
    cp "$source_dir/tests/e2e/mirror/package.json" "$source_dir/tests/e2e/mirror/package-lock.json" "$modules/"
    (cd "$modules" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d /tmp/pirve-mirror-bench.XXXXXX)
tag=pb$$
tv_ns=$tag-tv
sender_ns=$tag-snd
net=10.215.$(( $$ % 200 + 20 ))
receiver_pid=
cleanup() {
    [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    ip netns del "$tv_ns" 2>/dev/null || true
    ip netns del "$sender_ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$tv_ns"
ip netns add "$sender_ns"
ip link add "${tag}t" type veth peer name "${tag}s"
ip link set "${tag}t" netns "$tv_ns"
ip link set "${tag}s" netns "$sender_ns"
ip -n "$tv_ns" addr add "$net.1/24" dev "${tag}t"
ip -n "$sender_ns" addr add "$net.2/24" dev "${tag}s"
for pair in "$tv_ns ${tag}t" "$sender_ns ${tag}s"; do
    set -- $pair
    ip -n "$1" link set lo up
    ip -n "$1" link set "$2" up
    ip -n "$1" route add default dev "$2"
done

mkdir -p "$work/tv"
ip netns exec "$tv_ns" env HOME="$work/tv" XDG_CACHE_HOME="$work/tv/cache" "$receiver" \
    >"$work/receiver.out" 2>"$work/receiver.err" &
receiver_pid=$!
for _ in $(seq 300); do [ -s "$work/receiver.out" ] && break; sleep 0.1; done
[ -s "$work/receiver.out" ] || { echo "the receiver did not start: $(cat "$work/receiver.err")" >&2; exit 1; }
json() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$@"; }
first=$(head -1 "$work/receiver.out")
code=$(json "$first" 'd["pairCode"]')
fingerprint=$(json "$first" 'd["tlsFingerprint"]')
token=$(json "$(ip netns exec "$sender_ns" curl -sk --max-time 10 -d "{\"code\":\"$code\"}" \
    "https://$net.1:45873/v1/pair")" 'd["token"]')

ticks() { awk '{ print $14 + $15 }' "/proc/$receiver_pid/stat"; }
frames_now() { grep '"frames"' "$work/receiver.out" | tail -1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["frames"])'; }
stats_lines() { grep -c '"frames"' "$work/receiver.out"; }
hz=$(getconf CLK_TCK)

echo "mirroring benchmark: Chromium $(/usr/bin/chromium --version 2>/dev/null | awk '{print $2}'), 1280x720 canvas of scrolling text at 30 fps, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
ip netns exec "$sender_ns" env NODE_PATH="$modules/node_modules" TV_ADDRESS="$net.1" TOKEN="$token" \
    FINGERPRINT="$fingerprint" WORK="$work" HOME="$work" WINDOW_S="${WINDOW_S:-15}" OFFERS="${OFFERS:-5}" \
    node "$source_dir/tests/e2e/mirror/bench.js" 2>"$work/node.err" |
while IFS= read -r line; do
    case "$line" in
    *'"measure":"start"'*)
        start_ticks=$(ticks); start_time=$(date +%s.%N); start_frames=$(frames_now); start_lines=$(stats_lines) ;;
    *'"measure":"end"'*)
        end_ticks=$(ticks); end_time=$(date +%s.%N); end_frames=$(frames_now); end_lines=$(stats_lines)
        codec=$(json "$line" 'd["codec"]')
        python3 - "$codec" "$start_ticks" "$end_ticks" "$start_time" "$end_time" "$hz" \
            "$start_frames" "$end_frames" "$start_lines" "$end_lines" <<'EOF'
import sys
codec, t0, t1, s0, s1, hz, f0, f1, l0, l1 = sys.argv[1:]
seconds = float(s1) - float(s0)
cpu = (int(t1) - int(t0)) / int(hz) / seconds * 100
fps = (int(f1) - int(f0)) / max(1, int(l1) - int(l0))
print(f"  {codec:5} receiver CPU {cpu:5.1f}% of one core over {seconds:.1f} s, {fps:5.1f} frames shown/s, "
      f"{cpu / max(fps, 0.1):.2f}% per frame/s")
EOF
        ;;
    *'"sender"'*)
        json "$line" '"        Chromium sent %s %dx%d at %.1f fps, %.0f kbit/s" % (d["codec"], d["width"], d["height"], d["fps"], d["kbps"])' ;;
    *'"offer"'*)
        echo "$line" >>"$work/roundtrips" ;;
    esac
done
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "the sender failed: $(cat "$work/node.err")" >&2; exit 1; }

python3 - "$work/receiver.out" "$work/roundtrips" <<'EOF'
import json, statistics, sys
answers = [json.loads(l)["answerMs"] for l in open(sys.argv[1]) if '"answerMs"' in l]
trips = [json.loads(l)["roundTripMs"] for l in open(sys.argv[2])]
rest = answers[1:]
print(f"  offer arrival -> answer: first of the process {answers[0]:.0f} ms; "
      f"the other {len(rest)}: median {statistics.median(rest):.0f} ms, worst {max(rest):.0f} ms")
print(f"  Chromium's HTTPS round trip for an offer: median {statistics.median(trips):.0f} ms, worst {max(trips):.0f} ms")
EOF
echo "  receiver peak memory: $(awk '/VmHWM/ { printf "%.0f MiB", $2 / 1024 }' "/proc/$receiver_pid/status")"
