#!/usr/bin/env python3
"""Footprint report of the driver unit: section sizes, stack use along the
deepest call chain of every public operation, heap and floating-point checks,
and instructions per readout. Writes docs/footprint.md; with --check, fails
when a budget is exceeded."""

import argparse
import re
import subprocess
import sys

TEXT_BUDGET = 4096
STACK_BUDGET = 256
TEXT_GOAL = 3072
STACK_GOAL = 160
INSTRUCTION_GOAL = 350
TRAFFIC_BUDGET = (2, 16)  # bus calls, payload bytes of a steady-state sample

PUBLIC = [
    "bme680_init", "bme680_soft_reset", "bme680_get_regs", "bme680_set_regs",
    "calc_temperature", "calc_pressure", "bme680_set_sensor_settings",
    "bme680_get_sensor_settings", "bme680_set_sensor_mode", "bme680_get_sensor_mode",
    "bme680_set_profile_dur", "bme680_get_profile_dur", "bme680_get_sensor_data",
]
HEAP = re.compile(r"^(malloc|calloc|realloc|free|_Znw|_Zna|_Zdl|_Zda|__cxa_)")
FLOAT = re.compile(r"^(__aeabi_[fd]|__aeabi_[il]2[fd]|__aeabi_u[il]2[fd]|__(add|sub|mul|div|neg|fix|float|extend|trunc)[a-z]*[sdt]f|sqrt|pow|exp|log)")
FP_INSN = re.compile(r"\s(v(add|sub|mul|div|ldr|str|mov|cvt|cmp|sqrt|push|pop|neg|abs|fma|mla)[.\w]*)\s")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def sections(size_tool, obj):
    out = {}
    for line in run(size_tool, "-A", obj).splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] in (".text", ".rodata", ".data", ".bss"):
            out[parts[0]] = int(parts[1])
    for name in (".text", ".rodata", ".data", ".bss"):
        out.setdefault(name, 0)
    return out


def symbol_sizes(nm_tool, obj):
    rows = []
    for line in run(nm_tool, "-C", "-S", "--size-sort", obj).splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4:
            rows.append((int(parts[1], 16), parts[2], parts[3]))
    return sorted(rows, reverse=True)


def call_graph(ci_file):
    """Nodes (title -> (name, own stack bytes or None)) and edges of GCC's
    -fcallgraph-info=su output."""
    nodes, edges = {}, {}
    node_re = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
    edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    with open(ci_file) as f:
        for line in f:
            m = node_re.search(line)
            if m:
                title, label = m.groups()
                name = label.split("\\n")[0]
                stack = re.search(r"(\d+) bytes \((static|dynamic|bounded)", label)
                nodes[title] = (name, int(stack.group(1)) if stack else None)
                continue
            m = edge_re.search(line)
            if m:
                edges.setdefault(m.group(1), set()).add(m.group(2))
    return nodes, edges


def deepest(title, nodes, edges, seen=()):
    """Stack bytes of the deepest chain from title, and the chain."""
    own = nodes.get(title, (title, 0))[1] or 0
    best, chain = 0, []
    for callee in sorted(edges.get(title, ())):
        if callee in seen or callee == title:
            continue
        depth, sub = deepest(callee, nodes, edges, seen + (title,))
        if depth > best:
            best, chain = depth, sub
    return own + best, [title] + chain


def short(name):
    name = re.sub(r"\(.*", "", name)
    return name.replace("bme680::internal::", "").replace("{anonymous}::", "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--m4-obj", required=True)
    ap.add_argument("--m4-ci", required=True)
    ap.add_argument("--armhf-o2", required=True)
    ap.add_argument("--armhf-os", required=True)
    ap.add_argument("--instructions", type=float, required=True)
    ap.add_argument("--traffic", required=True, help="Markdown table printed by bme680-traffic-count")
    ap.add_argument("--out", required=True)
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()

    m4 = sections("arm-none-eabi-size", a.m4_obj)
    o2 = sections("arm-linux-gnueabihf-size", a.armhf_o2)
    os_ = sections("arm-linux-gnueabihf-size", a.armhf_os)
    undefined = run("arm-none-eabi-nm", "-u", a.m4_obj).split()
    undefined = [u for u in undefined if u != "U"]
    heap = [u for u in undefined if HEAP.search(u)]
    floats = [u for u in undefined if FLOAT.search(u)]
    fp_insns = sorted({m.group(1) for m in FP_INSN.finditer(run("arm-none-eabi-objdump", "-d", a.m4_obj))})

    nodes, edges = call_graph(a.m4_ci)
    by_name = {}
    for title, (name, _) in nodes.items():
        base = short(name).split()[-1] if short(name) else name
        by_name.setdefault(base, title)
    stacks = []
    for fn in PUBLIC:
        title = by_name.get(fn)
        if title is None:
            print(f"footprint: {fn} not in the call graph", file=sys.stderr)
            return 1
        depth, chain = deepest(title, nodes, edges)
        names = [short(nodes.get(t, (t, 0))[0]).split()[-1] for t in chain]
        stacks.append((fn, nodes[title][1], depth, " → ".join(names)))
    worst = max(s[2] for s in stacks)
    code = m4[".text"] + m4[".rodata"]

    problems = []
    if code > TEXT_BUDGET:
        problems.append(f"text + rodata {code} bytes exceeds {TEXT_BUDGET}")
    if worst > STACK_BUDGET:
        problems.append(f"deepest stack {worst} bytes exceeds {STACK_BUDGET}")
    if m4[".data"] or m4[".bss"]:
        problems.append(f"data {m4['.data']} / bss {m4['.bss']} bytes: the driver must hold no state")
    if heap:
        problems.append("heap references: " + ", ".join(heap))
    if floats or fp_insns:
        problems.append("floating point: " + ", ".join(floats + fp_insns))

    traffic = [line.rstrip("\n") for line in open(a.traffic) if line.startswith("|")]
    for line in traffic:
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) == 4 and cells[1] == "steady-state sample":
            if (int(cells[2]), int(cells[3])) != TRAFFIC_BUDGET:
                problems.append(f"{cells[0]} steady-state sample: {cells[2]} calls, {cells[3]} bytes "
                                f"(budget {TRAFFIC_BUDGET[0]} and {TRAFFIC_BUDGET[1]})")
    lines = [
        "# Footprint and speed",
        "",
        "Figures for the driver unit `src/bme680.cpp` alone, written by `scripts/footprint.sh`",
        "(which builds the `cortex-m4` preset, compiles the unit for armhf, and runs callgrind).",
        "`scripts/test.sh` runs it with `--check`, which fails above the budgets.",
        "",
        "## Size (bytes)",
        "",
        "| build | text | rodata | data | bss | text + rodata |",
        "|---|---|---|---|---|---|",
    ]
    for label, s in (("Cortex-M4, -Os, Thumb-2, freestanding", m4), ("armhf, -O2", o2), ("armhf, -Os", os_)):
        lines.append(f"| {label} | {s['.text']} | {s['.rodata']} | {s['.data']} | {s['.bss']} | "
                     f"{s['.text'] + s['.rodata']} |")
    lines += [
        "",
        f"Budget (checked): {TEXT_BUDGET} bytes of text + rodata on Cortex-M4 -Os, no data or bss. "
        f"Goal: {TEXT_GOAL}. Now: {code}.",
        "",
        "Where the Cortex-M4 bytes go (largest symbols):",
        "",
        "| bytes | symbol |",
        "|---|---|",
    ]
    for size, _, name in symbol_sizes("arm-none-eabi-nm", a.m4_obj)[:14]:
        lines.append(f"| {size} | `{short(name)}` |")
    lines += [
        "",
        "## Stack (bytes, Cortex-M4 -Os)",
        "",
        "Own frame from `-fstack-usage`, deepest chain summed along `-fcallgraph-info=su`. Not included:",
        "the caller's bus and delay callbacks, and the compiler's 64-bit division helper",
        "`__aeabi_ldivmod` (libgcc) where the chain ends in it.",
        "",
        "| operation | own frame | deepest chain | chain |",
        "|---|---|---|---|",
    ]
    for fn, own, depth, chain in stacks:
        lines.append(f"| `{fn}` | {own} | {depth} | {chain} |")
    lines += [
        "",
        f"Budget (checked): {STACK_BUDGET} bytes. Goal: {STACK_GOAL}. Now: {worst}.",
        "",
        "## Dependencies of the Cortex-M4 object",
        "",
        "Undefined symbols: " + (", ".join(f"`{u}`" for u in undefined) or "none") + ".",
        f"Heap references: {', '.join(heap) or 'none'}. Floating-point helpers: {', '.join(floats) or 'none'}. "
        f"Floating-point instructions: {', '.join(fp_insns) or 'none'}.",
        "",
        "## Instructions per readout (x86-64, host preset, -O2)",
        "",
        "`valgrind --tool=callgrind --toggle-collect=bme680_get_sensor_data build/host/bench/bme680-readout-count 1000`:",
        "one `bme680_get_sensor_data` with new data at the first poll, against a bus that copies the",
        "15-byte block from an in-memory register file (the copy counted), divided by 1000.",
        "",
        f"**{a.instructions:.0f} instructions per readout.** Goal: {INSTRUCTION_GOAL}.",
        "",
        "Timed benchmarks (Google Benchmark, not run by the tests): `build/host/bench/bme680-bench`.",
        "",
        "## Bus traffic per sample (C++ API)",
        "",
        "`build/host/bench/bme680-traffic-count`: bus calls and payload bytes (data read or written, register",
        "address bytes not counted) of `Sensor::init` and `Sensor::measure` with the default settings on the",
        "simulated sensor. The API writes the settings and the heater profile only when they change (and after",
        "start-up or an error), so a steady-state sample is the write that starts it and one burst read.",
        "",
    ] + traffic + [
        "",
        f"Budget (checked): {TRAFFIC_BUDGET[0]} bus calls and {TRAFFIC_BUDGET[1]} payload bytes per steady-state sample.",
        "",
    ]
    if problems:
        lines += ["## Budget violations", ""] + [f"- {p}" for p in problems] + [""]
    with open(a.out, "w") as f:
        f.write("\n".join(lines))
    print(f"footprint: Cortex-M4 text+rodata {code} B (budget {TEXT_BUDGET}), deepest stack {worst} B "
          f"(budget {STACK_BUDGET}), {a.instructions:.0f} instructions per readout")
    if problems:
        for p in problems:
            print("footprint: " + p, file=sys.stderr)
        return 1 if a.check else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
