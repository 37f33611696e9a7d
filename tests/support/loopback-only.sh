#!/bin/sh
# Runs a test in a network namespace of its own that has only loopback: a
# name that the test's server looks up (an issue computer registered by a
# name no resolver knows) fails at once there instead of asking the
# machine's resolver. As root a plain namespace; otherwise a user namespace;
# where neither can be had the test is skipped (exit 77), never run with
# the machine's network.
#   loopback-only.sh PROGRAM [ARGS...]
inner='ip link set lo up && exec "$@"'
if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c "$inner" sh "$@"
elif unshare -r -n true 2>/dev/null; then
    exec unshare -r -n sh -c "$inner" sh "$@"
fi
echo "loopback-only.sh: no network namespace can be made here; $1 is skipped" >&2
exit 77
