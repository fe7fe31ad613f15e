#!/usr/bin/env bash
# pirve-tv answering discovery by real broadcast across network namespaces,
# and the LAN address it announces.
#
#   tv    ── tvlan ═══ phonelan ── phone      (a veth pair; both ends have a
#                                              default route, so the limited
#                                              broadcast 255.255.255.255 leaves)
#
# From "phone", a sender written apart from the product (Python's socket with
# SO_BROADCAST) probes 255.255.255.255:45874: the exact probe is answered,
# from port 45874, to the sender's own port, with the same device description
# that GET /v1/device gives (curl), whose host is the television's address;
# two probes get two answers; the probe in lower case, with a line end, with a
# prefix or with a suffix gets none. Two more televisions check the announced
# address itself: one with nothing but lo and a link-local address announces
# 127.0.0.1; one with two LAN interfaces announces the first address of the
# interface listed first, and follows a change of addresses at once.
#
# Usage: receiver_discovery_netns.sh <build-dir>
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(cd "${1:?usage: receiver_discovery_netns.sh <build-dir>}" && pwd)
tv=$build/linux/pirve-tv
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
probe=$here/receiver/discovery_probe.py

require_root
require_tools ip curl python3
require_built "$tv"
python=$(python_bin)

work=$(mktemp -d)
on_exit rm -rf "$work"
ns_tv=$(netns_name rd-tv)
ns_phone=$(netns_name rd-phone)
ns_linklocal=$(netns_name rd-ll)
ns_twolan=$(netns_name rd-2lan)
fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
    exit 1
}

netns_pair "$ns_tv" "$ns_phone" tvlan phonelan 10.215.$(( $$ % 200 + 20 ))
tv_address=$PAIR_ADDRESS_A
netns_add "$ns_linklocal"
netns_add "$ns_twolan"

# Nothing but lo and a link-local address (a LAN port that got no lease).
ip -n "$ns_linklocal" link add lnk0 type veth peer name lnk1
ip -n "$ns_linklocal" addr add 169.254.31.7/16 dev lnk0
ip -n "$ns_linklocal" link set lnk0 up
ip -n "$ns_linklocal" link set lnk1 up

# Two LAN interfaces. The one made first is listed first although its name
# sorts last, and its first address is neither the lowest nor its only one.
ip -n "$ns_twolan" link add lanz type veth peer name lanz-peer
ip -n "$ns_twolan" link add lana type veth peer name lana-peer
ip -n "$ns_twolan" addr add 192.168.77.10/24 dev lanz
ip -n "$ns_twolan" addr add 10.1.1.10/24 dev lanz
ip -n "$ns_twolan" addr add 10.0.0.5/24 dev lana
for link in lanz lanz-peer lana lana-peer; do ip -n "$ns_twolan" link set "$link" up; done

start_tv() { # namespace name
    local home=$work/$2
    mkdir -p "$home/run"
    chmod 700 "$home/run"
    # No session bus: the identity goes to the file store under HOME.
    ip netns exec "$1" env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$home/run" \
        QT_QPA_PLATFORM=offscreen "$tv" >"$work/$2.log" 2>&1 &
    stop_on_exit $!
    eval "pid_$2=\$!"
}

# GET /v1/device from namespace $1 to host $2 into file $3; bounded.
device() {
    ip netns exec "$1" curl -sk --max-time 5 -o "$3" -w '%{http_code}' "https://$2:45873/v1/device" 2>/dev/null || true
}

wait_ready() { # namespace host name
    local pid_var=pid_$3
    for _ in $(seq 120); do
        [ "$(device "$1" "$2" "$work/$3.ready.json")" = 200 ] && return 0
        kill -0 "${!pid_var}" 2>/dev/null || fail "pirve-tv in $1 ended before serving"
        sleep 0.5
    done
    fail "pirve-tv in $1 did not serve within 60 s"
}

# The first IPv4 address the system lists in namespace $1, lo and
# link-local addresses left out: what the television should announce.
first_listed_address() {
    ip -n "$1" -o -4 addr show | awk '$2 != "lo" { split($4, a, "/"); if (a[1] !~ /^169\.254\./) { print a[1]; exit } }'
}

# Checks a JSON file with a Python expression over `d`; $3 says what failed.
check_json() { # file expression message
    "$python" - "$1" "$2" <<'EOF' || fail "$3 ($(head -c 600 "$1"))"
import json, sys
d = json.load(open(sys.argv[1]), object_pairs_hook=lambda pairs: dict(pairs))
sys.exit(0 if eval(sys.argv[2], {"d": d}) else 1)
EOF
}

start_tv "$ns_tv" tv
start_tv "$ns_linklocal" linklocal
start_tv "$ns_twolan" twolan
wait_ready "$ns_phone" "$tv_address" tv
wait_ready "$ns_linklocal" 127.0.0.1 linklocal
wait_ready "$ns_twolan" 127.0.0.1 twolan

# ---- the device description over HTTPS, from the other namespace ----------
[ "$(device "$ns_phone" "$tv_address" "$work/device.json")" = 200 ] || fail "GET /v1/device from phone"
check_json "$work/device.json" \
    "list(d) == ['id', 'name', 'host', 'port', 'publicKey', 'tlsFingerprint'] and d['host'] == '$tv_address' \
     and d['port'] == 45873 and d['name'] == 'Rudod OZ'" \
    "GET /v1/device from phone announces $tv_address"

# ---- discovery by broadcast ----------------------------------------------
discover() { # output-file window payload...
    local out=$1
    shift
    ip netns exec "$ns_phone" "$python" "$probe" "$@" >"$out" || fail "the probe sender failed"
}
# Every answer: from the television's address and port 45874, to the
# sender's own (system-chosen) port, carrying what /v1/device carries.
check_answers() { # file count
    "$python" - "$1" "$2" "$work/device.json" "$tv_address" <<'EOF' || fail "answers in $1: $(cat "$1")"
import json, sys
run = json.load(open(sys.argv[1]))
want = int(sys.argv[2])
device = json.load(open(sys.argv[3]), object_pairs_hook=lambda pairs: list(pairs))
replies = run["replies"]
ok = len(replies) == want and run["port"] != 45874
for reply in replies:
    ok = ok and reply["address"] == sys.argv[4] and reply["port"] == 45874
    ok = ok and json.loads(reply["data"], object_pairs_hook=lambda pairs: list(pairs)) == device
sys.exit(0 if ok else 1)
EOF
}

discover "$work/one.json" 2 '"PIRVE_DISCOVER_V1"'
check_answers "$work/one.json" 1

discover "$work/two.json" 2 '"PIRVE_DISCOVER_V1"' '"PIRVE_DISCOVER_V1"'
check_answers "$work/two.json" 2

# Near misses from one socket, then the exact probe from the same socket: only
# the last is answered (and shows the receiver was listening all along).
discover "$work/near.json" 2 '"pirve_discover_v1"' '"PIRVE_DISCOVER_V1\n"' '"PIRVE_DISCOVER_V1\r\n"' \
    '" PIRVE_DISCOVER_V1"' '"xPIRVE_DISCOVER_V1"' '"PIRVE_DISCOVER_V1 "' '"PIRVE_DISCOVER_V12"' \
    '"PIRVE_DISCOVER_V1"'
check_answers "$work/near.json" 1

# ---- the announced address ------------------------------------------------
[ "$(device "$ns_linklocal" 127.0.0.1 "$work/linklocal.json")" = 200 ] || fail "GET /v1/device (link-local only)"
check_json "$work/linklocal.json" "d['host'] == '127.0.0.1'" "with only lo and 169.254.31.7 the host is 127.0.0.1"

expected=$(first_listed_address "$ns_twolan")
echo "two LANs, as the system lists them:"
ip -n "$ns_twolan" -o -4 addr show | awk '{ print "    " $2, $4 }'
[ "$expected" = 192.168.77.10 ] || fail "the system lists $expected first; the namespace was not built as intended"
[ "$(device "$ns_twolan" 127.0.0.1 "$work/twolan.json")" = 200 ] || fail "GET /v1/device (two LANs)"
check_json "$work/twolan.json" "d['host'] == '$expected'" "with two LANs the host is $expected"

# Worked out at every request: the next answer follows the change.
ip -n "$ns_twolan" addr del 192.168.77.10/24 dev lanz
expected=$(first_listed_address "$ns_twolan")
[ "$expected" = 10.1.1.10 ] || fail "after the change the system lists $expected first"
[ "$(device "$ns_twolan" 127.0.0.1 "$work/twolan2.json")" = 200 ] || fail "GET /v1/device after the change"
check_json "$work/twolan2.json" "d['host'] == '$expected'" "after the change the host is $expected"

echo "PASS: discovery across namespaces and the announced address"
