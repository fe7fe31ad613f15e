#!/usr/bin/env bash
# The title-bar theme follows "AppsUseLightTheme": 0 asks DWM for the dark
# title bar, 1 for the light one, a missing value leaves the title bar alone;
# a change while the program runs is applied on the next colourisation
# message. Wine's own DwmSetWindowAttribute does nothing, so a test copy of
# the host gets a recording dwmapi.dll beside it; the host itself is the one
# every other test runs. Once per engine (see host/lib.sh).
source "$(dirname "$0")/host/lib.sh" "$@"

THEME_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize'
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;dwmapi=n"

start_display
boot_prefix

# The calls on the host's window (an engine may theme windows of its own).
dwm_calls() {
    [ -f "$DWM_LOG" ] || return 0
    grep 'class=PIRVE_HOST_WINDOW ' "$DWM_LOG" | paste -sd'|'
}

check_theme() {
APP=$(install_copy themed)
cp "$DWMAPI_RECORDER" "$APP/"
LOG="$APP/embedding.log"
DWM_LOG="$APP/dwmapi.log"

# AppsUseLightTheme  expected DwmSetWindowAttribute calls
cases=(
    "0       DwmSetWindowAttribute class=PIRVE_HOST_WINDOW attribute=20 size=4 value=1"
    "1       DwmSetWindowAttribute class=PIRVE_HOST_WINDOW attribute=20 size=4 value=0"
    "missing"
)
for case in "${cases[@]}"; do
    read -r setting expected <<<"$case"
    note "AppsUseLightTheme $setting"
    if [ "$setting" = missing ]; then
        reg_delete "$THEME_KEY" AppsUseLightTheme
    else
        reg_set_dword "$THEME_KEY" AppsUseLightTheme "$setting"
    fi
    start_host "$APP"
    wait_log "$LOG" '^next_frame_callback_done ' 20
    expect_eq "AppsUseLightTheme $setting" "$(dwm_calls)" "${expected:-}"
    probe post 0x0010 >/dev/null  # WM_CLOSE
    wait_host_exit 20
    expect_eq "AppsUseLightTheme $setting: exit code" "$HOST_STATUS" "0"
done

note "switching to dark while running"
reg_set_dword "$THEME_KEY" AppsUseLightTheme 1
start_host "$APP"
wait_log "$LOG" '^next_frame_callback_done ' 20
reg_set_dword "$THEME_KEY" AppsUseLightTheme 0
probe post 0x0320 >/dev/null  # WM_DWMCOLORIZATIONCOLORCHANGED
wait_log "$DWM_LOG" 'value=1$' 10
expect_eq "calls" "$(dwm_calls)" \
    "DwmSetWindowAttribute class=PIRVE_HOST_WINDOW attribute=20 size=4 value=0|DwmSetWindowAttribute class=PIRVE_HOST_WINDOW attribute=20 size=4 value=1"
probe post 0x0010 >/dev/null
wait_host_exit 20
expect_eq "exit code" "$HOST_STATUS" "0"
}
for_each_engine check_theme

echo "PASS"
