#!/usr/bin/env bash
# The host window under Wine at 96, 120 and 144 DPI: created at the scaled
# origin and size, titled "Pirve", hidden until the engine's first frame and
# then shown normally, the engine's view filling the client area, the two
# plug-ins registered in order with the registrars the engine handed out, and
# closing the window ending the program with exit code 0 after the engine was
# released. Once per engine (see host/lib.sh).
source "$(dirname "$0")/host/lib.sh" "$@"

start_display
boot_prefix

check_window() {
APP=$(install_copy app)
LOG="$APP/embedding.log"

# The stand-in holds the first frame back long enough to look at the window
# before it; the real engine's first frame comes at once, and its log tells
# that the window was still hidden then.
export UIEMBED_STANDIN_FRAME_DELAY_MS=3000

# dpi  expected outer x y width height
cases=(
    "96  10 10 1280 720"
    "120 12 12 1600 900"
    "144 15 15 1920 1080"
)
for case in "${cases[@]}"; do
    read -r dpi x y width height <<<"$case"
    note "$dpi DPI"
    reg_set_dword 'HKCU\Control Panel\Desktop' LogPixels "$dpi"
    restart_wine

    start_host "$APP"
    wait_log "$LOG" '^force_redraw ' 20
    if [ "$ENGINE" = stand-in ]; then
        before=$(x_window)
        grep -q '^frame ' "$LOG" && fail "$dpi DPI: the first frame came before the window could be looked at"
        case "$before" in
            *IsViewable) fail "$dpi DPI: window visible before the first frame: $before" ;;
        esac
    fi
    expect_eq "$dpi DPI: DPI the host asked for" "$(sed -n 's/^get_dpi_for_monitor dpi=//p' "$LOG")" "$dpi"

    wait_log "$LOG" '^next_frame_callback_done ' 20
    expect_eq "$dpi DPI: frame before showing" \
        "$(grep -m1 '^frame ' "$LOG" | sed 's/.*root_visible=/root_visible=/')" "root_visible=0"
    expect_eq "$dpi DPI: after the frame callback" \
        "$(grep -m1 '^next_frame_callback_done ' "$LOG" | cut -d' ' -f3-)" \
        "root_visible=1 show_cmd=1 root_class_icon=1"

    for _ in $(seq 50); do
        [[ "$(x_window)" == *IsViewable ]] && break
        sleep 0.1
    done
    expect_eq "$dpi DPI: X window x y width height" "$(x_window)" "$x $y $width $height IsViewable"

    state=$(probe window)
    expect_eq "$dpi DPI: title" "$(field "$state" title)" "Pirve"
    expect_eq "$dpi DPI: visible" "$(field "$state" visible)" "1"
    expect_eq "$dpi DPI: show command" "$(field "$state" show_cmd)" "1"
    expect_eq "$dpi DPI: WS_OVERLAPPEDWINDOW" "$(field "$state" overlapped_window_style)" "1"
    expect_eq "$dpi DPI: CS_HREDRAW|CS_VREDRAW" "$(field "$state" class_style)" "0x3"
    client=$(field "$state" client)
    expect_eq "$dpi DPI: view" "$(field "$state" content)" "$client+0+0 child=1"
    expect_eq "$dpi DPI: keyboard focus" "$(field "$state" focus)" "content"
    # The engine's view was created at the client size it fills.
    expect_eq "$dpi DPI: view created at" \
        "$(sed -n 's/^view_controller_create width=\([0-9]*\) height=\([0-9]*\) .*/\1x\2/p' "$LOG")" "$client"

    if [ "$dpi" = 96 ]; then
        note "resizing and a font change"
        probe resize 900 600 >/dev/null || fail "resize"
        for _ in $(seq 50); do
            state=$(probe window)
            [ "$(field "$state" client)" != "$client" ] && break
            sleep 0.1
        done
        client=$(field "$state" client)
        [ "$client" != "${width}x${height}" ] || fail "the window did not resize"
        expect_eq "view after resizing" "$(field "$state" content)" "$client+0+0 child=1"

        probe post 0x001D >/dev/null  # WM_FONTCHANGE
        wait_log "$LOG" '^reload_system_fonts ' 10
    fi

    probe post 0x0010 >/dev/null  # WM_CLOSE
    wait_host_exit 20
    expect_eq "$dpi DPI: exit code" "$HOST_STATUS" "0"
    grep -q '^top_level_message .*message=0x0010 ' "$LOG" || fail "$dpi DPI: WM_CLOSE was not offered to the engine"
    # The engine goes with the window, before the program ends.
    expect_eq "$dpi DPI: last calls" "$(tail -n2 "$LOG" | cut -d' ' -f1 | paste -sd' ')" \
        "view_controller_destroy engine_destroy"
done

if [ "$ENGINE" = stand-in ]; then
    note "a message the engine consumes"
    # The engine sees every message first; one it consumes goes no further.
    UIEMBED_STANDIN_CONSUME_MESSAGE=0x001D start_host "$APP"
    wait_log "$LOG" '^next_frame_callback_done ' 20
    probe post 0x001D >/dev/null  # WM_FONTCHANGE
    wait_log "$LOG" '^top_level_message .*message=0x001d consumed=1' 10
    probe post 0x0010 >/dev/null
    wait_host_exit 20
    expect_eq "exit code" "$HOST_STATUS" "0"
    grep -q '^reload_system_fonts ' "$LOG" && fail "a consumed WM_FONTCHANGE still reloaded the fonts"
fi

note "plug-in registration"
# Each plug-in took its channel through the registrar the engine handed out
# for its name, secure storage first.
expect_eq "plug-in calls" "$(grep -E '^(get_plugin_registrar|registrar_get_messenger|messenger_set_callback) ' "$LOG" |
    sed -E 's/ engine=[0-9]+//' | paste -sd'|')" \
    "get_plugin_registrar name=SecureStoragePlugin registrar=1|registrar_get_messenger registrar=1 plugin=SecureStoragePlugin|messenger_set_callback registrar=1 plugin=SecureStoragePlugin channel=pirve.secure_storage|get_plugin_registrar name=WebRtcPlugin registrar=2|registrar_get_messenger registrar=2 plugin=WebRtcPlugin|messenger_set_callback registrar=2 plugin=WebRtcPlugin channel=pirve.webrtc"
# ... after the engine started and before the view was adopted and drawn.
order=$(grep -nE '^(view_controller_created|get_plugin_registrar|set_next_frame_callback|force_redraw|frame) ' "$LOG" |
    cut -d' ' -f1 | cut -d: -f2 | uniq | paste -sd' ')
expect_eq "start-up order" "$order" \
    "view_controller_created get_plugin_registrar set_next_frame_callback force_redraw frame"
}
for_each_engine check_window

echo "PASS"
