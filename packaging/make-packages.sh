#!/bin/sh
# The Debian packages from a build: CPack's DEB generator, then one repair.
# CPack gives a library package maintainer scripts that call ldconfig; the
# package's ldconfig trigger does that already, as with Debian's own
# libraries, so those scripts are taken out again.
#
#   make-packages.sh BUILD_DIR OUT_DIR [DEBIAN_REVISION]
#
# Both folders may be given relative to the working folder.
set -eu
mkdir -p "$2"
build="$(cd "$1" && pwd)"
out="$(cd "$2" && pwd)"
if ! (cd "$build" && cpack -G DEB -B "$out" ${3:+-D CPACK_DEBIAN_PACKAGE_RELEASE="$3"} >"$out/cpack.log" 2>&1); then
    cat "$out/cpack.log"
    exit 1
fi
rm -f "$out/cpack.log"
for deb in "$out"/libcrelox-sim_*.deb; do
    tree="$(mktemp -d)"
    dpkg-deb -R "$deb" "$tree"
    rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
    dpkg-deb --root-owner-group -b "$tree" "$deb" >/dev/null
    rm -rf "$tree"
done
rm -rf "$out/_CPack_Packages"
