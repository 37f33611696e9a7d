#!/bin/sh
# The packages the package tests take, built as `make package` builds them:
# OUT/rev1 of the changelog's version, OUT/rev2 of a higher one (built on
# what the first compiled), for the upgrade.
#
#   build-test-debs.sh OUT
set -eu
src="$(cd "$(dirname "$0")/../.." && pwd)"
rm -rf "$1"
"$src/packaging/build-debs.sh" "$1/work" "$1/rev1"
"$src/packaging/build-debs.sh" "$1/work" "$1/rev2" "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)+1"
