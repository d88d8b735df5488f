#!/bin/bash
# The bash completion completes every subcommand at its depth (as the tool's
# --help-all lists them, so that a new one is checked without a change
# here), the options of a subcommand (as its own help lists them) and
# --format's values.
# Arguments: the completion file, then the folder of the tool.
source "$1"
PATH="$2:$PATH"
failures=0
complete_line() {  # what is typed (the words): the completions, space separated
    local typed=$1
    read -r -a COMP_WORDS <<<"$typed"
    [ "${typed: -1}" = " " ] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _bme680
    echo "${COMPREPLY[*]}"
}
expect() {  # what is typed, then the completions wanted
    local got
    got=$(complete_line "$1")
    if [ "$got" != "$2" ]; then
        echo "'$1': '$got', not '$2'"
        failures=$((failures + 1))
    fi
}
expect "bme680 s" "serve"
expect "bme680 a" "air-quality"
expect "bme680 air-quality r" "reset"
expect "bme680 air-quality reset --st" "--state"
expect "bme680 serve --mqtt-n" "--mqtt-node"
expect "bme680 read --sea" "--sea-level"
expect "bme680 read --format c" "csv"

# Every subcommand of --help-all: a name at the line's start, and those its
# "Subcommands:" list indents below it. Each completes from its first
# letter, among those of its parent, and offers options of its own.
parent=""
checked=0
while IFS= read -r line; do
    if [[ $line =~ ^([a-z][a-z-]*)$ ]]; then
        parent=${BASH_REMATCH[1]}
        path="$parent"
    elif [[ -n $parent && $line =~ ^\ \ \ \ ([a-z][a-z-]*)\ \  ]]; then
        path="$parent ${BASH_REMATCH[1]}"
    else
        continue
    fi
    name=${path##* }
    before=${path% *}
    [ "$before" = "$path" ] && before="" || before="$before "
    got=" $(complete_line "bme680 $before${name:0:1}") "
    [[ $got == *" $name "* ]] || { echo "'bme680 $before${name:0:1}': '$got' lacks $name"; failures=$((failures + 1)); }
    got=" $(complete_line "bme680 $path --") "
    [[ $got == *" --help "* ]] || { echo "'bme680 $path --': '$got' lacks --help"; failures=$((failures + 1)); }
    checked=$((checked + 1))
done < <(bme680 --help-all)
[ "$checked" -ge 5 ] || { echo "only $checked subcommands in --help-all"; failures=$((failures + 1)); }
echo "bash completion: $checked subcommands, $failures problems"
exit $failures
