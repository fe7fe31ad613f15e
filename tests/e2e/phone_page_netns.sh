#!/usr/bin/env bash
# A phone without the app sends to pirve-tv through the page the television
# serves: headless Chromium with a phone's screen and user agent in one
# network namespace, pirve-tv under Xvfb in another. The phone's address is
# read from the second QR code on the television's screen; the page pairs,
# sends three files (one of 300 MB) through its file input, is closed in the
# middle of the big one and opened again, and continues where the
# television's copy ends, the pieces going over the page's upload socket
# (WebSocket); a fourth file goes from a page whose socket cannot open, over
# HTTP. Every file arrives whole; the link carries the
# missing bytes and little more; a capture of the link holds neither a
# marker written into the files nor the pairing secret; the text and the
# remote keys reach the television as events.
#
#   bash tests/e2e/phone_page_netns.sh <build-dir>
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(realpath "${1:?usage: phone_page_netns.sh <build-dir>}")
source_dir=$(realpath "$(dirname "$0")/..")
tv=$build/linux/pirve-tv

require_root
require_tools Xvfb import zbarimg node npm ip tcpdump sha256sum python3 /usr/bin/chromium
require_built "$tv"
[ -r /usr/share/nodejs/tweetnacl/nacl-fast.min.js ] || skip "node-tweetnacl missing (scripts/deps installs it)"

modules=$(puppeteer_modules "$build")

work=$(mktemp -d /tmp/pirve-phone.XXXXXX)
on_exit rm -rf "$work"
on_fail show_logs "$work" 40
tv_ns=$(netns_name ph-tv)
phone_ns=$(netns_name ph-phone)
netns_pair "$tv_ns" "$phone_ns" pv0 pv1
tv_address=$PAIR_ADDRESS_A

start_xvfb - 1920x1080 -br
# The phone page's events, as the listener reports them.
start_tv "$tv_ns" "$work/tv" "$work/tv.log" "$tv" QT_LOGGING_RULES=pirve.server.debug=true

# ---- the phone QR code beside the pairing one -------------------------------------
url=$(phone_qr - "$XVFB_DISPLAY" "$work/screen.png") || fail "no phone QR code on the television's screen"
case "$url" in
    "http://$tv_address:45875/#"*.*) ;;
    *) fail "the phone QR code holds $url" ;;
esac
secret=${url##*.}
[ "${#secret}" -ge 22 ] || fail "the pairing secret is too short: $secret"
echo "phone address: ${url%%#*}#…"

# ---- the files: a marker in each, one of 300 MB -------------------------------
marker="PIRVE-MARKER-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mkdir -p "$work/phone"
for i in $(seq 2000); do echo "$marker satır $i"; done >"$work/phone/not defteri.txt"
{ echo "$marker"; head -c $((2 * 1024 * 1024)) /dev/urandom; echo "$marker"; } >"$work/phone/IMG_0001.jpg"
{ echo "$marker"; head -c $((300 * 1024 * 1024)) /dev/urandom; echo "$marker"; } >"$work/phone/VID_0002.mp4"
{ echo "$marker"; head -c $((6 * 1024 * 1024)) /dev/urandom; echo "$marker"; } >"$work/phone/ses kaydi.m4a"
big_size=$(file_size "$work/phone/VID_0002.mp4")
received=$work/tv/Documents/Received

# Every byte between the two, from the page's first request to the last key.
ip netns exec "$phone_ns" tcpdump -i pv1 -U -s 0 -B 131072 -w "$work/link.pcap" tcp port 45875 2>"$work/tcpdump.log" &
tcpdump_pid=$!
stop_on_exit "$tcpdump_pid"
for _ in $(seq 50); do grep -q 'listening on' "$work/tcpdump.log" && break; sleep 0.1; done

mkdir -p "$work/profile"
ip netns exec "$phone_ns" env NODE_PATH="$modules/node_modules" HOME="$work" URL="$url" \
    FILES="$work/phone/not defteri.txt:$work/phone/IMG_0001.jpg:$work/phone/VID_0002.mp4" \
    BIG="$work/phone/VID_0002.mp4" RECEIVED="$received" LINK=pv1 CUT_AT=$((80 * 1024 * 1024)) \
    FALLBACK="$work/phone/ses kaydi.m4a" TV_LOG="$work/tv.log" \
    PROFILE="$work/profile" node "$source_dir/e2e/phone/scenario.js" >"$work/figures.json" 2>"$work/scenario.log" \
    || fail "the phone's scenario failed: $(tail -5 "$work/scenario.log")"
_pirve_stop "$tcpdump_pid"
echo "figures: $(cat "$work/figures.json")"

# ---- what arrived ----------------------------------------------------------
for name in "not defteri.txt" IMG_0001.jpg VID_0002.mp4 "ses kaydi.m4a"; do
    [ -f "$received/$name" ] || fail "$name did not arrive (Received: $(ls "$received" 2>&1))"
    [ "$(sha256sum <"$received/$name")" = "$(sha256sum <"$work/phone/$name")" ] || fail "$name arrived changed"
done
[ "$(ls "$received" | wc -l)" = 4 ] || fail "more than the four files in Received: $(ls "$received")"

python3 - "$work/figures.json" "$big_size" <<'EOF' || fail "the resumed upload was not a continuation"
import json, sys
f = json.load(open(sys.argv[1]))
big = int(sys.argv[2])
assert '#' not in f['addressAfterPairing'], f   # the secret left the address bar
assert f['stored'], f
held = f['heldAtCut']
assert 0 < held < big, f
missing = big - held
assert f['resumedLinkBytes'] <= missing * 1.05, (f['resumedLinkBytes'], missing)
assert f['fileStates'] == ['Zaten televizyonda', 'Zaten televizyonda', 'Gönderildi'], f
# A page whose upload socket cannot open sent its file all the same, over HTTP.
assert f['fallbackTried'] and f['fallbackState'] == 'Gönderildi' and f['fallbackSockets'] == 0, f
print(f"cut at {held} of {big} bytes; {f['resumedLinkBytes']} bytes on the link for the {missing} missing")
EOF

# ---- the capture holds neither the marker nor the secret ---------------------
[ -s "$work/link.pcap" ] || fail "nothing was captured"
python3 - "$work/link.pcap" "$marker" "$secret" <<'EOF' || fail "the capture shows what the seal should hide"
import base64, mmap, sys
with open(sys.argv[1], 'rb') as f:
    data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
marker, secret = sys.argv[2].encode(), sys.argv[3]
raw = base64.urlsafe_b64decode(secret + '=' * (-len(secret) % 4))
assert len(data) > 250_000_000, len(data)  # the uploads are in it (a loaded machine may drop some)
assert data.find(b'GET / HTTP/1.1') >= 0  # and so is the page's first request
for what, needle in (('marker', marker), ('secret', secret.encode()), ('raw secret', raw)):
    assert data.find(needle) < 0, what
EOF

# ---- events: the pairing by name, the three files, the text, the keys -----------
events=$(grep -o 'phone event: .*' "$work/tv.log" || true)
for expected in '"paired" "Pixel 8"' '"file" "not defteri.txt"' '"file" "IMG_0001.jpg"' '"file" "VID_0002.mp4"' \
    '"text"' '"remote" "volumeUp"' '"remote" "select"' '"remote" "back"'; do
    grep -qF "phone event: $expected" <<<"$events" || fail "no event $expected (events: $events)"
done
# Each file is reported once: the cut reported nothing.
[ "$(grep -c '"file" "VID_0002.mp4"' <<<"$events")" = 1 ] || fail "the big file was reported more than once"
# The pieces went over the upload socket, which refused none of them.
grep -q 'phone upload socket open' "$work/tv.log" || fail "the page never sent over the upload socket"
! grep -q 'phone upload .*refused' "$work/tv.log" || fail "the upload socket refused: $(grep -m3 'refused' "$work/tv.log")"
kill -0 "$TV_PID" 2>/dev/null || fail "pirve-tv is gone"
echo "PASS"
