#!/bin/sh
# Permission denied exits 77 with the errno's words: an unprivileged user
# opens a character device only root may open. Needs root (to make the node
# and drop privileges); skipped (exit 77, ctest's SKIP) otherwise.
# Arguments: the command to run the tool.
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
    echo "skipped: needs root and setpriv"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
if ! mknod -m 600 "$dir/i2c-7" c 1 3 2>/dev/null; then
    echo "skipped: cannot make a device node here"
    exit 77
fi
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$@" read --bus "$dir/i2c-7" 2>&1)
rc=$?
echo "exit $rc: $out"
[ "$rc" -eq 77 ] && echo "$out" | grep -q "cannot open $dir/i2c-7: Permission denied"
