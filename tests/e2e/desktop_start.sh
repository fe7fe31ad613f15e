#!/usr/bin/env bash
# The desktop companion without a display and without a session bus: it
# starts, reaches its stored-pairing lookup, stays up, sends nothing on the
# network, writes nowhere but under its HOME, and ends when the test stops it.
#
# It runs in a network namespace of its own (only loopback, so nothing can
# leave the machine even if it tried) under strace, whose record of file and
# network calls is the evidence.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=${1:?usage: desktop_start.sh <build-dir>}
exe=$(realpath "$build/linux/pirve")
require_root
require_tools ip ss strace python3
require_built "$exe"

work=$(mktemp -d /tmp/pirve-desktop-start.XXXXXX)
on_exit rm -rf "$work"
ns=$(netns_name ds)
tracer=
app=
end_run() {
    [ -n "$app" ] && kill -KILL "$app" 2>/dev/null || true
    [ -n "$tracer" ] && wait "$tracer" 2>/dev/null || true
}
on_exit end_run

netns_add "$ns"
if ! strace -qq -o /dev/null true 2>"$work/strace.err"; then
    skip "strace cannot trace here (ptrace not permitted): $(cat "$work/strace.err")"
fi

home=$work/home
mkdir -p "$home/.run"
chmod 700 "$home/.run"
lo_tx_before=$(ip -n "$ns" -s -j link show lo | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["stats64"]["tx"]["packets"])')

# A login session's environment minus the bus: HOME, the runtime folder (a
# session always has one; inside HOME here), a path and a locale.
(
    cd "$home"
    exec ip netns exec "$ns" env -i HOME="$home" XDG_RUNTIME_DIR="$home/.run" PATH=/usr/bin:/bin LANG=C.UTF-8 \
        QT_QPA_PLATFORM=offscreen \
        strace -f -qq -o "$work/trace" -e trace=%file,%network,%process "$exe"
) >"$work/output" 2>&1 &
tracer=$!

# The traced program's pid is the one that runs its execve.
for _ in $(seq 1 100); do
    app=$(grep -m1 -F "execve(\"$exe\"" "$work/trace" 2>/dev/null | cut -d' ' -f1 || true)
    [ -n "$app" ] && break
    sleep 0.1
done
[ -n "$app" ] || { echo "FAIL: pirve did not start"; cat "$work/output"; exit 1; }

# Up for a few seconds, with the start-up done by then.
sleep 4
if ! kill -0 "$app" 2>/dev/null; then
    echo "FAIL: pirve ended on its own"; cat "$work/output"; tail -n 20 "$work/trace"; exit 1
fi
sockets=$(ip netns exec "$ns" ss -H -tuanp | grep -F "pid=$app," || true)
lo_tx_after=$(ip -n "$ns" -s -j link show lo | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["stats64"]["tx"]["packets"])')

kill -TERM "$app"
for _ in $(seq 1 100); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$app" 2>/dev/null; then
    echo "FAIL: pirve did not end within 10 s of SIGTERM"; exit 1
fi
app=
wait "$tracer" || true
tracer=

status=0
if [ -n "$sockets" ]; then
    echo "FAIL: pirve holds network sockets:"; echo "$sockets"; status=1
fi
if [ "$lo_tx_after" != "$lo_tx_before" ]; then
    echo "FAIL: $((lo_tx_after - lo_tx_before)) packets went out on loopback"; status=1
fi

python3 - "$work/trace" "$home" <<'EOF' || status=1
import re, sys

trace, home = sys.argv[1], sys.argv[2].rstrip('/') + '/'
allowed_devices = ('/dev/null', '/dev/tty', '/dev/pts/', '/dev/urandom')
write_calls = {'mkdir', 'mkdirat', 'unlink', 'unlinkat', 'rename', 'renameat', 'renameat2', 'rmdir',
               'symlink', 'symlinkat', 'link', 'linkat', 'chmod', 'fchmodat', 'chown', 'lchown', 'fchownat',
               'truncate', 'utimes', 'utimensat', 'mknod', 'mknodat', 'setxattr', 'lsetxattr', 'creat'}
opening = {'open', 'openat', 'openat2'}
call = re.compile(r'^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)')
failures, execs, ends, looked_up = [], [], [], False

for line in open(trace, encoding='utf-8', errors='replace'):
    if '+++' in line:
        ends.append(line.strip())
        continue
    m = call.match(line)
    if not m:
        continue
    pid, name, args, result = m.groups()
    if name == 'execve':
        execs.append(line.strip())
    if 'pirve/secure/paired_tv_v1' in args:
        looked_up = True
    if name in ('connect', 'sendto', 'sendmsg', 'sendmmsg', 'bind') and re.search(r'sa_family=AF_INET6?\b', args):
        failures.append('network: ' + line.strip())
    if name == 'socket' and 'AF_PACKET' in args:
        failures.append('network: ' + line.strip())
    writes = name in write_calls or (name in opening and re.search(r'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC', args))
    if writes and result != '-1':
        for path in re.findall(r'"((?:[^"\\]|\\.)*)"', args):
            # linkat("/proc/self/fd/N", …, dest): a file written whole under a
            # temporary name gets its real one; only the destination is a place.
            if name == 'linkat' and re.fullmatch(r'/proc/self/fd/\d+', path):
                continue
            absolute = path if path.startswith('/') else home + path
            if not absolute.startswith(home) and not absolute.startswith(allowed_devices):
                failures.append('outside HOME: ' + line.strip())

if len(execs) != 1:
    failures.append('started other programs: ' + ' | '.join(execs))
if not looked_up:
    failures.append('start-up never looked for the stored pairing in the file store')
if not ends or not re.search(r'killed by SIGTERM|exited with 0', ends[-1]):
    failures.append('did not end by the SIGTERM the test sent: ' + (ends[-1] if ends else 'no end recorded'))
for failure in failures:
    print('FAIL: ' + failure)
sys.exit(1 if failures else 0)
EOF

if [ "$status" -ne 0 ]; then
    echo "--- output of pirve"; cat "$work/output"
    exit 1
fi
echo "PASS: pirve started, stayed up, sent nothing and wrote only under its HOME"
