"""A process's resident memory by kind of page, from /proc/PID/smaps: its
program's own file (for `bme680 serve` the tool's code and constants), the
shared libraries it maps, and written memory (anonymous: heap, stacks, the
written parts of the program's data). Prints KEY=KiB lines for
scripts/bench-serve.sh.

    memory_kinds.py PID"""
import os
import sys

pid = sys.argv[1]
exe = os.path.realpath(f"/proc/{pid}/exe")
sums = dict.fromkeys(("exe_rss", "exe_pss", "lib_rss", "lib_pss", "lib_shared", "anon", "rss", "pss"), 0)
path = ""
for line in open(f"/proc/{pid}/smaps", encoding="utf-8"):
    words = line.split()
    if not words:
        continue
    if "-" in words[0] and not words[0].endswith(":"):
        # A mapping's head: range, permissions, offset, device, inode, path.
        path = words[5] if len(words) > 5 else ""
        continue
    key, value = words[0], int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
    if key == "Rss:":
        sums["rss"] += value
        if path == exe:
            sums["exe_rss"] += value
        elif path.startswith("/"):
            sums["lib_rss"] += value
    elif key == "Pss:":
        sums["pss"] += value
        if path == exe:
            sums["exe_pss"] += value
        elif path.startswith("/"):
            sums["lib_pss"] += value
    elif key == "Shared_Clean:" and path.startswith("/") and path != exe:
        sums["lib_shared"] += value
    elif key == "Anonymous:":
        sums["anon"] += value
for key, value in sums.items():
    print(f"{key}={value}")
