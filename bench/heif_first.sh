#!/usr/bin/env bash
# What the first HEIC costs a television that has not opened its HEIF module
# yet (libheif and its codecs are loaded then, not at start): a 12-megapixel
# HEIC decoded at 1920×1080 in a fresh process, first and later decodes side
# by side, in several processes, with the time the opening itself took.
# Figures only.
#
#   bash bench/heif_first.sh <build-dir> [processes]
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

build=$(realpath "${1:?usage: heif_first.sh <build-dir> [processes]}")
runs=${2:-5}
binary=$build/bench/bench_heif_first
require_built "$binary"
magick=$(command -v convert-im6.q16 || command -v convert)
"$magick" -list format | grep -q '^ *HEIC.*rw' || skip "ImageMagick cannot write HEIC (libheif missing)"

work=$(mktemp -d)
on_exit rm -rf "$work"
"$magick" -size 4032x3024 plasma:fractal -fill '#00ff00' -draw 'rectangle 1816,1312 2216,1712' \
    -quality 90 "$work/photo.heic"
for _ in $(seq "$runs"); do
    # The module says how long its opening took.
    QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="pirve.media.heif.info=true" "$binary" "$work/photo.heic" 5 || fail "the HEIC was not decoded intact"
done
