#!/usr/bin/env bash
# The companion against a real receiver across two network namespaces joined
# by a veth pair: discovery by real broadcast, pairing, status, text, remote,
# and file transfer over the pinned TLS connection, with resumption after the
# sending process is killed part-way, a television holding more than the file,
# a complete file (HEAD only), and peak memory of both ends.
#
#   bash tests/e2e/companion_netns.sh <build-dir>
set -euo pipefail
build="$(realpath "${1:?usage: companion_netns.sh <build-dir>}")"
send="$build/bench/bench_transfer_send"
recv="$build/bench/bench_transfer_receiver"
for binary in "$send" "$recv"; do
    [ -x "$binary" ] || { echo "missing $binary (build the bench_transfer_* targets)" >&2; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for network namespaces" >&2
    exit 77
fi

tag="pv$$"
tv_ns="$tag-tv"
co_ns="$tag-co"
scratch="$(mktemp -d /tmp/pirve-netns.XXXXXX)"
recv_pid=""
cleanup() {
    [ -n "$recv_pid" ] && kill "$recv_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    ip netns del "$tv_ns" 2>/dev/null || true
    ip netns del "$co_ns" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

if ! ip netns add "$tv_ns" 2>/dev/null; then
    echo "SKIP: cannot create network namespaces here" >&2
    exit 77
fi
ip netns add "$co_ns"
ip link add "${tag}t" type veth peer name "${tag}c"
ip link set "${tag}t" netns "$tv_ns"
ip link set "${tag}c" netns "$co_ns"
ip -n "$tv_ns" addr add 10.77.0.1/24 dev "${tag}t"
ip -n "$co_ns" addr add 10.77.0.2/24 dev "${tag}c"
for pair in "$tv_ns ${tag}t" "$co_ns ${tag}c"; do
    set -- $pair
    ip -n "$1" link set lo up
    ip -n "$1" link set "$2" up
    # The limited broadcast needs a route to leave the namespace.
    ip -n "$1" route add default dev "$2"
done

failures=0
check() { # description, then a command that must succeed
    local what="$1"; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}
json() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" "$@"; }
events() { tail -n +2 "$scratch/recv.out"; }
companion() { ip netns exec "$co_ns" env HOME="$scratch/co" "$send" "$@"; }

# The television, on its fixed ports inside its namespace.
mkdir -p "$scratch/tv" "$scratch/co"
ip netns exec "$tv_ns" env HOME="$scratch/tv" XDG_DATA_HOME="$scratch/tv/data" QT_QPA_PLATFORM=offscreen \
    "$recv" > "$scratch/recv.out" 2> "$scratch/recv.err" &
recv_pid=$!
for _ in $(seq 200); do [ -s "$scratch/recv.out" ] && break; sleep 0.1; done
head -1 "$scratch/recv.out" > "$scratch/tv.json"
fingerprint=$(json "$scratch/tv.json" 'd["tlsFingerprint"]')
code=$(json "$scratch/tv.json" 'd["pairCode"]')

# Discovery: a real broadcast, answered across the veth pair.
companion discover > "$scratch/found.json"
check "discovery lists the receiver once, at its namespace address, with its fingerprint" \
    test "$(json "$scratch/found.json" '[(x["host"], x["port"], x["tlsFingerprint"]) for x in d]')" \
         = "[('10.77.0.1', 45873, '$fingerprint')]"

# Pairing: a wrong code is refused with the user's text; the right one pairs.
wrong=$([ "$code" = 000000 ] && echo 111111 || echo 000000)
check "a wrong code is refused" \
    bash -c "! ip netns exec $co_ns $send pair 10.77.0.1 45873 $fingerprint $wrong E2E 2> $scratch/wrong.err"
check "the wrong-code text" grep -qx 'FormatException: Eşleşme kodu yanlış.' "$scratch/wrong.err"
bad_pin="${fingerprint:0:63}$([ "${fingerprint:63}" = 0 ] && echo 1 || echo 0)"
check "a fingerprint one digit off never pairs" \
    bash -c "! ip netns exec $co_ns $send pair 10.77.0.1 45873 $bad_pin $code E2E 2>/dev/null"
companion pair 10.77.0.1 45873 "$fingerprint" "$code" "E2E bilgisayar" > "$scratch/paired.json"
check "the pairing keeps the address it was found at" \
    test "$(json "$scratch/paired.json" 'd["device"]["host"]')" = 10.77.0.1
companion status "$scratch/paired.json" > /dev/null
companion text "$scratch/paired.json" "Merhaba, dünya ☕" > /dev/null
companion key "$scratch/paired.json" volumeUp > /dev/null
sleep 0.5
check "paired, text and remote events, in order" \
    test "$(events | python3 -c 'import json,sys; print([tuple(json.loads(l).values()) for l in sys.stdin][:3])')" \
         = "[('paired', 'E2E bilgisayar'), ('text', 'Merhaba, dünya ☕'), ('remote', 'volumeUp')]"

# File transfer, cut three times by killing the sender, each time resumed.
received="$scratch/tv/Documents/Received/big.bin"
mkdir -p "$scratch/files"
head -c $((2048 * 1024 * 1024)) /dev/urandom > "$scratch/files/big.bin"
size=$(stat -c %s "$scratch/files/big.bin")
size_now() { stat -c %s "$received" 2>/dev/null || echo 0; }
settled_size() { # the size once the receiver has stopped writing
    local last=-1 now
    for _ in $(seq 100); do
        now=$(size_now)
        [ "$now" = "$last" ] && { echo "$now"; return; }
        last=$now
        sleep 0.3
    done
    echo "$now"
}
for percent in 20 45 70; do
    ip netns exec "$co_ns" env HOME="$scratch/co" "$send" send "$scratch/paired.json" "$scratch/files/big.bin" \
        > /dev/null 2>&1 &
    sender=$!
    for _ in $(seq 6000); do
        [ "$(size_now)" -ge $((size * percent / 100)) ] && break
        kill -0 "$sender" 2>/dev/null || break
        sleep 0.05
    done
    kill -9 "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
    cut=$(settled_size)
    check "cut at ${percent}%: the television kept a part ($cut of $size bytes)" \
        test "$cut" -gt 0 -a "$cut" -lt "$size"
    # The next run, sampled: the stored length never falls below the cut,
    # so the upload resumed from it rather than from 0.
    if [ "$percent" = 70 ]; then
        lowest=$cut
        /usr/bin/time -f %M -o "$scratch/sender-rss" \
            ip netns exec "$co_ns" env HOME="$scratch/co" "$send" send "$scratch/paired.json" "$scratch/files/big.bin" \
            > "$scratch/send.json" &
        sender=$!
        while kill -0 "$sender" 2>/dev/null; do
            now=$(size_now)
            [ "$now" -lt "$lowest" ] && lowest=$now
            sleep 0.02
        done
        wait "$sender"
        check "the last run resumed from the stored length" test "$lowest" -ge "$cut"
    fi
done
check "the received file is complete and identical" \
    test "$(sha256sum < "$received")" = "$(sha256sum < "$scratch/files/big.bin")"
receiver_kb=$(awk '/VmHWM/ {print $2}' "/proc/$recv_pid/status")
sender_kb=$(tail -1 "$scratch/sender-rss")
echo "peak RSS over a $((size / 1048576)) MiB transfer: sender ${sender_kb} kB, receiver ${receiver_kb} kB"
check "the sender's memory stays flat (peak under 128 MiB)" test "$sender_kb" -lt 131072
check "the receiver's memory stays flat (peak under 128 MiB)" test "$receiver_kb" -lt 131072

# The television holds more than the file: the whole file goes, from 0.
mkdir -p "$scratch/short"
head -c 1048576 "$scratch/files/big.bin" > "$scratch/short/big.bin"
companion send "$scratch/paired.json" "$scratch/short/big.bin" > /dev/null
check "a shorter file replaces a longer one" \
    test "$(sha256sum < "$received")" = "$(sha256sum < "$scratch/short/big.bin")"

# A file the television already holds whole: only the HEAD, no upload, no event.
sleep 0.3
before=$(events | wc -l)
stamp=$(stat -c %y "$received")
companion send "$scratch/paired.json" "$scratch/short/big.bin" > /dev/null
sleep 0.5
check "a complete file is not sent again" test "$(events | wc -l)" = "$before" -a "$(stat -c %y "$received")" = "$stamp"

# A folder, file by file under its relative paths.
mkdir -p "$scratch/Tatil Fotoğrafları/gün 1"
echo "bir" > "$scratch/Tatil Fotoğrafları/gün 1/a.txt"
echo "iki" > "$scratch/Tatil Fotoğrafları/b.txt"
companion send "$scratch/paired.json" "$scratch/Tatil Fotoğrafları" > /dev/null
check "a folder's files land under their relative paths" \
    cmp -s "$scratch/Tatil Fotoğrafları/gün 1/a.txt" "$scratch/tv/Documents/Received/g_n 1/a.txt"

echo "$failures failed"
[ "$failures" -eq 0 ]
