#!/bin/sh
# The Debian packages from this source, as Debian builds its own: a copy of
# the source in WORK_DIR (the source folder stays as it is), then
# `dpkg-buildpackage -b -us -uc` there; the .deb files end in OUT_DIR.
#
#   build-debs.sh WORK_DIR OUT_DIR [VERSION]
#
# With VERSION, the copy's changelog gets an entry of that version on top
# (the package test's upgrade). A second call with the same WORK_DIR builds
# on what the first compiled.
set -eu
src="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1" "$2"
dir="$(cd "$1" && pwd)"
work="$dir/vantor-interface"
out="$(cd "$2" && pwd)"

# The source as git knows it (new files not yet committed included), or,
# outside a git work tree, everything but build folders.
mkdir -p "$work"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # (Files deleted but not yet committed are listed too: tar passes over them.)
    git -C "$src" ls-files -z --cached --others --exclude-standard |
        tar -C "$src" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$work" -xf -
else
    (cd "$src" && find . -mindepth 1 -maxdepth 1 ! -name '.git' ! -name 'build*' ! -name 'obj-*' \
        -exec cp -a {} "$work/" \;)
fi

if [ -n "${3:-}" ]; then
    # Dated after the entry below it, as a later upload is.
    last="$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)"
    now="$(date +%s)"
    [ "$now" -gt "$last" ] || now=$((last + 1))
    {
        printf 'vantor-interface (%s) stable; urgency=medium\n\n' "$3"
        printf '  * Rebuilt as %s.\n\n' "$3"
        printf ' -- Vantor interface team <interface@vantor.invalid>  %s\n\n' "$(date -R -d "@$now")"
        cat "$src/debian/changelog"
    } > "$work/debian/changelog"
fi

rm -f "$dir"/*.deb "$dir"/*.buildinfo "$dir"/*.changes
log="$dir/dpkg-buildpackage.log"
if ! (cd "$work" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
        dpkg-buildpackage -b -us -uc -nc >"$log" 2>&1); then
    tail -n 60 "$log"
    echo "dpkg-buildpackage failed; all it said is in $log"
    exit 1
fi
# The debug symbols apart from the packages a site installs.
mkdir -p "$out/debug"
mv "$dir"/*-dbgsym_*.deb "$out/debug/"
mv "$dir"/*.deb "$out/"
