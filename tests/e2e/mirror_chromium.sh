#!/usr/bin/env bash
# Headless Chromium mirrors an animated canvas to pirve-tv: the television
# runs on a virtual X screen in a network namespace of its own, Chromium in
# another, joined by a veth pair (Chromium gathers no candidates on
# loopback). The pairing code is read from the QR on the television's screen;
# the offer goes through the real HTTPS route with the issued token. VP8 and
# H.264 are each shown and seen moving on screen; /v1/mirror/stop, a second
# offer, the sender closing its connection, and the sender closing its tab
# each end a session.
#
#   bash tests/e2e/mirror_chromium.sh <build-dir>
set -euo pipefail

build=$(realpath "${1:?usage: mirror_chromium.sh <build-dir>}")
source_dir=$(realpath "$(dirname "$0")/..")
tv=$build/linux/pirve-tv

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for network namespaces" >&2
    exit 77
fi
for tool in Xvfb import zbarimg node npm ip curl python3; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/deps installs it)" >&2; exit 1; }
done
[ -x /usr/bin/chromium ] || { echo "FAIL: /usr/bin/chromium missing (scripts/deps installs it)" >&2; exit 1; }
[ -x "$tv" ] || { echo "FAIL: $tv not built" >&2; exit 1; }
magick=$(command -v convert-im6.q16 || command -v convert)

# puppeteer-core at the version the lock file pins, installed under the build
# folder; it never downloads a browser.
modules=$build/mirror-e2e
mkdir -p "$modules"
if ! cmp -s "$source_dir/e2e/mirror/package-lock.json" "$modules/package-lock.json" \
    || [ ! -d "$modules/node_modules/puppeteer-core" ]; then
    cp "$source_dir/e2e/mirror/package.json" "$source_dir/e2e/mirror/package-lock.json" "$modules/"
    (cd "$modules" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) \
        || { echo "FAIL: npm ci of puppeteer-core failed" >&2; exit 1; }
fi

work=$(mktemp -d /tmp/pirve-mirror.XXXXXX)
tag=pm$$
tv_ns=$tag-tv
sender_ns=$tag-snd
net=10.214.$(( $$ % 200 + 20 ))
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    ip netns del "$tv_ns" 2>/dev/null || true
    ip netns del "$sender_ns" 2>/dev/null || true
    if [ -n "${PIRVE_SCREENSHOT_DIR:-}" ]; then cp "$work"/*.png "$PIRVE_SCREENSHOT_DIR"/ 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

ip netns add "$tv_ns" 2>/dev/null || { echo "SKIP: cannot create network namespaces here" >&2; exit 77; }
ip netns add "$sender_ns"
# libnice skips interfaces named veth*, so the pair has names of its own.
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

# The television's screen.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -br >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(head -n1 "$work/display")

mkdir -p "$work/tv/run"
chmod 700 "$work/tv/run"
ip netns exec "$tv_ns" env -i PATH="$PATH" HOME="$work/tv" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb \
    XDG_RUNTIME_DIR="$work/tv/run" "$tv" >"$work/tv.log" 2>&1 &
tv_pid=$!
pids+=($tv_pid)

# The pairing code and the certificate's fingerprint, from the QR on screen.
payload=
for _ in $(seq 300); do
    import -window root "$work/start.png"
    payload=$(zbarimg --raw -q "$work/start.png" 2>/dev/null | sed -e '$ { /^$/d }') || true
    [ -n "$payload" ] && break
    sleep 0.1
done
[ -n "$payload" ] || fail "no QR on the television's screen (log: $(cat "$work/tv.log"))"
read -r code fingerprint < <(python3 -c 'import json,sys; p=json.loads(sys.argv[1]); print(p["code"], p["device"]["tlsFingerprint"])' "$payload")

pairing=$(ip netns exec "$sender_ns" curl -sk --max-time 10 -d "{\"code\":\"$code\",\"clientName\":\"Chromium\"}" \
    "https://$net.1:45873/v1/pair")
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["token"])' "$pairing") \
    || fail "pairing with the code on screen failed: $pairing"

status=0
ip netns exec "$sender_ns" env NODE_PATH="$modules/node_modules" TV_ADDRESS="$net.1" TOKEN="$token" \
    FINGERPRINT="$fingerprint" WORK="$work" DISPLAY="$DISPLAY" MAGICK="$magick" HOME="$work" \
    node "$source_dir/e2e/mirror/tv_scenario.js" || status=$?

kill -0 "$tv_pid" 2>/dev/null || fail "pirve-tv is gone (log: $(cat "$work/tv.log"))"
if [ "$status" -ne 0 ]; then
    echo "--- pirve-tv log" >&2
    cat "$work/tv.log" >&2
    fail "$status check(s) failed"
fi
echo "PASS"
