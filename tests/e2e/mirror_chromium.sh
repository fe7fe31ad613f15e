#!/usr/bin/env bash
# Headless Chromium mirrors an animated canvas to pirve-tv: the television
# runs on a virtual X screen in a network namespace of its own, Chromium in
# another, joined by a veth pair (Chromium gathers no candidates on
# loopback). The pairing code is read from the QR on the television's screen;
# the offer goes through the real HTTPS route with the issued token. VP8 and
# H.264 are each shown and seen moving on screen, and moving again after a gap
# in the packets whose keyframe request was lost; /v1/mirror/stop, a second
# offer, the sender closing its connection, and the sender closing its tab
# each end a session.
#
#   bash tests/e2e/mirror_chromium.sh <build-dir>
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(realpath "${1:?usage: mirror_chromium.sh <build-dir>}")
source_dir=$(realpath "$(dirname "$0")/..")
tv=$build/linux/pirve-tv

require_root
require_tools Xvfb import zbarimg node npm ip nft curl python3 /usr/bin/chromium
require_built "$tv"
magick=$(command -v convert-im6.q16 || command -v convert)

modules=$(puppeteer_modules "$build")

work=$(mktemp -d /tmp/pirve-mirror.XXXXXX)
on_exit rm -rf "$work"
keep_shots() { [ -n "${PIRVE_SCREENSHOT_DIR:-}" ] && cp "$work"/*.png "$PIRVE_SCREENSHOT_DIR"/ 2>/dev/null || true; }
on_exit keep_shots
tv_ns=$(netns_name mc-tv)
sender_ns=$(netns_name mc-snd)

# libnice skips interfaces named veth*: the pair's ends have names of their own.
netns_pair "$tv_ns" "$sender_ns"
tv_address=$PAIR_ADDRESS_A

# The television's screen.
start_xvfb - 1920x1080 -br
export DISPLAY=$XVFB_DISPLAY

mkdir -p "$work/tv/run"
chmod 700 "$work/tv/run"
ip netns exec "$tv_ns" env -i PATH="$PATH" HOME="$work/tv" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb \
    XDG_RUNTIME_DIR="$work/tv/run" "$tv" >"$work/tv.log" 2>&1 &
tv_pid=$!
stop_on_exit "$tv_pid"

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
    "https://$tv_address:45873/v1/pair")
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["token"])' "$pairing") \
    || fail "pairing with the code on screen failed: $pairing"

status=0
ip netns exec "$sender_ns" env NODE_PATH="$modules/node_modules" TV_ADDRESS="$tv_address" TOKEN="$token" \
    FINGERPRINT="$fingerprint" WORK="$work" DISPLAY="$DISPLAY" MAGICK="$magick" HOME="$work" \
    node "$source_dir/e2e/mirror/tv_scenario.js" || status=$?

kill -0 "$tv_pid" 2>/dev/null || fail "pirve-tv is gone (log: $(cat "$work/tv.log"))"
if [ "$status" -ne 0 ]; then
    echo "--- pirve-tv log" >&2
    cat "$work/tv.log" >&2
    fail "$status check(s) failed"
fi
echo "PASS"
