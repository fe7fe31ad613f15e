#!/usr/bin/env bash
# The Windows program with the real engine, end to end against the Linux
# television: pirve-tv on a virtual screen in network namespace A, pirve.exe
# under Wine on a virtual screen of its own in namespace B, the two joined by
# a veth pair (discovery by real broadcast). Driven like a user, with
# xdotool, and checked by the colours on the screens:
#  - the connect screen is drawn: the paper page, the app mark above the
#    search button on the left, no plain fill;
#  - "Yakındaki TV’leri bul" lists the television (a mint tile), its tile
#    opens the code dialog (the scrim), the code read from the television's
#    QR code pairs: the home screen's three cards and the notice, and the
#    television shows a new code;
#  - a text typed on the text page reaches the television: its event line
#    (read over AT-SPI from the television's accessibility tree);
#  - a file chosen through the Windows file dialog arrives under Received
#    with the right SHA-256, and the television's event line names it;
#  - pirve.exe closed (exit code 0) and started again opens on the home
#    screen: the pairing was kept in Credential Manager.
#
# Usage: windows_companion_wine.sh <build-dir>. With PIRVE_SCREENSHOT_DIR
# set, the screenshots are copied there (also on failure).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(realpath "${1:?usage: windows_companion_wine.sh <build-dir>}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tv=$build/linux/pirve-tv
bundle=$build/host/bundle
probe_exe=$build/host/test-support/host_probe.exe
atspi=$here/desktop/atspi_probe.py

require_windows_engine "$build"
require_root
require_tools wine wineserver wineboot Xvfb xdotool import zbarimg sha256sum ip
require_accessibility
require_built "$tv" "$bundle/pirve.exe" "$probe_exe"
use_palette "$build"

work=$(mktemp -d /tmp/pirve-wine.XXXXXX)
on_exit rm -rf "$work"
chmod 755 "$work"
tv_ns=$(netns_name wc-tv)
co_ns=$(netns_name wc-co)
on_fail show_logs "$work"
on_fail keep_screenshots "$work"

# ---- two namespaces, one link ------------------------------------------------------
netns_pair "$tv_ns" "$co_ns"

# ---- the television, with its accessibility tree on a bus of its own -----------------
start_xvfb "$tv_ns" 1920x1080 -br
tv_display=$XVFB_DISPLAY
start_accessibility_bus "$tv_ns" "$tv_display" "$work/tv" "$work/tv/run" "$work"
on_tv() {
    ip netns exec "$tv_ns" env DISPLAY="$tv_display" DBUS_SESSION_BUS_ADDRESS="$SESSION_BUS" \
        XDG_RUNTIME_DIR="$work/tv/run" HOME="$work/tv" "$@"
}
start_tv "$tv_ns" "$work/tv" "$work/tv.log" "$tv" DBUS_SESSION_BUS_ADDRESS="$SESSION_BUS" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

read_payload() { screen_qr "$tv_ns" "$tv_display" "$work/tv_screen.png" "${1:-}"; }
code_of() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["code"])' "$1"; }
payload=$(read_payload) || fail "no QR code on the television's screen"
code=$(code_of "$payload")
# The line under the television's code that words its last event.
tv_says() { # text seconds
    for _ in $(seq $(($2 * 4))); do
        local tree
        tree=$(on_tv "$atspi" tree "$TV_PID" 2>/dev/null) || true
        grep -qxF "label	$1" <<<"$tree" && return 0
        sleep 0.25
    done
    fail "the television never showed \"$1\"; its labels: $(on_tv "$atspi" tree "$TV_PID" 2>/dev/null | grep '^label' | paste -sd'|')"
}

# ---- Wine in the companion's namespace ------------------------------------------
start_xvfb "$co_ns" 1400x800 -br
co_display=$XVFB_DISPLAY
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset UIEMBED_TRACE
on_co() { ip netns exec "$co_ns" env DISPLAY="$co_display" "$@"; }
# Wine goes before its display does.
on_exit on_co wineserver -k
on_co wineboot --init >"$work/wineboot.log" 2>&1 || fail "wineboot failed"
# No window manager: Wine draws the frames itself.
on_co wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
on_co wineserver -w
cp -r "$bundle" "$work/app"
rm -f "$work/app/embedding.log"

host_pid=
start_host() {
    # From another folder: the program finds data\ beside itself.
    (cd "$work" && exec ip netns exec "$co_ns" env DISPLAY="$co_display" wine "$work/app/pirve.exe") \
        >>"$work/pirve.log" 2>&1 &
    host_pid=$!
}
stop_host() {
    on_co wine "$probe_exe" post 0x0010 >/dev/null 2>&1 || fail "no window to close"  # WM_CLOSE
    for _ in $(seq 200); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$host_pid" 2>/dev/null && fail "pirve.exe did not end within 20 s of WM_CLOSE"
    local status=0
    wait "$host_pid" || status=$?
    [ "$status" = 0 ] || fail "pirve.exe ended with exit code $status"
    host_pid=
}
kill_host() { [ -z "$host_pid" ] || kill "$host_pid" 2>/dev/null || true; }
on_exit kill_host

# ---- pixels ------------------------------------------------------------------------
standin_fill=27,34,60

shot() { on_co import -window root "$work/$1.png"; }
click() { on_co xdotool mousemove --sync "$1" "$2" click 1; }
key() { on_co xdotool key --delay 80 "$@"; }
type_text() { on_co xdotool type --delay 60 "$1"; }
await_co() { # name seconds description test...
    local name=$1 seconds=$2 what=$3
    shift 3
    for _ in $(seq $((seconds * 4))); do
        shot "$name"
        "$@" && return 0
        sleep 0.25
    done
    fail "$what"
}

# ---- the connect screen ---------------------------------------------------------------
start_host
has_button() { [ "$(colour_count "$work/connect.png" $palette_forest)" -gt 4000 ]; }
await_co connect 60 "no connect screen on the Wine display" has_button
[ "$(colour_count "$work/connect.png" $standin_fill)" -eq 0 ] || fail "the stand-in's plain fill is on the screen"
# The paper page fills the window's client area: 1280 × 720 less the frame.
read -r pw ph px py < <(colour_box "$work/connect.png" $palette_paper)
[ "$pw" -ge 1260 ] && [ "$pw" -le 1280 ] && [ "$ph" -ge 680 ] && [ "$ph" -le 720 ] ||
    fail "the page is ${pw}x${ph}, not the window's client area"
[ "$(colour_count "$work/connect.png" $palette_paper)" -gt $((pw * ph / 2)) ] || fail "the page is not mostly paper"
# The layout: the mark and the headline in ink, then the search button below
# them, in the left half of the page and on one left edge; the mark a filled
# square at the top of the ink.
# (The text button under it, "connect by address", is in the same colour.)
read -r bw bh bx by < <(colour_solid_box "$work/connect.png" $palette_forest)
read -r iw ih ix iy < <(colour_box "$work/connect.png" $palette_ink)
[ "$bw" -ge 150 ] && [ "$bw" -le 420 ] && [ "$bh" -ge 36 ] && [ "$bh" -le 72 ] ||
    fail "the search button is ${bw}x${bh}"
[ $((bx + bw)) -lt $((px + pw / 2)) ] || fail "the search button is not on the left"
[ $((iy + ih)) -lt "$by" ] && [ "$ih" -ge 120 ] || fail "the mark and headline (${iw}x${ih}+$ix+$iy) are not above the button"
[ $((ix - bx)) -ge -2 ] && [ $((ix - bx)) -le 2 ] || fail "the mark and the button are not on one edge ($ix, $bx)"
[ "$(colour_count "$work/connect.png" $palette_ink "50x50+$ix+$iy")" -gt 1500 ] || fail "no filled mark at the top of the page"

# ---- search, the tile, the code ---------------------------------------------------------
click $((bx + bw / 2)) $((by + bh / 2))
below="${pw}x$((py + ph - by - bh - 20))+$px+$((by + bh + 20))"
has_tile() { [ "$(colour_count "$work/found.png" $palette_mint "$below")" -gt 500 ]; }
await_co found 20 "the search listed no television" has_tile
read -r tx ty < <(colour_centre "$work/found.png" $palette_mint "$below")
click "$tx" "$ty"
# A patch of bare paper right of the middle, shaded by the dialog's scrim.
patch="40x40+$((px + pw * 3 / 4))+$((py + ph / 2))"
[ "$(colour_count "$work/found.png" $palette_paper "$patch")" -eq 1600 ] || fail "no bare paper at $patch"
scrim() { [ "$(colour_count "$work/dialog.png" $palette_paper "$patch")" -eq 0 ]; }
await_co dialog 10 "the tile opened no code dialog" scrim
sleep 0.5
type_text "$code"
key Return
on_co xdotool mousemove 1 1 # off the cards, whose tint changes under the pointer
home() {
    [ "$(colour_count "$work/$1.png" $palette_send_tint)" -gt 5000 ] && [ "$(colour_count "$work/$1.png" $palette_remote_tint)" -gt 5000 ] &&
        [ "$(colour_count "$work/$1.png" $palette_text_tint)" -gt 5000 ]
}
await_co home 30 "no home screen with its three cards after the code" home home
[ "$(colour_count "$work/home.png" $palette_notice_tint)" -gt 2000 ] || fail "no notice on the home screen after pairing"
new_payload=$(read_payload "$payload") || fail "the television still shows its old code"
[ "$(code_of "$new_payload")" != "$code" ] || fail "the television's code did not change"

# ---- a text ----------------------------------------------------------------------------
# Typed as key presses: ASCII only, since xdotool types any other character
# through a keymap change that Wine now and then misses.
text="Merhaba Wine $$ https://example.org/?a=1"
read -r cx cy < <(colour_centre "$work/home.png" $palette_text_tint)
click "$cx" "$cy"
# The text page: its send button is the one forest block; the field above
# it takes the keyboard.
text_page() { [ "$(colour_count "$work/text.png" $palette_text_tint)" -lt 5000 ] && [ "$(colour_count "$work/text.png" $palette_forest)" -gt 3000 ]; }
await_co text 10 "the text card opened no text page" text_page
# (Boxes of a cropped image are in the whole image's coordinates.)
read -r sw sh sx sy < <(colour_box "$work/text.png" $palette_forest "${pw}x$((ph - 60))+$px+$((py + 60))")
click $((sx + sw / 2)) $((sy - 40))
on_co xdotool type --delay 60 "$text"
sleep 0.3
click $((sx + sw / 2)) $((sy + sh / 2))
shot text_sent
tv_says "Metin alındı: $text" 15
key alt+Left
await_co home_again 10 "no way back to the home screen from the text page" home home_again

# ---- a file through the Windows file dialog ------------------------------------------------
mkdir -p "$work/files"
head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$work/files/tatil fotografi.bin"
read -r cx cy < <(colour_centre "$work/home_again.png" $palette_send_tint)
on_co xdotool mousemove --sync "$cx" "$cy" click 1
# The send page: two rows, each with a mint disc; the first row chooses files.
send_page() { [ "$(colour_count "$work/send.png" $palette_send_tint)" -lt 5000 ] && [ "$(colour_count "$work/send.png" $palette_mint)" -gt 1500 ]; }
await_co send 10 "the send card opened no send page" send_page
read -r sw sh sx sy < <(colour_box "$work/send.png" $palette_mint)
click $((sx + sw / 2)) $((sy + sw / 2))
# Wine's file dialog: a top-level window of its own beside "Pirve", with the
# keyboard in its name field.
file_dialog() {
    local id
    for id in $(on_co xdotool search --onlyvisible --classname 'pirve\.exe' 2>/dev/null); do
        [ "$(on_co xdotool getwindowname "$id" 2>/dev/null)" = Pirve ] && continue
        on_co xwininfo -id "$id" 2>/dev/null | awk '/^ *Width:/ { exit !($2 > 300) }' && { echo "$id"; return 0; }
    done
    return 1
}
dialog=
for _ in $(seq 60); do
    dialog=$(file_dialog) && break
    sleep 0.25
done
[ -n "$dialog" ] || { shot no_dialog; fail "no Windows file dialog"; }
on_co xdotool windowfocus --sync "$dialog" 2>/dev/null || true
sleep 0.5
shot file_dialog
on_co xdotool type --delay 30 "Z:${work//\//\\}\\files\\tatil fotografi.bin"
key Return
stored="$work/tv/Documents/Received/tatil fotografi.bin"
tv_says "tatil fotografi.bin alındı" 60
[ "$(sha256sum <"$stored")" = "$(sha256sum <"$work/files/tatil fotografi.bin")" ] ||
    fail "the received file differs from the one sent"

# ---- closed and started again: still paired ------------------------------------------------
stop_host
start_host
await_co restarted 60 "after a restart the app did not open on the home screen" home restarted
stop_host
# Kept by Credential Manager (Wine files it in the prefix's registry), not
# by a file store of the app's own.
on_co wineserver -w
{ on_co wine reg query 'HKCU\Software\Wine\Credential Manager' /s 2>&1 || true; } | tr -d '\r' >"$work/credentials.txt"
grep -q 'Generic: pirve/paired_tv_v1$' "$work/credentials.txt" || fail "no pairing in Credential Manager: $(cat "$work/credentials.txt")"
[ -z "$(find "$WINEPREFIX/drive_c/users" -path '*pirve/secure*' 2>/dev/null)" ] || fail "a file store holds secrets"

keep_screenshots "$work"
echo "PASS: the Windows program paired with $code, sent a text and a file, and kept the pairing over a restart"
