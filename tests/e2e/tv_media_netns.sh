#!/usr/bin/env bash
# pirve-tv shows what it receives. The television on a virtual screen in one
# network namespace, pirve-cli in another, paired by the code on the
# television's QR; every picture and video is made here with ImageMagick,
# exiftool and GStreamer. Checked from screenshots, without /dev/uinput:
#   - a JPEG stored on its side with EXIF orientation 6 appears upright (the
#     colours of its four quadrants where they belong);
#   - a text sent meanwhile is shown over the photo, which stays;
#   - GStreamer's plug-ins and libheif are not mapped into the idle, paired
#     television; a HEIC photo appears, through the HEIF module then loaded;
#   - an MP4/H.264 video with sound plays (its colour, and a moving ball),
#     and `pirve-cli key playPause` freezes it; a WebM/VP8 video plays too;
#   - a mirroring session started during the video takes the screen, and
#     after it stops the video is back;
#   - a folder of five photos becomes a slideshow that moves on by itself,
#     and right, left and back move through it and leave it;
#   - a JPEG cut short shows a message, and the next pairing still works;
#   - the gallery opens from the receiver layout with the down key.
#
#   bash tests/e2e/tv_media_netns.sh <build-dir>
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$(realpath "${1:?usage: tv_media_netns.sh <build-dir>}")
here=$(realpath "$(dirname "$0")")
tv=$build/linux/pirve-tv
cli=$build/cli/pirve-cli

require_root
require_tools ip python3 Xvfb import zbarimg xdotool gst-launch-1.0 exiftool
python3 -c 'import tkinter' 2>/dev/null || skip "python3-tk missing (scripts/deps installs it)"
require_built "$tv" "$cli"
use_palette "$build"
magick=$(command -v convert-im6.q16 || command -v convert)
"$magick" -list format | grep -q '^ *HEIC.*rw' || skip "ImageMagick cannot write HEIC (libheif missing)"

work=$(mktemp -d /tmp/pirve-media.XXXXXX)
on_exit rm -rf "$work"
chmod 755 "$work"
mkdir -p "$work/media" "$work/co"
on_fail show_logs "$work" 40
on_fail keep_screenshots "$work"

tv_ns=$(netns_name md-tv)
co_ns=$(netns_name md-co)
# libnice skips interfaces named veth*, so the pair has names of its own.
netns_pair "$tv_ns" "$co_ns" mt0 mc0

start_xvfb - 1280x720 -br
co_display=$XVFB_DISPLAY
start_xvfb - 1280x720 -br
tv_display=$XVFB_DISPLAY
start_tv "$tv_ns" "$work/tv" "$work/tv.log" "$tv"

companion() { ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$work/co" LANG=C.UTF-8 DISPLAY="$co_display" "$cli" "$@"; }
shot() { DISPLAY=$tv_display import -window root "$work/$1.png"; }
# "r g b" of one pixel of a screenshot.
pixel() { "$magick" "$work/$1.png" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:; }
near() { # "r g b" "r g b": within 45 on every channel
    local a=($1) b=($2) i
    for i in 0 1 2; do
        [ $(( ${a[i]} - ${b[i]} )) -lt 45 ] && [ $(( ${b[i]} - ${a[i]} )) -lt 45 ] || return 1
    done
}
# Waits (at most $1 s) until every "x y r,g,b" spot after it holds that colour; the last
# screenshot stays in $work/seen.png.
wait_for() {
    local limit=$1 start=$SECONDS spot ok
    shift
    while [ $((SECONDS - start)) -lt "$limit" ]; do
        shot seen
        ok=1
        for spot in "$@"; do
            read -r x y c <<<"$spot"
            near "$(pixel seen "$x" "$y")" "${c//,/ }" || { ok=0; break; }
        done
        [ $ok = 1 ] && return 0
        sleep 0.2
    done
    return 1
}
# A signature of a region of a screenshot.
region() { "$magick" "$work/$1.png" -crop "$2" +repage -format '%#' info:; }
qr_text() { zbarimg --raw -q "$work/$1.png" 2>/dev/null | sed -e '$ { /^$/d }' || true; }
wait_for_qr() { # the receiver layout is back: its QR code reads
    local _ text
    for _ in $(seq 100); do
        shot receiver
        text=$(qr_text receiver)
        [ -n "$text" ] && { echo "$text"; return 0; }
        sleep 0.2
    done
    return 1
}
code_of() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])["code"])' "$1"; }
# A file begun right after another one was stored joins that one's slideshow
# (one sending run); what is sent on its own here waits a moment first.
send() { sleep 3.5; companion send "$@" >/dev/null || fail "sending $* failed"; }

# ---- pairing by the code on the screen ----------------------------------------------
payload=$(wait_for_qr) || fail "no QR code on the television"
companion discover >/dev/null || fail "discovery failed"
companion pair 1 "$(code_of "$payload")" >/dev/null || fail "pairing with the code on screen failed"
echo "ok: paired"

# ---- what an idle television leaves unloaded ------------------------------------------
# GStreamer's plug-ins, and libheif with its codecs, are loaded when first
# needed (the first video or mirroring offer, the first HEIC): neither the
# start nor a pairing maps them.
# By the file itself: the link's text names the path as the television's own
# mount namespace (ip netns exec makes one) sees it, which under a chroot is
# not the path this script knows.
[ "/proc/$TV_PID/exe" -ef "$tv" ] || fail "$TV_PID is not the television's process"
lazy='/(libheif|libde265|libx265|libaom|libdav1d|libpirve_heif)\.so|/gstreamer-1\.0/'
mapped_lazy() { grep -E "$lazy" "/proc/$TV_PID/maps" | awk '{ print $6 }' | sort -u | tr '\n' ' '; }
[ -z "$(mapped_lazy)" ] || fail "an idle, paired television has mapped: $(mapped_lazy)"
echo "ok: nothing loaded early"

# ---- a JPEG on its side with EXIF orientation 6 -------------------------------------
# Upright it is 480×320: red | green over blue | yellow. Stored turned a
# quarter to the left, with the tag that says to turn it right.
"$magick" -size 240x160 xc:'#ff0000' xc:'#00ff00' +append \( -size 240x160 xc:'#0000ff' xc:'#ffff00' +append \) \
    -append "$work/upright.png"
"$magick" "$work/upright.png" -rotate -90 -quality 95 "$work/media/side.jpg"
exiftool -q -overwrite_original -Orientation#=6 "$work/media/side.jpg"
[ "$(exiftool -s3 -Orientation# "$work/media/side.jpg")" = 6 ] || fail "exiftool did not tag the photo"
send "$work/media/side.jpg"
# On 1280×720 the upright photo is 1080×720, from x = 100: quadrant centres.
wait_for 15 "370 180 255,0,0" "910 180 0,255,0" "370 540 0,0,255" "910 540 255,255,0" \
    || fail "the JPEG is not upright on the screen (spots: $(pixel seen 370 180) / $(pixel seen 910 180) / $(pixel seen 370 540) / $(pixel seen 910 540))"
cp "$work/seen.png" "$work/photo-jpeg.png"
echo "ok: EXIF orientation 6 shown upright"
# A text sent meanwhile is seen over the photo (its box at the top, ink at
# 88 % over the red quadrant), and the photo stays.
companion text "Akşam yemeği hazır" >/dev/null || fail "sending a text failed"
wait_for 10 "400 45 $(colour_over "$palette_ink" 0.88 255,0,0)" "370 540 0,0,255" "910 540 255,255,0" \
    || fail "the text is not shown over the photo ($(pixel seen 400 45))"
echo "ok: a text shown over the photo"

# ---- a HEIC photo ----------------------------------------------------------------------
"$magick" -size 320x180 xc:'#c02890' xc:'#20b0b0' +append -quality 90 "$work/media/photo.heic"
send "$work/media/photo.heic"
wait_for 15 "320 360 192,40,144" "960 360 32,176,176" \
    || fail "the HEIC photo is not on the screen ($(pixel seen 320 360) / $(pixel seen 960 360))"
cp "$work/seen.png" "$work/photo-heic.png"
# Shown through the module opened for it: the look above was for the right names.
case "$(mapped_lazy)" in
*libpirve_heif.so*libheif.so* | *libheif.so*libpirve_heif.so*) ;;
*) fail "the HEIC was shown without the HEIF module and libheif mapped: $(mapped_lazy)" ;;
esac
echo "ok: HEIC shown"

# ---- videos ---------------------------------------------------------------------------------
# A still colour with a ball moving in the top left corner, and a tone.
make_video() { # file seconds colour video-encoder muxer audio-encoder
    local frames=$(($2 * 30)) buffers=$(($2 * 44100 / 1024 + 1))
    gst-launch-1.0 -q compositor name=mix ! video/x-raw,width=640,height=360 ! videoconvert ! $4 ! $5 name=mux \
        ! filesink location="$1" \
        videotestsrc num-buffers=$frames pattern=solid-color foreground-color="$3" \
        ! video/x-raw,width=640,height=360,framerate=30/1 ! mix. \
        videotestsrc num-buffers=$frames pattern=ball ! video/x-raw,width=160,height=160,framerate=30/1 ! mix. \
        audiotestsrc num-buffers=$buffers freq=440 ! audioconvert ! $6 ! mux. \
        || fail "GStreamer could not make $1"
}
make_video "$work/media/clip.mp4" 12 0xff1e90c8 "x264enc speed-preset=ultrafast" mp4mux avenc_aac
make_video "$work/media/clip.webm" 40 0xff40d0d0 "vp8enc deadline=1 cpu-used=8" webmmux opusenc

moving() { # the ball's corner changes between screenshots
    shot move-a
    sleep 0.4
    shot move-b
    [ "$(region move-a 300x300+10+10)" != "$(region move-b 300x300+10+10)" ]
}
send "$work/media/clip.mp4"
wait_for 15 "900 300 30,144,200" || fail "the MP4 video's colour is not on the screen ($(pixel seen 900 300))"
cp "$work/seen.png" "$work/video-mp4.png"
moving || fail "the MP4 video does not move"
echo "ok: MP4/H.264 plays"
companion key playPause >/dev/null || fail "pirve-cli key playPause failed"
sleep 1
shot paused-a
sleep 1.2
shot paused-b
[ "$(region paused-a 1280x720+0+0)" = "$(region paused-b 1280x720+0+0)" ] || fail "playPause did not freeze the video"
near "$(pixel paused-b 900 300)" "30 144 200" || fail "the paused video is not on the screen"
echo "ok: playPause freezes it"

send "$work/media/clip.webm"
wait_for 15 "900 300 64,208,208" || fail "the WebM video's colour is not on the screen ($(pixel seen 900 300))"
moving || fail "the WebM video does not move"
echo "ok: WebM/VP8 plays"

# ---- mirroring takes the screen and gives it back ------------------------------------------
DISPLAY=$co_display python3 "$here/mirror/screen_picture.py" moving '#e07020' &
picture_pid=$!
stop_on_exit "$picture_pid"
# Started directly (not through a function's subshell), so that SIGINT reaches it.
ip netns exec "$co_ns" env -i PATH="$PATH" HOME="$work/co" LANG=C.UTF-8 DISPLAY="$co_display" \
    "$cli" mirror >"$work/mirror.out" 2>"$work/mirror.err" &
mirror_pid=$!
stop_on_exit "$mirror_pid"
wait_for 20 "640 400 224,112,32" || fail "the mirrored picture did not take the screen ($(pixel seen 640 400))"
cp "$work/seen.png" "$work/mirroring.png"
echo "ok: mirroring takes the screen from the video"
kill -INT "$mirror_pid"
wait "$mirror_pid" 2>/dev/null || true
wait_for 15 "900 300 64,208,208" || fail "the video did not come back after mirroring ($(pixel seen 900 300))"
moving || fail "the video came back but does not play"
echo "ok: after mirroring the video is back and plays"

# ---- a folder of five photos: a slideshow ----------------------------------------------
mkdir "$work/media/Tatil"
colours=(d02020 20a040 2040d0 e0c020 a030c0)
for i in 0 1 2 3 4; do
    "$magick" -size 640x360 "xc:#${colours[i]}" -quality 95 "$work/media/Tatil/IMG_$((i + 1)).jpg"
done
companion send-folder "$work/media/Tatil" >/dev/null || fail "sending the folder failed"
# Which of the five is on the screen: its index, or nothing.
showing() {
    shot slide
    local seen i
    seen=$(pixel slide 640 360)
    for i in 0 1 2 3 4; do
        near "$seen" "$((16#${colours[i]:0:2})) $((16#${colours[i]:2:2})) $((16#${colours[i]:4:2}))" && { echo "$i"; return 0; }
    done
    return 1
}
wait_showing() { # index other than $1 within $2 s
    local start=$SECONDS now
    while [ $((SECONDS - start)) -lt "$2" ]; do
        now=$(showing) && [ "$now" != "$1" ] && { echo "$now"; return 0; }
        sleep 0.2
    done
    return 1
}
first=$(wait_showing none 15) || fail "no photo of the folder is shown ($(pixel slide 640 360))"
next=$(wait_showing "$first" 12) || fail "the slideshow does not move on by itself"
echo "ok: the folder is a slideshow ($first, then $next)"
before=$(showing) || fail "no slide on the screen"
companion key right >/dev/null
after=$(wait_showing "$before" 4) || fail "right did not move to the next photo"
companion key left >/dev/null
back_to=$(wait_showing "$after" 4) || fail "left did not move back"
[ "$back_to" = "$before" ] || fail "left went to $back_to, not back to $before"
echo "ok: right and left move through the slideshow"
companion key back >/dev/null
payload=$(wait_for_qr) || fail "back did not leave the slideshow for the receiver layout"
echo "ok: back leaves it"

# ---- a JPEG cut short ------------------------------------------------------------------------
"$magick" -size 1600x1200 plasma:fractal -quality 90 "$work/whole.jpg"
head -c $(( $(stat -c %s "$work/whole.jpg") / 2 )) "$work/whole.jpg" >"$work/media/broken.jpg"
send "$work/media/broken.jpg"
coral_shown() { shot message; [ "$(colour_count "$work/message.png" "$palette_coral")" -gt 200 ]; }
for _ in $(seq 75); do coral_shown && break; sleep 0.2; done
coral_shown || fail "no message for the broken photo"
echo "ok: the broken photo says so"
companion key back >/dev/null
payload=$(wait_for_qr) || fail "no receiver layout after the message"
companion pair 1 "$(code_of "$payload")" >/dev/null || fail "pairing after the broken photo failed"
echo "ok: pairing still works"

# ---- the gallery from the receiver layout ------------------------------------------------------
DISPLAY=$tv_display xdotool key Down
for _ in $(seq 50); do
    shot gallery
    [ -z "$(qr_text gallery)" ] && [ "$(colour_count "$work/gallery.png" "$palette_mint")" -gt 500 ] && break
    sleep 0.2
done
[ -z "$(qr_text gallery)" ] && [ "$(colour_count "$work/gallery.png" "$palette_mint")" -gt 500 ] \
    || fail "the down key did not open the gallery"
companion key back >/dev/null
wait_for_qr >/dev/null || fail "back did not leave the gallery"
echo "ok: the gallery opens with down and closes with back"

echo "PASS: photos, HEIC, videos, mirroring precedence, slideshow, broken input, gallery"
