#!/usr/bin/env bash
# File upload over loopback TLS: the companion's client (TvApiClient) beside
# curl, each sending to nginx (TLS, body stored to disk) and to our receiver,
# measured in the same run. Prints MB/s, the ratio to curl→nginx, and the peak
# RSS (VmHWM) of the sender and the receiving process. Never fails on speed.
#
#   bash bench/transfer_bench.sh [build-dir] [big-file-MiB] [folder-files] [rounds]
#
# (a) one file of big-file-MiB (default 2048); (b) a folder of folder-files
# files of 1 MiB (default 1000).
set -euo pipefail
build="$(realpath "${1:-$(dirname "$0")/../build}")"
big_mib="${2:-2048}"
nfiles="${3:-1000}"
rounds="${4:-3}"
send="$build/bench/bench_transfer_send"
recv="$build/bench/bench_transfer_receiver"
for binary in "$send" "$recv"; do
    [ -x "$binary" ] || { echo "missing $binary: build bench_transfer_send and bench_transfer_receiver" >&2; exit 1; }
done
command -v nginx >/dev/null || { echo "nginx is missing (scripts/deps installs nginx-light)" >&2; exit 1; }

scratch="$(mktemp -d /tmp/pirve-transfer.XXXXXX)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
now() { date +%s.%N; }

echo "# preparing ${big_mib} MiB file and ${nfiles} x 1 MiB folder in $scratch"
head -c "$((big_mib * 1024 * 1024))" /dev/urandom > "$scratch/big.bin"
mkdir -p "$scratch/folder"
for i in $(seq -w 1 "$nfiles"); do head -c 1048576 /dev/urandom > "$scratch/folder/f$i.bin"; done
total_folder=$((nfiles * 1048576))

# nginx: TLS with a self-signed certificate; /v1/file reads each body into a
# file on disk (then deleted) and answers 200.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench -keyout "$scratch/key.pem" \
    -out "$scratch/cert.pem" 2>/dev/null
nginx_pin=$(openssl x509 -noout -fingerprint -sha256 -in "$scratch/cert.pem" | cut -d= -f2 | tr -d : | tr A-F a-f)
nginx_port=$(free_port)
mkdir -p "$scratch/nginx/body" "$scratch/nginx/logs"
cat > "$scratch/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
user root;
worker_processes 1;
daemon off;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $scratch/nginx/body;
    server {
        listen 127.0.0.1:$nginx_port ssl;
        ssl_certificate $scratch/cert.pem;
        ssl_certificate_key $scratch/key.pem;
        location /v1/file {
            client_max_body_size 0;
            client_body_in_file_only clean;
            echo_read_request_body;
            echo '{"ok":true}';
        }
    }
}
EOF
nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" &
nginx_master=$!
pids+=("$nginx_master")
sleep 1
nginx_worker=$(pgrep -P "$nginx_master" | head -1)

# Our receiver, with its own HOME; paired once.
recv_port=$(free_port)
disc_port=$(python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$scratch/tv"
HOME="$scratch/tv" XDG_DATA_HOME="$scratch/tv/data" QT_QPA_PLATFORM=offscreen "$recv" "$recv_port" "$disc_port" \
    > "$scratch/recv.out" 2> "$scratch/recv.err" &
recv_pid=$!
pids+=("$recv_pid")
for _ in $(seq 100); do [ -s "$scratch/recv.out" ] && break; sleep 0.1; done
read -r recv_pin code < <(python3 -c 'import json,sys; d=json.loads(open(sys.argv[1]).readline()); print(d["tlsFingerprint"], d["pairCode"])' "$scratch/recv.out")
"$send" pair 127.0.0.1 "$recv_port" "$recv_pin" "$code" bench > "$scratch/paired-tv.json"
# The receiver announces its fixed port; this one listens elsewhere.
python3 - "$scratch" "$recv_port" "$nginx_port" "$nginx_pin" <<'EOF'
import json, sys
scratch, recv_port, nginx_port, nginx_pin = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
tv = json.load(open(scratch + "/paired-tv.json"))
tv["device"]["port"] = recv_port
json.dump(tv, open(scratch + "/paired-tv.json", "w"))
ng = {"device": dict(tv["device"], port=nginx_port, tlsFingerprint=nginx_pin), "token": "none"}
json.dump(ng, open(scratch + "/paired-nginx.json", "w"))
EOF
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$scratch/paired-tv.json")

printf '%-34s %10s %10s %8s %14s %16s\n' case bytes MB/s ratio "sender-RSS-MB" "receiver-RSS-MB"
base_rate=""
report() { # name bytes seconds sender_kb receiver_kb
    local rate ratio
    rate=$(python3 -c "print(f'{$2/1e6/$3:.1f}')")
    if [ -z "$base_rate" ]; then base_rate=$rate; fi
    ratio=$(python3 -c "print(f'{$rate/$base_rate:.2f}')")
    printf '%-34s %10s %10s %8s %14s %16s\n' "$1" "$2" "$rate" "$ratio" \
        "$(python3 -c "print(f'{$4/1024:.1f}')")" "$(python3 -c "print(f'{$5/1024:.1f}')")"
}
# curl config for the folder: one process, one kept-alive connection. No
# "Expect: 100-continue" (curl waits for it on bodies of a mebibyte and more).
curl_folder_config() { # url token
    local first=1
    for f in "$scratch"/folder/*.bin; do
        [ "$first" = 1 ] || echo next
        first=0
        printf 'url = "%s"\nupload-file = "%s"\nrequest = "POST"\ninsecure\nheader = "x-file-name: folder%%2F%s"\nheader = "x-file-offset: 0"\nheader = "authorization: Bearer %s"\nheader = "content-type: application/octet-stream"\nheader = "Expect:"\noutput = "/dev/null"\n' \
            "$1" "$f" "$(basename "$f")" "$2"
    done
}

run_curl() { # name url token file-or-folder
    local start end
    start=$(now)
    if [ "$4" = folder ]; then
        curl_folder_config "$2" "$3" > "$scratch/curl.cfg"
        /usr/bin/time -f %M -o "$scratch/time.out" curl -sSk --config "$scratch/curl.cfg" > /dev/null
        bytes=$total_folder
    else
        /usr/bin/time -f %M -o "$scratch/time.out" curl -sSk -X POST -T "$scratch/big.bin" \
            -H "x-file-name: big.bin" -H "x-file-offset: 0" -H "authorization: Bearer $3" \
            -H "content-type: application/octet-stream" -H "Expect:" -o /dev/null "$2"
        bytes=$(stat -c %s "$scratch/big.bin")
    fi
    end=$(now)
    echo "$bytes $(python3 -c "print($end-$start)") $(tail -1 "$scratch/time.out")"
}

run_pirve() { # paired-json target
    local start end
    start=$(now)
    /usr/bin/time -f %M -o "$scratch/time.out" "$send" send "$1" "$2" > /dev/null
    end=$(now)
    echo "$(python3 -c "print($end-$start)") $(tail -1 "$scratch/time.out")"
}

wipe_received() { rm -rf "$scratch/tv/Documents/Received"; }

# The machine is shared: every case runs `rounds` times, the four cases taking
# turns, and the fastest round of each is reported.
best=()
for what in big folder; do
    if [ "$what" = big ]; then target="$scratch/big.bin"; label="one ${big_mib} MiB file"; else target="$scratch/folder"; label="${nfiles} x 1 MiB"; fi
    best=(999999 999999 999999 999999)
    kbs=(0 0 0 0)
    for _ in $(seq "$rounds"); do
        read -r bytes secs kb < <(run_curl curl "https://127.0.0.1:$nginx_port/v1/file" none "$what")
        python3 -c "import sys; sys.exit(0 if $secs < ${best[0]} else 1)" && { best[0]=$secs; kbs[0]=$kb; }
        read -r secs kb < <(run_pirve "$scratch/paired-nginx.json" "$target")
        python3 -c "import sys; sys.exit(0 if $secs < ${best[1]} else 1)" && { best[1]=$secs; kbs[1]=$kb; }
        wipe_received
        read -r bytes secs kb < <(run_curl curl "https://127.0.0.1:$recv_port/v1/file" "$token" "$what")
        python3 -c "import sys; sys.exit(0 if $secs < ${best[2]} else 1)" && { best[2]=$secs; kbs[2]=$kb; }
        wipe_received
        read -r secs kb < <(run_pirve "$scratch/paired-tv.json" "$target")
        python3 -c "import sys; sys.exit(0 if $secs < ${best[3]} else 1)" && { best[3]=$secs; kbs[3]=$kb; }
        if [ "$what" = big ]; then
            cmp "$scratch/big.bin" "$scratch/tv/Documents/Received/big.bin" || echo "# MISMATCH: received file differs"
        fi
        wipe_received
    done
    echo "# $label, best of $rounds"
    base_rate=""
    report "curl -> nginx" "$bytes" "${best[0]}" "${kbs[0]}" "$(hwm_kb "$nginx_worker")"
    report "pirve client -> nginx" "$bytes" "${best[1]}" "${kbs[1]}" "$(hwm_kb "$nginx_worker")"
    report "curl -> pirve receiver" "$bytes" "${best[2]}" "${kbs[2]}" "$(hwm_kb "$recv_pid")"
    report "pirve client -> pirve receiver" "$bytes" "${best[3]}" "${kbs[3]}" "$(hwm_kb "$recv_pid")"
done
echo "# ratio: MB/s over curl -> nginx of the same case; RSS: sender's peak in its run, receiver's peak so far"
