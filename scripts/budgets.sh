#!/usr/bin/env bash
# The service's instruction budgets: counts, under callgrind, the user-space
# instructions of a keep-alive /metrics scrape (as curl asks, and as
# Prometheus asks: OpenMetrics, gzipped), of a sample of a simulated sensor,
# of a history answer (1,000 points over a week of three sensors) and of a
# driver readout, and compares them with bench/budgets.txt. Beside them it
# prints the floor of a scrape (bench/serve/floor_server.cpp: a
# single-threaded epoll server sending a body of the exposition's size), a
# reference that has no budget.
#
#   scripts/budgets.sh [--check | --update] [--build-dir DIR] [MEASURE...]
#
# Without a flag it prints the figures; --check fails when one is above its
# budget; --update sets every budget measured to 10 % above its figure and
# writes the figures into the Budgets section of docs/serve-benchmark.md.
# Without --build-dir it builds the host preset's programs first. Exits 77
# (a skip, for ctest) when valgrind is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
budgets=bench/budgets.txt
doc=docs/serve-benchmark.md
all=(scrape scrape_prometheus sample history readout floor)

mode=print
build=""
names=()
while [ $# -gt 0 ]; do
    case $1 in
        --check | --update) mode=${1#--} ;;
        --build-dir) build=$2; shift ;;
        -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
        -*) echo "budgets: unknown option $1" >&2; exit 2 ;;
        *) names+=("$1") ;;
    esac
    shift
done
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")
for name in "${names[@]}"; do
    [[ " ${all[*]} " == *" $name "* ]] || { echo "budgets: no measure '$name' (${all[*]})" >&2; exit 2; }
done
if ! command -v valgrind >/dev/null; then
    echo "budgets: valgrind is not installed (apt-get install valgrind): the instruction budgets are not checked"
    exit 77
fi
if [ -z "$build" ]; then
    cmake --preset host >/dev/null
    cmake --build --preset host -j4 --target bme680-serve-count bme680-readout-count \
        bme680-floor-server >/dev/null
    build=build/host
fi
serve_count=$build/bench/bme680-serve-count
readout_count=$build/bench/bme680-readout-count
floor_server=$build/bench/bme680-floor-server
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions of every thread but the main one, the client's, under callgrind.
threads() {  # tag, then the program's arguments (serve_count's, or the floor's after --floor)
    local tag=$1 program=$serve_count
    shift
    [ "$1" = --floor ] && { program=$floor_server; shift; }
    valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$work/$tag" \
        "$program" "$@" >"$work/$tag.out" 2>"$work/$tag.log" ||
        { cat "$work/$tag.log" >&2; echo "budgets: $program $* failed" >&2; exit 1; }
    local sum=0 file
    for file in "$work/$tag"-*; do
        [ "$file" = "$work/$tag-01" ] && continue
        sum=$((sum + $(awk '/^totals:/ {print $2}' "$file")))
    done
    echo "$sum"
}
# Per unit of work: the difference of two runs (which leaves the start-up
# out) over the difference in work.
per() {  # instructions and work of the small run, then of the large one
    awk -v a="$1" -v n="$2" -v b="$3" -v m="$4" 'BEGIN { printf "%.0f", (b - a) / (m - n) }'
}
# The Nth word of the program's summary line.
word() { awk -v n="$2" 'NR == 1 {print $n}' "$work/$1.out"; }

measure() {
    case $1 in
        scrape | scrape_prometheus)
            local how=""
            [ "$1" = scrape_prometheus ] && how=prometheus
            local a b
            a=$(threads "$1-small" scrape 100 $how)
            b=$(threads "$1-large" scrape 2100 $how)
            per "$a" 100 "$b" 2100
            ;;
        floor)
            local a b
            a=$(threads floor-small --floor count 100)
            b=$(threads floor-large --floor count 2100)
            per "$a" 100 "$b" 2100
            ;;
        sample)
            local a b
            a=$(threads sample-small sample "$work/sample-small.d" 20)
            b=$(threads sample-large sample "$work/sample-large.d" 220)
            per "$a" "$(word sample-small 1)" "$b" "$(word sample-large 1)"
            ;;
        history)
            "$serve_count" write-history "$work/history.d" >/dev/null
            local a b
            a=$(threads history-small history "$work/history.d" 1)
            b=$(threads history-large history "$work/history.d" 3)
            per "$a" 1 "$b" 3
            ;;
        readout)
            # As scripts/footprint.sh counts it: the driver's readout alone.
            local n=1000 collected
            collected=$(valgrind --tool=callgrind --callgrind-out-file="$work/readout" \
                --toggle-collect=bme680_get_sensor_data "$readout_count" "$n" 2>&1 |
                sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
            awk -v c="$collected" -v n="$n" 'BEGIN { printf "%.0f", c / n }'
            ;;
    esac
}
budget_of() { awk -v k="$1" '$1 == k {print $2}' "$budgets"; }

declare -A figure
failed=()
for name in "${names[@]}"; do
    figure[$name]=$(measure "$name")
    budget=$(budget_of "$name")
    verdict="no budget"
    if [ "$name" = floor ]; then
        budget=""
        verdict="the floor: a reference, not a budget"
    fi
    if [ -n "$budget" ] && [ "$mode" = update ]; then
        verdict="the budget was $budget"
    elif [ -n "$budget" ]; then
        if [ "${figure[$name]}" -le "$budget" ]; then
            verdict="within $budget"
        else
            verdict="ABOVE the budget of $budget"
            failed+=("$name")
        fi
    fi
    echo "$name: ${figure[$name]} instructions ($verdict)"
done

if [ "$mode" = update ]; then
    for name in "${names[@]}"; do
        # The floor is kept beside the budgets, for the document, with none of its own.
        new=-
        [ "$name" = floor ] || new=$(awk -v f="${figure[$name]}" 'BEGIN { printf "%.0f", f * 1.1 }')
        if grep -q "^$name " "$budgets"; then
            awk -v k="$name" -v b="$new" -v f="${figure[$name]}" \
                '$1 == k { printf "%-18s %10s %10s\n", k, b, f; next } { print }' "$budgets" >"$work/budgets.txt"
            cat "$work/budgets.txt" >"$budgets"
        else
            printf '%-18s %10s %10s\n' "$name" "$new" "${figure[$name]}" >>"$budgets"
        fi
    done
    /usr/bin/python3 bench/budgets_doc.py "$budgets" "$doc"
    echo "budgets: $budgets and the Budgets section of $doc rewritten"
elif [ "$mode" = check ] && [ ${#failed[@]} -gt 0 ]; then
    echo "budgets: above the budget: ${failed[*]} (a change that costs more on purpose:" \
        "scripts/budgets.sh --update, and say why in the commit)"
    exit 1
fi
