#!/usr/bin/env bash
# pirve-setup.exe under Wine, in a fresh prefix: it installs for the user
# without asking for rights (silently, /S) into the user's programs folder,
# with a Start-menu entry and an entry under installed apps; the installed
# pirve.exe, started from another folder, draws the app's connect screen and
# ends with exit code 0 when its window is closed; the uninstaller removes the
# program, the entry and the Start-menu link again.
#
# Usage: windows_installer_wine.sh <build-dir>
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(realpath "${1:?usage: windows_installer_wine.sh <build-dir>}")
setup=$build/host/pirve-setup.exe
probe_exe=$build/host/test-support/host_probe.exe

require_windows_engine "$build"
require_tools wine wineserver wineboot Xvfb xdotool import
[ -f "$setup" ] || skip "no $setup: makensis was missing at build time (scripts/deps installs nsis)"
require_built "$probe_exe"
use_palette "$build"
magick=$(command -v convert-im6.q16 || command -v convert)

work=$(mktemp -d /tmp/pirve-setup.XXXXXX)
on_exit rm -rf "$work"

start_xvfb - 1400x800 -br
export DISPLAY=$XVFB_DISPLAY
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset UIEMBED_TRACE
on_exit wineserver -k
wineboot --init >"$work/wineboot.log" 2>&1 || fail "wineboot: $(cat "$work/wineboot.log")"
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
wineserver -w

# The user's profile in the prefix (Wine names it after the Unix user).
profile=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n1)
[ -d "$profile/AppData" ] || fail "no user profile in the prefix"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pirve'

# ---- install -------------------------------------------------------------------
wine "$setup" /S >"$work/setup.log" 2>&1 || fail "the installer failed: $(cat "$work/setup.log")"
wineserver -w
installed=$profile/AppData/Local/Programs/Pirve
for file in pirve.exe ui_embedding.dll secure_storage_plugin.dll webrtc_plugin.dll Qt6Core.dll libssl-3-x64.dll \
    libstdc++-6.dll platforms/qwindows.dll tls/qopensslbackend.dll data/app.so \
    data/ui_assets/fonts/Roboto-Regular.ttf data/ui_assets/fonts/MaterialIcons-Regular.ttf uninstall.exe; do
    [ -f "$installed/$file" ] || fail "not installed: $file (in $installed: $(ls "$installed" 2>&1))"
done
[ ! -e "$installed/embedding.log" ] || fail "a build trace was installed"
link="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Pirve.lnk"
[ -f "$link" ] || fail "no Start-menu entry at $link"
entry=$(wine reg query "$uninstall_key" 2>/dev/null | tr -d '\r')
grep -q 'DisplayName *REG_SZ *Pirve$' <<<"$entry" || fail "no entry under installed apps: $entry"
grep -q 'UninstallString *REG_SZ *".*\\uninstall.exe"$' <<<"$entry" || fail "no uninstaller in the entry: $entry"

# ---- run it from another folder ----------------------------------------------------
mkdir -p "$work/elsewhere"
(cd "$work/elsewhere" && exec wine "$installed/pirve.exe") >"$work/pirve.log" 2>&1 &
host_pid=$!
drawn=0
for _ in $(seq 240); do
    import -window root "$work/installed.png" 2>/dev/null || true
    hex=$(printf '#%02X%02X%02X' ${palette_forest//,/ })
    n=$("$magick" "$work/installed.png" -format %c histogram:info: 2>/dev/null |
        awk -v hex="$hex" '$3 == hex { n = $1 + 0 } END { print n + 0 }')
    [ "$n" -gt 4000 ] && { drawn=1; break; }
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.25
done
[ "$drawn" = 1 ] || fail "the installed program drew no connect screen: $(tail -n 5 "$work/pirve.log")"
wine "$probe_exe" post 0x0010 >/dev/null 2>&1 || fail "no window to close"  # WM_CLOSE
for _ in $(seq 200); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "the installed program did not end within 20 s"
status=0
wait "$host_pid" || status=$?
[ "$status" = 0 ] || fail "the installed program ended with exit code $status"

# ---- uninstall ------------------------------------------------------------------------
# The uninstaller copies itself away and runs from there: wait for Wine to settle.
wine "$installed/uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the uninstaller failed"
wineserver -w
[ ! -e "$installed" ] || fail "left behind: $(find "$installed" | head)"
[ ! -e "$link" ] || fail "the Start-menu entry is still there"
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the entry under installed apps is still there"

echo "PASS: installed, started from another folder, closed with exit code 0, uninstalled"
