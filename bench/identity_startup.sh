#!/usr/bin/env bash
# Prints how long the television's identity start-up takes: the first start,
# which makes the Ed25519 identity and the RSA key and certificate, and a later
# start that only loads them. Fails if a later start changed anything stored.
# (Its own program: the start-up is timed inside one process, many times.)
#
#   bash bench/identity_startup.sh [build-dir] [first-starts] [later-starts]
#   bash bench/identity_startup.sh [build-dir] --quick       (2 and 5 starts)
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

build=${1:-$(dirname "$0")/../build}
first=${2:-10}
later=${3:-50}
if [ "${2:-}" = --quick ]; then first=2; later=5; fi
binary=$build/bench/bench_identity_startup
require_built "$binary"
# Own HOME and data folder, so nothing of a real installation is touched.
scratch=$(mktemp -d)
on_exit rm -rf "$scratch"
HOME="$scratch" XDG_DATA_HOME="$scratch/data" QT_QPA_PLATFORM=offscreen "$binary" "$first" "$later"
