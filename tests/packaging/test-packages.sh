#!/usr/bin/env bash
# The Debian packages, as a site installs them: built from this build with
# CPack, their file lists, lintian (no errors allowed), the desktop entries,
# the systemd unit; then the unpacked server, started in an empty working
# folder with a database made by --init-database, answers an LS.
#
#   test-packages.sh BUILD_DIR HMSSIM
set -euo pipefail
build="$1"
hmssim="$2"
work="$(mktemp -d)"
trap 'kill "${server:-}" "${hms:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/packages" >/dev/null)
debs=("$work"/packages/*.deb)
[ "${#debs[@]}" = 3 ] || { echo "expected three packages, got: ${debs[*]}"; exit 1; }

expect() { # package, then paths it must hold
    local deb="$work/packages/$1"_*.deb; shift
    local list; list="$(dpkg-deb -c $deb | awk '{print $6}')"
    for path in "$@"; do
        grep -qx "./$path" <<<"$list" || { echo "$deb lacks $path"; exit 1; }
    done
}
expect vantor-interface-server usr/bin/ifserverd usr/bin/ifserver usr/bin/ifserver-plain \
    usr/lib/systemd/system/ifserver.service usr/lib/sysusers.d/vantor-interface.conf \
    usr/lib/tmpfiles.d/vantor-interface.conf usr/share/vantor-interface/sqlite.sql \
    usr/share/vantor-interface/postgresql.sql usr/share/vantor-interface/sqlserver.sql \
    usr/share/vantor-interface/sys.ini usr/share/applications/vantor-interface-server.desktop \
    usr/share/icons/hicolor/scalable/apps/vantor-interface-server.svg \
    usr/share/doc/vantor-interface-server/copyright
expect vantor-issue-client usr/bin/ifclient usr/share/applications/vantor-issue-client.desktop \
    etc/xdg/autostart/vantor-issue-client.desktop usr/share/doc/vantor-issue-client/copyright
expect libcrelox-sim usr/lib/x86_64-linux-gnu/libcrelox.so usr/bin/crelox-tool
dpkg-deb -f "$work"/packages/vantor-issue-client_*.deb Depends | grep -q 'libcrelox-sim'
dpkg-deb -f "$work"/packages/vantor-interface-server_*.deb Depends | grep -q 'libqt6core6'

lintian --fail-on error --suppress-tags no-manual-page "${debs[@]}"

root="$work/root"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
desktop-file-validate "$root"/usr/share/applications/*.desktop "$root"/etc/xdg/autostart/*.desktop
# The unit as installed, its commands pointed at the unpacked programs.
sed "s|/usr/bin/|$root/usr/bin/|g" "$root/usr/lib/systemd/system/ifserver.service" > "$work/ifserver.service"
systemd-analyze verify --man=no "$work/ifserver.service"

"$root/usr/bin/ifserver" --version | grep -qx 'ifserver 1.0'
"$root/usr/bin/ifserverd" --version | grep -qx 'ifserverd 1.0'
"$root/usr/bin/ifserver-plain" --version | grep -qx 'ifserver 1.0'

# The HMS, on a free port that it names: it waits for the server's link,
# opens the session with LS and ends once the LS answer came (it has no key
# requests to send).
"$hmssim" --port 0 --timeout 60 > "$work/hms.log" 2>&1 &
hms=$!
for _ in $(seq 1 100); do
    port="$(sed -n 's/.*waiting for the interface server on port \([0-9]*\).*/\1/p' "$work/hms.log")"
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { cat "$work/hms.log"; exit 1; }

# First run in an empty folder: the shipped settings, that HMS.
site="$work/site"
mkdir -p "$site" "$work/runtime"
chmod 700 "$work/runtime"
sed -e "s/^fport=.*/fport=$port/" -e "s/^sport=.*/sport=0/" "$root/usr/share/vantor-interface/sys.ini" > "$site/sys.ini"
(cd "$site" && "$root/usr/bin/ifserverd" --init-database)
[ -s "$site/interface.db" ]
(cd "$site" && "$root/usr/bin/ifserverd" --init-database) | grep -q 'not touched'
(cd "$site" && "$root/usr/bin/ifserverd" --check-config) | grep -q 'No problems found'

(cd "$site" && RUNTIME_DIRECTORY="$work/runtime" exec "$root/usr/bin/ifserverd") &
server=$!
wait "$hms" || { cat "$work/hms.log"; exit 1; }
grep -q 'LA|' "$work/hms.log" || { cat "$work/hms.log"; exit 1; }
kill -TERM "$server"
wait "$server"
echo "packages: 3 built, lintian clean, unpacked server answered LS"
