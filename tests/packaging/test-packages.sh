#!/usr/bin/env bash
# The Debian packages, as a site installs them (built by dpkg-buildpackage):
# their file lists and control files, lintian --pedantic (no errors, no
# warnings), the man pages, the desktop entries, the systemd unit, the
# logrotate file; then the unpacked daemon, started with the shipped settings
# pointed at a folder of its own and a database made by --init-database,
# answers an LS.
#
#   test-packages.sh DEBS_DIR HMSSIM
set -euo pipefail
trap 'echo "failed at line $LINENO: $BASH_COMMAND"' ERR
debs_dir="$(realpath "$1")"
hmssim="$2"
. "$(dirname "$0")/start-hms.sh"
work="$(mktemp -d)"
trap 'kill "${server:-}" "${hms:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

debs=("$debs_dir"/*.deb)
[ "${#debs[@]}" = 4 ] || { echo "expected four packages, got: ${debs[*]}"; exit 1; }
deb() { echo "$debs_dir"/"$1"_*.deb; }

expect() { # package, then paths it must hold
    local list; list="$(dpkg-deb -c $(deb "$1") | awk '{print $6}')"; shift
    for path in "$@"; do
        grep -qx "./$path" <<<"$list" || { echo "lacks $path"; exit 1; }
    done
}
lacks() { # package, then a pattern that none of its paths may match
    local list; list="$(dpkg-deb -c $(deb "$1") | awk '{print $6}')"
    ! grep -E "$2" <<<"$list" || { echo "$1 holds $2"; exit 1; }
}
expect vantor-interface-server usr/sbin/ifserverd usr/sbin/ifserverd-plain \
    lib/systemd/system/ifserver.service usr/lib/sysusers.d/vantor-interface.conf \
    etc/logrotate.d/vantor-interface-server \
    etc/vantor-interface/sys.ini usr/share/vantor-interface/sqlite.sql \
    usr/share/vantor-interface/postgresql.sql usr/share/vantor-interface/sqlserver.sql \
    usr/share/man/man8/ifserverd.8.gz usr/share/man/man8/ifserverd-plain.8.gz \
    usr/sbin/ifserver-certs usr/share/man/man8/ifserver-certs.8.gz \
    usr/sbin/ifserverctl usr/share/man/man8/ifserverctl.8.gz usr/share/man/man5/sys.ini.5.gz \
    usr/share/vantor-interface/prometheus/ifserver-alerts.yml \
    usr/share/doc/vantor-interface-server/copyright
lacks vantor-interface-server 'usr/bin/|applications|icons'
expect vantor-interface-server-window usr/bin/ifserver usr/bin/ifserver-plain \
    usr/share/applications/vantor-interface-server.desktop \
    usr/share/icons/hicolor/scalable/apps/vantor-interface-server.svg \
    usr/share/man/man1/ifserver.1.gz usr/share/man/man1/ifserver-plain.1.gz
expect vantor-issue-client usr/bin/ifclient usr/share/applications/vantor-issue-client.desktop \
    etc/xdg/autostart/vantor-issue-client.desktop usr/share/man/man1/ifclient.1.gz \
    usr/share/doc/vantor-issue-client/copyright
expect libcrelox-sim usr/lib/x86_64-linux-gnu/libcrelox.so usr/bin/crelox-tool usr/share/man/man1/crelox-tool.1.gz

# The service package needs no GUI stack; each package says what it is.
depends="$(dpkg-deb -f "$(deb vantor-interface-server)" Depends)"
grep -q 'libqt6core6' <<<"$depends"
grep -q 'openssl' <<<"$depends"
! grep -E 'libqt6gui6|libqt6widgets6|libgl' <<<"$depends"
# (Every output is read whole before it is searched: a reader that stops
# early would end its writer by SIGPIPE, and the pipeline would fail by chance.)
grep -q 'libcrelox-sim' <<<"$(dpkg-deb -f "$(deb vantor-issue-client)" Depends)"
synopses=()
for d in "${debs[@]}"; do
    description="$(dpkg-deb -f "$d" Description)"
    synopses+=("${description%%$'\n'*}")
done
[ "$(printf '%s\n' "${synopses[@]}" | sort -u | wc -l)" = 4 ] || { echo "the packages share a synopsis"; exit 1; }
! grep -q '^ *;' <<<"$(dpkg-deb -f "$(deb vantor-interface-server)" Description)"
# The settings and the logrotate file are conffiles; ldconfig runs through
# the trigger only; debhelper's scripts take the system user and the unit.
conffiles="$(dpkg-deb -I "$(deb vantor-interface-server)" conffiles)"
grep -qx '/etc/vantor-interface/sys.ini' <<<"$conffiles"
grep -qx '/etc/logrotate.d/vantor-interface-server' <<<"$conffiles"
postinst="$(dpkg-deb -I "$(deb vantor-interface-server)" postinst)"
grep -q 'Automatically added by dh_installsysusers' <<<"$postinst"
grep -q "deb-systemd-helper enable 'ifserver.service'" <<<"$postinst"
grep -q "deb-systemd-invoke stop 'ifserver.service'" <<<"$(dpkg-deb -I "$(deb vantor-interface-server)" prerm)"
grep -q 'systemd-sysusers' <<<"$(dpkg-deb -f "$(deb vantor-interface-server)" Depends)"
grep -q 'ldconfig' <<<"$(dpkg-deb -I "$(deb libcrelox-sim)" triggers)"
! grep -E 'postinst|postrm' <<<"$(dpkg-deb -I "$(deb libcrelox-sim)")"

lintian --pedantic --fail-on error,warning,pedantic "${debs[@]}"

root="$work/root"
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$root"; done
desktop-file-validate "$root"/usr/share/applications/*.desktop "$root"/etc/xdg/autostart/*.desktop
grep -qx 'Exec=ifclient --tray' "$root"/etc/xdg/autostart/vantor-issue-client.desktop
for page in "$root"/usr/share/man/man*/*.gz; do
    out="$(cd "$root/usr/share/man" && LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
    [ -z "$out" ] || { echo "$page: $out"; exit 1; }
done
# The unit as installed, its commands pointed at the unpacked programs.
sed "s|/usr/sbin/|$root/usr/sbin/|g" "$root/lib/systemd/system/ifserver.service" > "$work/ifserver.service"
systemd-analyze verify --man=no "$work/ifserver.service"
# Confined: systemd rates the unit's exposure 3.0 or lower.
exposure="$(systemd-analyze security --offline=true "$work/ifserver.service" 2>&1 | sed -n 's/.*Overall exposure level for ifserver.service: \([0-9.]*\).*/\1/p')"
[ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' ||
    { echo "the unit's exposure is ${exposure:-unknown}, above 3.0"; exit 1; }

grep -qx 'ifserver 1.0' <<<"$("$root/usr/bin/ifserver" --version)"
grep -qx 'ifserverd 1.0' <<<"$("$root/usr/sbin/ifserverd" --version)"
grep -qx 'ifserver 1.0' <<<"$("$root/usr/bin/ifserver-plain" --version)"

# The HMS opens a session and ends once it is answered (no key requests).
start_hms "$hmssim" "$work/hms.log" || { cat "$work/hms.log"; exit 1; }

# First run in an empty folder: the shipped settings, that HMS, the database
# in that folder.
site="$work/site"
mkdir -p "$site" "$work/runtime"
chmod 700 "$work/runtime"
config="$work/sys.ini"
sed -e "s/^fport=.*/fport=$port/" -e "s/^sport=.*/sport=0/" -e "s|^database=.*|database=$site/interface.db|" \
    "$root/etc/vantor-interface/sys.ini" > "$config"
# The shipped settings turn TLS on; its files, as the package's tool makes them.
"$root/usr/sbin/ifserver-certs" init --dir "$work/tls" --name interface-server >/dev/null
sed -i -e "s|/etc/vantor-interface/tls|$work/tls|" "$config"
grep -q "^tls_cert=$work/tls/server.pem" "$config"
daemon=("$root/usr/sbin/ifserverd" --config "$config")
(cd "$site" && "${daemon[@]}" --init-database)
[ -s "$site/interface.db" ]
grep -q 'nothing was changed' <<<"$(cd "$site" && "${daemon[@]}" --init-database)"
grep -q 'No problems found' <<<"$(cd "$site" && "${daemon[@]}" --check-config)"

(cd "$site" && RUNTIME_DIRECTORY="$work/runtime" exec "${daemon[@]}") &
server=$!
wait "$hms" || { cat "$work/hms.log"; exit 1; }
grep -q 'LA|' "$work/hms.log" || { cat "$work/hms.log"; exit 1; }
kill -TERM "$server"
wait "$server"
echo "packages: 4 built, lintian clean, unpacked daemon answered LS"
