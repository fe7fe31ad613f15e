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
# Usage: companion_screens_xvfb.sh <build-dir>. With PIRVE_SCREENSHOT_DIR set,
# the screenshots taken along the way are copied there (also on failure).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=${1:?usage: companion_screens_xvfb.sh <build-dir>}
tv=$build/linux/pirve-tv
desktop=$build/linux/pirve

require_root
require_tools Xvfb import zbarimg xdotool python3 ip
require_built "$tv" "$desktop"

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
    "$tv" >"$work/tv.log" 2>&1 &
stop_on_exit $!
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
[ -n "$new_code" ] && [ "$new_code" != "$code" ] || fail "the television still shows $code"

keep_screenshots "$work"
echo "PASS: paired through the screens with $code (the television now shows $new_code)"
