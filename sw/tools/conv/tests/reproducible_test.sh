#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds every release artefact (the static Linux program's tarball among
# them) from a copy of the checkout, under umask 077 at another path, and
# requires the same bytes as the artefacts that the source_tarball test
# made from the source tarball, unpacked in RELEASE_DIR and built there
# under umask 022, earlier by the clock: what one who checks a published
# release does.  And packages that need the C library alone.  Exits 77
# (skipped), saying why, where the release's tools are missing.
#
#   reproducible_test.sh SOURCE_DIR RELEASE_DIR
set -u
src=$1
release=$2

for tool in cpack dpkg-deb dpkg-shlibdeps rpmbuild x86_64-w64-mingw32-g++-posix groff zip unzip tar; do
    command -v "$tool" >/dev/null ||
        { echo "SKIPPED: $tool is not installed (see .ci/run)"; exit 77; }
done
# The static Linux program needs Zig: ZIG, from the test's configure step,
# names it where it was found.
[ -n "${ZIG:-}" ] || { echo "SKIPPED: zig is not installed (see .ci/run)"; exit 77; }

made=$(ls -d "$release"/quadflip-*/build/release/artefacts 2>/dev/null)
[ -n "$made" ] && [ -n "$(ls "$made")" ] ||
    { echo "no artefacts from the source tarball in $release (the source_tarball test makes them)"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
b=$scratch/another/path/b
mkdir -p "$b"
(cd "$src" && tar --exclude=./build --exclude=./.git -cf - .) | tar -xf - -C "$b"
(cd "$b" && umask 077 && cmake --workflow --preset package >"$scratch/b.log" 2>&1) ||
    { cat "$scratch/b.log"; echo "the release build in $b failed"; exit 1; }
fresh=$b/build/package/artefacts

status=0
for one in "$made"/*; do
    name=$(basename "$one")
    if ! cmp -s "$one" "$fresh/$name"; then
        echo "differs between the two builds: $name (diffoscope shows why)"
        status=1
    fi
done
[ "$(ls "$made")" = "$(ls "$fresh")" ] ||
    { echo "the two builds made different artefacts"; status=1; }
# The released programs carry their own C++ runtime: the packages need the
# C library alone.
depends=$(dpkg-deb -f "$fresh"/quadflip_*.deb Depends)
case $depends in
*,* | *"|"*) echo "the Debian package depends on more than libc6: $depends"; status=1 ;;
libc6 | "libc6 ("*")") ;;
*) echo "the Debian package depends on more than libc6: $depends"; status=1 ;;
esac
if command -v rpm >/dev/null; then
    others=$(rpm -qpR "$fresh"/quadflip-*.rpm |
        grep -Ev '^(libc\.so\.6|ld-linux[^ ]*\.so\.[0-9]|rtld|rpmlib)\(' || true)
    [ -z "$others" ] || { echo "the RPM requires more than the C library: $others"; status=1; }
fi
[ $status = 0 ] && echo "every artefact is the same in both builds: $(ls "$fresh" | tr '\n' ' ')"
exit $status
