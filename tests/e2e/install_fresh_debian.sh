#!/usr/bin/env bash
# The Debian package on a fresh Debian 12: the package is built from this
# build folder with CPack, installed with apt-get into a debootstrapped root
# of the test's own (an overlay over a cached minimal root, so reruns are
# quick and the cache stays clean), and there `pirve-cli --help`, `pirve` and
# `pirve-tv` start from the PATH without a display; the launchers pass
# desktop-file-validate. The programs run in a network namespace of their own.
#
# The minimal root and the downloaded packages are cached under
# /var/cache/pirve-install-test (PIRVE_INSTALL_TEST_CACHE); the mirror is
# PIRVE_DEBIAN_MIRROR or deb.debian.org. Skips (77) only when the Debian
# mirror cannot be reached (by debootstrap, or by apt-get in the cached root).
#
# Usage: install_fresh_debian.sh <build-dir>
set -euo pipefail

build=$(cd "${1:?usage: install_fresh_debian.sh <build-dir>}" && pwd)
mirror=${PIRVE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${PIRVE_INSTALL_TEST_CACHE:-/var/cache/pirve-install-test}

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for debootstrap, mounts and chroot" >&2
    exit 77
fi
for tool in debootstrap cpack desktop-file-validate unshare mount; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
root=$work/root
mounted=()
cleanup() {
    for (( i=${#mounted[@]}-1; i>=0; i-- )); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- the package ------------------------------------------------------------
cmake --build "$build" --target pirve pirve-tv pirve-cli pirve_icons >"$work/build.log" 2>&1 \
    || { tail -n 30 "$work/build.log" >&2; fail "building the programs"; }
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) \
    || { tail -n 30 "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/package/pirve_*_amd64.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "cpack made no pirve_<version>_amd64.deb"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6widgets6 libqt6network6 libssl3; do
    grep -q "$library" <<<"$depends" || fail "Depends lacks $library (shlibdeps): $depends"
done

# ---- a fresh Debian 12, cached ------------------------------------------------
mkdir -p "$cache/archives/partial"
if [ ! -x "$cache/bookworm-root/usr/bin/apt-get" ]; then
    rm -rf "$cache/root.partial"
    if ! debootstrap --variant=minbase bookworm "$cache/root.partial" "$mirror" >"$work/debootstrap.log" 2>&1; then
        if grep -qiE "Failed getting release file|Temporary failure|Could not resolve|Connection (refused|timed out)|unable to fetch" "$work/debootstrap.log"; then
            echo "SKIP: debootstrap cannot reach the Debian mirror $mirror" >&2
            exit 77
        fi
        tail -n 20 "$work/debootstrap.log" >&2
        fail "debootstrap"
    fi
    mv "$cache/root.partial" "$cache/bookworm-root"
fi

# The test writes into an overlay; the cached root stays as debootstrap left it.
mkdir -p "$root" "$work/upper" "$work/overlay-work"
mount -t overlay overlay -o "lowerdir=$cache/bookworm-root,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mounted+=("$root")
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
# Only the device nodes apt and the programs need: no /dev/uinput, so the
# television build cannot add an input device to this machine.
mount -t tmpfs -o mode=755 tmpfs "$root/dev" && mounted+=("$root/dev")
for node in null zero random urandom full tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node" && mounted+=("$root/dev/$node")
done
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t tmpfs tmpfs "$root/tmp" && mounted+=("$root/tmp")
mount --bind "$cache/archives" "$root/var/cache/apt/archives" && mounted+=("$root/var/cache/apt/archives")
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "deb $mirror bookworm main" >"$root/etc/apt/sources.list"
cp "$deb" "$root/tmp/"

inroot() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home LANG=C.UTF-8 "$@"; }
if ! inroot apt-get update >"$work/apt.log" 2>&1 || grep -q "^\(W\|E\): Failed to fetch" "$work/apt.log"; then
    if grep -qiE "Failed to fetch|Temporary failure|Could not resolve|Could not connect|Connection failed" "$work/apt.log"; then
        echo "SKIP: apt-get in the fresh root cannot reach the Debian mirror $mirror" >&2
        exit 77
    fi
    tail -n 20 "$work/apt.log" >&2
    fail "apt-get update in the fresh root"
fi
inroot env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "/tmp/$(basename "$deb")" \
    >>"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log" >&2; fail "apt-get install ./$(basename "$deb")"; }

# ---- on the PATH, and starting -----------------------------------------------
for program in pirve pirve-tv pirve-cli; do
    inroot sh -c "command -v $program" >/dev/null || fail "$program is not on the PATH"
    missing=$(inroot sh -c "ldd \$(command -v $program) | grep 'not found'" || true)
    [ -z "$missing" ] || fail "$program lacks libraries: $missing"
done
mkdir -p "$root/tmp/home"
inroot pirve-cli --help >"$work/help.txt" 2>&1 || { cat "$work/help.txt" >&2; fail "pirve-cli --help"; }
grep -q "send" "$work/help.txt" || fail "pirve-cli --help says nothing of sending"

# A start is "still running after a few seconds": timeout ends it with 124.
runs() { # seconds program
    local status=0
    unshare --net chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp/home LANG=C.UTF-8 \
        QT_QPA_PLATFORM=offscreen timeout "$1" "$2" >"$work/$2.log" 2>&1 || status=$?
    [ "$status" -eq 124 ] || { cat "$work/$2.log" >&2; fail "$2 ended by itself (status $status)"; }
}
runs 4 pirve
runs 6 pirve-tv

# ---- the installed files ---------------------------------------------------
for launcher in pirve pirve-tv; do
    file=$root/usr/share/applications/$launcher.desktop
    [ -f "$file" ] || fail "$launcher.desktop is not installed"
    desktop-file-validate "$file" || fail "$launcher.desktop is not valid"
done
for side in 48 256; do
    [ -s "$root/usr/share/icons/hicolor/${side}x${side}/apps/pirve.png" ] || fail "no ${side}px icon"
done
[ -f "$root/usr/lib/systemd/user/pirve-tv.service" ] || fail "no user unit for pirve-tv"

echo "PASS: $(basename "$deb") installs on a fresh Debian 12; pirve, pirve-tv and pirve-cli start from the PATH"
