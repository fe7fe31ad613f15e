# Sourced by the transfer end-to-end tests: pirve-tv on a virtual X screen in
# one network namespace, pirve-cli in another, joined by a veth pair. The
# television's pairing code is read from its screen (the QR code, by zbarimg),
# as a user reads it.
#
# Needs: build (the build folder). Gives: tv_ns co_ns tv_if co_if tv_addr
# co_addr work received, television kill_tv read_code cli start_cli pair_cli
# fail check, and (through lib.sh) a cleanup on exit. PIRVE_KEEP_WORK keeps
# the work folder for a look.

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

tv=$build/linux/pirve-tv
cli_bin=$build/cli/pirve-cli

require_root
require_tools Xvfb import zbarimg curl python3 ip tc sha256sum
require_built "$tv" "$cli_bin"

work=$(mktemp -d /tmp/pirve-transfer.XXXXXX)
[ -n "${PIRVE_KEEP_WORK:-}" ] || on_exit rm -rf "$work"
tv_ns=$(netns_name tr-tv)
co_ns=$(netns_name tr-co)
tv_if=tt0
co_if=tc0
netns_pair "$tv_ns" "$co_ns" "$tv_if" "$co_if"
tv_addr=$PAIR_ADDRESS_A
co_addr=$PAIR_ADDRESS_B
failures=0

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; tail -n 15 "$log" >&2; }; done
    exit 1
}
check() { # description, then a command that must succeed
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

# The television's screen, inside its namespace.
start_xvfb "$tv_ns" 1280x720 -br
tv_display=$XVFB_DISPLAY

mkdir -p "$work/tv/run" "$work/co/run"
chmod 700 "$work/tv/run" "$work/co/run"
received=$work/tv/Documents/Received

television() { start_tv "$tv_ns" "$work/tv" "$work/tv.log" "$tv"; }
# A television that dies at once, as by a power cut.
kill_tv() {
    kill -9 "$TV_PID" 2>/dev/null || true
    wait "$TV_PID" 2>/dev/null || true
}

# The code in the QR on the television's screen; with an argument, waits for
# one other than that.
read_code() {
    local code
    for _ in $(seq 300); do
        ip netns exec "$tv_ns" env DISPLAY="$tv_display" import -window root "$work/screen.png" 2>/dev/null
        code=$(zbarimg --raw -q "$work/screen.png" 2>/dev/null \
            | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["code"])' 2>/dev/null) || code=
        if [ -n "$code" ] && [ "$code" != "${1:-}" ]; then
            echo "$code"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

cli() { ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$work/co" XDG_RUNTIME_DIR="$work/co/run" "$cli_bin" "$@"; }
# pirve-cli in the background, its output appended to a file; `sender` is the
# program's own process (ip and env exec it), so a kill reaches the program.
start_cli() { # output-file arguments...
    local out=$1
    shift
    ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$work/co" XDG_RUNTIME_DIR="$work/co/run" "$cli_bin" "$@" \
        >>"$out" 2>&1 &
    sender=$!
}

# Pairs pirve-cli with the code on the screen. Sets `code` to the code the
# television shows afterwards.
pair_cli() {
    local shown
    shown=$(read_code) || fail "no pairing code on the television's screen"
    for _ in 1 2 3; do
        cli discover >"$work/discover.out" 2>>"$work/cli.log" && grep -q "$tv_addr" "$work/discover.out" && break
    done
    cli pair "$tv_addr" "$shown" >>"$work/cli.log" 2>&1 || fail "pirve-cli did not pair with $shown"
    code=$(read_code "$shown") || fail "the television kept showing $shown after pairing"
}
