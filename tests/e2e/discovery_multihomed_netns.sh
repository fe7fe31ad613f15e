#!/usr/bin/env bash
# Finding and reaching a television across network namespaces where a single
# broadcast and "the first address listed" go wrong:
#
#   tv: tva 10.61.1.1 (listed first)              companion: cob 10.61.2.2
#       tvb 10.61.2.1 ═══════════════════════════════════ cob
#       tvc 10.61.3.1 (default route)                      coaway 10.61.9.2 (later the default route)
#                                                          docker0 172.17.0.1/16, a bridge with a veth port
#
# The television announces the address a request arrived on (discovery reply,
# pairing answer) and, in its QR code, the address of its default route's
# interface; the companion finds it, pairs and sends a file; with its default
# route pointing away it still finds it at once (a probe on every LAN); a
# container bridge carries no probe unless named; with broadcasts dropped on
# the television (nftables) the sweep finds it within 3 s and sends nothing
# outside the companion's own /24s; pairing by a typed address works without
# a search, and someone in between who presents another certificate than the
# one the answer names is refused.
#
#   bash tests/e2e/discovery_multihomed_netns.sh <build-dir>
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(realpath "${1:?usage: discovery_multihomed_netns.sh <build-dir>}")
tv=$build/linux/pirve-tv
cli=$build/cli/pirve-cli
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

require_root
require_tools ip nft python3 Xvfb import zbarimg openssl curl
require_built "$tv" "$cli"
python=$(python_bin)

scratch=$(mktemp -d /tmp/pirve-multihomed.XXXXXX)
on_exit rm -rf "$scratch"
chmod 755 "$scratch"
tv_ns=$(netns_name mh-tv)
co_ns=$(netns_name mh-co)
netns_add "$tv_ns"
netns_add "$co_ns"

# ---- the television: three links, made in the order the system lists them ----
ip -n "$tv_ns" link add tva type veth peer name tva-end
ip -n "$tv_ns" link add tvb type veth peer name cob netns "$co_ns"
ip -n "$tv_ns" link add tvc type veth peer name tvc-end
ip -n "$tv_ns" addr add 10.61.1.1/24 dev tva
ip -n "$tv_ns" addr add 10.61.2.1/24 dev tvb
ip -n "$tv_ns" addr add 10.61.3.1/24 dev tvc
for link in tva tva-end tvb tvc tvc-end; do ip -n "$tv_ns" link set "$link" up; done
ip -n "$tv_ns" route add default via 10.61.3.254 dev tvc
ip -n "$co_ns" addr add 10.61.2.2/24 dev cob
ip -n "$co_ns" link set cob up
ip -n "$co_ns" route add default dev cob
first=$(ip -n "$tv_ns" -o -4 addr show | awk '$2 != "lo" { split($4, a, "/"); print a[1]; exit }')
[ "$first" = 10.61.1.1 ] || fail "the television's namespace lists $first first; not built as intended"

failures=0
check() { # description, then a command that must succeed
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else
        echo "FAILED: $what" >&2
        failures=$((failures + 1))
    fi
}
json_get() { # json key...
    "$python" -c 'import json, sys
value = json.loads(sys.argv[1])
for key in sys.argv[2:]:
    value = value[key]
print(value)' "$@"
}

start_xvfb "$tv_ns" 1280x720 -br
start_tv "$tv_ns" "$scratch/tv" "$scratch/tv.log" "$tv"
read_payload() { screen_qr "$tv_ns" "$XVFB_DISPLAY" "$scratch/screen.png" "${1:-}"; }
payload=$(read_payload) || fail "no QR code on the television's screen: $(tail -n 20 "$scratch/tv.log")"
fingerprint=$(json_get "$payload" device tlsFingerprint)
check "the QR code carries the address of the default route's interface" \
    test "$(json_get "$payload" device host)" = 10.61.3.1

companion() { # home, then the command line
    local home=$1
    shift
    mkdir -p "$home"
    ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$home" LANG=C.UTF-8 "$cli" "$@"
}

# ---- the answer to a probe carries the address it arrived on ----------------
ip netns exec "$co_ns" "$python" "$here/receiver/discovery_probe.py" 2 '"PIRVE_DISCOVER_V1"' >"$scratch/probe.json"
check "the discovery reply announces the arrival interface's address" \
    "$python" -c 'import json, sys
run = json.load(open(sys.argv[1]))
r = run["replies"]
sys.exit(0 if len(r) == 1 and r[0]["address"] == "10.61.2.1" and json.loads(r[0]["data"])["host"] == "10.61.2.1" else 1)' \
    "$scratch/probe.json"

companion "$scratch/co" discover >"$scratch/found.txt"
check "the companion lists the television at the address it reaches" \
    test "$(cat "$scratch/found.txt")" = "1  Rudod OZ  10.61.2.1:45873"

# ---- the pairing answer, then a pairing and a file over that address ---------
code=$(json_get "$payload" code)
ip netns exec "$co_ns" curl -sk --max-time 10 -H 'content-type: application/json' \
    -d "{\"code\":\"$code\",\"clientName\":\"curl\"}" https://10.61.2.1:45873/v1/pair >"$scratch/pair.json" || true
check "the pairing answer announces the address the request came to" \
    test "$(json_get "$(cat "$scratch/pair.json")" device host 2>/dev/null)" = 10.61.2.1
payload=$(read_payload "$payload") || fail "no new QR code after a pairing"
companion "$scratch/co" pair 1 "$(json_get "$payload" code)" >"$scratch/paired.txt" 2>&1 || true
check "pairs with the television found" test "$(cat "$scratch/paired.txt")" = "Rudod OZ bağlandı."
head -c 300000 /dev/urandom >"$scratch/photo.bin"
companion "$scratch/co" send "$scratch/photo.bin" >/dev/null 2>&1 || true
check "a file reaches the television" cmp -s "$scratch/photo.bin" "$scratch/tv/Documents/Received/photo.bin"

# ---- a second link on the companion takes the default route -----------------
ip -n "$co_ns" link add coaway type veth peer name coaway-end
ip -n "$co_ns" addr add 10.61.9.2/24 dev coaway
ip -n "$co_ns" link set coaway up
ip -n "$co_ns" link set coaway-end up
ip -n "$co_ns" route replace default dev coaway
ip netns exec "$co_ns" "$python" "$here/receiver/discovery_probe.py" 1 '"PIRVE_DISCOVER_V1"' >"$scratch/away.json"
check "the limited broadcast now leaves the other way (no answer to it)" \
    test "$(json_get "$(cat "$scratch/away.json")" replies)" = "[]"
companion "$scratch/co" discover >"$scratch/found2.txt"
check "found on the first attempt with the default route pointing away" \
    test "$(cat "$scratch/found2.txt")" = "1  Rudod OZ  10.61.2.1:45873"

# ---- a container bridge with an address and a port up ---------------------------
ip -n "$co_ns" link add docker0 type bridge
ip -n "$co_ns" addr add 172.17.0.1/16 dev docker0
ip -n "$co_ns" link add vethd0 type veth peer name vethd1
ip -n "$co_ns" link set vethd0 master docker0
for link in docker0 vethd0 vethd1; do ip -n "$co_ns" link set "$link" up; done
ip netns exec "$co_ns" nft -f - <<'NFT'
table inet pirve_watch {
    counter bridged {}
    counter outside {}
    counter swept {}
    chain out {
        type filter hook output priority 0; policy accept;
        udp dport 45874 oifname "docker0" counter name bridged
        udp dport 45874 ip daddr != { 10.61.2.0/24, 10.61.9.0/24 } counter name outside
        udp dport 45874 ip daddr 10.61.2.0/24 ip daddr != 10.61.2.255 counter name swept
    }
}
NFT
packets() { # namespace table counter
    ip netns exec "$1" nft list counter inet "$2" "$3" | awk '/packets/ { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }'
}
# The bridge only comes up once a port is up; give it a moment.
for _ in $(seq 50); do
    ip -n "$co_ns" link show docker0 | grep -q 'state UP' && break
    sleep 0.1
done
companion "$scratch/co" discover --verbose >"$scratch/verbose.txt"
check "the bridge carries no probe" test "$(packets "$co_ns" pirve_watch bridged)" = 0
check "--verbose says the bridge was not searched" grep -q '^docker0 172.17.0.1/16 (virtual bridge): not searched' \
    "$scratch/verbose.txt"
check "--verbose counts the probe and the answer of the television's network" \
    grep -q '^cob 10.61.2.2/24 (ethernet): 1 probe(s) to 10.61.2.255, 0 sweep probe(s), 1 answer(s)' "$scratch/verbose.txt"
check "the television is still found beside the bridge" grep -qx '1  Rudod OZ  10.61.2.1:45873' "$scratch/verbose.txt"
companion "$scratch/co" discover --interface docker0 >/dev/null 2>"$scratch/named.err" || true
check "named, the bridge carries the probe" test "$(packets "$co_ns" pirve_watch bridged)" -gt 0
check "finding nothing says where it searched and what else to do" \
    grep -q "searched docker0 172.17.0.1/16.*pirve-cli pair <address> <code>" "$scratch/named.err"

# ---- broadcasts dropped on the television: the sweep ------------------------------
ip netns exec "$tv_ns" nft -f - <<'NFT'
table inet pirve_filter {
    counter dropped {}
    chain in {
        type filter hook input priority 0; policy accept;
        meta pkttype broadcast udp dport 45874 counter name dropped drop
    }
}
NFT
ip netns exec "$co_ns" nft reset counters table inet pirve_watch >/dev/null
companion "$scratch/co" discover --verbose >"$scratch/sweep.txt" 2>&1 || true
check "the sweep finds the television" grep -qx '1  Rudod OZ  10.61.2.1:45873' "$scratch/sweep.txt"
check "its broadcasts were dropped" test "$(packets "$tv_ns" pirve_filter dropped)" -gt 0
sweep_ms=$(sed -n 's/.*swept the own \/24 networks in \([0-9]*\) ms/\1/p' "$scratch/sweep.txt")
check "the sweep took ${sweep_ms:-?} ms, within 3 s" test "${sweep_ms:-99999}" -le 3000
check "the sweep asked the companion's /24 ($(packets "$co_ns" pirve_watch swept) datagrams)" \
    test "$(packets "$co_ns" pirve_watch swept)" -ge 200
check "no datagram left for an address outside the companion's own /24s" \
    test "$(packets "$co_ns" pirve_watch outside)" = 0
ip netns exec "$tv_ns" nft delete table inet pirve_filter

# ---- pairing by a typed address, without a search ---------------------------------
payload=$(read_payload) || fail "no QR code on the television's screen"
code=$(json_get "$payload" code)
companion "$scratch/typed" pair 10.61.2.1 "$code" >"$scratch/typed.txt" 2>&1 || true
check "pairs by its address alone: $(cat "$scratch/typed.txt")" test "$(cat "$scratch/typed.txt")" = "Rudod OZ bağlandı."
check "the pairing is stored and the television accepts it" \
    test "$(companion "$scratch/typed" status)" = "Paired with Rudod OZ at 10.61.2.1:45873; the TV accepts the pairing."
check "the stored pin is the television's certificate" grep -rqs "$fingerprint" "$scratch/typed"

# ---- someone in between with another certificate ------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=tv -days 2 -keyout "$scratch/mitm.key" -out "$scratch/mitm.pem" \
    2>/dev/null
ip netns exec "$co_ns" "$python" "$here/discovery/mitm.py" 127.0.0.1 45990 "$scratch/mitm.pem" "$scratch/mitm.key" \
    "$fingerprint" "$scratch/mitm.log" &
stop_on_exit $!
for _ in $(seq 50); do
    ip netns exec "$co_ns" bash -c 'echo >/dev/tcp/127.0.0.1/45990' 2>/dev/null && break
    sleep 0.1
done
rm -f "$scratch/mitm.log"
! companion "$scratch/mitm" pair 127.0.0.1:45990 123456 >/dev/null 2>"$scratch/mitm.err"
check "an answer naming another certificate than the one presented is refused: $(cat "$scratch/mitm.err")" \
    grep -q 'sertifikası' "$scratch/mitm.err"
check "the pairing request did reach the one in between" grep -q '^POST /v1/pair' "$scratch/mitm.log"
check "nothing is stored" bash -c '! grep -rqs "$1" "$2"' _ "$fingerprint" "$scratch/mitm"

echo "$failures failed"
[ "$failures" -eq 0 ] || {
    echo "--- pirve-tv log" >&2
    tail -n 30 "$scratch/tv.log" >&2
    exit 1
}
