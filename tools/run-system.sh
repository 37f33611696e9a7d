#!/usr/bin/env bash
# Starts the whole system, each program in its own run folder (they must not
# share a sys.ini: "sport" means a different port to each):
#   run/server   the interface server (full edition, SQLite database)
#   run/client   the issue client with the encoder simulator in run/client/encoder
# The client's computer is registered in the server's database as id 1.
#
# EDITION=plain starts the plain edition instead: a throwaway PostgreSQL
# server in run/plain/pg holds the one database that the server
# (run/plain/server) and the client (run/plain/client) share.
# Without a display the server runs headless (no window at all) and the client
# on Qt's offscreen platform. Ctrl+C stops both, the server with its link end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: the server runs headless, the client on Qt's offscreen platform."
fi

edition="${EDITION:-full}"
# The issue client's computer name, as the server connects to it.
client_host="$(hostname)"
getent hosts "$client_host" >/dev/null 2>&1 || client_host=localhost

if [ "$edition" = plain ]; then
    exec "$root/tools/run-plain.sh" "$build" "$client_host"
fi

server_dir="$root/run/server"
client_dir="$root/run/client"
mkdir -p "$server_dir" "$client_dir/encoder"

if [ ! -f "$server_dir/interface.db" ]; then
    sqlite3 "$server_dir/interface.db" < "$root/db/sqlite.sql"
    sqlite3 "$server_dir/interface.db" \
        "insert into workgroup(computerid, computername, computerip) values('1', '$client_host', '');"
fi
[ -f "$client_dir/client.db" ] || sqlite3 "$client_dir/client.db" < "$root/db/sqlite.sql"

[ -f "$server_dir/sys.ini" ] || cat > "$server_dir/sys.ini" <<INI
[sys]
fserver=localhost
fport=55555
cport=1058
sport=65533
conn_type=0
database=interface.db
INI
[ -f "$client_dir/sys.ini" ] || cat > "$client_dir/sys.ini" <<INI
[sys]
sport=1058
driver=QSQLITE
Initial Catalog=client.db
INI

. "$root/tools/run-common.sh"
trap stop_programs EXIT INT TERM
start_programs "$build/server/ifserver" "$server_dir" "$client_dir"

cat <<TXT
Interface server: $server_dir (HMS expected on localhost:55555)
Issue client:     $client_dir (computer id 1, listening on 1058)
TXT
try_it "$client_dir"
wait
