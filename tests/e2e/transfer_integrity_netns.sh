#!/usr/bin/env bash
# What a television ends up holding when files meet under one name, when
# uploads are cut, and when the link goes away: pirve-tv in one network
# namespace (on a virtual screen, paired by the code read from it), pirve-cli
# and curl in another.
#
# - curl, speaking only the plain protocol, gets exactly the answers it always
#   got; malformed offsets and a target that is a folder leave nothing changed
#   and are never reported complete;
# - a different file under a held name (longer, same size, shorter, an edited
#   copy of the same size) never replaces it: every version is held intact
#   (by SHA-256) under a name of its own, as are files whose names clean
#   alike, and sending any of them again adds nothing; a true resume after a
#   cut sends only the missing bytes (counted on the wire, within 1 %);
# - a television whose packets are dropped mid-upload (a blackhole route in its
#   namespace: this kernel may lack netem) ends the send with an
#   error within 40 s, and the next send resumes;
# - a sender whose link goes down mid-upload for 5 s resumes with a new send
#   at once, though the television still holds the dead connection.
#
#   bash tests/e2e/transfer_integrity_netns.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:?usage: transfer_integrity_netns.sh <build-dir>}")
source "$(dirname "$0")/transfer/netns.sh"

television
code=$(read_code) || fail "no pairing code on the television's screen"

# ---- curl, with a pairing of its own -------------------------------------------------
url=https://$tv_addr:45873
token=$(ip netns exec "$co_ns" curl -sk --max-time 10 -H 'content-type: application/json' \
    -d "{\"code\":\"$code\",\"clientName\":\"curl\"}" "$url/v1/pair" \
    | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])') || fail "curl could not pair"
# One exchange, the whole answer as received (status line, header, body).
exchange() { # out name [curl arguments]
    local out=$1 name=$2
    shift 2
    ip netns exec "$co_ns" curl -sk --max-time 20 -i -H 'Expect:' -H "authorization: Bearer $token" \
        -H "x-file-name: $name" "$@" "$url/v1/file" >"$work/$out"
}
head -c 5000 /dev/urandom >"$work/5000"
head -c 1000 "$work/5000" >"$work/first"
tail -c 4000 "$work/5000" >"$work/rest"
head -c 2000 /dev/urandom >"$work/2000"
ok200() { printf 'HTTP/1.1 200 OK\r\ncontent-type: application/json; charset=utf-8\r\nContent-Length: %d\r\n\r\n%s' \
    "${#1}" "$1"; }
refused() { # body [connection close]
    printf 'HTTP/1.1 409 Conflict\r\ncontent-type: application/json; charset=utf-8\r\nContent-Length: %d\r\n%s\r\n%s' \
        "${#1}" "${2:+Connection: close$'\r\n'}" "$1"
}
held() { printf 'HTTP/1.1 200 OK\r\nx-file-offset: %d\r\ncontent-length: 0\r\n\r\n' "$1"; }
same() { # description file, the expected answer on standard input
    if cmp -s "$work/$2" -; then
        echo "ok: $1"
    else
        echo "FAILED: $1: got $(od -c "$work/$2" | head -5)" >&2
        failures=$((failures + 1))
    fi
}
exchange a curl.bin -I
same "HEAD of a name never sent" a < <(held 0)
exchange b curl.bin -H 'x-file-offset: 0' --data-binary @"$work/first"
same "POST from 0" b < <(ok200 '{"ok":true,"name":"curl.bin","bytes":1000}')
exchange c curl.bin -I
same "HEAD of a held file" c < <(held 1000)
exchange d curl.bin -H 'x-file-offset: 500' --data-binary @"$work/rest"
same "POST at an offset that is not held" d < <(refused '{"error":"offset_mismatch","expectedOffset":1000}' close)
exchange e curl.bin -H 'x-file-offset: 1000' --data-binary @"$work/rest"
same "POST that resumes" e < <(ok200 '{"ok":true,"name":"curl.bin","bytes":5000}')
check "the resumed file is whole" cmp -s "$work/5000" "$received/curl.bin"
exchange f curl.bin --data-binary @"$work/2000"
same "POST without an offset replaces" f < <(ok200 '{"ok":true,"name":"curl.bin","bytes":2000}')
exchange g never.bin -H 'x-file-offset: 10' --data-binary @"$work/first"
same "POST at an offset into nothing" g < <(refused '{"error":"offset_mismatch","expectedOffset":0}' close)

# Malformed offsets: refused with what is held, the file untouched.
refused_with() { grep -q '^HTTP/1.1 409 ' "$1" && grep -q "\"expectedOffset\":$2" "$1"; }
before=$(sha256sum <"$received/curl.bin")
for bad in '+1000' '1e3' '-5' '5 5' '0x10' '2000.0' '99999999999999999999999'; do
    exchange bad curl.bin -H "x-file-offset: $bad" --data-binary @"$work/first"
    check "offset '$bad' is refused with the held length" \
        refused_with "$work/bad" 2000
done
exchange bad curl.bin -H 'x-file-offset;' --data-binary @"$work/first"
check "an empty offset is refused" refused_with "$work/bad" 2000
check "malformed offsets left the file as it was" test "$(sha256sum <"$received/curl.bin")" = "$before"

# A target that is a folder: nothing held, never written, never complete.
mkdir -p "$received/folder.bin/inside"
exchange h folder.bin -I
same "HEAD of a folder reports nothing held" h < <(held 0)
exchange i folder.bin -H 'x-file-offset: 0' --data-binary @"$work/first"
check "POST onto a folder is refused" grep -q '^HTTP/1.1 500 ' "$work/i"
check "the folder is still a folder" test -d "$received/folder.bin/inside"

# ---- pirve-cli ------------------------------------------------------------------------------
pair_cli
mkdir -p "$work/src/a" "$work/src/b" "$work/src/c" "$work/src/d"
send() { cli send "$@" >>"$work/cli.log" 2>&1; }
# Every file under Received, as "sha256 size" lines, sorted: what it holds.
holdings() { find "$received" -type f -exec sha256sum {} + | awk '{ print $1 }' | sort; }
holds() { holdings | grep -qx "$(sha256sum <"$1" | awk '{ print $1 }')"; }
# Four different files named rapor.bin: longer, then the same size, then
# shorter; then an edited copy of the first (one byte near its start).
mkdir -p "$work/src/e"
head -c $((3 << 20)) /dev/urandom >"$work/src/a/rapor.bin"
head -c $((5 << 20)) /dev/urandom >"$work/src/b/rapor.bin"
head -c $((5 << 20)) /dev/urandom >"$work/src/c/rapor.bin"
head -c $((2 << 20)) /dev/urandom >"$work/src/d/rapor.bin"
cp "$work/src/a/rapor.bin" "$work/src/e/rapor.bin"
printf 'X' | dd of="$work/src/e/rapor.bin" bs=1 seek=100 conv=notrunc status=none
# Two names the television cleans alike.
printf 'sözleşme' >"$work/src/Договор.txt"
printf 'belge' >"$work/src/Справка.txt"
versions=("$work"/src/{a,b,c,d,e}/rapor.bin "$work/src/Договор.txt" "$work/src/Справка.txt")
for file in "${versions[@]}"; do
    send "$file" || true
    check "$file: sent and held" holds "$file"
done
for file in "${versions[@]}"; do
    check "$file: still held intact" holds "$file"
done
before=$(holdings)
count=$(find "$received" -type f | wc -l)
for file in "${versions[@]}"; do
    send "$file" || true
done
check "sending every version again added nothing" test "$(holdings)" = "$before"
check "and made no new file" test "$(find "$received" -type f | wc -l)" = "$count"
cp "$work/first" "$work/src/folder.bin"
if send "$work/src/folder.bin"; then
    echo "FAILED: sending onto a folder was reported complete" >&2
    failures=$((failures + 1))
else
    echo "ok: sending onto a folder fails"
fi

# ---- a true resume after a cut, counted on the wire ---------------------------------------
# The companion's link is slowed so that the cut comes mid-file on any machine;
# its queue (a token bucket) counts what leaves the namespace.
big=$work/src/big.bin
head -c $((96 << 20)) /dev/urandom >"$big"
size=$(stat -c %s "$big")
size_now() { file_size "$received/big.bin"; }
# Waits (at most a minute) until the television holds at least BYTES of it,
# or the send under way has ended.
await_held() { # bytes
    for _ in $(seq 1200); do
        [ "$(size_now)" -ge "$1" ] && return 0
        kill -0 "$sender" 2>/dev/null || return 0
        sleep 0.05
    done
}
# Sends big.bin (output appended to LOG) and follows the television's copy
# while it runs: sets `lowest` to the smallest size seen, which falls below
# the size held before only when the send started over instead of resuming.
send_watching_size() { # log
    lowest=$(size_now)
    start_cli "$1" send "$big"
    local now
    while kill -0 "$sender" 2>/dev/null; do
        now=$(size_now)
        [ "$now" -lt "$lowest" ] && lowest=$now
        sleep 0.02
    done
}
tc -n "$co_ns" qdisc add dev "$co_if" root tbf rate 200mbit burst 256kb latency 200ms
start_cli "$work/cli.log" send "$big"
await_held $((size * 2 / 5))
kill -9 "$sender" 2>/dev/null || true
wait "$sender" 2>/dev/null || true
cut=$(settled_size "$received/big.bin")
check "the cut left part of the file ($cut of $size bytes)" test "$cut" -gt 0 -a "$cut" -lt "$size"
# Bytes and packets that left the companion's side during the resumed send;
# the payload is the bytes less each packet's Ethernet, IP and TCP headers
# (timestamps on: 14 + 20 + 32).
wire() { tc -n "$co_ns" -s qdisc show dev "$co_if" | awk '/Sent/ { print $2, $4; exit }'; }
read -r bytes0 packets0 < <(wire)
send "$big" || true
read -r bytes1 packets1 < <(wire)
payload=$(( (bytes1 - bytes0) - 66 * (packets1 - packets0) ))
missing=$((size - cut))
echo "resume: $missing bytes were missing, $payload bytes of TCP payload went out"
check "the resumed file is identical" cmp -s "$big" "$received/big.bin"
check "only the missing bytes were sent (within 1 %)" \
    test "$payload" -le $((missing + missing / 100)) -a "$payload" -ge $((missing - missing / 100))

# ---- the television's link goes silent ---------------------------------------------------
rm -f "$received/big.bin"
start_cli "$work/silent.log" send "$big"
await_held $((size / 4))
# Everything the television sends is dropped, without a word to either side.
ip -n "$tv_ns" route add blackhole "$co_addr/32"
silenced=$(date +%s)
status=0
for _ in $(seq 600); do kill -0 "$sender" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$sender" 2>/dev/null; then
    kill -9 "$sender"
    status=timeout
fi
wait "$sender" || status=$?
waited=$(( $(date +%s) - silenced ))
echo "the silent link ended the send after ${waited}s (status $status): $(tail -n1 "$work/silent.log")"
check "a silent link fails the send with an error within 40 s" test "$status" != 0 -a "$status" != timeout -a "$waited" -le 40
ip -n "$tv_ns" route del blackhole "$co_addr/32"
resume_from=$(settled_size "$received/big.bin")
send_watching_size "$work/cli.log"
wait "$sender" || true
check "after the link returned, the next send resumed from $resume_from" test "$lowest" -ge "$resume_from" -a "$resume_from" -gt 0
check "and completed the file" cmp -s "$big" "$received/big.bin"

# ---- the sender's link goes down for 5 s ------------------------------------------------------
rm -f "$received/big.bin"
start_cli "$work/cli.log" send "$big"
await_held $((size / 4))
ip -n "$co_ns" link set "$co_if" down
# The sending program ends while its link is down: the television never
# hears of it and keeps the connection open.
kill -9 "$sender" 2>/dev/null || true
wait "$sender" 2>/dev/null || true
sleep 5
ip -n "$co_ns" link set "$co_if" up
ip -n "$co_ns" route add default dev "$co_if" 2>/dev/null || true
resume_from=$(size_now)
send_watching_size "$work/back.log"
status=0
wait "$sender" || status=$?
check "a new send right after the link returned succeeded: $(tail -n1 "$work/back.log")" test "$status" = 0
check "it resumed from what the television held ($resume_from)" test "$lowest" -ge "$resume_from" -a "$resume_from" -gt 0
check "the file ends identical" cmp -s "$big" "$received/big.bin"

echo "$failures failed"
[ "$failures" -eq 0 ]
