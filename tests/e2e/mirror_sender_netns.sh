#!/usr/bin/env bash
# pirve-cli mirrors a virtual X screen to pirve-tv: each in a network
# namespace of its own, joined by a veth pair, each with its own Xvfb. The
# sender's screen shows a known moving picture; the television's screen is
# read back from screenshots. Checked:
#   - discovery and pairing by the code on the television's QR, then
#     `pirve-cli mirror`: the picture (its colour, and motion) is on the
#     television within 10 s; SIGINT sends the stop, exits 0, and the pairing
#     layout is back within 5 s; a killed sender is noticed within 5 s;
#   - an offer whose only video codecs the television cannot decode is
#     refused with 500 "receiver_error" and the reason;
#   - a television without an H.264 decoder is mirrored with VP8;
#   - a television with no video decoder at all still pairs and takes texts,
#     and refuses mirroring with a clear message.
#
#   bash tests/e2e/mirror_sender_netns.sh <build-dir>
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(realpath "${1:?usage: mirror_sender_netns.sh <build-dir>}")
here=$(realpath "$(dirname "$0")")
tv=$build/linux/pirve-tv
cli=$build/cli/pirve-cli

require_root
require_tools Xvfb import zbarimg ip curl python3
python3 -c 'import tkinter' 2>/dev/null || skip "python3-tk missing (scripts/deps installs it)"
require_built "$tv" "$cli"
magick=$(command -v convert-im6.q16 || command -v convert)

work=$(mktemp -d /tmp/pirve-mirror-send.XXXXXX)
on_exit rm -rf "$work"
on_exit keep_shots
keep_shots() { [ -z "${PIRVE_SCREENSHOT_DIR:-}" ] || cp "$work"/*.png "$PIRVE_SCREENSHOT_DIR"/ 2>/dev/null || true; }
failures=0
check() { # description, then a command that must succeed
    local what="$1"; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

tv_ns=$(netns_name ms-tv)
co_ns=$(netns_name ms-co)
# libnice skips interfaces named veth*, so the pair has names of its own.
netns_pair "$tv_ns" "$co_ns" mt0 mc0
tv_address=$PAIR_ADDRESS_A

start_xvfb - 1280x720 -br
co_display=$XVFB_DISPLAY
start_xvfb - 1920x1080 -br
tv_display=$XVFB_DISPLAY

# The sender's screen: orange with a white bar moving along the top.
DISPLAY=$co_display python3 "$here/mirror/screen_picture.py" moving '#e07020' &
stop_on_exit $!

# The television, with extra environment as NAME=value words.
television() { start_tv "$tv_ns" "$work/tv" "$work/tv.log" "$tv" "$@"; }

shots=0
shot() {
    shots=$((shots + 1))
    local file="$work/screen-$(printf %03d $shots).png"
    DISPLAY=$tv_display import -window root "$file"
    echo "$file"
}
qr() { zbarimg --raw -q "$1" 2>/dev/null | sed -e '$ { /^$/d }' || true; }
# Mean colour of the middle of the screen, where the sender's background shows.
middle() {
    "$magick" "$1" -gravity center -crop 300x300+0+0 +repage -scale '1x1!' \
        -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:
}
is_orange() { # within 30 of #e07020 on every channel
    read -r r g b < <(middle "$1")
    [ $((r > 194 && r < 255 && g > 82 && g < 142 && b > 2 && b < 62)) = 1 ]
}
# A signature of the top band, where the bar moves.
top_band() { "$magick" "$1" -crop 1920x140+0+0 +repage -format '%#' info:; }

# Waits until the screen shows the sender's picture; prints the seconds taken.
wait_for_picture() { # limit in seconds
    local start=$SECONDS file
    while [ $((SECONDS - start)) -lt "$1" ]; do
        file=$(shot)
        if is_orange "$file"; then echo $((SECONDS - start)); return 0; fi
        sleep 0.2
    done
    return 1
}
wait_for_pairing_layout() { # limit in seconds
    local start=$SECONDS file
    while [ $((SECONDS - start)) -lt "$1" ]; do
        file=$(shot)
        [ -n "$(qr "$file")" ] && return 0
        sleep 0.2
    done
    return 1
}
moving() { # distinct top bands among 10 screenshots
    local seen=() file
    for _ in $(seq 10); do
        file=$(shot)
        seen+=("$(top_band "$file")")
        sleep 0.1
    done
    [ "$(printf '%s\n' "${seen[@]}" | sort -u | wc -l)" -ge 4 ]
}

payload() { # the QR payload on the television's screen
    local text
    for _ in $(seq 300); do
        text=$(qr "$(shot)")
        [ -n "$text" ] && { echo "$text"; return 0; }
        sleep 0.1
    done
    fail "no QR on the television's screen (log: $(cat "$work/tv.log"))"
}
code_of() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])["code"])' "$1"; }
companion() { ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$work/co" LANG=C.UTF-8 DISPLAY="$co_display" "$cli" "$@"; }
pair_cli() { # once the television shows its code, it answers discovery
    local code
    code=$(code_of "$(payload)")
    companion discover >"$work/discover.out" || fail "discovery failed: $(cat "$work/discover.out")"
    companion pair 1 "$code" >/dev/null || fail "pairing by the code on screen failed"
}
mirror_start() { # starts pirve-cli mirror in the background
    ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$work/co" LANG=C.UTF-8 DISPLAY="$co_display" \
        "$cli" mirror >"$work/mirror.out" 2>"$work/mirror.err" &
    mirror_pid=$!
}

# ---- a television with every decoder ----------------------------------------------
television
pair_cli

mirror_start
if took=$(wait_for_picture 10); then
    echo "the picture was on the television after ${took} s"
    check "pirve-cli mirror: the sender's picture is on the television within 10 s" true
    check "the picture moves on the television" moving
else
    check "pirve-cli mirror: the sender's picture is on the television within 10 s" false
fi
sleep 1.5
check "pirve-cli prints frames sent and bitrate once a second" \
    grep -qE '^[0-9]+ frames sent \([0-9.]+ fps\), [0-9]+ kbit/s, (H264|VP8)$' "$work/mirror.out"
grep -m1 'frames sent' "$work/mirror.out" || true

kill -INT "$mirror_pid"
status=0
wait "$mirror_pid" || status=$?
stopped=$SECONDS
check "SIGINT: pirve-cli sends the stop and exits 0 (status $status)" test "$status" = 0
check "after the stop the pairing layout is back within 5 s" wait_for_pairing_layout 5
echo "pairing layout back after $((SECONDS - stopped)) s"

mirror_start
wait_for_picture 10 >/dev/null || true
kill -TERM "$mirror_pid"
status=0
wait "$mirror_pid" || status=$?
check "SIGTERM: exits 0 as well (status $status)" test "$status" = 0
wait_for_pairing_layout 5 >/dev/null || true

mirror_start
check "mirroring again" wait_for_picture 10
kill -KILL "$mirror_pid"
wait "$mirror_pid" 2>/dev/null || true
killed=$SECONDS
check "a killed sender: the pairing layout is back within 5 s" wait_for_pairing_layout 5
echo "pairing layout back after $((SECONDS - killed)) s"

# An offer of VP9 and AV1 only, with a token of its own.
token=$(ip netns exec "$co_ns" curl -sk --max-time 10 \
    -d "{\"code\":\"$(code_of "$(payload)")\",\"clientName\":\"curl\"}" "https://$tv_address:45873/v1/pair" \
    | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
python3 - "$work/vp9.json" <<'EOF'
import json, sys
sdp = "\r\n".join([
    "v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0",
    "a=group:BUNDLE 0", "a=msid-semantic: WMS s",
    "m=video 9 UDP/TLS/RTP/SAVPF 98 45", "c=IN IP4 0.0.0.0", "a=rtcp:9 IN IP4 0.0.0.0",
    "a=ice-ufrag:abcd", "a=ice-pwd:abcdefghijklmnopqrstuvwx",
    "a=fingerprint:sha-256 " + ":".join(["AB"] * 32), "a=setup:actpass", "a=mid:0",
    "a=sendonly", "a=msid:s t", "a=rtcp-mux",
    "a=rtpmap:98 VP9/90000", "a=fmtp:98 profile-id=0", "a=rtpmap:45 AV1/90000", ""])
json.dump({"sdp": sdp, "type": "offer"}, open(sys.argv[1], "w"))
EOF
reply=$(ip netns exec "$co_ns" curl -sk --max-time 15 -w '\n%{http_code}' -H "authorization: Bearer $token" \
    -H 'content-type: application/json' --data-binary @"$work/vp9.json" "https://$tv_address:45873/v1/mirror/offer")
check "an offer of VP9 and AV1 only is refused with 500 receiver_error and the reason ($reply)" \
    python3 -c 'import json,sys; b,s=sys.argv[1].rsplit("\n",1); d=json.loads(b)
assert s=="500" and d["error"]=="receiver_error" and "no video format" in d["message"], d' "$reply"
stop_tv

# ---- a television without an H.264 decoder ------------------------------------------
# Decoders out of autoplugging's reach (rank none), as if not installed.
no_h264="avdec_h264:NONE,openh264dec:NONE,vah264dec:NONE,vaapih264dec:NONE,v4l2h264dec:NONE,v4l2slh264dec:NONE"
no_vp8="vp8dec:NONE,avdec_vp8:NONE,vavp8dec:NONE,vaapivp8dec:NONE,v4l2vp8dec:NONE,v4l2slvp8dec:NONE"
television GST_PLUGIN_FEATURE_RANK="$no_h264"
pair_cli
mirror_start
check "without H.264: the picture is on the television within 10 s" wait_for_picture 10
sleep 1.5
check "without H.264: the sender encodes VP8" grep -q ', VP8$' "$work/mirror.out"
kill -INT "$mirror_pid"
wait "$mirror_pid" || true
stop_tv

# ---- a television with no video decoder -----------------------------------------------
television GST_PLUGIN_FEATURE_RANK="$no_h264,$no_vp8"
pair_cli
check "without decoders: texts still arrive" companion text "Merhaba"
status=0
# Bounded: a television that took the offer would keep it running.
timeout 60 ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$work/co" LANG=C.UTF-8 DISPLAY="$co_display" "$cli" \
    mirror >"$work/mirror.out" 2>"$work/mirror.err" || status=$?
check "without decoders: pirve-cli mirror fails (status $status)" test "$status" = 1
check "without decoders: the reason is given ($(cat "$work/mirror.err"))" \
    grep -q 'mirroring is unavailable on this television' "$work/mirror.err"
kill -0 "$TV_PID" 2>/dev/null || fail "pirve-tv is gone (log: $(cat "$work/tv.log"))"

echo "$failures failed"
[ "$failures" -eq 0 ]
