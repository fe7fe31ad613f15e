#!/usr/bin/env bash
# The television's HTTPS API under load: requests per second and latency
# (p50, p99) for GET /v1/device and GET /v1/status (with a token from a real
# pairing), 50 concurrent keep-alive connections from wrk, against pirve-tv
# and, in the same run and the same network namespace, against nginx serving
# the same bytes as static files over TLS with a self-signed RSA 2048
# certificate (the receiver's kind of key). Both sides run one event loop
# (nginx with one worker). Prints the figures and the ratios; never fails on
# speed.
#
# The 50 clients come from 4 addresses (127.0.0.2-5, each with a local route
# whose source is itself), 13 or 12 from each, one wrk per address: the
# receiver holds at most 16 connections per address and treats more from one
# address as a flood, as it should; a living room has one companion per
# address.
#
#   bash bench/receiver_load.sh [build-dir] [seconds-per-run] [rounds]
#   bash bench/receiver_load.sh [build-dir] --quick     (2 s runs, one round)
#   PIRVE_LOAD_CONNECTIONS=N sets the number of connections (default 50)
#
# pirve-tv runs in a network namespace of its own, so its fixed ports are
# free; it shows its pairing code on a virtual X screen, read from the QR code
# there, and is paired through the API like a companion would. Everything
# stays on that namespace's loopback.
#
# Then handshakes: new connections per second from one `openssl s_time`
# client, each fetching /v1/device, with a full handshake every time (-new)
# and resuming the first connection's session (-reuse), against both
# servers, in turns, best and range over the rounds.
#
# To see what bounds the receiver, run pirve-tv the same way under
# `valgrind --tool=callgrind`, drive it with the same wrk line (a long
# --timeout, or slow answers turn into reconnects and handshakes dominate),
# and take `callgrind_control -z` / `-d` around the steady part; `strace -c -p`
# on the plain process gives the system calls per request.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

build=$(realpath "${1:-$(dirname "$0")/../build}")
seconds=${2:-10}
rounds=${3:-2}
if [ "${2:-}" = --quick ]; then seconds=2; rounds=1; fi
tv=$build/linux/pirve-tv
connections=${PIRVE_LOAD_CONNECTIONS:-50}
addresses=(127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5)

require_root
require_tools wrk nginx openssl curl ip Xvfb import zbarimg
require_built "$tv"
python=$(python_bin)

work=$(mktemp -d /tmp/pirve-load.XXXXXX)
on_exit rm -rf "$work"
ns=$(netns_name load)
die() { echo "receiver_load: $*" >&2; for log in "$work"/*.log; do [ -s "$log" ] && tail -n 5 "$log" >&2; done; exit 1; }
# (Background processes are started with ip netns exec itself, not through
# this function, so that $! is the process and not a subshell.)
in_ns() { ip netns exec "$ns" "$@"; }
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

netns_add "$ns"
for address in "${addresses[@]}"; do
    ip -n "$ns" route add local "$address/32" dev lo src "$address" table local
done

# ---- pirve-tv on a virtual screen ----------------------------------------
start_xvfb - 1920x1080
display=$XVFB_DISPLAY

mkdir -p "$work/home/run"
chmod 700 "$work/home/run"
ip netns exec "$ns" env -i PATH="$PATH" HOME="$work/home" XDG_RUNTIME_DIR="$work/home/run" DISPLAY="$display" \
    QT_QPA_PLATFORM=xcb "$tv" >"$work/tv.log" 2>&1 &
tv_pid=$!
stop_on_exit "$tv_pid"
for _ in $(seq 120); do
    in_ns curl -sk --max-time 3 -o "$work/device.json" https://127.0.0.1:45873/v1/device && break
    kill -0 "$tv_pid" 2>/dev/null || die "pirve-tv ended before serving"
    sleep 0.5
done
[ -s "$work/device.json" ] || die "pirve-tv did not serve within 60 s"

payload=
for _ in $(seq 40); do
    DISPLAY=$display import -window root "$work/screen.png" 2>/dev/null || true
    payload=$(zbarimg --raw -q "$work/screen.png" 2>/dev/null | head -n1) || true
    [ -n "$payload" ] && break
    sleep 0.5
done
[ -n "$payload" ] || die "no QR code on the receiver screen"
code=$("$python" -c 'import json,sys; print(json.loads(sys.argv[1])["code"])' "$payload")
in_ns curl -sk --max-time 10 -o "$work/pair.json" -d "{\"code\":\"$code\",\"clientName\":\"load\"}" \
    https://127.0.0.1:45873/v1/pair || die "pairing failed"
token=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/pair.json") \
    || die "pairing answered $(cat "$work/pair.json")"
[ "$(in_ns curl -sk --max-time 5 -o /dev/null -w '%{http_code}' -H "authorization: Bearer $token" \
    https://127.0.0.1:45873/v1/status)" = 200 ] || die "the token is not accepted"

# ---- nginx with the same answers -----------------------------------------
mkdir -p "$work/nginx/www/v1" "$work/nginx/temp"
cp "$work/device.json" "$work/nginx/www/v1/device"
printf '{}' >"$work/nginx/www/v1/status"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench -keyout "$work/nginx/key.pem" \
    -out "$work/nginx/cert.pem" 2>/dev/null
cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $work/nginx/temp;
    proxy_temp_path $work/nginx/temp;
    fastcgi_temp_path $work/nginx/temp;
    uwsgi_temp_path $work/nginx/temp;
    scgi_temp_path $work/nginx/temp;
    # Like the receiver: a connection is kept as long as the client sends.
    keepalive_requests 100000000;
    keepalive_timeout 120s;
    server {
        listen 8443 ssl;
        ssl_certificate $work/nginx/cert.pem;
        ssl_certificate_key $work/nginx/key.pem;
        root $work/nginx/www;
        default_type "application/json; charset=utf-8";
    }
}
EOF
ip netns exec "$ns" nginx -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
nginx_pid=$!
stop_on_exit "$nginx_pid"
for _ in $(seq 50); do
    in_ns curl -sk --max-time 2 -o /dev/null https://127.0.0.1:8443/v1/status && break
    sleep 0.2
done
cmp -s <(in_ns curl -sk https://127.0.0.1:8443/v1/device) "$work/device.json" || die "nginx does not serve the device file"

# ---- runs -----------------------------------------------------------------
# One wrk (one thread) per client address, all at once; together they hold
# $connections connections. Prints "requests/s p50-ms p99-ms non-2xx
# socket-errors": the sum of the requests per second, the middle of the
# medians, the worst p99, the sums of the failures.
measure() { # path port [header]
    local path=$1 port=$2 i share pids=()
    local args=(-t1 -d"${seconds}s" --latency --timeout 5s)
    [ $# -gt 2 ] && args+=(-H "$3")
    for ((i = 0; i < ${#addresses[@]}; i++)); do
        share=$(( connections / ${#addresses[@]} + (i < connections % ${#addresses[@]} ? 1 : 0) ))
        # warm-up: handshakes, caches
        in_ns wrk "${args[@]}" -c"$share" -d2s "https://${addresses[i]}:$port$path" >/dev/null 2>&1 &
        pids+=($!)
    done
    wait "${pids[@]}" || true
    pids=()
    for ((i = 0; i < ${#addresses[@]}; i++)); do
        share=$(( connections / ${#addresses[@]} + (i < connections % ${#addresses[@]} ? 1 : 0) ))
        in_ns wrk "${args[@]}" -c"$share" "https://${addresses[i]}:$port$path" >"$work/wrk.$i.out" 2>&1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || die "wrk failed: $(cat "$work"/wrk.*.out)"; done
    awk '
        function ms(v) {
            if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000;
            if (v ~ /s$/) return v * 1000; return v
        }
        /Requests\/sec:/ { rps += $2 }
        /^ +50%/ { p50[n50++] = ms($2) }
        /^ +99%/ { if (ms($2) > p99) p99 = ms($2) }
        /Non-2xx or 3xx responses:/ { bad += $5 }
        /Socket errors:/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
        END {
            for (i = 1; i < n50; i++)
                for (j = i; j > 0 && p50[j - 1] > p50[j]; j--) { t = p50[j]; p50[j] = p50[j - 1]; p50[j - 1] = t }
            printf "%.0f %.2f %.2f %d %d\n", rps, (n50 ? p50[int((n50 - 1) / 2)] : 0), p99, bad, errors
        }
    ' "$work"/wrk.*.out
}

# The machine is shared: the two servers take turns, and each figure is the
# best of the rounds (the one least disturbed by neighbours); the range over
# the rounds follows the table.
best() { sort -k1,1nr | head -n1; }
for route in device status; do
    for server in tv nginx; do : >"$work/$route.$server"; done
    for _ in $(seq "$rounds"); do
        for server in tv nginx; do
            port=45873
            [ "$server" = nginx ] && port=8443
            if [ "$route" = status ]; then
                measure /v1/status "$port" "authorization: Bearer $token" >>"$work/$route.$server"
            else
                measure /v1/device "$port" >>"$work/$route.$server"
            fi
        done
    done
done
device_tv=$(best <"$work/device.tv")
device_nginx=$(best <"$work/device.nginx")
status_tv=$(best <"$work/status.tv")
status_nginx=$(best <"$work/status.nginx")

echo "# $connections keep-alive connections from ${#addresses[@]} addresses, ${seconds} s per run, best of $rounds, loopback TLS, one wrk thread per address"
printf '%-12s %-10s %10s %9s %9s %8s %7s\n' route server "req/s" "p50 ms" "p99 ms" non-2xx errors
row() { read -r rps p50 p99 bad errors <<<"$3"; printf '%-12s %-10s %10s %9s %9s %8s %7s\n' "$1" "$2" "$rps" "$p50" "$p99" "$bad" "$errors"; }
row /v1/device pirve-tv "$device_tv"
row /v1/device nginx "$device_nginx"
row /v1/status pirve-tv "$status_tv"
row /v1/status nginx "$status_nginx"
ratio() { # route tv nginx
    read -r tv_rps _ tv_p99 _ <<<"$2"
    read -r ng_rps _ ng_p99 _ <<<"$3"
    awk -v r="$1" -v a="$tv_rps" -v b="$ng_rps" -v c="$tv_p99" -v d="$ng_p99" \
        'BEGIN { printf "%-12s pirve-tv/nginx: req/s %.2f, p99 %.2f\n", r, (b > 0 ? a / b : 0), (d > 0 ? c / d : 0) }'
}
ratio /v1/device "$device_tv" "$device_nginx"
ratio /v1/status "$status_tv" "$status_nginx"
# Each round's pair taken apart, the range over the rounds: what a goal is
# judged on (the best round alone says little on a shared machine).
by_round() { # route
    paste -d' ' "$work/$1.tv" "$work/$1.nginx" | awk -v r="/v1/$1" '
        { q = ($6 > 0 ? $1 / $6 : 0); t = ($8 > 0 ? $3 / $8 : 0)
          if (NR == 1 || q < qmin) qmin = q; if (NR == 1 || q > qmax) qmax = q
          if (NR == 1 || t < tmin) tmin = t; if (NR == 1 || t > tmax) tmax = t
          rounds = rounds sprintf(" %.2f/%.2f", q, t) }
        END { printf "%-12s by round: req/s %.2f-%.2f, p99 %.2f-%.2f (req/s/p99:%s)\n", r, qmin, qmax, tmin, tmax, rounds }'
}
by_round device
by_round status
# ---- handshakes -------------------------------------------------------------
# Connections per second: s_time's count over its real time, from whole
# seconds, so each run is long enough for that to matter little.
handshakes() { # port -new|-reuse
    in_ns openssl s_time -connect "127.0.0.1:$1" "$2" -time "$seconds" -www /v1/device 2>/dev/null |
        awk '/connections in [0-9]+ real seconds/ { printf "%.0f\n", ($4 > 0 ? $1 / $4 : 0) }' | tail -n1
}
for mode in new reuse; do
    for server in tv nginx; do : >"$work/hs.$mode.$server"; done
    for _ in $(seq "$rounds"); do
        handshakes 45873 "-$mode" >>"$work/hs.$mode.tv"
        handshakes 8443 "-$mode" >>"$work/hs.$mode.nginx"
    done
done
echo "# handshakes per second, one openssl s_time client, GET /v1/device each: range over $rounds rounds (best)"
for mode in new reuse; do
    paste -d' ' "$work/hs.$mode.tv" "$work/hs.$mode.nginx" | awk -v m="$mode" '
        { if (NR == 1 || $1 < a) a = $1; if ($1 > A) A = $1; if (NR == 1 || $2 < b) b = $2; if ($2 > B) B = $2
          q = ($2 > 0 ? $1 / $2 : 0); if (NR == 1 || q < qmin) qmin = q; if (q > qmax) qmax = q }
        END { printf "handshakes -%-6s pirve-tv %s-%s (%s), nginx %s-%s (%s), ratio by round %.2f-%.2f\n", m, a, A, A, b, B, B, qmin, qmax }'
done
echo "peak RSS: pirve-tv $(hwm_kb "$tv_pid") KiB, nginx master+worker $(( $(hwm_kb "$nginx_pid") + $(pgrep -P "$nginx_pid" | while read -r p; do hwm_kb "$p"; done | awk '{ s += $1 } END { print s + 0 }') )) KiB"
