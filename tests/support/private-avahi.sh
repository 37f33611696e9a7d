#!/usr/bin/env bash
# Runs a command beside a private D-Bus system bus and a private avahi-daemon,
# in new mount and network namespaces of their own: nothing touches the
# machine's own bus, its Avahi or its network. Only the loopback interface
# exists in there.
#
#   private-avahi.sh [--services DIR] [--no-daemon] -- COMMAND [ARGS...]
#
# DIR holds *.service files that the daemon publishes from the start. With
# --no-daemon the bus runs but no Avahi answers on it. COMMAND runs with
# DBUS_SYSTEM_BUS_ADDRESS set to the private bus. Exit code 77 means the
# namespaces could not be made here (the test is then skipped).
set -euo pipefail

if [ "${PRIVATE_AVAHI_INSIDE:-}" != 1 ]; then
    # Enter the namespaces: as root directly, otherwise in a user namespace.
    if [ "$(id -u)" = 0 ]; then
        unshare -m -n --propagation private true 2>/dev/null || { echo "no namespaces here" >&2; exit 77; }
        exec env PRIVATE_AVAHI_INSIDE=1 unshare -m -n --propagation private "$0" "$@"
    fi
    unshare -r -m -n true 2>/dev/null || { echo "no user namespaces here" >&2; exit 77; }
    exec env PRIVATE_AVAHI_INSIDE=1 PRIVATE_AVAHI_USERNS=1 unshare -r -m -n "$0" "$@"
fi

services=""
daemon=1
while [ $# -gt 0 ]; do
    case "$1" in
        --services) services="$2"; shift 2 ;;
        --no-daemon) daemon=0; shift ;;
        --) shift; break ;;
        *) break ;;
    esac
done

work="$(mktemp -d)"
ip link set lo up
mount -n -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon /run/dbus

if [ "${PRIVATE_AVAHI_USERNS:-}" = 1 ]; then
    # The daemon wants user and group "avahi"; here they are the namespace's root.
    sed -E 's/^avahi:([^:]*):[0-9]+:[0-9]+:/avahi:\1:0:0:/' /etc/passwd > "$work/passwd"
    sed -E 's/^avahi:([^:]*):[0-9]+:/avahi:\1:0:/' /etc/group > "$work/group"
    grep -q '^avahi:' "$work/passwd" || echo 'avahi:x:0:0::/run/avahi-daemon:/usr/sbin/nologin' >> "$work/passwd"
    grep -q '^avahi:' "$work/group" || echo 'avahi:x:0:' >> "$work/group"
    mount -n --bind "$work/passwd" /etc/passwd
    mount -n --bind "$work/group" /etc/group
fi

mkdir -p "$work/services"
[ -n "$services" ] && cp "$services"/*.service "$work/services/" 2>/dev/null || true
mkdir -p /etc/avahi/services
mount -n --bind "$work/services" /etc/avahi/services

cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow send_type="method_call"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true"/>
    <allow receive_requested_reply="true"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF

cat > "$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

setpriv --pdeathsig KILL dbus-daemon --nofork --nopidfile --config-file="$work/bus.conf" >/dev/null 2>&1 &
for _ in $(seq 1 100); do [ -S "$work/bus" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"

if [ "$daemon" = 1 ]; then
    setpriv --pdeathsig KILL avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title \
        -f "$work/avahi.conf" > "$work/avahi.log" 2>&1 &
    # Ready when the daemon says it runs (state 2); its static services are
    # established about a second later.
    for _ in $(seq 1 100); do
        grep -q 'int32 2' <<<"$(dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
            org.freedesktop.Avahi.Server.GetState 2>/dev/null)" && break
        sleep 0.1
    done
    if [ -n "$services" ]; then
        for _ in $(seq 1 50); do
            [ "$(grep -c 'successfully established' "$work/avahi.log" || true)" -ge \
              "$(ls "$work/services" | wc -l)" ] && break
            sleep 0.1
        done
    fi
fi

status=0
"$@" || status=$?
exit "$status"
