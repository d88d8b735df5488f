#!/bin/bash
# The bash completion completes subcommands, options of a subcommand (as the
# tool's own help lists them) and --format's values.
# Arguments: the completion file, then the folder of the tool.
source "$1"
PATH="$2:$PATH"
failures=0
expect() {  # what is typed (the words), then the completions wanted
    local typed=$1 want=$2
    read -r -a COMP_WORDS <<<"$typed"
    [ "${typed: -1}" = " " ] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _bme680
    local got="${COMPREPLY[*]}"
    if [ "$got" != "$want" ]; then
        echo "'$typed': '$got', not '$want'"
        failures=$((failures + 1))
    fi
}
expect "bme680 s" "serve"
expect "bme680 a" "air-quality"
expect "bme680 serve --mqtt-n" "--mqtt-node"
expect "bme680 read --sea" "--sea-level"
expect "bme680 read --format c" "csv"
echo "bash completion: $failures problems"
exit $failures
