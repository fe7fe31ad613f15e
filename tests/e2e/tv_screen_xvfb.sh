#!/usr/bin/env bash
# pirve-tv on a virtual X screen, in a network namespace of its own (so its
# fixed ports cannot meet anyone else's): it shows the loading screen, then
# the receiver layout whose QR code, read by zbarimg from a screenshot of the
# whole screen, is exactly the pairing payload (the device description that
# GET /v1/device gives, and the current code). A pairing through the API
# changes the code on screen and the one in the QR. With port 45873 taken,
# the screen says the receiver could not start and shows no code.
#
# Usage: tv_screen_xvfb.sh <build-dir>. With PIRVE_SCREENSHOT_DIR set, the
# screenshots are copied there as well.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=${1:?usage: tv_screen_xvfb.sh <build-dir>}
tv=$build/linux/pirve-tv

require_root
require_tools Xvfb import zbarimg curl python3 ip xdotool
require_built "$tv"
use_palette "$build"
# ImageMagick's own convert (a differently named one may shadow it in PATH).
magick=$(command -v convert-im6.q16 || command -v convert)

work=$(mktemp -d)
on_exit rm -rf "$work"
ns=$(netns_name tvscr)
address=10.213.$(( $$ % 200 + 20 )).2
fail() { echo "FAIL: $*" >&2; [ -n "${PIRVE_SCREENSHOT_DIR:-}" ] && cp "$work"/*.png "$PIRVE_SCREENSHOT_DIR"/ 2>/dev/null; exit 1; }

netns_add "$ns"
# A LAN address for the receiver to advertise (a veth pair kept inside).
ip -n "$ns" link add lan0 type veth peer name lan1
ip -n "$ns" addr add "$address/24" dev lan0
ip -n "$ns" link set lan0 up
ip -n "$ns" link set lan1 up
ip -n "$ns" route add default dev lan0

# The virtual screen, on the first free display number it finds. The
# screen's memory is also a file, so that frames too brief for a screenshot
# (the loading screen of a fast start) can be watched.
mkdir "$work/fb"
start_xvfb - 1920x1080 -br -fbdir "$work/fb"
export DISPLAY=$XVFB_DISPLAY

shot() { import -window root "$work/$1.png"; }
# "r,g,b" of one pixel of a screenshot
pixel() { "$magick" "$work/$1.png" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:; }
decode() { zbarimg --raw -q "$work/$1.png" 2>/dev/null | sed -e '$ { /^$/d }'; }
paper=$palette_paper
ink=$palette_ink

start_tv() { # home-dir log
    mkdir -p "$1/run"
    chmod 700 "$1/run"
    ip netns exec "$ns" env -i PATH="$PATH" HOME="$1" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb \
        XDG_RUNTIME_DIR="$1/run" "$tv" >"$2" 2>&1 &
    tv_pid=$!
    stop_on_exit "$tv_pid"
}

# ---- start-up: loading, then the receiver layout --------------------------
# Follows the colour of one pixel in the screen's memory until the receiver's
# background shows.
cat >"$work/watch.py" <<'EOF'
import mmap, struct, sys, time
path, x, y, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
ink = tuple(int(c) for c in sys.argv[5].split(','))  # where it stops
with open(path, 'rb') as f:
    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
h = struct.unpack('>25I', m[:100])  # XWD header: sizes, byte order, pixel layout
header, order, bpp, bpl, ncolors = h[0], h[7], h[11], h[12], h[19]
at = header + ncolors * 12 + y * bpl + x * (bpp // 8)
seen, end = [], time.time() + limit
while time.time() < end:
    b = m[at:at + 4]
    rgb = (b[2], b[1], b[0]) if order == 0 else (b[1], b[2], b[3])
    if not seen or seen[-1] != rgb:
        seen.append(rgb)
        print('%d,%d,%d' % rgb, flush=True)
        if rgb == ink:
            break
EOF
python3 "$work/watch.py" "$work/fb/Xvfb_screen0" 20 20 60 "$ink" >"$work/colours" &
watcher=$!
stop_on_exit "$watcher"
sleep 0.2
start_tv "$work/home" "$work/tv.log"
wait $watcher || true
colours=$(tr '\n' ' ' <"$work/colours")
case " $colours" in
    *" $paper "*"$ink"*) ;;
    *) fail "the screen went through [$colours], not the loading page and then the receiver (log: $(cat "$work/tv.log"))" ;;
esac

payload=
for i in $(seq 200); do
    shot frame
    payload=$(decode frame) || true
    [ -n "$payload" ] && break
    sleep 0.05
done
cp "$work/frame.png" "$work/receiver.png"
[ -n "$payload" ] || fail "no QR code on the receiver screen"
echo "payload: $payload"

device=$(ip netns exec "$ns" curl -sk --max-time 10 "https://$address:45873/v1/device")
code=$(python3 - "$payload" "$device" "$address" <<'EOF'
import json, sys
payload, device, address = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
assert list(payload) == ["v", "device", "code"], payload
assert payload["v"] == 1, payload
assert payload["device"] == device, (payload["device"], device)
assert device["host"] == address and device["port"] == 45873, device
assert len(device["tlsFingerprint"]) == 64, device
code = payload["code"]
assert len(code) == 6 and code.isdigit(), code
print(code)
EOF
) || fail "payload does not describe this television: $payload vs $device"

# The band of the card under the QR (label and code): the card is the white
# area at the right of the screen; the QR takes its first 28 + 250 + 18 pixels.
code_band() { # shot out
    local box
    box=$("$magick" "$work/$1.png" -crop 480x1080+1440+0 -fill black -fuzz 3% +opaque white -trim \
        -format '%w %h %X %Y' info:)
    read -r w h x y <<<"$box"
    "$magick" "$work/$1.png" -crop "${w}x$(( h - 296 ))+$x+$(( y + 296 ))" +repage "$work/$2.png"
}
code_band receiver band-before

# ---- a pairing through the API renews the code ------------------------------
answer=$(ip netns exec "$ns" curl -sk --max-time 10 -H 'Content-Type: application/json' \
    -d "{\"code\":\"$code\",\"clientName\":\"Deneme\"}" "https://$address:45873/v1/pair")
echo "$answer" | grep -q '"token"' || fail "pairing with the shown code failed: $answer"
new_payload=
for i in $(seq 200); do
    shot frame
    new_payload=$(decode frame) || true
    [ -n "$new_payload" ] && [ "$new_payload" != "$payload" ] && break
    sleep 0.05
done
cp "$work/frame.png" "$work/receiver-event.png"
new_code=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["code"])' "$new_payload") \
    || fail "no QR after the pairing"
[ "$new_code" != "$code" ] || fail "the QR still carries the used code $code"
python3 - "$payload" "$new_payload" <<'EOF' || fail "only the code may change in the payload"
import json, sys
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
assert a["device"] == b["device"] and a["v"] == b["v"]
EOF
code_band receiver-event band-after
if "$magick" compare -metric AE "$work/band-before.png" "$work/band-after.png" null: 2>/dev/null; then
    fail "the code under the QR did not change on screen"
fi
# The old code no longer pairs.
status=$(ip netns exec "$ns" curl -sk -o /dev/null -w '%{http_code}' --max-time 10 \
    -d "{\"code\":\"$code\"}" "https://$address:45873/v1/pair")
[ "$status" = 401 ] || fail "the used code was answered with $status"

# ---- the remote's keys open and close the disclosure --------------------------
# Share of the screen in the dialog's paper colour.
paper_share() {
    "$magick" "$work/$1.png" -format %c histogram:info: \
        | awk -v colour="($paper)" '{ n = $1 + 0 } index($0, colour) { hit = n } END { printf "%.4f\n", hit / (1920 * 1080) }'
}
xdotool key Return # select: the button holds the focus
for i in $(seq 40); do
    shot disclosure
    python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) > 0.05 else 1)' "$(paper_share disclosure)" && break
    sleep 0.1
done
python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) > 0.05 else 1)' "$(paper_share disclosure)" \
    || fail "select on the remote button showed no dialog"
xdotool key Escape # back: dismissed, nothing else happens
sleep 1
shot after-disclosure
[ "$(paper_share after-disclosure)" = 0.0000 ] || fail "back did not close the dialog"
decode after-disclosure | grep -q "$new_code" || fail "the receiver changed behind the dialog"

kill "$tv_pid"; wait "$tv_pid" 2>/dev/null || true

# ---- start-up fails when the API port is taken --------------------------------
ip netns exec "$ns" python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 45873)); s.listen(1); time.sleep(120)' &
stop_on_exit $!
sleep 0.5
start_tv "$work/home-taken" "$work/tv-taken.log"
for i in $(seq 600); do
    shot error
    [ "$(pixel error 20 20)" = "$ink" ] && break
    sleep 0.05
done
sleep 0.5
shot error
[ "$(pixel error 20 20)" = "$ink" ] || fail "no receiver background after a failed start"
[ -z "$(decode error)" ] || fail "a code is offered although the receiver could not start"

if [ -n "${PIRVE_SCREENSHOT_DIR:-}" ]; then
    cp "$work"/{receiver,receiver-event,disclosure,error}.png "$PIRVE_SCREENSHOT_DIR"/
fi
echo "PASS: loading, then the receiver with payload $payload; code $code renewed as $new_code"
