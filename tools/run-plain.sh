#!/usr/bin/env bash
# The plain edition of the system (make run EDITION=plain): a throwaway
# PostgreSQL server in run/plain/pg, the interface server `ifserver-plain` in
# run/plain/server and the issue client in run/plain/client, both on that one
# database. The client's computer is registered as id 1 under its computer
# name, the name under which it reads its key requests. Ctrl+C stops all three.
#
#   run-plain.sh BUILD_DIR CLIENT_HOST
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
client_host="${2:-$(hostname)}"
base="$root/run/plain"
pg="$base/pg"
server_dir="$base/server"
client_dir="$base/client"
port="${PLAIN_PG_PORT:-54329}"
mkdir -p "$pg" "$server_dir" "$client_dir/encoder"

bin="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)"
as_pg() {
    # PostgreSQL refuses to run as root.
    if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
[ "$(id -u)" = 0 ] && chown -R postgres:postgres "$pg"
if [ ! -f "$pg/data/PG_VERSION" ]; then
    as_pg "$bin/initdb" -D "$pg/data" -A trust -U postgres -E UTF8 >/dev/null
fi
as_pg "$bin/pg_ctl" -D "$pg/data" -l "$pg/server.log" \
    -o "-p $port -k $pg -c listen_addresses=127.0.0.1" -w start >/dev/null
psql_() { as_pg psql -h 127.0.0.1 -p "$port" -U postgres -v ON_ERROR_STOP=1 -q "$@"; }
if ! grep -q 1 <<<"$(psql_ -d postgres -tAc "select 1 from pg_database where datname='rv3000'")"; then
    as_pg "$bin/createdb" -h 127.0.0.1 -p "$port" -U postgres rv3000
    psql_ -d rv3000 -f "$root/db/postgresql.sql" >/dev/null
    psql_ -d rv3000 -c "insert into workgroup(computerid, computername, computerip) values('1', '$client_host', '')"
fi

database="driver=QPSQL
Data Source=127.0.0.1:$port
Initial Catalog=rv3000
User ID=postgres"
[ -f "$server_dir/sys.ini" ] || printf '[sys]\nfserver=localhost\nfport=55555\ncport=1058\nsport=65533\n%s\n' \
    "$database" > "$server_dir/sys.ini"
[ -f "$client_dir/sys.ini" ] || printf '[sys]\nsport=1058\n%s\n' "$database" > "$client_dir/sys.ini"

. "$root/tools/run-common.sh"
stop() {
    stop_programs
    as_pg "$bin/pg_ctl" -D "$pg/data" -m fast -w stop >/dev/null 2>&1 || true
}
trap stop EXIT INT TERM
start_programs "$build/server/ifserver-plain" "$server_dir" "$client_dir"

cat <<TXT
Plain edition:
  PostgreSQL:       127.0.0.1:$port, database rv3000 ($pg)
  Interface server: $server_dir (HMS expected on localhost:55555)
  Issue client:     $client_dir (computer id 1, reads its rows from the shared database)
TXT
try_it "$client_dir"
wait
