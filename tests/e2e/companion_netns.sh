#!/usr/bin/env bash
# pirve-cli against pirve-tv across two network namespaces joined by a veth
# pair: discovery by real broadcast, pairing with the code read off the
# television's screen (the QR code, by zbarimg), status, text, remote, and
# file transfer over the pinned TLS connection, with resumption after the
# sending process is killed part-way, a television holding more than the file,
# a complete file (HEAD only), a folder, and peak memory of both ends.
#
#   bash tests/e2e/companion_netns.sh <build-dir>
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(realpath "${1:?usage: companion_netns.sh <build-dir>}")
tv=$build/linux/pirve-tv
cli=$build/cli/pirve-cli
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

require_root
require_tools ip python3 Xvfb import zbarimg sha256sum /usr/bin/time
require_built "$tv" "$cli"
python=$(python_bin)

scratch=$(mktemp -d /tmp/pirve-netns.XXXXXX)
on_exit rm -rf "$scratch"
chmod 755 "$scratch"
tv_ns=$(netns_name cn-tv)
co_ns=$(netns_name cn-co)
netns_pair "$tv_ns" "$co_ns" tv0 co0
tv_address=$PAIR_ADDRESS_A

failures=0
check() { # description, then a command that must succeed
    local what="$1"; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}
json_get() { # json key...: one member, followed down the keys
    "$python" -c 'import json, sys
value = json.loads(sys.argv[1])
for key in sys.argv[2:]:
    value = value[key]
print(value)' "$@"
}

# ---- the television, on its fixed ports inside its namespace ----------------
start_xvfb "$tv_ns" 1920x1080 -br
mkdir -p "$scratch/co"
start_tv "$tv_ns" "$scratch/tv" "$scratch/tv.log" "$tv"
tv_pid=$TV_PID

# The QR code on the television's screen, once it differs from $1.
read_payload() { screen_qr "$tv_ns" "$XVFB_DISPLAY" "$scratch/screen.png" "${1:-}"; }
payload=$(read_payload) || fail "no QR code on the television's screen: $(tail -n 20 "$scratch/tv.log")"
code=$(json_get "$payload" code)
fingerprint=$(json_get "$payload" device tlsFingerprint)

companion() { ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$scratch/co" LANG=C.UTF-8 "$cli" "$@"; }
search=$scratch/co/.cache/pirve/last-search.json

# ---- discovery: a real broadcast, answered across the veth pair --------------
companion discover >"$scratch/found.txt"
check "discovery lists the receiver once, at its namespace address" \
    test "$(cat "$scratch/found.txt")" = "1  Rudod OZ  $tv_address:45873"
check "the search keeps the receiver's fingerprint" \
    test "$("$python" -c 'import json,sys; print([(d["host"], d["tlsFingerprint"]) for d in json.load(open(sys.argv[1]))])' "$search")" \
         = "[('$tv_address', '$fingerprint')]"

# ---- pairing: a wrong code is refused with the user's text; the right one pairs
wrong=$([ "$code" = 000000 ] && echo 111111 || echo 000000)
refused() { ! companion pair 1 "$1" >/dev/null 2>"$scratch/refused.err"; }
check "a wrong code is refused" refused "$wrong"
cp "$scratch/refused.err" "$scratch/wrong.err"
check "the wrong-code text" grep -qx 'FormatException: Eşleşme kodu yanlış.' "$scratch/wrong.err"
# The same search with the fingerprint one digit off: the pin never lets it pair.
cp "$search" "$scratch/search.json"
bad_pin="${fingerprint:0:63}$([ "${fingerprint:63}" = 0 ] && echo 1 || echo 0)"
"$python" -c 'import json,sys; d=json.load(open(sys.argv[1])); d[0]["tlsFingerprint"]=sys.argv[2]; json.dump(d, open(sys.argv[1], "w"))' \
    "$search" "$bad_pin"
check "a fingerprint one digit off never pairs" refused "$code"
# ...refused by the connection, not by the command line (whose own messages
# start with "pirve-cli:").
check "the pin refused it: $(head -n1 "$scratch/refused.err")" \
    bash -c '[ -s "$1" ] && ! grep -q "^pirve-cli:" "$1"' _ "$scratch/refused.err"
cp "$scratch/search.json" "$search"
companion pair 1 "$code" >"$scratch/paired.txt" 2>&1 || true
check "pairs with the code from the screen" test "$(cat "$scratch/paired.txt")" = "Rudod OZ bağlandı."
check "the pairing keeps the address it was found at" \
    test "$(companion status)" = "Paired with Rudod OZ at $tv_address:45873; the TV accepts the pairing."
new_code=$(json_get "$(read_payload "$payload")" code 2>/dev/null) || new_code=
check "the television took the pairing: its screen offers a new code" test -n "$new_code" -a "$new_code" != "$code"
check "a text is accepted" companion text "Merhaba, dünya ☕"
check "a remote key is accepted" companion key volumeUp

# ---- file transfer, cut three times by killing the sender, each time resumed --
received="$scratch/tv/Documents/Received/big.bin"
mkdir -p "$scratch/files"
head -c $((2048 * 1024 * 1024)) /dev/urandom >"$scratch/files/big.bin"
size=$(stat -c %s "$scratch/files/big.bin")
size_now() { file_size "$received"; }
for percent in 20 45 70; do
    # Started as itself, not through a function: the kill must reach it.
    ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$scratch/co" LANG=C.UTF-8 "$cli" send "$scratch/files/big.bin" \
        >/dev/null 2>&1 &
    sender=$!
    for _ in $(seq 6000); do
        [ "$(size_now)" -ge $((size * percent / 100)) ] && break
        kill -0 "$sender" 2>/dev/null || break
        sleep 0.05
    done
    kill -9 "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
    cut=$(settled_size "$received" 0.3)
    check "cut at ${percent}%: the television kept a part ($cut of $size bytes)" \
        test "$cut" -gt 0 -a "$cut" -lt "$size"
done
# The next run, sampled: the stored length never falls below the cut, so the
# upload resumed from it rather than from 0.
lowest=$cut
ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$scratch/co" LANG=C.UTF-8 \
    /usr/bin/time -f %M -o "$scratch/sender-rss" "$cli" send "$scratch/files/big.bin" >"$scratch/send.log" 2>&1 &
sender=$!
while kill -0 "$sender" 2>/dev/null; do
    now=$(size_now)
    [ "$now" -lt "$lowest" ] && lowest=$now
    sleep 0.02
done
check "the last run succeeds" wait "$sender"
check "the last run resumed from the stored length" test "$lowest" -ge "$cut"
check "the received file is complete and identical" \
    test "$(sha256sum <"$received")" = "$(sha256sum <"$scratch/files/big.bin")"
receiver_kb=$(awk '/VmHWM/ {print $2}' "/proc/$tv_pid/status")
sender_kb=$(tail -1 "$scratch/sender-rss")
echo "peak RSS over a $((size / 1048576)) MiB transfer: sender ${sender_kb} kB, receiver ${receiver_kb} kB"
check "the sender's memory stays flat (peak under 128 MiB)" test "$sender_kb" -lt 131072
check "the receiver's memory stays flat (peak under 128 MiB)" test "$receiver_kb" -lt 131072

# ---- the television holds more than the file: another file, kept beside it ----
mkdir -p "$scratch/short"
head -c 1048576 "$scratch/files/big.bin" >"$scratch/short/big.bin"
whole=$(sha256sum <"$received")
companion send "$scratch/short/big.bin" >/dev/null
# Where the television keeps a name, as it says itself (HEAD /v1/file as the
# paired CLI, the file found by its content): never worked out by the test.
stored() { # name local-file
    ip netns exec "$co_ns" "$python" "$here/main_job/received.py" where "$scratch/co/.local/share/pirve/secure/paired_tv_v1" \
        "$scratch/tv/Documents/Received" "$@"
}
second=$(stored "big (2).bin" "$scratch/short/big.bin") || second=
check "a shorter file goes under the next name" test -n "$second"
check "the longer file it differs from stays whole" test "$(sha256sum <"$received")" = "$whole"
[ -n "$second" ] && received=$second

# ---- a file the television already holds whole: only the HEAD, no upload ------
sleep 0.3
tx() { ip netns exec "$co_ns" cat /sys/class/net/co0/statistics/tx_bytes; }
stamp=$(stat -c %y "$received")
before=$(tx)
companion send "$scratch/short/big.bin" >/dev/null
sent=$(( $(tx) - before ))
sleep 0.5
check "a complete file is not sent again ($sent bytes on the link)" \
    test "$sent" -lt 65536 -a "$(stat -c %y "$received")" = "$stamp"

# ---- a folder, file by file under its relative paths -------------------------
mkdir -p "$scratch/Tatil Fotoğrafları/gün 1"
echo "bir" >"$scratch/Tatil Fotoğrafları/gün 1/a.txt"
echo "iki" >"$scratch/Tatil Fotoğrafları/b.txt"
companion send-folder "$scratch/Tatil Fotoğrafları" >/dev/null
landed() { stored "$@" >/dev/null; }
check "a folder's files land under their relative paths" \
    landed "gün 1/a.txt" "$scratch/Tatil Fotoğrafları/gün 1/a.txt"

echo "$failures failed"
[ "$failures" -eq 0 ] || { echo "--- pirve-tv log" >&2; tail -n 30 "$scratch/tv.log" >&2; exit 1; }
