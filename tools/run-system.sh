#!/usr/bin/env bash
# Starts the interface server from its own run folder (run/server), where its
# sys.ini and traffic logs live. Without a display it runs headless.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
    echo "No display: the programs run headless (Qt offscreen platform)."
fi

server_dir="$root/run/server"
mkdir -p "$server_dir"
cd "$server_dir"
echo "Interface server: $server_dir (stop it with Ctrl+C)"
exec "$build/server/ifserver"
