#!/usr/bin/env bash
# Builds the libFuzzer target and runs it for a bounded time (seconds, default
# 60) from the seed corpus; any finding fails. New inputs go to a scratch
# folder, so the committed corpus stays as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:malloc_context_size=0} build/fuzz/fuzz/bme680-fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work" fuzz/corpus 2>"$work/log" || {
    tail -40 "$work/log"
    echo "fuzzing found a problem"
    exit 1
}
grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/log"
