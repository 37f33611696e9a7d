#!/usr/bin/env bash
# After a failed ctest run: the lines that say why each failed test failed
# (failed checks with their places and values, sanitizer reports, crashes),
# printed last so that they stay in view when only the end of a long log is
# read.
# usage: tools/test-failures.sh BUILD_DIR
dir=${1:?build folder}/Testing/Temporary
[ -f "$dir/LastTestsFailed.log" ] || exit 0
echo
echo "=== Why the failed tests failed ==="
cut -d: -f2 "$dir/LastTestsFailed.log" | while read -r name; do
    echo "--- $name"
    log="$(awk -v name="$name" '
        /^[0-9]+\/[0-9]+ Testing: / { inside = ($3 == name) }
        inside' "$dir/LastTest.log")"
    why="$(grep -E -A4 '^(FAIL!|XPASS|QFATAL)|ERROR: [A-Za-z]+Sanitizer|runtime error|^SUMMARY:|Received signal|Segmentation|Aborted|Test timeout|Exception' <<<"$log" | head -n 60)"
    # A test that is no Qt Test (a script): the end of what it printed.
    [ -n "$why" ] || why="$(grep -v '^Test time\|^<end of output>\|^----' <<<"$log" | tail -n 20)"
    echo "$why"
done
