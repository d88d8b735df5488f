#!/bin/bash
# Instructions of one history answer against its direct-writer floor, by
# callgrind: a week of three sensors in 1,000 points, and the day of every
# sample, each counted inside the answer alone (--toggle-collect). Prints
# a Markdown table. Run from the source tree; builds what it needs.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset host >/dev/null
cmake --build --preset host -j4 --target bme680-history-answer >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {  # MODE FUNCTION: instructions of one answer
    valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" --toggle-collect="$2" \
        build/host/bench/bme680-history-answer "$1" 1 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
echo "| answer | instructions | floor | ratio | bytes | ms | peak RSS |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for what in "week in 1000 points:" "day, every sample:raw-"; do
    name=${what%%:*}
    prefix=${what#*:}
    answer=$(count "${prefix}answer" measured_answer)
    floor=$(count "${prefix}floor" measured_floor)
    timing=$(build/host/bench/bme680-history-answer "${prefix}answer" 20)
    bytes=$(sed -n 's/.*: \([0-9]*\) bytes.*/\1/p' <<<"$timing")
    ms=$(sed -n 's/.*, \([0-9.]*\) ms each.*/\1/p' <<<"$timing")
    peak=$(sed -n 's/.*peak resident[[:space:]]*\(.*\)/\1/p' <<<"$timing")
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$answer" "$floor" \
        "$(python3 -c "print(f'{$answer / $floor:.2f}')")" "$bytes" "$ms" "$peak"
done
