# Sourced by the transfer end-to-end tests: pirve-tv on a virtual X screen in
# one network namespace, pirve-cli in another, joined by a veth pair. The
# television's pairing code is read from its screen (the QR code, by zbarimg),
# as a user reads it.
#
# Needs: build (the build folder). Gives: tv_ns co_ns tv_if co_if tv_addr
# work received, start_tv kill_tv read_code cli start_cli pair_cli fail check, and a
# cleanup on exit. PIRVE_NETNS_PREFIX names the namespaces (default "pti").

tv=$build/linux/pirve-tv
cli_bin=$build/cli/pirve-cli

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for network namespaces" >&2
    exit 77
fi
for tool in Xvfb import zbarimg curl python3 ip tc sha256sum; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/deps installs it)" >&2; exit 1; }
done
for binary in "$tv" "$cli_bin"; do
    [ -x "$binary" ] || { echo "FAIL: $binary not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/pirve-transfer.XXXXXX)
tag=${PIRVE_NETNS_PREFIX:-pti}$$
tv_ns=$tag-tv
co_ns=$tag-co
tv_if=${tag}t
co_if=${tag}c
net=10.215.$(( $$ % 200 + 20 ))
tv_addr=$net.1
tv_pid=
pids=()
failures=0

cleanup() {
    [ -n "$tv_pid" ] && kill -9 "$tv_pid" 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}" $tv_pid; do wait "$pid" 2>/dev/null || true; done
    ip netns del "$tv_ns" 2>/dev/null || true
    ip netns del "$co_ns" 2>/dev/null || true
    [ -n "${PIRVE_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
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

ip netns add "$tv_ns" 2>/dev/null || { echo "SKIP: cannot create network namespaces here" >&2; exit 77; }
ip netns add "$co_ns"
ip link add "$tv_if" type veth peer name "$co_if"
ip link set "$tv_if" netns "$tv_ns"
ip link set "$co_if" netns "$co_ns"
ip -n "$tv_ns" addr add "$tv_addr/24" dev "$tv_if"
ip -n "$co_ns" addr add "$net.2/24" dev "$co_if"
for side in "$tv_ns $tv_if" "$co_ns $co_if"; do
    set -- $side
    ip -n "$1" link set lo up
    ip -n "$1" link set "$2" up
    # The limited broadcast of discovery needs a route to leave the namespace.
    ip -n "$1" route add default dev "$2"
done

# The television's screen, inside its namespace.
ip netns exec "$tv_ns" Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -br 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
tv_display=":$(head -n1 "$work/display")"

mkdir -p "$work/tv/run" "$work/co/run"
chmod 700 "$work/tv/run" "$work/co/run"
received=$work/tv/Documents/Received

start_tv() {
    ip netns exec "$tv_ns" env -i PATH="$PATH" HOME="$work/tv" DISPLAY="$tv_display" QT_QPA_PLATFORM=xcb \
        XDG_RUNTIME_DIR="$work/tv/run" "$tv" >>"$work/tv.log" 2>&1 &
    tv_pid=$!
}
kill_tv() {
    kill -9 "$tv_pid" 2>/dev/null || true
    wait "$tv_pid" 2>/dev/null || true
    tv_pid=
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
