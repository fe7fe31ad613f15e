# Shared by tests/e2e/host_*.sh: runs the cross-built Windows host under Wine
# on an Xvfb display that the test starts and stops itself, in a Wine prefix
# of its own under the build folder.
#
# The embedding writes every call it receives to embedding.log beside the
# executable (the stand-in always, the real engine with UIEMBED_TRACE=1); the
# tests read that log, the X server's view of the window, and what
# tests/e2e/host/probe.cpp sees from another Windows process.
#
# A test runs its checks once per engine (for_each_engine): on the real
# engine when build/host has it, and always on the stand-in, whose switches
# (UIEMBED_STANDIN_*) provoke what a real engine does not do on request (a
# failed start, a late first frame, a consumed message). With the real engine
# in build/host, a stand-in host is built beside it in build/host-standin.

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

[ $# -ge 1 ] || { echo "usage: $0 <build-dir>" >&2; exit 2; }
BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
HOST_BUILD="$BUILD_DIR/host"
BUNDLE="$HOST_BUILD/bundle"
PROBE="$HOST_BUILD/test-support/host_probe.exe"
DWMAPI_RECORDER="$HOST_BUILD/test-support/dwmapi/dwmapi.dll"
WORK="$BUILD_DIR/host-e2e/$(basename "$0" .sh)"

note() {
    echo "--- $*"
}

require_tools wine wineserver wineboot Xvfb xdotool xwininfo x86_64-w64-mingw32-g++

# The top-level build makes the host as an external project; a test run on
# a build folder configured without it builds it here.
if [ ! -x "$BUNDLE/pirve.exe" ] || [ ! -f "$PROBE" ] || [ ! -f "$DWMAPI_RECORDER" ]; then
    note "building the Windows host in $HOST_BUILD"
    cmake -S "$SOURCE_DIR/host" -B "$HOST_BUILD" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$SOURCE_DIR/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$HOST_BUILD" >/dev/null
fi

rm -rf "$WORK"
mkdir -p "$WORK"

ENGINE_BUNDLES=()
# Without the real engine the checks still run on the stand-in; a run that
# must test the Windows program (CI) fails here instead.
if [ "${PIRVE_REQUIRE_WINDOWS:-0}" = 1 ] && [ "$(cat "$HOST_BUILD/engine-kind" 2>/dev/null)" != qt ]; then
    fail "the Windows host in $HOST_BUILD has the stand-in engine; this run requires the real one"
fi
if [ "$(cat "$HOST_BUILD/engine-kind" 2>/dev/null)" = qt ]; then
    ENGINE_BUNDLES+=("qt:$BUNDLE")
    STANDIN_BUILD="$BUILD_DIR/host-standin"
    if [ ! -x "$STANDIN_BUILD/bundle/pirve.exe" ]; then
        note "building the stand-in host in $STANDIN_BUILD"
        cmake -S "$SOURCE_DIR/host" -B "$STANDIN_BUILD" -G Ninja -DPIRVE_HOST_TEST_SUPPORT=OFF \
            -DCMAKE_TOOLCHAIN_FILE="$SOURCE_DIR/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$STANDIN_BUILD" >/dev/null
    fi
    ENGINE_BUNDLES+=("stand-in:$STANDIN_BUILD/bundle")
else
    ENGINE_BUNDLES+=("stand-in:$BUNDLE")
fi

# Runs `function` once per engine with ENGINE ("qt" or "stand-in") and
# BUNDLE set to that engine's installation folder.
for_each_engine() {  # function
    local entry
    for entry in "${ENGINE_BUNDLES[@]}"; do
        ENGINE=${entry%%:*}
        BUNDLE=${entry#*:}
        note "engine: $ENGINE"
        "$1"
    done
}

export WINEPREFIX="$WORK/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine turns the Unix arguments into UTF-16 by the locale's character set.
export LC_ALL=C.UTF-8
unset UIEMBED_STANDIN_FAIL UIEMBED_STANDIN_FRAME_DELAY_MS UIEMBED_STANDIN_CONSUME_MESSAGE
export UIEMBED_TRACE=1

HOST_PID=""

stop_wine() {
    [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    # A prefix holds some 700 MB of Wine's DLLs; it stays only to look into
    # a failure.
    [ "$EXIT_STATUS" -eq 0 ] && rm -rf "$WINEPREFIX"
    return 0
}

# Big enough for the 144 DPI window; no window manager, so the X window of a
# Wine top-level is exactly its outer rectangle.
# Wine goes before its display does.
start_display() {
    start_xvfb - 2560x1600
    export DISPLAY=$XVFB_DISPLAY
    on_exit stop_wine
}

boot_prefix() {
    note "booting a Wine prefix in $WINEPREFIX"
    wineboot --init >"$WORK/wineboot.log" 2>&1 || fail "wineboot: $(cat "$WORK/wineboot.log")"
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
    wineserver -w
}

# Registry changes that Wine reads only at start-up need a fresh wineserver:
# waiting for it to exit also writes the registry back.
restart_wine() {
    wineserver -w
}

reg_set_dword() {  # key value data
    wine reg add "$1" /v "$2" /t REG_DWORD /d "$3" /f >/dev/null 2>&1 || fail "reg add $1 $2"
}

reg_delete() {  # key value
    wine reg delete "$1" /v "$2" /f >/dev/null 2>&1 || true
}

# A copy of the bundle the test may add files to and whose logs are its own.
install_copy() {  # name
    local dir="$WORK/$1-$ENGINE"
    rm -rf "$dir"
    cp -r "$BUNDLE" "$dir"
    rm -f "$dir/embedding.log"
    echo "$dir"
}

# Started from another folder: the host must find data\ beside itself.
start_host() {  # dir args...
    local dir=$1
    shift
    rm -f "$dir/embedding.log" "$dir/dwmapi.log"
    (cd "$WORK" && exec wine "$dir/pirve.exe" "$@") >"$dir/stdout" 2>"$dir/stderr" &
    HOST_PID=$!
}

# Waits for the host to end and sets HOST_STATUS to its exit code.
wait_host_exit() {  # seconds
    local ticks=$(($1 * 10))
    for _ in $(seq "$ticks"); do
        kill -0 "$HOST_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$HOST_PID" 2>/dev/null && fail "the host did not end within $1 s"
    HOST_STATUS=0
    wait "$HOST_PID" || HOST_STATUS=$?
    HOST_PID=""
}

wait_log() {  # file pattern seconds
    for _ in $(seq $(($3 * 10))); do
        grep -qE "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "no line matching '$2' in $1 within $3 s; log:
$(cat "$1" 2>/dev/null)"
}

probe() {
    wine "$PROBE" "$@" 2>/dev/null | tr -d '\r'
}

# The value of key=... in probe output.
field() {  # output key
    sed -n "s/^$2=//p" <<<"$1" | head -n1
}

# "X Y WIDTH HEIGHT MAPSTATE" of the X window titled exactly "Pirve", or
# nothing if there is none.
x_window() {
    local id
    id=$(xdotool search --name '^Pirve$' 2>/dev/null | head -n1) || true
    [ -n "$id" ] || return 0
    xwininfo -id "$id" | awk -F: '
        /Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2}
        /^ *Width/ {w=$2} /^ *Height/ {h=$2} /Map State/ {m=$2}
        END {gsub(/ /, "", m); printf "%d %d %d %d %s\n", x, y, w, h, m}'
}

hex_of() {
    printf '%s' "$1" | od -An -tx1 | tr -d ' \n'
}

expect_eq() {  # what actual expected
    [ "$2" == "$3" ] || fail "$1: got '$2', expected '$3'"
}
