#!/bin/sh
# Output is never lost silently: a full disk and a closed standard output
# exit 74 naming the cause, for every command that prints; a reader that
# goes away ends the tool quietly. Arguments: the command to run the tool.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
check() {  # name, expected exit, stderr pattern ('' for none), exit seen
    if [ "$4" -ne "$2" ]; then
        echo "$1: exit $4, expected $2"; cat "$dir/err"; failures=$((failures + 1)); return
    fi
    if [ -z "$3" ] && [ -s "$dir/err" ]; then
        echo "$1: expected a quiet end, got:"; cat "$dir/err"; failures=$((failures + 1)); return
    fi
    if [ -n "$3" ] && ! grep -q -- "$3" "$dir/err"; then
        echo "$1: stderr lacks '$3':"; cat "$dir/err"; failures=$((failures + 1)); return
    fi
    echo "$1: ok"
}

for cmd in "read --simulate --count 3 --format csv" "read --simulate --format json" "info --simulate" "--help"; do
    "$@" $cmd >/dev/full 2>"$dir/err"
    check "full disk: $cmd" 74 "writing standard output: No space left on device" $?
    "$@" $cmd >&- 2>"$dir/err"
    check "closed stdout: $cmd" 74 "writing standard output: Bad file descriptor" $?
done

# A reader that takes one line and goes away: the endless run ends at once,
# quietly, by SIGPIPE (exit 141 as the shell reports it).
{ "$@" read --simulate --count 0 --interval 0 2>"$dir/err"; echo $? >"$dir/rc"; } | head -n 1 >"$dir/out"
check "closed pipe" 141 "" "$(cat "$dir/rc")"
[ "$(wc -l <"$dir/out")" -eq 1 ] || { echo "closed pipe: the reader got no line"; failures=$((failures + 1)); }

# Closed stdin and stderr are harmless; the row still arrives whole.
"$@" read --simulate --format json <&- 2>&- >"$dir/out"
rc=$?
grep -q '"gas_ohm":24527' "$dir/out" && [ "$rc" -eq 0 ] || { echo "closed stdin/stderr: exit $rc"; failures=$((failures + 1)); }
exit $failures
