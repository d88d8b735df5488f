#!/bin/sh
# The manual page renders cleanly and documents every option of the tool.
# Arguments: the page, then the command that runs the tool.
page=$1
shift
failures=0
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff warns: $warnings"; failures=$((failures + 1)); }
text=$(MANWIDTH=80 man -l "$page" 2>&1)
echo "$text" | grep -q '°C' || { echo "no degree sign rendered"; failures=$((failures + 1)); }
if echo "$text" | grep -n '??\|\\(\|\\f'; then
    echo "mangled characters or roff escapes in the rendered page"
    failures=$((failures + 1))
fi
for section in "bme680 read" "bme680 info" OUTPUT SIGNALS "EXIT STATUS" EXAMPLES; do
    echo "$text" | grep -q "^ *$section" || { echo "no section '$section'"; failures=$((failures + 1)); }
done
# Every option the tool takes (hidden ones aside) is described.
options=$("$@" --help-all | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || { echo "the tool listed no options"; failures=$((failures + 1)); }
for option in $options; do
    echo "$text" | grep -q -- "$option" || { echo "undocumented option $option"; failures=$((failures + 1)); }
done
for code in 0 64 65 66 69 74 75 77; do
    echo "$text" | grep -qE "^ +$code( +[A-Z]|$)" || { echo "exit status $code not described"; failures=$((failures + 1)); }
done
echo "man page: $failures problems"
exit $failures
