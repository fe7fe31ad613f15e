#!/usr/bin/env bash
# The television under hostile traffic. pirve-tv runs on a virtual X screen in
# namespace "tv"; a paired companion in namespace "phone" and an attacker with
# a hundred addresses in namespace "attacker" reach it over two veth links.
# Every attack is bounded and goes only to the television's addresses here.
#
#  1. 500 idle TLS connections and 50 slowloris heads from the attacker:
#     meanwhile the companion's GET /v1/status is answered within 1 s each
#     time; slow heads are closed within the head limit of their first byte;
#     the receiver's descriptors and private memory stay bounded and return
#     to idle once the attacker lets go.
#  2. A 10 MB body to POST /v1/pair without a token is refused at once,
#     without the receiver's memory growing by more than a few MB.
#  3. 400 wrong codes from 100 addresses within a minute: a few are judged,
#     then pairing closes for everyone (the code on screen changes and the
#     right code is refused too) and opens again by itself, when the code then
#     on screen (QR) pairs.
#  4. 10,000 discovery probes a second from one address get at most the
#     bounded answers, while the companion's broadcast probe is answered.
#
# Usage: hostile_netns.sh <build-dir>
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(cd "${1:?usage: hostile_netns.sh <build-dir>}" && pwd)
tv=$build/linux/pirve-tv
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
peer=$here/hostile/peer.py
probe=$here/receiver/discovery_probe.py

require_root
require_tools ip python3 Xvfb import zbarimg
require_built "$tv"
python=$(python_bin)

work=$(mktemp -d)
on_exit rm -rf "$work"
chmod 755 "$work"
on_fail show_logs "$work"
ns_tv=$(netns_name h-tv)
ns_phone=$(netns_name h-phone)
ns_attacker=$(netns_name h-atk)
octet=$(( $$ % 200 + 20 ))
phone_net=10.218.$octet
attacker_net=10.219.$octet
tv_phone=$phone_net.1        # the television as the companion sees it
phone=$phone_net.2
tv_attacker=$attacker_net.1  # the television as the attacker sees it
attackers=()                 # the attacker's hundred addresses
for i in $(seq 10 109); do attackers+=("$attacker_net.$i"); done
started=$(date +%s)

step() { echo "[$(( $(date +%s) - started ))s] $*"; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
# A JSON value from a file: a Python expression over `d`.
json_eval() { "$python" -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"; }

# ---- three namespaces, two links ----------------------------------------------
for ns in "$ns_tv" "$ns_phone" "$ns_attacker"; do netns_add "$ns"; done
ip -n "$ns_tv" link add tvph type veth peer name ph netns "$ns_phone"
ip -n "$ns_tv" link add tvat type veth peer name at netns "$ns_attacker"
ip -n "$ns_tv" addr add "$tv_phone/24" dev tvph
ip -n "$ns_tv" addr add "$tv_attacker/24" dev tvat
ip -n "$ns_phone" addr add "$phone/24" dev ph
for address in "${attackers[@]}"; do ip -n "$ns_attacker" addr add "$address/24" dev at; done
ip -n "$ns_tv" link set tvph up
ip -n "$ns_tv" link set tvat up
ip -n "$ns_phone" link set ph up
ip -n "$ns_attacker" link set at up
# The companion's search is a limited broadcast: it leaves by the default route.
ip -n "$ns_tv" route add default dev tvph
ip -n "$ns_phone" route add default dev ph

# ---- the television on a screen of its own -------------------------------------
start_xvfb "$ns_tv" 1920x1080 -br
display=$XVFB_DISPLAY
start_tv "$ns_tv" "$work/tv" "$work/tv.log" "$tv"
tv_pid=$TV_PID

# The code in the screen's QR once it differs from $1 and holds still for
# two readings in a row. (lib.sh's zbarimg leaves out the phone page's QR
# code beside it.)
screen_code() {
    local payload code previous=
    for _ in $(seq 300); do
        kill -0 "$tv_pid" 2>/dev/null || fail "pirve-tv ended"
        payload=$(screen_qr "$ns_tv" "$display" "$work/screen.png") || return 1
        code=
        [ -n "$payload" ] && code=$("$python" -c 'import json, sys; print(json.loads(sys.argv[1])["code"])' "$payload")
        if [ -n "$code" ] && [ "$code" != "${1:-}" ] && [ "$code" = "$previous" ]; then
            echo "$code"
            return 0
        fi
        previous=$code
        sleep 0.2
    done
    return 1
}
fds() { ls "/proc/$tv_pid/fd" | wc -l; }
private_kb() { awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s }' "/proc/$tv_pid/smaps_rollup"; }
# Samples descriptors and private memory every 0.2 s into $1 until $1.stop exists.
sample() {
    local max_fds=0 max_kb=0 n kb
    while [ ! -e "$1.stop" ]; do
        n=$(fds); kb=$(private_kb)
        [ "$n" -gt "$max_fds" ] && max_fds=$n
        [ "$kb" -gt "$max_kb" ] && max_kb=$kb
        echo "$max_fds $max_kb" >"$1"
        sleep 0.2
    done
}

step "waiting for the pairing code on the TV's screen"
code=$(screen_code) || fail "no QR code on the TV's screen"
in_ns "$ns_phone" "$python" "$peer" pair "$tv_phone" "$code" >"$work/pair.json" || fail "pairing failed to run"
[ "$(json_eval "$work/pair.json" 'd["status"]')" = 200 ] || fail "pairing with the code on screen: $(cat "$work/pair.json")"
token=$(json_eval "$work/pair.json" 'd["body"]["token"]')
code=$(screen_code "$code") || fail "the code on screen did not change after pairing"
step "paired; the screen now offers $code"

sleep 2 # let start-up allocations settle
idle_fds=$(fds)
idle_kb=$(private_kb)
step "idle: $idle_fds descriptors, $idle_kb kB private"

# ---- 1. connection flood -------------------------------------------------------
sample "$work/flood.sample" &
sampler=$!
stop_on_exit "$sampler"
in_ns "$ns_phone" "$python" "$peer" poll "$tv_phone" "$token" 22 0.5 >"$work/poll.json" &
poller=$!
stop_on_exit "$poller"
# Idle connections from two addresses, slow heads from a third: far more than
# one address may hold. (Filling every place, from more addresses, is the
# unit tests' part: there the longest-waiting connection makes room.)
in_ns "$ns_attacker" "$python" "$peer" flood "$tv_attacker" "${attackers[0]},${attackers[1]}" 500 \
    "${attackers[2]}" 50 20 >"$work/flood.json" 2>"$work/flood.log" || fail "the flood failed to run"
wait "$poller" || fail "the status poller failed to run"
touch "$work/flood.sample.stop"
wait "$sampler" || true
read -r max_fds max_kb <"$work/flood.sample"
step "flood: $(cat "$work/flood.json")"
step "flood: at most $max_fds descriptors, $max_kb kB private"
"$python" - "$work/poll.json" <<'PY' || fail "the paired companion was not served within 1 s each time: $(cat "$work/poll.json")"
import json, sys
outcomes = json.load(open(sys.argv[1]))["outcomes"]
print("status checks during the flood: %d, slowest %.3f s" % (len(outcomes), max(o["seconds"] or 99 for o in outcomes)))
sys.exit(0 if len(outcomes) >= 20 and all(o["status"] == 200 and o["seconds"] < 1.0 for o in outcomes) else 1)
PY
"$python" - "$work/flood.json" <<'PY' || fail "connections were not bounded per address, or slow heads not closed at the head limit: $(cat "$work/flood.json")"
import json, sys
flood = json.load(open(sys.argv[1]))
idle, slow = flood["idle"], flood["slow"]
closed = slow["closed_after"]
# Each address got its 16 places and no more; every slow head the television
# took was closed 10 s after its first byte (give or take the checks' own
# one-second pace), while idle connections stayed open.
ok = idle["opened"] == 32 and slow["opened"] == 16 and len(idle["closed_after"]) == 0
ok = ok and len(closed) == slow["opened"] and min(closed) >= 9.5 and max(closed) <= 11.5
sys.exit(0 if ok else 1)
PY
[ "$max_fds" -le $(( idle_fds + 64 + 8 )) ] || fail "descriptors grew from $idle_fds to $max_fds"
[ "$max_kb" -le $(( idle_kb + 48 * 1024 )) ] || fail "private memory grew from $idle_kb to $max_kb kB"
settled=
for _ in $(seq 50); do
    [ "$(fds)" -le $(( idle_fds + 1 )) ] && { settled=1; break; }
    sleep 0.2
done
[ -n "$settled" ] || fail "descriptors did not return to idle: $(fds) (idle $idle_fds)"
after_kb=$(private_kb)
[ "$after_kb" -le $(( idle_kb + 8 * 1024 )) ] || fail "private memory did not return to idle: $after_kb kB (idle $idle_kb)"
step "after the flood: $(fds) descriptors, $after_kb kB private"

# ---- 2. a 10 MB body to /v1/pair -----------------------------------------------
before_kb=$(private_kb)
sample "$work/body.sample" &
sampler=$!
stop_on_exit "$sampler"
in_ns "$ns_attacker" "$python" "$peer" big_body "$tv_attacker" "${attackers[6]}" $(( 10 * 1024 * 1024 )) \
    >"$work/body.json" 2>"$work/body.log" || fail "the big body failed to run"
sleep 1
touch "$work/body.sample.stop"
wait "$sampler" || true
read -r _ body_kb <"$work/body.sample"
step "10 MB body: $(cat "$work/body.json"); at most $body_kb kB private (before $before_kb)"
json_eval "$work/body.json" 'd["status_line"]' | grep -q '^HTTP/1.1 [45]' || fail "the big body was not refused"
[ "$(json_eval "$work/body.json" 'd["sent"] < 4 * 1024 * 1024')" = True ] || fail "the television took most of the body"
[ "$body_kb" -le $(( before_kb + 4 * 1024 )) ] || fail "private memory grew from $before_kb to $body_kb kB"

# ---- 3. wrong codes from a hundred addresses -------------------------------------
shown=$code
sources=$(IFS=,; echo "${attackers[*]}")
in_ns "$ns_attacker" "$python" "$peer" guesses "$tv_attacker" "$sources" 4 "$shown" >"$work/guesses.json" \
    || fail "the guesses failed to run"
step "400 wrong codes: $(cat "$work/guesses.json")"
[ "$(json_eval "$work/guesses.json" 'd["seconds"] < 60')" = True ] || fail "the guesses took a minute or more"
# Only the first few are judged; then pairing closes for everyone, with a new
# code, and every further guess is turned away unread.
[ "$(json_eval "$work/guesses.json" 'd["answers"].get("401", 0) <= 10')" = True ] || fail "more than a few wrong codes were judged"
[ "$(json_eval "$work/guesses.json" 'd["answers"].get("429", 0) >= 390')" = True ] || fail "guesses were not refused 429"
in_ns "$ns_phone" "$python" "$peer" pair "$tv_phone" "$shown" >"$work/old.json" || fail "pairing failed to run"
[ "$(json_eval "$work/old.json" 'd["status"]')" = 429 ] || fail "the code shown before was not refused: $(cat "$work/old.json")"
new_code=$(screen_code "$shown") || fail "the screen still shows the code that was guessed at"
in_ns "$ns_phone" "$python" "$peer" pair "$tv_phone" "$new_code" >"$work/new.json" || fail "pairing failed to run"
[ "$(json_eval "$work/new.json" 'd["status"]')" = 429 ] || fail "the new code paired while pairing was closed: $(cat "$work/new.json")"
step "pairing closed after the wrong codes; waiting for it to open again by itself"
paired=""
for _ in $(seq 1 20); do
    sleep 5
    in_ns "$ns_phone" "$python" "$peer" pair "$tv_phone" "$new_code" >"$work/new.json" || fail "pairing failed to run"
    status=$(json_eval "$work/new.json" 'd["status"]')
    [ "$status" = 200 ] && { paired=yes; break; }
    [ "$status" = 429 ] || fail "while closed, pairing answered $status: $(cat "$work/new.json")"
done
[ -n "$paired" ] || fail "pairing did not open again within 100 s"
step "the code shown before ($shown) was refused; the code now on screen ($new_code) pairs once pairing opened again"

# ---- 4. a discovery flood --------------------------------------------------------
in_ns "$ns_attacker" "$python" "$peer" probes "$tv_attacker" 10000 3 >"$work/probes.json" &
prober=$!
stop_on_exit "$prober"
sleep 1
in_ns "$ns_phone" "$python" "$probe" 1.5 '"PIRVE_DISCOVER_V1"' >"$work/phone-probe.json" || fail "the companion's probe failed to run"
wait "$prober" || fail "the probe flood failed to run"
step "probe flood: $(cat "$work/probes.json"); the companion got $(json_eval "$work/phone-probe.json" 'len(d["replies"])') answer(s)"
[ "$(json_eval "$work/probes.json" 'd["sent"] >= 20000')" = True ] || fail "the flood sent too few probes"
# 10 answers a second and a burst of 10 at the start, over 3 s of flood.
[ "$(json_eval "$work/probes.json" 'd["answers"] <= 10 * 4 + 10')" = True ] || fail "the flood got more than the bounded answers"
[ "$(json_eval "$work/phone-probe.json" 'len(d["replies"])')" = 1 ] || fail "the companion's probe was not answered during the flood"
kill -0 "$tv_pid" 2>/dev/null || fail "pirve-tv ended"

step "PASS: the television kept its bounds under hostile traffic"
