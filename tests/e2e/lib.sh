# Shared by the end-to-end tests (tests/e2e/*.sh) and the benchmarks
# (bench/*.sh). Source it first thing:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"            (from tests/e2e)
#   source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh" (from bench)
#
# It turns on `set -euo pipefail` and gives:
#   skip WHY...              exit 77 with the one line "SKIP: WHY" (CTest counts
#                            77 as skipped). PIRVE_NO_SKIP=1 turns a skip into
#                            a failure, for machines where nothing may skip.
#   fail WHY...              exit 1 with "FAIL: WHY", after the on_fail
#                            commands
#   on_fail CMD ARG...       run CMD ARG... when `fail` is called, before it
#                            exits, in the order registered (what a failure
#                            should show: logs, screenshots); their own
#                            failures are passed over
#   show_logs DIR [LINES]    the last LINES (default 20) lines of each
#                            DIR/*.log on standard error, each under its name
#   keep_screenshots DIR     copy DIR/*.png into PIRVE_SCREENSHOT_DIR when
#                            that is set
#   require_root             skip unless root (network namespaces need it)
#   require_tools TOOL...    skip unless every tool is on PATH
#   require_built FILE...    fail unless every program was built
#   require_windows_engine BUILD
#                            skip unless BUILD/host holds the real Windows
#                            engine; with PIRVE_REQUIRE_WINDOWS=1 (CI) a
#                            missing engine is a failure, never a skip
#   on_exit CMD ARG...       run CMD ARG... when the script ends, however it
#                            ends; the registered commands run in reverse,
#                            with EXIT_STATUS set to the script's exit status
#   stop_on_exit PID...      on exit, kill each process and wait for it
#   netns_name LABEL         a namespace name of this run: PREFIX-LABEL-PID,
#                            PREFIX from PIRVE_NETNS_PREFIX (default "pirve")
#   netns_add NS             a namespace with lo up, deleted on exit
#   netns_pair NS_A NS_B [LINK_A LINK_B [NET]]
#                            two namespaces joined by a veth pair, NET.1 on
#                            LINK_A in NS_A and NET.2 on LINK_B in NS_B (a /24),
#                            each with a default route over the link, which
#                            the limited broadcast of discovery needs. Sets
#                            PAIR_ADDRESS_A and PAIR_ADDRESS_B.
#   start_xvfb [NS] [SIZE] [XVFB-ARG...]
#                            a virtual screen (inside NS when given and not
#                            "-") on a display number no other run on this
#                            machine holds (100 and up), so that clients in
#                            any namespace reach this server; stopped on
#                            exit; returns once the server answers and sets
#                            XVFB_DISPLAY (":N") and XVFB_PID.
#   require_accessibility    skip unless a session bus, the AT-SPI bus
#                            launcher and python3's pyatspi are there
#   start_accessibility_bus NS DISPLAY HOME RUN LOGS
#                            inside NS (or "-"): a session bus that starts
#                            no services of its own (no keyring daemon) at
#                            RUN/bus, and the AT-SPI bus for DISPLAY on it,
#                            both stopped on exit, their output in
#                            LOGS/dbus.log and LOGS/atspi.log; sets
#                            SESSION_BUS (the address) and makes RUN (0700)
#   colour_count IMAGE R,G,B [CROP]
#                            how many pixels of IMAGE have exactly that
#                            colour (inside CROP, "WxH+X+Y")
#   colour_box IMAGE R,G,B [CROP]
#                            "W H X Y": the box around those pixels, in the
#                            whole image's coordinates
#   colour_centre IMAGE R,G,B [CROP]
#                            "X Y": the centre of that box
#   zbarimg ARG...           the tool, reading QR codes only, and without
#                            the phone page's QR code: the television shows
#                            it beside the pairing code, and a test that
#                            reads the pairing payload must see that one
#                            alone (phone_qr reads the other)
#   phone_qr NS DISPLAY PNG  the phone page's address from the television's
#                            screen (run in NS, or "-"). Fails after 30 s.
#   screen_qr NS DISPLAY PNG [PREVIOUS]
#                            the text of the QR code on that screen (run in
#                            NS, or "-"), once there is one other than
#                            PREVIOUS; the last screenshot stays in PNG.
#                            Fails after 30 s.
#   python_bin               Debian's python3 when there is one (a version
#                            manager's shim costs seconds per start)
#   puppeteer_modules BUILD  puppeteer-core at the version the lock file in
#                            tests/e2e/mirror pins, installed once under
#                            BUILD/mirror-e2e (it never downloads a browser);
#                            prints that folder
#   file_size FILE           FILE's size in bytes, 0 while it does not exist
#   use_palette BUILD        sets palette_NAME to the app's colours as R,G,B
#                            (forest, coral, paper, ink, mint, notice_tint,
#                            error_tint and the home cards' send_tint,
#                            remote_tint, text_tint, mirror_tint), from
#                            BUILD/tests/palette.sh, which the build writes
#                            from app/ui/theme.h
#   colour_over R,G,B OPACITY R,G,B
#                            the first colour at OPACITY (0..1) over the
#                            second, as R,G,B
#   settled_size FILE [STEP] FILE's size once it has stopped growing (two
#                            looks STEP seconds apart, default 0.2, agree;
#                            at most 100 looks)

set -euo pipefail

skip() {
    if [ "${PIRVE_NO_SKIP:-0}" = 1 ]; then
        echo "FAIL: would skip: $*" >&2
        exit 1
    fi
    echo "SKIP: $*" >&2
    exit 77
}

require_windows_engine() {  # BUILD
    [ "$(cat "$1/host/engine-kind" 2>/dev/null)" = qt ] && return 0
    local why="the Windows host in $1/host has the stand-in engine: no Windows SDK (bash scripts/windows-sdk once, then scripts/build)"
    [ "${PIRVE_REQUIRE_WINDOWS:-0}" = 1 ] && fail "$why; this run requires the Windows program to be tested"
    skip "$why"
}

# Adds the command ARG... to the array LIST, quoted for eval.
_pirve_register() {  # LIST ARG...
    local -n _pirve_list=$1
    local quoted
    shift
    printf -v quoted '%q ' "$@"
    _pirve_list+=("$quoted")
}

_pirve_on_fail=()

on_fail() {
    _pirve_register _pirve_on_fail "$@"
}

fail() {
    echo "FAIL: $*" >&2
    # Taken out first: a command that fails in its turn ends here, not in a loop.
    local hooks=("${_pirve_on_fail[@]}") hook
    _pirve_on_fail=()
    for hook in "${hooks[@]}"; do
        eval "$hook" || true
    done
    exit 1
}

show_logs() {
    local log
    for log in "$1"/*.log; do
        [ -e "$log" ] || continue
        echo "--- $log" >&2
        tail -n "${2:-20}" "$log" >&2
    done
}

keep_screenshots() {
    [ -n "${PIRVE_SCREENSHOT_DIR:-}" ] && cp "$1"/*.png "$PIRVE_SCREENSHOT_DIR"/ 2>/dev/null || true
}

require_root() {
    [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, mounts)"
}

require_tools() {
    local tool missing=()
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    [ ${#missing[@]} -eq 0 ] || skip "missing ${missing[*]} (scripts/deps installs them)"
}

require_built() {
    local program
    for program in "$@"; do
        [ -x "$program" ] || fail "$program is not built"
    done
}

python_bin() {
    if [ -x /usr/bin/python3 ]; then echo /usr/bin/python3; else command -v python3; fi
}

puppeteer_modules() {
    local modules=$1/mirror-e2e lock_dir
    lock_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/mirror" && pwd)
    if ! cmp -s "$lock_dir/package-lock.json" "$modules/package-lock.json" \
        || [ ! -d "$modules/node_modules/puppeteer-core" ]; then
        mkdir -p "$modules"
        cp "$lock_dir/package.json" "$lock_dir/package-lock.json" "$modules/"
        (cd "$modules" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) >&2 \
            || fail "npm ci of puppeteer-core failed"
    fi
    echo "$modules"
}

file_size() {
    stat -c %s "$1" 2>/dev/null || echo 0
}

settled_size() {
    local file=$1 step=${2:-0.2} last=-1 now _
    for _ in $(seq 100); do
        now=$(file_size "$file")
        [ "$now" = "$last" ] && break
        last=$now
        sleep "$step"
    done
    echo "$now"
}

# The app's own colours, as the build wrote them from app/ui/theme.h: no
# script names a colour of the theme by its numbers.
use_palette() {
    local file=$1/tests/palette.sh
    [ -s "$file" ] || fail "$file is not built (the target e2e_palette_file writes it)"
    # shellcheck source=/dev/null
    source "$file"
}

colour_over() {
    awk -v fg="$1" -v a="$2" -v bg="$3" 'BEGIN {
        split(fg, f, ","); split(bg, b, ",")
        for (i = 1; i <= 3; i++) printf "%s%d", (i > 1 ? "," : ""), int(f[i] * a + b[i] * (1 - a) + 0.5)
        print ""
    }'
}

# ---- cleanup registry ----------------------------------------------------
_pirve_on_exit=()

on_exit() {
    _pirve_register _pirve_on_exit "$@"
}

_pirve_run_on_exit() {
    local status=$? i
    set +e
    trap - EXIT
    EXIT_STATUS=$status
    # What the clean-up says is noise once the script has said its result
    # (bash itself reports a waited-for process that was already reaped).
    exec >/dev/null 2>&1
    for ((i = ${#_pirve_on_exit[@]} - 1; i >= 0; i--)); do
        eval "${_pirve_on_exit[i]}"
    done
    exit "$status"
}
trap _pirve_run_on_exit EXIT
# A signal ends the script through the EXIT trap, so the registry runs.
trap 'exit 130' INT
trap 'exit 143' TERM

_pirve_stop() {
    # Also called by the script itself (stop_tv), under set -e: a process
    # that has already ended is no failure.
    kill "$1" 2>/dev/null || true
    # Most programs end at once on TERM; one that does not is killed.
    local _
    for _ in $(seq 50); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

stop_on_exit() {
    local pid
    for pid in "$@"; do on_exit _pirve_stop "$pid"; done
}

# ---- network namespaces ----------------------------------------------------
netns_name() {
    echo "${PIRVE_NETNS_PREFIX:-pirve}-$1-$$"
}

netns_add() {
    ip netns add "$1" || skip "cannot create the network namespace $1"
    on_exit ip netns del "$1"
    ip -n "$1" link set lo up
}

netns_pair() {
    local a=$1 b=$2 link_a=${3:-pv0} link_b=${4:-pv1} net=${5:-10.214.$(($$ % 200 + 20))}
    netns_add "$a"
    netns_add "$b"
    # Made inside the namespaces: no name is ever taken in the machine's own.
    ip -n "$a" link add "$link_a" type veth peer name "$link_b" netns "$b"
    ip -n "$a" addr add "$net.1/24" dev "$link_a"
    ip -n "$b" addr add "$net.2/24" dev "$link_b"
    ip -n "$a" link set "$link_a" up
    ip -n "$b" link set "$link_b" up
    ip -n "$a" route add default dev "$link_a"
    ip -n "$b" route add default dev "$link_b"
    PAIR_ADDRESS_A=$net.1
    PAIR_ADDRESS_B=$net.2
}

# ---- a virtual screen ------------------------------------------------------
# The display number is ours alone on the whole machine, not only in the
# namespace the server runs in: a client in another namespace (the television
# in its own, a sender in another) cannot reach the server's abstract socket
# and connects by the path /tmp/.X11-unix/XN, which any other X server of that
# number, in any namespace, takes over when it starts and removes when it
# stops. Xvfb's own choice (-displayfd) keeps no lock file and picks the first
# number free in its namespace, :0 in a fresh one: two runs at once then drew
# on each other's screens or lost their X connection. A number is held by a
# directory made atomically beside the sockets, with its owner's pid so that
# one left by a killed run is taken back.
_pirve_x_lock() { echo "/tmp/.pirve-x11-$1.lock"; }
_pirve_take_display() {
    local n lock owner
    for n in $(seq 100 599); do
        lock=$(_pirve_x_lock "$n")
        if ! mkdir "$lock" 2>/dev/null; then
            owner=$(cat "$lock/pid" 2>/dev/null || true)
            # Being made this moment, or its owner still runs: not ours.
            [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null || continue
            rm -rf "$lock"
            mkdir "$lock" 2>/dev/null || continue
        fi
        echo $$ >"$lock/pid"
        # A server that is none of ours (started by hand) may hold it.
        if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then
            rm -rf "$lock"
            continue
        fi
        echo "$n"
        return 0
    done
    return 1
}

start_xvfb() {
    local ns=${1:--} size=${2:-1920x1080} log number _ attempt
    shift $(($# < 2 ? $# : 2))
    require_tools Xvfb xdpyinfo
    local run=()
    [ "$ns" != - ] && run=(ip netns exec "$ns")
    log=$(mktemp)
    on_exit rm -f "$log"
    for attempt in 1 2 3; do
        number=$(_pirve_take_display) || fail "no free X display number between 100 and 599"
        # Given back after the server has stopped (the registry runs backwards).
        on_exit rm -rf "$(_pirve_x_lock "$number")"
        "${run[@]}" Xvfb ":$number" -screen 0 "${size}x24" -nolisten tcp "$@" >"$log" 2>&1 &
        XVFB_PID=$!
        stop_on_exit "$XVFB_PID"
        XVFB_DISPLAY=:$number
        # The display serves once a client's answer says so.
        for _ in $(seq 100); do
            "${run[@]}" env DISPLAY="$XVFB_DISPLAY" xdpyinfo >/dev/null 2>&1 && return 0
            kill -0 "$XVFB_PID" 2>/dev/null || break
            sleep 0.1
        done
        # It could not listen there (a server we did not see): the next number.
        kill "$XVFB_PID" 2>/dev/null || true
    done
    fail "Xvfb on $XVFB_DISPLAY does not answer: $(cat "$log")"
}

# ---- the accessibility bus ------------------------------------------------------
require_accessibility() {
    require_tools dbus-daemon
    [ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core missing (scripts/deps installs it)"
    /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi missing (scripts/deps installs it)"
}

start_accessibility_bus() {
    local ns=$1 display=$2 home=$3 run=$4 logs=$5 _ in_ns=()
    [ "$ns" != - ] && in_ns=(ip netns exec "$ns")
    mkdir -p "$run"
    chmod 700 "$run"
    SESSION_BUS="unix:path=$run/bus"
    cat >"$run/session.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>$SESSION_BUS</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    "${in_ns[@]}" env HOME="$home" dbus-daemon --config-file="$run/session.conf" --nofork >"$logs/dbus.log" 2>&1 &
    stop_on_exit $!
    for _ in $(seq 50); do [ -S "$run/bus" ] && break; sleep 0.1; done
    [ -S "$run/bus" ] || fail "the session bus did not start: $(cat "$logs/dbus.log")"
    "${in_ns[@]}" env DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$SESSION_BUS" XDG_RUNTIME_DIR="$run" HOME="$home" \
        /usr/libexec/at-spi-bus-launcher --launch-immediately >"$logs/atspi.log" 2>&1 &
    stop_on_exit $!
    # The launcher takes its name on the bus a moment after it starts.
    sleep 1
}

# ---- colours on a screenshot ----------------------------------------------------
_pirve_magick() {
    command -v convert-im6.q16 || command -v convert
}

colour_count() {
    local hex
    hex=$(printf '#%02X%02X%02X' ${2//,/ })
    "$(_pirve_magick)" "$1" ${3:+-crop "$3"} -format %c histogram:info: |
        awk -v hex="$hex" '$3 == hex { n = $1 + 0 } END { print n + 0 }'
}

colour_box() {
    "$(_pirve_magick)" "$1" ${3:+-crop "$3"} -fill black +opaque "rgb($2)" -fill white -opaque "rgb($2)" \
        -trim -format '%w %h %X %Y\n' info: | tr -d +
}

# Like colour_box, for a filled area only: thin strokes of the same colour
# (a text button's letters beside it) are opened away first.
colour_solid_box() {
    "$(_pirve_magick)" "$1" ${3:+-crop "$3"} -fill black +opaque "rgb($2)" -fill white -opaque "rgb($2)" \
        -morphology Open Square:4 -trim -format '%w %h %X %Y\n' info: | tr -d +
}

colour_centre() {
    local w h x y
    read -r w h x y < <(colour_box "$@")
    echo $((x + w / 2)) $((y + h / 2))
}

# QR codes only: a scan for every kind of barcode also finds "barcodes" in a
# screen's text, and an extra line spoils the payload read.
_pirve_qr_scan() { command zbarimg -Sdisable -Sqrcode.enable "$@"; }

zbarimg() {
    local out status=0
    out=$(_pirve_qr_scan "$@") || status=$?
    [ -z "$out" ] || grep -v '^http://' <<<"$out" || true
    return "$status"
}

phone_qr() {
    local ns=$1 display=$2 png=$3 text _ run=()
    [ "$ns" != - ] && run=(ip netns exec "$ns")
    for _ in $(seq 300); do
        "${run[@]}" env DISPLAY="$display" import -window root "$png" 2>/dev/null || true
        text=$(_pirve_qr_scan --raw -q "$png" 2>/dev/null | grep '^http://') || true
        [ -n "$text" ] && { echo "$text"; return 0; }
        sleep 0.1
    done
    return 1
}

screen_qr() {
    local ns=$1 display=$2 png=$3 previous=${4:-} text _ run=()
    [ "$ns" != - ] && run=(ip netns exec "$ns")
    for _ in $(seq 300); do
        "${run[@]}" env DISPLAY="$display" import -window root "$png" 2>/dev/null || true
        text=$(zbarimg --raw -q "$png" 2>/dev/null | sed -e '$ { /^$/d }') || true
        [ -n "$text" ] && [ "$text" != "$previous" ] && { echo "$text"; return 0; }
        sleep 0.1
    done
    return 1
}

# ---- the television -----------------------------------------------------------
# start_tv NS HOME LOG [PROGRAM [NAME=VALUE...]]: pirve-tv (or PROGRAM) on
# $XVFB_DISPLAY inside NS, with HOME as its whole world and the NAME=VALUE
# words added to its environment; its output is appended to LOG. Its remote
# keys would reach this machine's own input through uinput: it gets /dev/null
# in its place (ip netns exec gives it a mount namespace of its own, so the
# bind mount stays there). Sets TV_PID and stops it on exit; stop_tv stops it
# sooner.
start_tv() {
    local ns=$1 home=$2 log=$3 program=${4:-${TV_PROGRAM:-}}
    shift $(($# < 4 ? $# : 4))
    [ -n "$program" ] || fail "start_tv: no program"
    mkdir -p "$home/run"
    chmod 700 "$home/run"
    ip netns exec "$ns" sh -c '
        [ -e /dev/uinput ] && mount --bind /dev/null /dev/uinput
        home=$1 display=$2
        shift 2
        exec env -i PATH="$PATH" HOME="$home" DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$home/run" \
            LANG=C.UTF-8 "$@"
    ' sh "$home" "$XVFB_DISPLAY" "$@" "$program" >>"$log" 2>&1 &
    TV_PID=$!
    stop_on_exit "$TV_PID"
}

stop_tv() {
    _pirve_stop "$TV_PID"
}
