#!/usr/bin/env bash
# Prints how long the television's identity start-up takes: the first start,
# which makes the Ed25519 identity and the RSA key and certificate, and a later
# start that only loads them. Fails if a later start changed anything stored.
#
#   bash bench/identity_startup.sh [build-dir] [first-starts] [later-starts]
set -euo pipefail
build="${1:-$(dirname "$0")/../build}"
binary="$build/bench/bench_identity_startup"
if [ ! -x "$binary" ]; then
    echo "missing $binary: build the target bench_identity_startup first" >&2
    exit 1
fi
# Own HOME and data folder, so nothing of a real installation is touched.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
HOME="$scratch" XDG_DATA_HOME="$scratch/data" QT_QPA_PLATFORM=offscreen \
    "$binary" "${2:-10}" "${3:-50}"
