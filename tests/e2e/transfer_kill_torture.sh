#!/usr/bin/env bash
# A folder of files of mixed sizes sent with pirve-cli to pirve-tv across two
# network namespaces while both ends are killed at random moments: the sender
# with SIGKILL at 10, the television at 5 more (restarted, and paired again by
# the code read from its screen). Each time the folder is sent again. At the
# end every received file's SHA-256 equals its source's, and nothing else lies
# under "Received".
#
#   bash tests/e2e/transfer_kill_torture.sh <build-dir>
#
# PIRVE_TORTURE_MB sets the folder's size (default 300), PIRVE_TORTURE_SEED
# the random moments (printed, to repeat a run).
set -euo pipefail
build=$(realpath "${1:?usage: transfer_kill_torture.sh <build-dir>}")
source "$(dirname "$0")/transfer/netns.sh"

seed=${PIRVE_TORTURE_SEED:-$$}
RANDOM=$seed
total_mb=${PIRVE_TORTURE_MB:-300}
echo "seed $seed, folder of about $total_mb MiB"

# ---- the folder: many small files, some middle-sized, a few large, in subfolders
src=$work/src/Arşiv
python3 - "$src" "$total_mb" "$seed" <<'EOF'
import os, random, sys
root, total, rng = sys.argv[1], int(sys.argv[2]) << 20, random.Random(int(sys.argv[3]))
sizes = [rng.randint(1, 64 << 10) for _ in range(60)] + [rng.randint(64 << 10, 4 << 20) for _ in range(16)]
large = max(1, (total - sum(sizes)) // (24 << 20))
sizes += [(total - sum(sizes)) // large] * large
folders = ['', 'a', 'a/b', 'c d', 'c d/e', 'f/g/h']
for i, size in enumerate(sizes):
    folder = os.path.join(root, folders[i % len(folders)])
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'file-%03d.bin' % i), 'wb') as out:
        while size > 0:
            piece = min(size, 1 << 20)
            out.write(os.urandom(piece))
            size -= piece
EOF

television
pair_cli
# A limited rate keeps every moment of the transfer within reach of a kill:
# at 100 Mbit/s the folder takes about as long as all the rounds together.
tc -n "$co_ns" qdisc add dev "$co_if" root tbf rate 100mbit burst 256kb latency 200ms

send_folder() { cli send-folder "$src" >>"$work/cli.log" 2>&1; }
between() { echo $(( $1 + RANDOM % ($2 - $1 + 1) )); } # milliseconds
pause() { sleep "$(printf '%d.%03d' $(( $1 / 1000 )) $(( $1 % 1000 )))"; }

# Fifteen disruptions in a random order: ten of the sender, five of the television.
plan=$(printf 'sender\n%.0s' $(seq 10); printf 'tv\n%.0s' $(seq 5))
plan=$(echo "$plan" | while read -r what; do echo "$RANDOM $what"; done | sort -n | cut -d' ' -f2)
round=0
for what in $plan; do
    round=$((round + 1))
    start_cli "$work/cli.log" send-folder "$src"
    delay=$(between 200 4000)
    pause "$delay"
    if ! kill -0 "$sender" 2>/dev/null; then
        wait "$sender" 2>/dev/null || true
        echo "round $round: the send had already ended before ${delay} ms"
        continue
    fi
    case $what in
        sender)
            kill -9 "$sender"
            wait "$sender" 2>/dev/null || true
            echo "round $round: sender killed after $delay ms"
            ;;
        tv)
            kill_tv
            wait "$sender" 2>/dev/null || true
            echo "round $round: television killed after $delay ms"
            television
            # Its pairings lived in its memory: pirve-cli forgets its own at
            # the next check and pairs again.
            cli status >/dev/null 2>&1 && fail "the restarted television still accepted the old pairing"
            pair_cli
            ;;
    esac
done

# Whatever was cut, one more send completes the folder.
for attempt in 1 2; do send_folder && break; done
# (Not a pipe into grep -q: grep leaves at the first match and the writer's
# broken pipe would fail the whole line under pipefail.)
last_line=$(tail -n1 "$work/cli.log")
check "the last send completed the folder" test "$last_line" = "Klasör aktarımı tamamlandı."

# Relative paths are taken below the chosen folder: "Received" mirrors it.
python3 - "$src" "$received" <<'EOF' || failures=$((failures + 1))
import hashlib, os, sys
src, received = sys.argv[1:]
def tree(root):
    files, dirs = {}, set()
    for folder, subdirs, names in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs.update(os.path.normpath(os.path.join(rel, d)) for d in subdirs)
        for name in names:
            with open(os.path.join(folder, name), 'rb') as f:
                files[os.path.normpath(os.path.join(rel, name))] = hashlib.file_digest(f, 'sha256').hexdigest()
    return files, dirs
want_files, want_dirs = tree(src)
got_files, got_dirs = tree(received)
bad = [k for k in want_files if got_files.get(k) != want_files[k]]
extra = sorted(set(got_files) - set(want_files)) + sorted(got_dirs - want_dirs)
print('%d files compared, %d differ or are missing, %d extra entries' % (len(want_files), len(bad), len(extra)))
for k in (bad + extra)[:10]:
    print('  ', k)
sys.exit(1 if bad or extra else 0)
EOF

echo "$failures failed"
[ "$failures" -eq 0 ]
