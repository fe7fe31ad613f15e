#!/usr/bin/env bash
# Virtual X screens of several runs at once, each where its test puts it: a
# client in another namespace (a television in its own, a sender in another)
# must reach the screen it was given and no other. Such a client cannot see a
# server's abstract socket and connects by /tmp/.X11-unix/XN; two servers of
# one number (Xvfb picks :0 in every fresh namespace) share that path, and the
# last one started takes it.
#
#   bash tests/e2e/virtual_screens_netns.sh <build-dir>
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

require_root
require_tools Xvfb xdpyinfo ip

failures=0
check() { # what, expected, seen
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAILED: $1 (expected $2, saw ${3:-nothing})"
        failures=$((failures + 1))
    fi
}
size_on() { # namespace display
    ip netns exec "$1" env DISPLAY="$2" xdpyinfo 2>/dev/null | awk '/dimensions:/ { print $2 }'
}

first_ns=$(netns_name vs-a)
second_ns=$(netns_name vs-b)
client_ns=$(netns_name vs-c)
netns_add "$first_ns"
netns_add "$second_ns"
netns_add "$client_ns"

# Told apart by their sizes.
start_xvfb "$first_ns" 320x200
first=$XVFB_DISPLAY
start_xvfb "$second_ns" 640x480
second=$XVFB_DISPLAY

check "two screens started at once have display numbers of their own" yes \
    "$([ "$first" != "$second" ] && echo yes)"
check "a client in a third namespace reaches the first screen" 320x200 "$(size_on "$client_ns" "$first")"
check "a client in a third namespace reaches the second screen" 640x480 "$(size_on "$client_ns" "$second")"
check "a client beside the first screen reaches it" 320x200 "$(size_on "$first_ns" "$first")"

[ "$failures" = 0 ] || fail "$failures check(s) failed"
echo "PASS"
