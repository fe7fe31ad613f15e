#!/usr/bin/env bash
# The main job, end to end. A television: pirve-tv on a virtual X screen in
# network namespace A, with a HOME of its own. A companion: pirve-cli in
# namespace B, with a HOME of its own. A veth pair joins them.
#
#  1. The pairing code is read off the TV's screen (screenshot + zbarimg).
#  2. The CLI finds the TV by broadcast and pairs with that code; the code on
#     the screen changes.
#  3. The CLI sends a folder with nested, non-ASCII, spaced and hostile names
#     and a large file; the CLI is killed while the large file is on its way,
#     sent again, and the transfer resumes (the companion's link carries about
#     the missing part only, not the whole file).
#  4. Every file under the TV's "Received" folder has the SHA-256 of its source
#     and is where the TV says it keeps that source's name; nothing else is
#     there.
#  5. A text and a remote key: the CLI succeeds and the screen's event line
#     changes each time.
#
# Usage: main_job.sh <build-dir>. PIRVE_SCREENSHOT_DIR, when set, receives the
# screenshots.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=${1:?usage: main_job.sh <build-dir>}
tv=$build/linux/pirve-tv
cli=$build/cli/pirve-cli
here=$(cd "$(dirname "$0")" && pwd)

require_root
require_tools Xvfb import zbarimg python3 ip tc sha256sum
require_built "$tv" "$cli"
# ImageMagick's own tools (a differently named convert may shadow it in PATH).
magick=$(command -v convert-im6.q16 || command -v convert)
compare=$(command -v compare-im6.q16 || command -v compare)

work=$(mktemp -d)
on_exit rm -rf "$work"
chmod 755 "$work"
nsA=$(netns_name mjA)
nsB=$(netns_name mjB)
tvHome=$work/tv
cliHome=$work/companion
received=$tvHome/Documents/Received
source=$work/src/Tatil
started=$(date +%s)

keep_shots() { [ -n "${PIRVE_SCREENSHOT_DIR:-}" ] && cp "$work"/*.png "$PIRVE_SCREENSHOT_DIR"/ 2>/dev/null || true; }
fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 30 "$log"; } >&2; done
    keep_shots
    exit 1
}
step() { echo "[$(( $(date +%s) - started ))s] $*"; }

# ---- two namespaces, one link ------------------------------------------------
netns_pair "$nsA" "$nsB" tv0 cmp0
tvAddress=$PAIR_ADDRESS_A

# ---- the television ------------------------------------------------------------
mkdir -p "$cliHome"
start_xvfb "$nsA" 1920x1080 -br
display=$XVFB_DISPLAY
start_tv "$nsA" "$tvHome" "$work/tv.log" "$tv"

shot() { ip netns exec "$nsA" env DISPLAY="$display" import -window root "$work/$1.png"; }
decode() { zbarimg --raw -q "$work/$1.png" 2>/dev/null | sed -e '$ { /^$/d }'; }
json_get() { # json key... : one member, followed down the keys
    python3 -c 'import json, sys
value = json.loads(sys.argv[1])
for key in sys.argv[2:]:
    value = value[key]
print(value)' "$@"
}
# The information column (left of the pairing card), where the event line is.
column() { "$magick" "$work/$1.png" -crop 1400x1080+0+0 +repage "$work/$2.png"; }
same_image() { "$compare" -metric AE "$work/$1.png" "$work/$2.png" null: 2>/dev/null; }

# Waits until the screen's QR code decodes to a payload other than $1.
read_payload() {
    local payload=
    for _ in $(seq 300); do
        shot screen
        payload=$(decode screen) || true
        [ -n "$payload" ] && [ "$payload" != "${1:-}" ] && { echo "$payload"; return 0; }
        sleep 0.1
    done
    return 1
}

step "waiting for the TV's pairing code on screen"
payload=$(read_payload) || fail "no QR code on the TV's screen"
cp "$work/screen.png" "$work/1-ready.png"
code=$(json_get "$payload" code)
[ "$(json_get "$payload" device host)" = "$tvAddress" ] || fail "the QR names another address: $payload"
step "code on screen: $code"

# ---- the companion: search and pair ------------------------------------------
pirve_cli() {
    ip netns exec "$nsB" env -i PATH="$PATH" HOME="$cliHome" LANG=C.UTF-8 "$cli" "$@"
}

pirve_cli discover >"$work/discover.log" 2>&1 || fail "discover failed"
grep -Eq "^1  Rudod OZ  $tvAddress:45873\$" "$work/discover.log" || fail "discover did not list the TV"
pirve_cli pair 1 "$code" >"$work/pair.log" 2>&1 || fail "pairing with the code from the screen failed"
[ "$(cat "$work/pair.log")" = "Rudod OZ bağlandı." ] || fail "pairing said: $(cat "$work/pair.log")"
pirve_cli status >"$work/status.log" 2>&1 || fail "status after pairing failed"
new_payload=$(read_payload "$payload") || fail "the QR did not change after the pairing"
cp "$work/screen.png" "$work/2-paired.png"
new_code=$(json_get "$new_payload" code)
[ "$new_code" != "$code" ] || fail "the screen still offers the used code"
step "paired; the screen now offers $new_code"

# ---- the folder ----------------------------------------------------------------------
# Nested, non-ASCII, spaced and hostile names, a link that must not be
# followed, an empty folder, and one large file.
big_rel='video/büyük film.mp4'
big_size=$(( 384 * 1024 * 1024 ))
python3 - "$source" "$big_rel" "$big_size" <<'EOF'
import os, sys
root, big, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = {
    'Fotoğraflar/ğüş ı.txt': b'turkish letters\n',
    'Fotoğraflar/2024/Tatil Fotoğrafları\\IMG 1.jpg': os.urandom(70000),
    'with space/a b.txt': b'spaced\n',
    '..\\x.txt': b'dots and a backslash\n',
    'deep/a\\b\\c.txt': b'backslashes in a name\n',
    'deep/..\\..\\escape.txt': b'tries to climb\n',
    'deep/er/still/😀 gülümse.png': os.urandom(5000),
    '.hidden': b'hidden\n',
    'zero.bin': b'',
}
for rel, data in files.items():
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, 'wb').write(data)
os.makedirs(os.path.join(root, 'boş klasör/iç'), exist_ok=True)
os.symlink('/etc/hostname', os.path.join(root, 'link.txt'))
os.symlink('/etc', os.path.join(root, 'deep/etc'))
path = os.path.join(root, big)
os.makedirs(os.path.dirname(path), exist_ok=True)
with open(path, 'wb') as out:
    left = size
    while left:
        n = min(left, 8 << 20)
        out.write(os.urandom(n))
        left -= n
EOF
# What the television holds of a name, and where, it says itself (HEAD
# /v1/file as the paired CLI): the test never works out a stored path.
pairing=$cliHome/.local/share/pirve/secure/paired_tv_v1
received_py() { ip netns exec "$nsB" python3 "$here/main_job/received.py" "$1" "$pairing" "${@:2}"; }
held_on_tv() { received_py held "$big_rel" 2>/dev/null || echo 0; }

# ---- first run, cut off while the large file is on its way ---------------------
# The link is slowed for this run only, so that the cut surely comes mid-file.
ip netns exec "$nsB" tc qdisc add dev cmp0 root tbf rate 800mbit burst 512kb latency 200ms
step "sending the folder; the CLI will be killed mid-file"
ip netns exec "$nsB" env -i PATH="$PATH" HOME="$cliHome" LANG=C.UTF-8 "$cli" send-folder "$source" \
    >"$work/send-1.log" 2>&1 &
sender=$!
stop_on_exit "$sender"
held=0
for _ in $(seq 1200); do
    held=$(held_on_tv)
    [ "$held" -ge $(( big_size / 4 )) ] && break
    kill -0 "$sender" 2>/dev/null || break
    sleep 0.05
done
kill -0 "$sender" 2>/dev/null || fail "the CLI ended before it could be cut (the TV held $held bytes)"
[ "$held" -lt "$big_size" ] || fail "the large file was complete before the cut"
kill -9 "$sender"
wait "$sender" 2>/dev/null || true
# What arrived before the cut is written out; then the size stays.
previous=-1
for _ in $(seq 100); do
    cut=$(held_on_tv)
    [ "$cut" = "$previous" ] && break
    previous=$cut
    sleep 0.3
done
[ "$cut" -gt 0 ] && [ "$cut" -lt "$big_size" ] || fail "after the cut the TV holds $cut of $big_size bytes"
ip netns exec "$nsB" tc qdisc del dev cmp0 root
step "cut at $cut of $big_size bytes"

# ---- second run resumes ----------------------------------------------------------
tx() { ip netns exec "$nsB" cat /sys/class/net/cmp0/statistics/tx_bytes; }
before=$(tx)
pirve_cli send-folder "$source" >"$work/send-2.log" 2>&1 || fail "the second run failed"
after=$(tx)
sent=$(( after - before ))
missing=$(( big_size - cut ))
[ "$(tail -n1 "$work/send-2.log")" = "Klasör aktarımı tamamlandı." ] || fail "the second run did not complete"
# The other small files come to well under 1 MiB; TLS and TCP add a few per cent.
[ "$sent" -ge "$missing" ] || fail "the link carried $sent bytes, less than the $missing missing"
[ "$sent" -le $(( missing + missing / 20 + 2 * 1024 * 1024 )) ] \
    || fail "the link carried $sent bytes for $missing missing: the transfer started again from the beginning"
step "resumed: $sent bytes on the link for $missing missing"

# ---- the television's tree ---------------------------------------------------------
received_py compare "$source" "$received" >"$work/compare.log" 2>&1 \
    || fail "the received tree differs: $(cat "$work/compare.log")"
step "received tree: $(tail -n1 "$work/compare.log")"

# A third run sends nothing: every file is already there in full.
before=$(tx)
pirve_cli send-folder "$source" >"$work/send-3.log" 2>&1 || fail "the third run failed"
sent=$(( $(tx) - before ))
[ "$sent" -lt $(( 1024 * 1024 )) ] || fail "a complete folder was sent again ($sent bytes)"

# ---- text and key: the event line follows ------------------------------------------
settle_shot() { # name: a screenshot once two in a row agree
    for _ in $(seq 50); do
        shot "$1"; column "$1" "$1-col"
        sleep 0.2
        shot "$1-again"; column "$1-again" "$1-col-again"
        same_image "$1-col" "$1-col-again" && return 0
    done
    return 1
}
# The large file is named as a video: it is opened on arrival in front of the
# pairing layout (and says it cannot be played), so the code is not readable.
settle_shot 3-files || fail "the screen does not settle after the files"
[ -z "$(decode 3-files)" ] || fail "the pairing layout stayed in front after a video arrived"
# A text is seen over what is shown.
pirve_cli text "Merhaba dünya — https://example.org/?q=ç" >"$work/text.log" 2>&1 || fail "text failed"
changed=
for _ in $(seq 50); do
    settle_shot 4-text && ! same_image 3-files-col 4-text-col && { changed=1; break; }
    sleep 0.1
done
[ -n "$changed" ] || fail "the screen did not change after the text"
# Back gives the screen to the pairing layout, whose event line then follows the keys.
pirve_cli key back >"$work/back.log" 2>&1 || fail "key back failed"
for _ in $(seq 50); do
    settle_shot 4-back && [ -n "$(decode 4-back)" ] && break
    sleep 0.1
done
[ "$(decode 4-back)" = "$new_payload" ] || fail "back did not bring the pairing layout with its code"
pirve_cli key volumeUp >"$work/key.log" 2>&1 || fail "key failed"
changed=
for _ in $(seq 50); do
    settle_shot 5-key && ! same_image 4-back-col 5-key-col && { changed=1; break; }
    sleep 0.1
done
[ -n "$changed" ] || fail "the screen did not change after the key"
# The code on screen is still the one issued after the pairing.
[ "$(decode 5-key)" = "$new_payload" ] || fail "the pairing code changed without a pairing"

keep_shots
step "PASS: discovered, paired with $code from the screen, folder sent with a resumed cut at $cut bytes, text and key shown"
