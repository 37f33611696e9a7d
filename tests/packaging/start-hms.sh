# Sourced by the package tests. start_hms HMSSIM LOG: the HMS simulator on a
# free port that it names; it waits for the server's link, opens the session
# with LS and ends once the LS answer came. Sets `hms` (its pid) and `port`;
# returns non-zero when it named no port.
start_hms() {
    "$1" --port 0 --timeout 60 > "$2" 2>&1 &
    hms=$!
    port=
    for _ in $(seq 1 100); do
        port="$(sed -n 's/.*waiting for the interface server on port \([0-9]*\).*/\1/p' "$2")"
        [ -n "$port" ] && return 0
        sleep 0.1
    done
    return 1
}
