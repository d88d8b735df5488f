#!/usr/bin/env bash
# Formatting (clang-format, the root's .clang-format) over every C and C++
# file, and clang-tidy (the root's .clang-tidy) over the sources of the
# libraries and the tool; any finding fails. Expects the host preset's
# compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
clang-format --dry-run --Werror "${files[@]}"
echo "clang-format: ${#files[@]} files clean"

mapfile -t sources < <(git ls-files 'src/*.cpp' 'app/*.cpp' 'python/*.cpp')
out=$(printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p build/host --quiet 2>/dev/null |
    grep -E ': (warning|error):' || true)
if [ -n "$out" ]; then
    echo "$out"
    echo "clang-tidy: findings above"
    exit 1
fi
echo "clang-tidy: ${#sources[@]} sources clean"

# Under pipefail a reader that stops early (head, grep -q) can end the writer
# with SIGPIPE, and the pipeline fails on a busy machine only: read all of it
# (sed -n 1p, grep >/dev/null) or take a here-string.
mapfile -t strict < <(git grep -l 'set -[a-z]*o pipefail\|set -o pipefail' -- '*.sh')
early=$(grep -nE '(^|[^|])\| *(head( |$)|grep -[a-zA-Z]*q)' "${strict[@]}" | grep -v '|| true' || true)
if [ -n "$early" ]; then
    echo "$early"
    echo "shell: a reader that stops early under pipefail, above"
    exit 1
fi
echo "shell: ${#strict[@]} scripts under pipefail read their pipes whole"
