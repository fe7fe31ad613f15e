#!/usr/bin/env bash
# File transfer with the shipped programs, as a user runs them: pirve-tv on a
# virtual screen in network namespace A, the senders in namespace B, joined by
# a veth pair. pirve-cli finds the television by broadcast and pairs with the
# code read off its screen (the QR code, by zbarimg), then sends with `send`
# and `send-folder`. Beside it, in the same run and over the same link: curl
# to nginx (TLS, each body stored to disk, on A's address) as the reference,
# and curl to pirve-tv's own API.
#
# Cases: one 1 GiB file; a folder of 200 files of 1 MiB (curl sends them on
# one kept-alive connection), and pirve-cli sending one file of the folder's
# size. The machine may be shared: every case runs
# once per round, the cases taking turns, and each figure is reported as its
# range over the rounds (the fastest beside it). Prints MB/s, the ratio to
# curl -> nginx of the same case in the same round, pirve-cli's folder rate
# over its one-file rate in the same round, and the
# peak resident (RSS) and private (RssAnon) memory of the sending and the
# receiving process, sampled while each transfer runs (for nginx: its
# worker), and the CPU time each side spent per round (on two
# cores a transfer can be bound by CPU rather than by the link; then the
# seconds of CPU per transfer are what decides the ratio under load). Never
# fails on speed.
#
#   bash bench/transfer_bench.sh [build-dir] [--quick] [--rounds N] [--folder]
#
# --quick: a 64 MiB file, 20 files, one round (for a smoke run).
# --folder: only what the folder goal needs: pirve-cli's one file, and the
# folder by pirve-cli and by curl -> nginx.
# --small N: also a folder of N files of 1 KiB each, sent by pirve-cli and by
# curl -> nginx (one kept-alive connection): what each file costs beyond its
# bytes, as milliseconds per file.
#
# PERF_DATA=file.data: pirve-cli send-folder of the last round runs under
# `perf record -g` of the cores the run is pinned to: both ends, the X
# server and anything else there, in one recording
# (`perf report -i file.data --sort comm,dso,sym`); PERF_CALL_GRAPH=dwarf
# records whole stacks instead of frame pointers; PERF_CASE=cli-small records
# that case instead.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

build=
quick=0
rounds=3
folder_only=0
small=0
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) quick=1; rounds=1 ;;
    --rounds) rounds=$2; shift ;;
    --folder) folder_only=1 ;;
    --small) small=$2; shift ;;
    *) build=$1 ;;
    esac
    shift
done
build=$(realpath "${build:-$(dirname "$0")/../build}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tv=$build/linux/pirve-tv
cli=$build/cli/pirve-cli
big_mib=1024
files=200
if [ "$quick" = 1 ]; then big_mib=64; files=20; fi

require_root
require_tools ip nginx openssl curl Xvfb import zbarimg
require_built "$tv" "$cli"
python=$(python_bin)
[ -f /usr/lib/nginx/modules/ngx_http_echo_module.so ] || skip "nginx's echo module is missing (scripts/deps installs nginx-light)"

work=$(mktemp -d /tmp/pirve-transfer.XXXXXX)
on_exit rm -rf "$work"
chmod 755 "$work"
ns_tv=$(netns_name tb-tv)
ns_send=$(netns_name tb-send)
netns_pair "$ns_tv" "$ns_send" tv0 send0
tv_address=$PAIR_ADDRESS_A
die() { echo "transfer_bench: $*" >&2; for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- $log"; tail -n 10 "$log"; } >&2; done; exit 1; }

echo "# preparing one ${big_mib} MiB file and ${files} x 1 MiB in $work"
head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/big.bin"
mkdir -p "$work/folder"
for i in $(seq -w 1 "$files"); do head -c 1048576 /dev/urandom >"$work/folder/f$i.bin"; done
# One file as large as the whole folder: each command's time includes the
# program's start, pairing state and first handshake, which weigh five times
# more on 200 MiB than on 1 GiB. Beside a file of the folder's size, what
# is left of the difference is what many files cost.
cat "$work"/folder/*.bin >"$work/same.bin"
if [ "$small" -gt 0 ]; then
    mkdir -p "$work/small"
    for i in $(seq -w 1 "$small"); do head -c 1024 /dev/urandom >"$work/small/s$i.bin"; done
fi

# ---- pirve-tv -------------------------------------------------------------------
start_xvfb "$ns_tv" 1920x1080 -br
tv_home=$work/tv
received=$tv_home/Documents/Received
mkdir -p "$work/co"
start_tv "$ns_tv" "$tv_home" "$work/tv.log" "$tv"
tv_pid=$TV_PID

read_payload() { screen_qr "$ns_tv" "$XVFB_DISPLAY" "$work/screen.png" "${1:-}"; }
code_of() { "$python" -c 'import json,sys; print(json.loads(sys.argv[1])["code"])' "$1"; }
in_send() { ip netns exec "$ns_send" env -i PATH="$PATH" HOME="$work/co" LANG=C.UTF-8 "$@"; }

payload=$(read_payload) || die "no QR code on pirve-tv's screen"
sleep 2 # past the start-up's own work, for the idle figure
read -r _ idle_rss idle_anon _ < <("$python" "$here/proc_memory.py" --once "$tv_pid")

# pirve-cli pairs the way its user does: a search, then the code on screen.
in_send "$cli" discover >"$work/discover.log" 2>&1 || die "pirve-cli discover failed"
grep -q "  $tv_address:45873\$" "$work/discover.log" || die "the search did not find pirve-tv"
in_send "$cli" pair "$tv_address" "$(code_of "$payload")" >"$work/pair.log" 2>&1 || die "pirve-cli pair failed"
# curl pairs with the next code, as any client of the API may.
payload=$(read_payload "$payload") || die "the code on screen did not change after the pairing"
token=$(in_send curl -sk --max-time 10 -d "{\"code\":\"$(code_of "$payload")\",\"clientName\":\"curl\"}" \
    "https://$tv_address:45873/v1/pair" | "$python" -c 'import json,sys; print(json.load(sys.stdin)["token"])') \
    || die "curl could not pair"

# ---- nginx: TLS with an RSA 2048 certificate (the receiver's kind of key);
# /v1/file reads each body into a file on disk (then deleted) and answers 200.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench -keyout "$work/key.pem" \
    -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/nginx/body"
cat >"$work/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    keepalive_requests 100000;
    server {
        listen $tv_address:8443 ssl;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key $work/key.pem;
        location /v1/file {
            client_max_body_size 0;
            client_body_in_file_only clean;
            echo_read_request_body;
            echo '{"ok":true}';
        }
    }
}
EOF
ip netns exec "$ns_tv" nginx -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
nginx_pid=$!
stop_on_exit "$nginx_pid"
for _ in $(seq 50); do
    nginx_worker=$(pgrep -P "$nginx_pid" | head -n1) && [ -n "$nginx_worker" ] && break
    sleep 0.1
done
[ -n "${nginx_worker:-}" ] || die "nginx did not start"

# ---- one run ----------------------------------------------------------------------
# curl's config for a folder: one process, one kept-alive connection. No
# "Expect: 100-continue" (curl waits for it on bodies of a mebibyte and more).
curl_folder_config() { # url token [folder]
    local first=1 f
    for f in "$work"/"${3:-folder}"/*.bin; do
        [ "$first" = 1 ] || echo next
        first=0
        printf 'url = "%s"\nupload-file = "%s"\nrequest = "POST"\ninsecure\nheader = "x-file-name: folder%%2F%s"\nheader = "x-file-offset: 0"\nheader = "authorization: Bearer %s"\nheader = "content-type: application/octet-stream"\nheader = "Expect:"\noutput = "/dev/null"\n' \
            "$1" "$f" "$(basename "$f")" "$2"
    done
}
curl_folder_config "https://$tv_address:8443/v1/file" none >"$work/curl-nginx.cfg"
curl_folder_config "https://$tv_address:45873/v1/file" "$token" >"$work/curl-tv.cfg"
[ "$small" -gt 0 ] && curl_folder_config "https://$tv_address:8443/v1/file" none small >"$work/curl-nginx-small.cfg"
# Runs one case's sender in namespace B and prints "seconds sender-rss
# sender-anon receiver-rss receiver-anon" (kB) "sender-cpu receiver-cpu" (s). The sender is started as
# itself (not through a function), so that its own memory is what is sampled.
run_case() { # case
    local receiver=$tv_pid start end sender sampler status=0
    local in_b=(ip netns exec "$ns_send" env -i PATH="$PATH" HOME="$work/co" LANG=C.UTF-8)
    local curl_file=(curl -sSk --fail -X POST -T "$work/big.bin" -H "x-file-name: big.bin" -H "x-file-offset: 0"
        -H "content-type: application/octet-stream" -H "Expect:" -o /dev/null)
    local command
    rm -rf "$received"
    # Every case starts from the same state: what the one before wrote (and
    # removed) is on disk, not being written back meanwhile, and its input is
    # in the page cache. Machines that page out memory left alone for a while
    # would otherwise have a case read part of its input from disk.
    sync
    case "$1" in
    *-file) cat "$work/big.bin" ;;
    cli-same) cat "$work/same.bin" ;;
    *-folder) cat "$work"/folder/*.bin ;;
    *-small) cat "$work"/small/* ;;
    esac >/dev/null
    case "$1" in
    nginx-file) receiver=$nginx_worker
        command=("${curl_file[@]}" -H "authorization: Bearer none" "https://$tv_address:8443/v1/file") ;;
    cli-file) command=("$cli" send "$work/big.bin") ;;
    cli-same) command=("$cli" send "$work/same.bin") ;;
    curl-tv-file) command=("${curl_file[@]}" -H "authorization: Bearer $token" "https://$tv_address:45873/v1/file") ;;
    nginx-folder) receiver=$nginx_worker; command=(curl -sSk --fail --config "$work/curl-nginx.cfg") ;;
    cli-folder) command=("$cli" send-folder "$work/folder") ;;
    curl-tv-folder) command=(curl -sSk --fail --config "$work/curl-tv.cfg") ;;
    nginx-small) receiver=$nginx_worker; command=(curl -sSk --fail --config "$work/curl-nginx-small.cfg") ;;
    cli-small) command=("$cli" send-folder "$work/small") ;;
    esac
    start=$(date +%s.%N)
    "${in_b[@]}" "${command[@]}" >"$work/run.log" 2>&1 &
    sender=$!
    "$python" "$here/proc_memory.py" "$sender" "$receiver" >"$work/memory" &
    sampler=$!
    local perf=
    if [ -n "${PERF_DATA:-}" ] && [ "$1" = "${PERF_CASE:-cli-folder}" ] && [ "$round" = "$rounds" ]; then
        # The cores this run is pinned to, whole: the X server that shows
        # pirve-tv's screen works for it too.
        local stacks=(-g)
        [ -n "${PERF_CALL_GRAPH:-}" ] && stacks=(--call-graph "$PERF_CALL_GRAPH")
        perf record -q "${stacks[@]}" -o "$PERF_DATA" -C "$(taskset -pc $$ | sed 's/.*: //')" >/dev/null 2>&1 &
        perf=$!
    fi
    wait "$sender" || status=$?
    if [ -n "$perf" ]; then kill -INT "$perf"; wait "$perf" || true; fi
    end=$(date +%s.%N)
    wait "$sampler"
    [ "$status" -eq 0 ] || die "$1 failed: $(tail -n 5 "$work/run.log")"
    "$python" -c 'import sys; print(float(sys.argv[2]) - float(sys.argv[1]))' "$start" "$end" | tr '\n' ' '
    awk '{ printf "%s %s ", $2, $3; cpu = cpu " " $4 } END { print cpu }' "$work/memory"
}

# ---- the rounds ---------------------------------------------------------------------
cases=(nginx-file cli-file curl-tv-file nginx-folder cli-same cli-folder curl-tv-folder)
[ "$folder_only" = 1 ] && cases=(cli-file nginx-folder cli-same cli-folder)
[ "$small" -gt 0 ] && cases+=(nginx-small cli-small)
for name in "${cases[@]}"; do : >"$work/$name.runs"; done
for round in $(seq "$rounds"); do
    for name in "${cases[@]}"; do
        run_case "$name" >>"$work/$name.runs"
        # What arrived is what was sent (checked once; it costs a read of each).
        if [ "$round" = 1 ]; then
            case "$name" in
            cli-file | curl-tv-file) cmp -s "$work/big.bin" "$received/big.bin" || die "$name: the received file differs" ;;
            cli-same) cmp -s "$work/same.bin" "$received/same.bin" || die "$name: the received file differs" ;;
            cli-folder) [ "$(find "$received" -type f | wc -l)" = "$files" ] || die "$name: not every file arrived" ;;
            cli-small) "$python" -c '
import os, sys
def contents(top):
    return sorted(open(os.path.join(d, f), "rb").read() for d, _, names in os.walk(top) for f in names)
sys.exit(contents(sys.argv[1]) != contents(sys.argv[2]))' "$work/small" "$received" || die "$name: the received files differ" ;;
            esac
        fi
    done
done
rm -rf "$received"

# ---- the table --------------------------------------------------------------------------
file_bytes=$((big_mib * 1024 * 1024))
folder_bytes=$((files * 1024 * 1024))
"$python" - "$work" "$file_bytes" "$folder_bytes" "$big_mib" "$files" "$rounds" "$idle_rss" "$idle_anon" "$small" <<'EOF'
import sys
work, file_bytes, folder_bytes, big_mib, files, rounds, idle_rss, idle_anon, small = sys.argv[1:]
import os
def rows(name):
    path = f"{work}/{name}.runs"
    if not os.path.exists(path):
        return []
    return [list(map(float, line.split())) for line in open(path) if line.strip()]
def span(values, digits):
    low, high = min(values), max(values)
    return f"{low:.{digits}f}" if len(values) == 1 else f"{low:.{digits}f}-{high:.{digits}f}"
groups = [
    (f"one {big_mib} MiB file", int(file_bytes), [
        ("curl -> nginx", "nginx-file"), ("pirve-cli send -> pirve-tv", "cli-file"),
        ("curl -> pirve-tv", "curl-tv-file")]),
    (f"{files} x 1 MiB (curl: one kept-alive connection)", int(folder_bytes), [
        ("curl -> nginx", "nginx-folder"), ("pirve-cli send, one file of that size", "cli-same"),
        ("pirve-cli send-folder -> pirve-tv", "cli-folder"),
        ("curl -> pirve-tv", "curl-tv-folder")]),
]
# Rates per round. A ratio is taken within one round (its cases run back to
# back and share the machine's state), then given as its range over the rounds.
# A case left out of the run (--folder) is left out of the table.
groups = [(title, size, [(label, name) for label, name in cases if rows(name)]) for title, size, cases in groups]
rates = {name: [size / 1e6 / r[0] for r in rows(name)] for _, size, cases in groups for _, name in cases}
def ratios(name, reference):
    return [a / b for a, b in zip(rates[name], rates[reference])]
print(f"# {rounds} round(s): range over the rounds, the fastest beside it; ratio: to curl -> nginx in the same round")
print("# memory: peak over the rounds, MB (sender | receiver, resident / private); CPU: range over the rounds, s")
print(f"{'case':36} {'MB/s':>13} {'best':>7} {'ratio':>11}   {'sender RSS/anon':>16}   {'receiver RSS/anon':>18}"
      f"   {'CPU s sender / receiver':>25}")
for title, size, cases in groups:
    print(f"# {title}")
    reference = cases[0][1]
    print(f"# ratio to: {cases[0][0]}")
    for label, name in cases:
        got = rows(name)
        s_rss, s_anon, r_rss, r_anon = (max(r[i] for r in got) / 1024 for i in range(1, 5))
        cpu = f"{span([r[5] for r in got], 2)} / {span([r[6] for r in got], 2)}"
        print(f"{label:36} {span(rates[name], 1):>13} {max(rates[name]):7.1f} {span(ratios(name, reference), 2):>11}"
              f"   {s_rss:7.1f} / {s_anon:6.1f}   {r_rss:8.1f} / {r_anon:7.1f}   {cpu:>25}")
# The folder goal: per byte, many small files go about as fast as one big
# file with the same program, in the same round.
per_file = ratios("cli-folder", "cli-file")
print(f"# pirve-cli send-folder / send, rate per byte in the same round: {span(per_file, 2)}"
      f" (by round: {' '.join(f'{r:.2f}' for r in per_file)})")
same = ratios("cli-folder", "cli-same")
print(f"# pirve-cli send-folder / send of one file of the folder's size, same round: {span(same, 2)}"
      f" (by round: {' '.join(f'{r:.2f}' for r in same)})")
for label, name in (("send", "cli-file"), ("send, folder's size", "cli-same"), ("send-folder", "cli-folder"),
                    ("curl -> nginx, folder", "nginx-folder")):
    print(f"#   {label} MB/s by round: {' '.join(f'{r:.1f}' for r in rates[name])}")
if int(small) > 0:
    # Whole commands' wall time over the files: start-up and pairing
    # included for pirve-cli, as its user waits for them.
    for label, name in (("curl -> nginx", "nginx-small"), ("pirve-cli send-folder", "cli-small")):
        seconds = [r[0] for r in rows(name)]
        print(f"# {small} x 1 KiB, {label}: {span(seconds, 3)} s, ms per file by round: "
              f"{' '.join(f'{1000 * t / int(small):.3f}' for t in seconds)}; CPU s sender / receiver: "
              f"{span([r[5] for r in rows(name)], 2)} / {span([r[6] for r in rows(name)], 2)}")
    print(f"# {small} x 1 KiB, pirve-cli / curl -> nginx time, same round: "
          f"{' '.join(f'{a[0] / b[0]:.2f}' for a, b in zip(rows('cli-small'), rows('nginx-small')))}")
print(f"# pirve-tv idle after start-up: {int(idle_rss) / 1024:.1f} MB resident, {int(idle_anon) / 1024:.1f} MB private")
EOF
