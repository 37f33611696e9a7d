#!/usr/bin/env bash
# The packages' whole life on a machine, as an admin lives it, in a throwaway
# root: an overlay over this machine's own root in a mount namespace of its
# own, so that nothing reaches the real system. Install, start, answer an
# LS, a local edit of the settings, upgrade to a higher revision, remove,
# purge. systemd does not run in the throwaway root: the service is started
# as its unit starts it (its user, its state folder, its commands).
#
#   test-lifecycle.sh REV1_DIR REV2_DIR HMSSIM
# (the packages of two revisions, the second higher)
# Needs root (mounts, chroot, dpkg); exit code 77 (skipped) without.
set -euo pipefail
trap 'echo "failed at line $LINENO: $BASH_COMMAND"' ERR
rev1="$(realpath "$1")"
rev2="$(realpath "$2")"
hmssim="$(realpath "$3")"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/start-hms.sh"

if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root (make package-test runs it with sudo)"
    exit 77
fi
if [ -z "${LIFECYCLE_INSIDE:-}" ]; then
    # Its own mount namespace, and its own process namespace: whatever it
    # started ends with it.
    exec env LIFECYCLE_INSIDE=1 unshare --mount --pid --fork --propagation private "$0" "$@"
fi

work="$(mktemp -d)"
cleanup() {
    kill "${server:-}" "${hms:-}" 2>/dev/null || true
    wait 2>/dev/null || true
    umount -R "$work/root" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root" ||
    { echo "skipped: no overlay file system here"; exit 77; }
root="$work/root"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t tmpfs tmpfs "$root/run" # no systemd here: the scripts see none
mount -t tmpfs tmpfs "$root/tmp"
in_root() { chroot "$root" "$@"; }
fail() { echo "FAILED: $*"; exit 1; }
dpkg_in_root() { in_root dpkg "$@" >"$work/dpkg.log" 2>&1 || fail "dpkg $*: $(cat "$work/dpkg.log")"; }

# --- Install --------------------------------------------------------------
mkdir "$root/tmp/rev1" "$root/tmp/rev2"
cp "$rev1"/*.deb "$root/tmp/rev1/"
cp "$rev2"/*.deb "$root/tmp/rev2/"
version2="$(dpkg-deb -f "$rev2"/vantor-interface-server_*.deb Version)"
in_rev() { (cd "$root" && ls tmp/"$1"/libcrelox-sim_*.deb tmp/"$1"/vantor-interface-server_*.deb \
    tmp/"$1"/vantor-issue-client_*.deb | sed 's|^|/|'); }
dpkg_in_root -i $(in_rev rev1)
in_root getent passwd vantor-interface >/dev/null || fail "no system user"
[ "$(in_root stat -c '%a %U %G' /etc/vantor-interface/sys.ini)" = "640 root vantor-interface" ] ||
    fail "settings not 0640 root:vantor-interface"
[ -L "$root/etc/systemd/system/multi-user.target.wants/ifserver.service" ] || fail "service not enabled"
# Secure by default: the site's CA and the server's certificate, made once.
[ "$(in_root stat -c '%a %U' /etc/vantor-interface/tls/ca.key)" = "600 root" ] || fail "CA key not 0600 root"
[ "$(in_root stat -c '%a %U %G' /etc/vantor-interface/tls/server.key)" = "640 root vantor-interface" ] ||
    fail "server key not 0640 root:vantor-interface"
grep -q 'No problems found' <<<"$(in_root /usr/sbin/ifserverd --config /etc/vantor-interface/sys.ini --check-config)" ||
    fail "the shipped settings with the certificates made at install have problems"
[ ! -e "$root/usr/bin/ifserver" ] || fail "the window programs came with the service package"
# logrotate takes the shipped file as it is installed (its user exists now).
if [ -x "$root/usr/sbin/logrotate" ]; then
    out="$(in_root logrotate -d /etc/logrotate.d/vantor-interface-server 2>&1)" || fail "logrotate -d: $out"
    ! grep -qi 'error' <<<"$out" || fail "logrotate -d: $out"
fi

# --- Start, as the unit does; the HMS opens a session ------------------------
start_hms "$hmssim" "$work/hms.log" || fail "no HMS: $(cat "$work/hms.log")"
# The admin's local edit: the HMS's port, and no inbound listener.
sed -i -e "s/^fport=.*/fport=$port/" -e "s/^sport=.*/sport=0/" "$root/etc/vantor-interface/sys.ini"
# The state folder, as StateDirectory= makes it.
in_root install -d -m 0750 -o vantor-interface -g vantor-interface /var/lib/vantor-interface
unit() { # becomes a command of the unit, run as its user in its working folder, under
         # its limits as far as they go without systemd: no capabilities, no new
         # privileges, no memory both writable and executable (the kernel's
         # PR_SET_MDWE, as MemoryDenyWriteExecute= has it; prctl is system call
         # 157 on amd64, perl is essential), its descriptor limit and umask
    umask 0027
    exec perl -e 'syscall(157, 65, 1, 0, 0, 0) == 0 or warn "no PR_SET_MDWE in this kernel: $!\n"; exec @ARGV or die' \
        chroot "$root" prlimit --nofile=8192 setpriv --reuid vantor-interface --regid vantor-interface \
        --init-groups --no-new-privs --bounding-set=-all --inh-caps=-all \
        env -C /var/lib/vantor-interface RUNTIME_DIRECTORY=/tmp "$@"
}
(unit /usr/sbin/ifserverd --config /etc/vantor-interface/sys.ini --init-database >/dev/null)
(unit /usr/sbin/ifserverd --config /etc/vantor-interface/sys.ini 2>"$work/server.log") &
server=$!
wait "$hms" || fail "the HMS: $(cat "$work/hms.log") $(cat "$work/server.log")"
grep -q 'LA|' "$work/hms.log" || fail "no LS answer: $(cat "$work/hms.log")"
# The administrator's command reaches the confined daemon; a stranger is refused.
status="$(in_root /usr/sbin/ifserverctl --socket /tmp/control status)" ||
    fail "ifserverctl status: $status $(cat "$work/server.log")"
grep -q '^Database:   ok' <<<"$status" || fail "ifserverctl status: $status"
stranger="$(in_root setpriv --reuid nobody --regid nogroup --clear-groups /usr/sbin/ifserverctl --socket /tmp/control status 2>&1)" &&
    fail "a stranger used ifserverctl: $stranger"
kill -TERM "$server"
wait "$server" || fail "the daemon did not end cleanly: $(cat "$work/server.log")"
server=
[ -s "$root/var/lib/vantor-interface/interface.db" ] || fail "no database in the state folder"

# --- Upgrade: the local edit and the state stay ----------------------------
ca_before="$(sha256sum "$root/etc/vantor-interface/tls/ca.pem")"
dpkg_in_root -i $(in_rev rev2)
grep -qx "fport=$port" "$root/etc/vantor-interface/sys.ini" || fail "the upgrade lost the local edit"
[ ! -e "$root/etc/vantor-interface/sys.ini.dpkg-new" ] || fail "the upgrade asked about an unchanged file"
[ -s "$root/var/lib/vantor-interface/interface.db" ] || fail "the upgrade lost the database"
[ "$(sha256sum "$root/etc/vantor-interface/tls/ca.pem")" = "$ca_before" ] || fail "the upgrade made another CA"
[ "$(in_root dpkg-query -W -f '${Version}' vantor-interface-server)" = "$version2" ] || fail "not upgraded"

# --- Remove: settings and state stay; purge: both go, the user stays ---------
dpkg_in_root -r vantor-issue-client libcrelox-sim vantor-interface-server
[ ! -e "$root/usr/sbin/ifserverd" ] || fail "the daemon is still there"
[ -f "$root/etc/vantor-interface/sys.ini" ] || fail "remove took the settings"
[ -d "$root/var/lib/vantor-interface" ] || fail "remove took the state"
dpkg_in_root -P vantor-issue-client libcrelox-sim vantor-interface-server
[ ! -e "$root/etc/vantor-interface" ] || fail "purge left the settings"
[ ! -e "$root/var/lib/vantor-interface" ] || fail "purge left the state"
in_root getent passwd vantor-interface >/dev/null || fail "purge took the system user"
# Nothing else of them is left on the machine (dpkg's own log aside).
left="$(cd "$work/upper" && find . \( -path ./tmp -o -path ./run -o -path ./var/log \) -prune -o \
    \( -iname '*vantor*' -o -iname '*ifserver*' -o -iname '*ifclient*' -o -iname '*crelox*' \) -print)"
[ -z "$left" ] || fail "left after purge: $left"
echo "lifecycle: installed, started, answered LS, upgraded with the local edit kept, removed, purged"
