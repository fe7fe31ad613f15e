#!/usr/bin/env bash
# A pairing made through the screens, with real input events: pirve-tv runs in
# one network namespace on a virtual X screen of its own, the desktop pirve in
# another on its own screen, the two joined by a veth pair (discovery by a
# real broadcast). The television's code is read from its screen (the QR code,
# by zbarimg); the companion is driven with xdotool like a user: the search
# button, the television's tile, the code typed into the dialog, "Bağlan".
# Progress is told by the colours on the companion's screen: the filled
# search button, the mint disc of a tile, the dialog's scrim, the home
# screen's three card tints with the notice banner. The television, paired,
# shows a fresh code.
#
# Then a second app with nothing stored, on a screen of its own, pairs by a
# typed address ("Adresle bağlan") without a search: first the address of
# someone in between who presents another certificate than the one its answer
# names, which is refused with the message saying so (read from the app's
# accessibility tree) and nothing stored; then the television's own address,
# which pairs and stores the television's certificate as the pin.
#
# Usage: companion_screens_xvfb.sh <build-dir>. With PIRVE_SCREENSHOT_DIR set,
# the screenshots taken along the way are copied there (also on failure).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=${1:?usage: companion_screens_xvfb.sh <build-dir>}
tv=$build/linux/pirve-tv
desktop=$build/linux/pirve

require_root
require_tools Xvfb import zbarimg xdotool python3 ip openssl
require_accessibility
require_built "$tv" "$desktop"
use_palette "$build"

work=$(mktemp -d)
on_exit rm -rf "$work"
tv_ns=$(netns_name cs-tv)
co_ns=$(netns_name cs-co)
on_fail show_logs "$work"
on_fail keep_screenshots "$work"

# ---- two namespaces, one link ------------------------------------------------
netns_pair "$tv_ns" "$co_ns"

# ---- a virtual screen in each namespace ----------------------------------------
start_xvfb "$tv_ns" 1920x1080 -br
tv_display=$XVFB_DISPLAY
start_xvfb "$co_ns" 1280x720 -br
co_display=$XVFB_DISPLAY

on_tv() { ip netns exec "$tv_ns" env DISPLAY="$tv_display" "$@"; }
on_co() { ip netns exec "$co_ns" env DISPLAY="$co_display" "$@"; }
shot_tv() { on_tv import -window root "$work/$1.png"; }
shot_co() { on_co import -window root "$work/$1.png"; }

click() { on_co xdotool mousemove --sync "$1" "$2" click 1; }
# Waits until `test` holds for a fresh screenshot `name` of the companion.
await_co() { # name seconds description test...
    local name=$1 seconds=$2 what=$3; shift 3
    for _ in $(seq $(( seconds * 5 ))); do
        shot_co "$name"
        "$@" && return 0
        sleep 0.2
    done
    fail "$what"
}


# ---- the television --------------------------------------------------------------
mkdir -p "$work/tv/run" "$work/co/run"
chmod 700 "$work/tv/run" "$work/co/run"
on_tv env -i PATH="$PATH" HOME="$work/tv" DISPLAY="$tv_display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/tv/run" \
    QT_LOGGING_RULES='pirve.server.debug=true' "$tv" >"$work/tv.log" 2>&1 &
tv_pid=$!
stop_on_exit "$tv_pid"
read_code() { # shot -> the code in the QR on the television's screen
    zbarimg --raw -q "$work/$1.png" 2>/dev/null | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["code"])'
}
code=
for _ in $(seq 300); do
    shot_tv tv_ready
    code=$(read_code tv_ready 2>/dev/null) && [ -n "$code" ] && break
    sleep 0.1
done
[ -n "$code" ] || fail "no pairing code on the television's screen"
echo "the television shows $code"

# ---- the companion: connect screen, search, tile ----------------------------------------
on_co env -i PATH="$PATH" HOME="$work/co" DISPLAY="$co_display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/co/run" \
    "$desktop" >"$work/co.log" 2>&1 &
stop_on_exit $!
has_button() { [ "$(colour_count "$work/connect.png" $palette_forest)" -gt 4000 ]; }
await_co connect 30 "no search button on the companion's screen" has_button
read -r bx by < <(colour_centre "$work/connect.png" $palette_forest)
click "$bx" "$by"

# A tile: a mint disc below the button (the mark's own mint is above it).
below="1280x$(( 720 - by - 30 ))+0+$(( by + 30 ))"
has_tile() { [ "$(colour_count "$work/found.png" $palette_mint "$below")" -gt 500 ]; }
await_co found 15 "the search listed no television" has_tile
read -r tx ty < <(colour_centre "$work/found.png" $palette_mint "$below")

# ---- the dialog: five digits do nothing, then the code ----------------------------------
scrim() { [ "$(colour_count "$work/$1.png" $palette_paper 40x40+0+0)" -eq 0 ]; }
no_scrim() { [ "$(colour_count "$work/$1.png" $palette_paper 40x40+0+0)" -gt 0 ]; }
click "$tx" "$ty"
await_co dialog 10 "the tile opened no dialog" scrim dialog
on_co xdotool type --delay 60 "${code:0:5}"
# "Bağlan": the lowest forest on the screen (the field's focus line is forest
# too; what lies under the scrim is shaded).
read -r w h x y < <(colour_box "$work/dialog.png" $palette_forest)
read -r ax ay < <(colour_centre "$work/dialog.png" $palette_forest "1280x50+0+$(( y + h - 50 ))")
sleep 0.3
shot_co dialog_five
click "$ax" "$ay"
await_co after_five 10 "five characters did not just close the dialog" no_scrim after_five
sleep 1
shot_co after_five
has_tile_after() { [ "$(colour_count "$work/after_five.png" $palette_mint "$below")" -gt 500 ]; }
has_tile_after || fail "five characters left the connect screen"
[ "$(colour_count "$work/after_five.png" $palette_notice_tint)" -eq 0 ] || fail "five characters changed the messages"

click "$tx" "$ty"
await_co dialog 10 "the tile did not open the dialog again" scrim dialog
on_co xdotool type --delay 60 "$code"
sleep 0.3
shot_co dialog_code
click "$ax" "$ay"
on_co xdotool mousemove 1 1 # off the cards, whose tint changes under the pointer

# ---- home screen --------------------------------------------------------------------------------
home() {
    [ "$(colour_count "$work/home.png" $palette_send_tint)" -gt 5000 ] && [ "$(colour_count "$work/home.png" $palette_remote_tint)" -gt 5000 ] \
        && [ "$(colour_count "$work/home.png" $palette_text_tint)" -gt 5000 ] && [ "$(colour_count "$work/home.png" $palette_notice_tint)" -gt 2000 ]
}
await_co home 30 "no home screen with the three cards and the notice after pairing" home

# The television took the pairing: its code is a new one now.
new_code=
for _ in $(seq 100); do
    shot_tv tv_paired
    new_code=$(read_code tv_paired 2>/dev/null) && [ -n "$new_code" ] && [ "$new_code" != "$code" ] && break
    sleep 0.1
done
if [ -z "$new_code" ] || [ "$new_code" = "$code" ]; then
    # What the screen held, and whether the television still runs: a code
    # not drawn again, a QR code no longer readable and a television gone
    # look alike from here.
    kill -0 "$tv_pid" 2>/dev/null && echo "pirve-tv still runs" >&2 || echo "pirve-tv is gone" >&2
    echo "--- what a scan for every kind of barcode finds on the television's screen:" >&2
    command zbarimg -q "$work/tv_paired.png" >&2 2>/dev/null || echo "(none readable)" >&2
    echo "white pixels (the code's card): $(colour_count "$work/tv_paired.png" 255,255,255)" >&2
    echo "--- the television's loop stalls:" >&2
    stalls=$(grep -h "held up" "$work/tv.log" | tail -n 5) || true
    echo "${stalls:-(none over the threshold)}" >&2
    fail "the television still shows $code"
fi

# ---- pairing by a typed address, in a second app with nothing stored ------------------------------
# The television's certificate, as its QR code names it: what the pin must be.
fingerprint=$(zbarimg --raw -q "$work/tv_paired.png" 2>/dev/null \
    | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["device"]["tlsFingerprint"])') || true
[ -n "$fingerprint" ] || fail "no certificate fingerprint in the television's QR code"

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# A screen of its own, and the accessibility bus: a refusal and any other
# failure look the same in pixels, its message tells them apart.
start_xvfb "$co_ns" 1280x720 -br
co_display=$XVFB_DISPLAY
mkdir -p "$work/co2"
start_accessibility_bus "$co_ns" "$co_display" "$work/co2" "$work/co2/run" "$work"
on_co env -i PATH="$PATH" HOME="$work/co2" DISPLAY="$co_display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/co2/run" \
    DBUS_SESSION_BUS_ADDRESS="$SESSION_BUS" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$desktop" >"$work/co2.log" 2>&1 &
stop_on_exit $!
probe() { on_co env DBUS_SESSION_BUS_ADDRESS="$SESSION_BUS" /usr/bin/python3 "$here/desktop/atspi_probe.py" "$@"; }
app_pid=
for _ in $(seq 100); do
    app_pid=$(probe apps 2>/dev/null | awk -F'\t' '$2 == "Pirve" { print $1; exit }') && [ -n "$app_pid" ] && break
    sleep 0.2
done
[ -n "$app_pid" ] || fail "the second app never joined the accessibility bus"
show_tree() { echo "--- the second app's accessibility tree" >&2; probe tree "$app_pid" >&2; }
on_fail show_tree
await_node() { # role text seconds: an object of that role whose name holds the text
    for _ in $(seq $(( $3 * 5 ))); do
        probe tree "$app_pid" 2>/dev/null | awk -F'\t' -v role="$1" -v text="$2" \
            '$1 == role && index($2, text) { found = 1 } END { exit !found }' && return 0
        sleep 0.2
    done
    fail "no $1 with \"$2\" on the second app's screen"
}
# "Adresle bağlan", the address and Enter (on to the code), the code, "Bağlan".
pair_at() { # address code shot
    local at w h x y bx by
    at=$(probe find "$app_pid" "push button" "Adresle bağlan") || fail "no \"Adresle bağlan\" to click"
    click $at
    await_co "$3" 10 "\"Adresle bağlan\" opened no dialog" scrim "$3"
    on_co xdotool type --delay 60 "$1"
    on_co xdotool key Return
    on_co xdotool type --delay 60 "$2"
    # "Bağlan": the lowest forest on the screen, as above (the dialog is not
    # in the accessibility tree).
    read -r w h x y < <(colour_box "$work/$3.png" $palette_forest)
    read -r bx by < <(colour_centre "$work/$3.png" $palette_forest "1280x50+0+$(( y + h - 50 ))")
    sleep 0.3
    click "$bx" "$by"
    on_co xdotool mousemove 1 1
}
await_node "push button" "Adresle bağlan" 30

# Someone in between: its own certificate, an answer naming the television's.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=tv -days 2 -keyout "$work/mitm.key" -out "$work/mitm.pem" 2>/dev/null
ip netns exec "$co_ns" python3 "$here/discovery/mitm.py" 127.0.0.1 45990 "$work/mitm.pem" "$work/mitm.key" \
    "$fingerprint" "$work/mitm.log" &
stop_on_exit $!
for _ in $(seq 50); do
    ip netns exec "$co_ns" bash -c 'echo >/dev/tcp/127.0.0.1/45990' 2>/dev/null && break
    sleep 0.1
done
pair_at 127.0.0.1:45990 "$new_code" addr_mitm_dialog
await_node alert "Bu adresteki cihazın sertifikası TV’nin bildirdiğiyle aynı değil; eşleşme reddedildi." 20
shot_co addr_refused
grep -q '^POST /v1/pair' "$work/mitm.log" 2>/dev/null || fail "the pairing request never reached the one in between"
no_scrim addr_refused || fail "the dialog is still open after the refusal"
[ "$(colour_count "$work/addr_refused.png" $palette_error_tint)" -gt 2000 ] || fail "no error banner after the refusal"
[ "$(colour_count "$work/addr_refused.png" $palette_send_tint)" -lt 5000 ] || fail "the home screen came up after the refusal"
! grep -rqs "$fingerprint" "$work/co2" || fail "the refused pairing was stored"

# The television's own address pairs, and the pin is its certificate.
pair_at "$PAIR_ADDRESS_A" "$new_code" addr_dialog
await_co home 30 "no home screen after pairing by the television's address" home
grep -rqs "$fingerprint" "$work/co2" || fail "the stored pairing does not pin the television's certificate"
third_code=
for _ in $(seq 100); do
    shot_tv tv_paired_again
    third_code=$(read_code tv_paired_again 2>/dev/null) && [ -n "$third_code" ] && [ "$third_code" != "$new_code" ] && break
    sleep 0.1
done
[ -n "$third_code" ] && [ "$third_code" != "$new_code" ] || fail "the television did not take the pairing by address"

keep_screenshots "$work"
echo "PASS: paired through the screens with $code, then by the address $PAIR_ADDRESS_A with $new_code after refusing the one in between (the television now shows $third_code)"
