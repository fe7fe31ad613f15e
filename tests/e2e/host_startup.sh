#!/usr/bin/env bash
# Start-up of the host under Wine: the command-line arguments reach the app's
# entry point unchanged and without the program name; an engine that cannot
# be started ends the program with exit code 1 and one line on standard
# error, before any window is shown; and the executable carries its version,
# icon and manifest. Once per engine (see host/lib.sh).
source "$(dirname "$0")/host/lib.sh" "$@"

start_display
boot_prefix

check_startup() {
APP=$(install_copy app)
LOG="$APP/embedding.log"

# The entry-point arguments the stand-in received, as hex of their UTF-8 bytes.
received_arguments() {
    sed -n 's/^entry_point_argument index=[0-9]* hex=//p' "$LOG" | paste -sd'|'
}

close_host() {
    wait_log "$LOG" '^next_frame_callback_done ' 20
    probe post 0x0010 >/dev/null  # WM_CLOSE
}

note "arguments from a Unix command line"
arguments=("a b" "" "Türkçe ışık İĞÜŞÖÇ")
start_host "$APP" "${arguments[@]}"
close_host
wait_host_exit 20
expect_eq "exit code" "$HOST_STATUS" "0"
expected=""
for argument in "${arguments[@]}"; do expected+="$(hex_of "$argument")|"; done
expect_eq "entry-point arguments" "$(received_arguments)" "${expected%|}"
grep -q '^engine_create .* argc=3$' "$LOG" || fail "argument count: $(grep '^engine_create ' "$LOG")"

note "arguments from a Windows command line"
# The Windows splitting rules apply (quotes removed, the blank kept), and a
# lone surrogate is not UTF-16 the app could be given: it arrives empty.
rm -f "$LOG"
wine "$PROBE" launch "$(winepath -w "$APP/pirve.exe" 2>/dev/null)" \
    'plain "with blank" \uD800 "x\uDC00y" son' >"$WORK/launch.out" 2>&1 &
launcher=$!
close_host
wait "$launcher" || fail "launcher: $(cat "$WORK/launch.out")"
expect_eq "exit code" "$(tr -d '\r' <"$WORK/launch.out" | sed -n 's/^exit_code=//p')" "0"
expect_eq "entry-point arguments" "$(received_arguments)" "$(hex_of plain)|$(hex_of "with blank")|||$(hex_of son)"

note "an engine that cannot be started"
BROKEN=$(install_copy broken)
rm "$BROKEN/data/app.so"
# case  environment  copy  log line that says why
cases=("no-app-library  UIEMBED_STANDIN_FAIL=              $BROKEN ^engine_create_failed.*app\.so")
# Only the stand-in fails to make a view on request.
[ "$ENGINE" = stand-in ] &&
    cases+=("view-controller UIEMBED_STANDIN_FAIL=view_controller $APP ^view_controller_create_failed")
for case in "${cases[@]}"; do
    read -r name setting dir reason <<<"$case"
    rm -f "$dir/embedding.log"
    env "$setting" bash -c 'cd "$1" && exec wine "$2/pirve.exe"' _ "$WORK" "$dir" \
        >"$dir/stdout" 2>"$dir/stderr" &
    HOST_PID=$!
    wait_host_exit 20
    expect_eq "$name: exit code" "$HOST_STATUS" "1"
    expect_eq "$name: standard error" "$(od -An -c "$dir/stderr" | tr -s ' ' | sed 's/^ //' | paste -sd' ')" \
        "$(printf 'Failed to create view controller.\r\n' | od -An -c | tr -s ' ' | sed 's/^ //' | paste -sd' ')"
    [ -s "$dir/stdout" ] && fail "$name: unexpected output: $(cat "$dir/stdout")"
    grep -qE "$reason" "$dir/embedding.log" || fail "$name: $(cat "$dir/embedding.log")"
    # Nothing went on after the failure: no plug-in, no frame, so no Show.
    grep -qE '^(get_plugin_registrar|set_next_frame_callback|force_redraw|frame) ' "$dir/embedding.log" &&
        fail "$name: start-up went on after the failure: $(cat "$dir/embedding.log")"
done

note "imports"
# CommandLineToArgvW must come from shell32.dll, where every Windows has it.
expect_eq "DLL of CommandLineToArgvW" "$(x86_64-w64-mingw32-objdump -p "$APP/pirve.exe" |
    awk '/DLL Name:/ {dll=$3} /CommandLineToArgvW/ {print dll}')" "SHELL32.dll"

note "version, icon and manifest"
resources=$(probe resources "$(winepath -w "$APP/pirve.exe" 2>/dev/null)")
# key  expected value
expected_resources=(
    "file_version     1.0.0.1"
    "product_version  1.0.0.1"
    "FileVersion      1.0.0+1"
    "ProductVersion   1.0.0+1"
    "FileDescription  Pirve"
    "InternalName     Pirve"
    "ProductName      Pirve"
    "OriginalFilename pirve.exe"
    "icon_group_101   1"
    "icon_101_loads   1"
)
for row in "${expected_resources[@]}"; do
    read -r key value <<<"$row"
    expect_eq "$key" "$(field "$resources" "$key")" "$value"
done
manifest=$(sed -n '/^manifest<</,/^>>/p' <<<"$resources")
for needle in 'level="asInvoker"' 'uiAccess="false"' '>PerMonitorV2</dpiAwareness>' \
    'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"'; do
    grep -qF "$needle" <<<"$manifest" || fail "manifest lacks $needle:
$manifest"
done
}
for_each_engine check_startup

echo "PASS"
