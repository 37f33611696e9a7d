# Shared by run-system.sh and run-plain.sh (sourced): starting the server and
# the client in their run folders, stopping them, and the hint how to try them.

pids=()
stop_programs() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

# start_programs SERVER_BINARY SERVER_DIR CLIENT_DIR
start_programs() {
    (cd "$2" && exec "$1") &
    pids+=($!)
    (cd "$3" && CRELOX_DIR="$3/encoder" exec "$build/client/ifclient") &
    pids+=($!)
}

# try_it CLIENT_DIR: what to do next, printed after the lines about the run.
try_it() {
    cat <<TXT

Send a key request with the HMS simulator:
  $build/tools/hmssim "KR|WS1|KC1|G#1|RN101|GA261213|TI1400|GD261214|DT12:00|"
Lay a blank card on the encoder and see it encoded:
  $build/tools/crelox-tool --dir $1/encoder lay
  $build/tools/crelox-tool --dir $1/encoder show
Stop with Ctrl+C.
TXT
}
