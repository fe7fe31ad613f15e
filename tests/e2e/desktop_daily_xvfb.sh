#!/usr/bin/env bash
# The desktop app as a person uses it every day, on a virtual X screen, with
# real input from xdotool and the app's own accessibility tree read over
# AT-SPI (which also tells where to click):
#  - the connect screen's headline, texts and button names are in the tree;
#  - search, tap the television's tile, type the code, Enter pairs;
#  - the home screen's headline, texts, banner and button names are in the tree;
#  - on the remote page the keyboard's arrows, volume keys, Escape and Enter
#    reach the television as their commands, and the page stays open;
#  - a large file sent over a slowed link: the progress bar moves, "İptal"
#    stops it, the television keeps a part, and the next send resumes from
#    there (fewer bytes cross the link than the file holds) and completes.
# The television is the screenless receiver in a network namespace of its
# own; the app is in another, joined by a veth pair (discovery by broadcast).
#
# Usage: desktop_daily_xvfb.sh <build-dir>. With PIRVE_SCREENSHOT_DIR set,
# the screenshots taken along the way are copied there (also on failure).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(cd "${1:?usage: desktop_daily_xvfb.sh <build-dir>}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
desktop=$build/linux/pirve
receiver=$build/tests/e2e_event_receiver
probe=$here/desktop/atspi_probe.py

require_root
require_tools Xvfb xdpyinfo xdotool import ip tc
require_accessibility
require_built "$desktop" "$receiver"

work=$(mktemp -d)
on_exit rm -rf "$work"
tv_ns=$(netns_name dd-tv)
co_ns=$(netns_name dd-co)
show_app() {
    if [ -n "${app_pid:-}" ]; then
        echo "--- applications (pid $app_pid)" >&2; on_co "$probe" apps >&2 || true
        echo "--- accessibility tree" >&2; on_co "$probe" tree "$app_pid" >&2 || true
    fi
    shot failure 2>/dev/null || true
}
on_fail show_logs "$work" 15
on_fail show_app
on_fail keep_screenshots "$work"

# ---- two namespaces; the app's side sends at 40 Mbit/s --------------------------
netns_pair "$tv_ns" "$co_ns" tv0 co0
# Slow enough that a transfer lasts seconds and can be watched and stopped.
ip netns exec "$co_ns" tc qdisc add dev co0 root tbf rate 40mbit burst 64kb latency 200ms

# ---- the television -----------------------------------------------------------------
mkdir -p "$work/tv" "$work/co/files"
ip netns exec "$tv_ns" env HOME="$work/tv" XDG_DATA_HOME="$work/tv/data" QT_QPA_PLATFORM=offscreen \
    "$receiver" >"$work/events.out" 2>"$work/receiver.log" &
stop_on_exit $!
for _ in $(seq 100); do [ -s "$work/events.out" ] && break; sleep 0.1; done
[ -s "$work/events.out" ] || fail "the receiver did not start"
code=$(head -n1 "$work/events.out" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["pairCode"])')
events() { tail -n +2 "$work/events.out" | /usr/bin/python3 -c \
    'import json,sys; print(" ".join(e["type"] + ":" + e["message"] for e in map(json.loads, sys.stdin)))'; }

# ---- the app's screen, session bus and accessibility bus ------------------------------
start_xvfb "$co_ns" 1280x720 -br
display=$XVFB_DISPLAY
start_accessibility_bus "$co_ns" "$display" "$work/co" "$work/run" "$work"
on_co() {
    ip netns exec "$co_ns" env DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$SESSION_BUS" XDG_RUNTIME_DIR="$work/run" \
        HOME="$work/co" "$@"
}
on_co env QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 XDG_DATA_HOME="$work/co/data" \
    "$desktop" >"$work/pirve.log" 2>&1 &
stop_on_exit $!
# The app as the accessibility bus knows it (the only one on this bus).
app_pid=
for _ in $(seq 100); do
    app_pid=$(on_co "$probe" apps 2>/dev/null | awk -F'\t' '$2 == "Pirve" { print $1; exit }')
    [ -n "$app_pid" ] && break
    sleep 0.2
done
[ -n "$app_pid" ] || fail "the app never joined the accessibility bus"

shot() { on_co import -window root "$work/$1.png"; }
tree() { on_co "$probe" tree "$app_pid" 2>>"$work/probe.log" || true; }
# Waits until the tree holds a line "role<TAB>name".
await_node() { # role name seconds
    for _ in $(seq $(( $3 * 5 ))); do
        tree | grep -qxF "$1	$2" && return 0
        sleep 0.2
    done
    fail "no $1 \"$2\" in the accessibility tree"
}
# Clicks the centre of the showing object with that role and name.
press() { # role name
    local at
    at=$(on_co "$probe" find "$app_pid" "$1" "$2") || fail "cannot find $1 \"$2\" to click"
    on_co xdotool mousemove --sync $at click 1
}
key() { on_co xdotool key --delay 120 "$@"; }
await_events() { # text seconds
    for _ in $(seq $(( $2 * 5 ))); do
        [ "$(events)" = "$1" ] && return 0
        sleep 0.2
    done
    fail "the television got \"$(events)\", not \"$1\""
}

# ---- connect screen, in the tree ----------------------------------------------------
await_node "push button" "Yakındaki TV’leri bul" 30
connect_tree=$(tree)
for line in "label	TV’n.\\nHer cihazınla." \
            "label	Dosya gönder, kumanda et, ekranını yansıt. Karmaşık ayarlar olmadan." \
            "push button	Yakındaki TV’leri bul"; do
    grep -qxF "$line" <<<"$connect_tree" || fail "connect screen: no \"$line\" in the tree"
done
shot desktop_connect

# ---- search, the tile, the code and Enter ------------------------------------------------
press "push button" "Yakındaki TV’leri bul"
await_node "push button" "Rudod OZ" 15
press "push button" "Rudod OZ"
sleep 0.5
key $(sed 's/./& /g' <<<"$code")
key Return
await_node "label" "Ne yapmak istersin?" 20

# ---- home screen, in the tree ----------------------------------------------------------
home_tree=$(tree)
for line in "label	Ne yapmak istersin?" "label	Her şey tek dokunuş uzağında." "label	Rudod OZ • Bağlı" \
            "alert	Rudod OZ bağlandı." "push button	Kapat" "push button	TV bağlantısını kaldır" \
            "push button	Gönder" "push button	Kumanda" "push button	Metin & link"; do
    grep -qxF "$line" <<<"$home_tree" || fail "home screen: no \"$line\" in the tree"
done
shot desktop_home
await_events "paired:$(on_co hostname)" 5

# ---- the keyboard as a remote ---------------------------------------------------------
press "push button" "Kumanda"
await_node "push button" "Sesi aç" 10
key Up Down Left Right XF86AudioRaiseVolume XF86AudioLowerVolume Escape Return
await_events "paired:$(on_co hostname) remote:up remote:down remote:left remote:right remote:volumeUp remote:volumeDown remote:back remote:select" 10
tree | grep -qxF "push button	Yukarı" || fail "the remote page closed on a key"
key alt+Left
await_node "label" "Ne yapmak istersin?" 10

# ---- a large file: progress, cancel, resume -------------------------------------------------
size=$(( 48 * 1024 * 1024 ))
head -c "$size" /dev/urandom >"$work/co/files/film.bin"
stored=$work/tv/Documents/Received/film.bin
tx() { ip -n "$co_ns" -s -j link show co0 | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["stats64"]["tx"]["bytes"])'; }
send_file() {
    press "push button" "Gönder"
    await_node "push button" "Dosyaları seç" 10
    press "push button" "Dosyaları seç"
    # The file dialog, with the focus in its name field. Without a window
    # manager the keyboard goes to the window under the pointer.
    local at=
    for _ in $(seq 50); do
        at=$(on_co "$probe" find "$app_pid" dialog "*") && break
        sleep 0.2
    done
    [ -n "$at" ] || fail "no file dialog"
    on_co xdotool mousemove --sync $at
    sleep 0.3
    on_co xdotool type --delay 20 "$work/co/files/film.bin"
    sleep 1 # every character in, and the name completer settled
    key Return
    sleep 0.5
    press "push button" "Geri" # back to the home screen, which shows the transfer
    await_node "progress bar" "Aktarım ilerlemesi" 15
}

send_file
first=$(on_co "$probe" value "$app_pid" "Aktarım ilerlemesi" || echo 0)
sleep 2
second=$(on_co "$probe" value "$app_pid" "Aktarım ilerlemesi" || echo 0)
/usr/bin/python3 -c "import sys; sys.exit(0 if 0 <= $first < $second < 1000 else 1)" \
    || fail "the progress bar did not move ($first, then $second)"
shot desktop_home_transfer
cp "$work/desktop_home_transfer.png" "$work/companion_home_transfer.png"
press "push button" "Aktarımı iptal et"
await_node "alert" "Aktarım durduruldu. Yeniden gönderdiğinde kaldığı yerden sürer." 10
shot companion_home_cancelled
sleep 1
held=$(stat -c %s "$stored" 2>/dev/null || echo 0)
sleep 1
[ "$(stat -c %s "$stored" 2>/dev/null || echo 0)" = "$held" ] || fail "the television still receives after the cancel"
[ "$held" -gt 0 ] && [ "$held" -lt "$size" ] || fail "the television holds $held bytes of $size after the cancel"

before=$(tx)
send_file
await_node "alert" "Dosya aktarımı tamamlandı." 60
crossed=$(( $(tx) - before ))
cmp -s "$work/co/files/film.bin" "$stored" || fail "the television's copy differs from the file"
[ "$crossed" -lt $(( size - held / 2 )) ] \
    || fail "the second send did not resume: $crossed bytes crossed the link for a file of $size, $held held"
shot desktop_home_done

echo "PASS: code by Enter, remote by keyboard, progress moved ($first → $second of 1000), cancelled at $held of $size bytes, resumed with $crossed bytes"
keep_screenshots "$work"
