#!/usr/bin/env bash
# One 1 GiB file from headless Chromium (a phone's screen and user agent)
# through the television's phone page to pirve-tv, beside the same browser
# uploading the same picked file to nginx over plain HTTP (each body stored
# to disk), in the same run, ROUNDS times (default 3). Chromium runs in one
# network namespace, pirve-tv (under Xvfb) and nginx in another, joined by a
# veth pair. Prints MB/s of each, the ratio page/nginx, the peak resident
# memory of the browser's renderers, and the peak private memory (RssAnon)
# of pirve-tv during the page's uploads, and the processor time per MiB of
# each kind of process (Chromium's renderer, browser, network service…;
# nginx or pirve-tv) over each kind of upload. Never asserts on speed.
#
#   bash bench/phone_upload.sh <build-dir> [rounds]     (PHONE_MIB=64 for a smaller file)
#
# The television and the phone are two devices. By default everything runs
# on the cores the caller gave this script (taskset -c A,B bash …), so the
# receiving server's work is charged to the phone as well; SERVER_CPUS=4
# (a taskset core list) puts the receivers (pirve-tv and its display, nginx
# and its worker) on cores of their own while the browser keeps the
# caller's. PHONE_WORKERS=n makes the page believe the phone has n cores
# (the size of its pool of sealing workers).
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

build=$(realpath "${1:?usage: phone_upload.sh <build-dir> [rounds]}")
rounds=${2:-3}
here=$(realpath "$(dirname "$0")")
tv=$build/linux/pirve-tv

require_root
require_tools Xvfb import zbarimg node npm ip nginx python3 /usr/bin/chromium
require_built "$tv"
[ -f /usr/lib/nginx/modules/ngx_http_echo_module.so ] || skip "nginx's echo module is missing (scripts/deps installs nginx-light)"
modules=$(puppeteer_modules "$build")
python=$(python_bin)

work=$(mktemp -d /tmp/pirve-phone-bench.XXXXXX)
on_exit rm -rf "$work"
tv_ns=$(netns_name pb-tv)
phone_ns=$(netns_name pb-phone)
netns_pair "$tv_ns" "$phone_ns" pv0 pv1
tv_address=$PAIR_ADDRESS_A

# The receivers' side: on cores of their own, or on the caller's.
server_run=()
if [ -n "${SERVER_CPUS:-}" ]; then
    server_run=(taskset -c "$SERVER_CPUS")
    echo "setup: browser on cores $(taskset -cp $$ | sed 's/.*: //'), receivers on cores $SERVER_CPUS"
else
    echo "setup: browser and receivers on the same cores $(taskset -cp $$ | sed 's/.*: //')"
fi

start_xvfb - 1920x1080 -br
[ -n "${SERVER_CPUS:-}" ] && taskset -a -cp "$SERVER_CPUS" "$XVFB_PID" >/dev/null
start_tv "$tv_ns" "$work/tv" "$work/tv.log" "$tv" "${server_run[@]}"
url=$(phone_qr - "$XVFB_DISPLAY" "$work/screen.png") || fail "no phone QR code on the television's screen"

mkdir -p "$work/nginx/body" "$work/nginx/www"
cat >"$work/nginx/www/index.html" <<'EOF'
<!doctype html><meta name="viewport" content="width=device-width"><input id="f" type="file">
EOF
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
    server {
        listen $tv_address:8080;
        root $work/nginx/www;
        location /upload {
            client_max_body_size 0;
            client_body_in_file_only clean;
            echo_read_request_body;
            echo '{"ok":true}';
        }
    }
}
EOF
ip netns exec "$tv_ns" "${server_run[@]}" nginx -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
nginx_pid=$!
stop_on_exit "$nginx_pid"

head -c $((${PHONE_MIB:-1024} * 1024 * 1024)) /dev/urandom >"$work/big.bin"

# pirve-tv's private memory (RssAnon, kB) while the browser runs: its peak.
tv_process=$(pgrep -P "$TV_PID" -f pirve-tv | head -n1 || true)
tv_process=${tv_process:-$TV_PID}
( while kill -0 "$tv_process" 2>/dev/null; do
      awk '/^RssAnon:/ {print $2}' "/proc/$tv_process/status"
      sleep 0.1
  done ) >"$work/tv-anon.txt" 2>/dev/null &
memory_pid=$!
stop_on_exit "$memory_pid"
# nginx's worker, once its master has started it.
for _ in $(seq 100); do
    pgrep -P "$nginx_pid" >/dev/null && break
    sleep 0.1
done
servers="$tv_process $nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
ip netns exec "$phone_ns" env SERVER_PIDS="$servers" PHONE_WORKERS="${PHONE_WORKERS:-}" CHROMIUM_FLAGS="${CHROMIUM_FLAGS:-}" NODE_PATH="$modules/node_modules" HOME="$work" FILE="$work/big.bin" \
    PROFILE="$work/profile" ROUNDS="$rounds" NGINX_URL="http://$tv_address:8080/" PHONE_URL="$url" \
    CLEAR="$work/tv/Documents/Received/big.bin" node "$here/phone_upload.js" >"$work/rounds.jsonl" \
    || fail "the browser's side failed"
_pirve_stop "$memory_pid"
# The last round's copy must be the file, byte for byte.
cmp -s "$work/big.bin" "$work/tv/Documents/Received/big.bin" || fail "the television's copy differs from the file sent"
tv_anon=$(sort -n "$work/tv-anon.txt" | tail -n1)
tv_anon_after=$(tail -n1 "$work/tv-anon.txt")

"$python" - "$work/rounds.jsonl" "$tv_anon" "$tv_anon_after" <<'EOF'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
info = next((row for row in rows if row.get("kind") == "browser"), None)
if info:
    print(f"the page's navigator.hardwareConcurrency: {info['hardwareConcurrency']}"
          f" (the page starts that many sealing workers, at most four)")
rows = [row for row in rows if row.get("kind") != "browser"]
print("round  nginx MB/s  page MB/s  ratio  renderer peak (MB) nginx/page")
for r in sorted({row["round"] for row in rows}):
    n = next(x for x in rows if x["round"] == r and x["kind"] == "nginx")
    p = next(x for x in rows if x["round"] == r and x["kind"] == "phone-page")
    print(f"{r:5}  {n['mbps']:10.1f}  {p['mbps']:9.1f}  {p['mbps'] / n['mbps']:5.2f}"
          f"  {n['peakRendererKb'] / 1024:8.0f} / {p['peakRendererKb'] / 1024:.0f}")
print(f"pirve-tv peak private memory (RssAnon) during the run: {int(sys.argv[2]) / 1024:.1f} MB"
      f" (after it: {int(sys.argv[3]) / 1024:.1f} MB)")
# Where the processor went, per MiB sent: a page bound by two cores shows
# here which process holds them.
for kind in ("nginx", "phone-page"):
    cpu = {}
    for row in rows:
        if row["kind"] == kind:
            for name, seconds in row["cpu"].items():
                cpu[name] = cpu.get(name, 0) + seconds
    mib = sum(row["mbps"] * row["seconds"] * 1e6 for row in rows if row["kind"] == kind) / 2**20
    parts = ", ".join(f"{name} {1000 * s / mib:.1f}" for name, s in sorted(cpu.items(), key=lambda x: -x[1]) if s > 0)
    print(f"processor ms per MiB, {kind}: {1000 * sum(cpu.values()) / mib:.1f} ({parts})")
EOF
