#!/usr/bin/env bash
# Start-up of the Windows program under Wine beside the Linux `pirve`, in the
# same run, each on a virtual screen of its own:
#  - time from the process start to the first frame on the screen (the
#    connect screen's search button in its colour, polled every 50 ms), and
#    for pirve.exe also to the embedding's next-frame callback (its trace);
#    the first Wine start of a fresh prefix is printed apart (wineserver and
#    the prefix warm up), then the median of the warm starts;
#  - memory at idle, 5 s after the first frame: resident (VmRSS) and private
#    (RssAnon) of the program's process; for Wine also of the wineserver,
#    which a Windows program needs besides;
#  - the size of the installation folder and of the installer.
# Prints figures only; never fails on them.
#
#   bash bench/windows_start.sh [build-dir] [--runs N]
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

build=
runs=5
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift ;;
    *) build=$1 ;;
    esac
    shift
done
build=$(realpath "${build:-$(dirname "$0")/../build}")
bench=$(cd "$(dirname "$0")" && pwd)
bundle=$build/host/bundle
linux=$build/linux/pirve
probe_exe=$build/host/test-support/host_probe.exe
[ "$(cat "$build/host/engine-kind" 2>/dev/null)" = qt ] ||
    skip "the Windows host in $build/host has the stand-in engine: no Windows SDK (bash scripts/windows-sdk once, then scripts/build)"
require_tools wine wineserver wineboot Xvfb import
require_built "$bundle/pirve.exe" "$linux" "$probe_exe"
magick=$(command -v convert-im6.q16 || command -v convert)
python=$(python_bin)

work=$(mktemp -d /tmp/pirve-winstart.XXXXXX)
on_exit rm -rf "$work"
start_xvfb - 1400x800 -br
export DISPLAY=$XVFB_DISPLAY
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
on_exit wineserver -k
wineboot --init >"$work/wineboot.log" 2>&1 || fail "wineboot failed"
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
wineserver -w
cp -r "$bundle" "$work/app"
rm -f "$work/app/embedding.log"

now() { date +%s.%N; }
seconds() { "$python" -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
forest_hex=$(printf '#%02X%02X%02X' 23 79 67)
# Polls the screen until the search button is drawn; prints the time then.
await_drawn() { # pid
    for _ in $(seq 600); do
        import -window root "$work/screen.png" 2>/dev/null || true
        n=$("$magick" "$work/screen.png" -format %c histogram:info: 2>/dev/null |
            awk -v hex="$forest_hex" '$3 == hex { n = $1 + 0 } END { print n + 0 }')
        [ "$n" -gt 4000 ] && { now; return 0; }
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
memory() { # pid -> "RSS_KB ANON_KB"
    "$python" "$bench/proc_memory.py" --once "$1" | awk '{print $2, $3}'
}
# The wineserver of this run's prefix (others may run beside it).
own_wineserver() {
    local p
    for p in $(pgrep -x wineserver64; pgrep -x wineserver); do
        tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && { echo "$p"; return; }
    done
    echo 0
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

wine_start() { # -> "screen_s callback_s rss anon server_rss server_anon"
    rm -f "$work/app/embedding.log"
    local t0 pid drawn callback
    t0=$(now)
    (cd "$work" && UIEMBED_TRACE=1 exec wine "$work/app/pirve.exe") >"$work/pirve.log" 2>&1 &
    pid=$!
    drawn=$(await_drawn "$pid") || fail "pirve.exe drew nothing: $(tail -n 5 "$work/pirve.log")"
    for _ in $(seq 100); do grep -q '^next_frame_callback_done ' "$work/app/embedding.log" 2>/dev/null && break; sleep 0.05; done
    callback=$(stat -c %.9Y "$work/app/embedding.log")
    sleep 5
    local server
    server=$(own_wineserver)
    echo "$(seconds "$t0" "$drawn") $(seconds "$t0" "$callback") $(memory "$pid") $(memory "$server")"
    wine "$probe_exe" post 0x0010 >/dev/null 2>&1 || true # WM_CLOSE
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    wait "$pid" 2>/dev/null || true
}

linux_start() { # -> "screen_s rss anon"
    local t0 pid drawn
    mkdir -p "$work/home/run"
    chmod 700 "$work/home/run"
    t0=$(now)
    env -i PATH="$PATH" HOME="$work/home" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$work/home/run" QT_QPA_PLATFORM=xcb \
        LANG=C.UTF-8 "$linux" >"$work/linux.log" 2>&1 &
    pid=$!
    drawn=$(await_drawn "$pid") || fail "pirve drew nothing: $(tail -n 5 "$work/linux.log")"
    sleep 5
    echo "$(seconds "$t0" "$drawn") $(memory "$pid")"
    _pirve_stop "$pid"
}

echo "Windows program under Wine ($(wine --version 2>/dev/null)) beside the Linux pirve, $runs warm runs each"
read -r cold_screen cold_callback _ <<<"$(wine_start)"
printf '  pirve.exe, first start of a fresh prefix: first frame on screen %s s (next-frame callback %s s)\n' \
    "$cold_screen" "$cold_callback"
: >"$work/wine.txt"
: >"$work/linux.txt"
for _ in $(seq "$runs"); do
    # Taking turns, so a busy moment of the machine hits both alike.
    wine_start >>"$work/wine.txt"
    linux_start >>"$work/linux.txt"
done
col() { awk -v c="$2" '{print $c}' "$1" | median; }
w_screen=$(col "$work/wine.txt" 1)
l_screen=$(col "$work/linux.txt" 1)
printf '  start to first frame (median): pirve.exe %s s (its next-frame callback %s s), pirve %s s, ratio %s\n' \
    "$w_screen" "$(col "$work/wine.txt" 2)" "$l_screen" \
    "$("$python" -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$w_screen" "$l_screen")"
printf '  idle memory (median, KiB): pirve.exe RSS %s private %s; wineserver RSS %s private %s; pirve RSS %s private %s\n' \
    "$(col "$work/wine.txt" 3)" "$(col "$work/wine.txt" 4)" "$(col "$work/wine.txt" 5)" "$(col "$work/wine.txt" 6)" \
    "$(col "$work/linux.txt" 2)" "$(col "$work/linux.txt" 3)"
printf '  installation folder %s MiB (%s files)' \
    "$(du -sb --exclude=embedding.log "$bundle" | awk '{printf "%.1f", $1 / 1048576}')" \
    "$(find "$bundle" -type f ! -name embedding.log | wc -l)"
if [ -f "$build/host/pirve-setup.exe" ]; then
    printf ', installer %s MiB\n' "$(stat -c %s "$build/host/pirve-setup.exe" | awk '{printf "%.1f", $1 / 1048576}')"
else
    printf ', no installer (nsis missing)\n'
fi
