#!/usr/bin/env python3
"""Footprint report of the driver: what it costs linked into a Cortex-M4
image (its own code and every library helper it pulls in), section sizes,
stack use along the deepest call chain of every public operation, heap and
floating-point checks, instructions per readout and bus traffic per sample.
Writes docs/footprint.md; with --check, fails when a budget is exceeded."""

import argparse
import re
import subprocess
import sys

LINKED_BUDGET = 3995  # 10 % above the figure when it was set
LINKED_GOAL = 3328
STACK_BUDGET = 160
X86_BUDGET = 438
X86_GOAL = 330
ARMHF_BUDGET = 712
ARMHF_GOAL = 650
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


def sections(size_tool, objs):
    """text, rodata, data and bss summed over the objects (sections such as
    .text.name counted with their kind)."""
    out = dict.fromkeys((".text", ".rodata", ".data", ".bss"), 0)
    for obj in objs:
        for line in run(size_tool, "-A", obj).splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[1].isdigit():
                for kind in out:
                    if parts[0] == kind or parts[0].startswith(kind + "."):
                        out[kind] += int(parts[1])
    return out


def symbol_sizes(nm_tool, objs):
    rows = []
    for obj in objs:
        for line in run(nm_tool, "-C", "-S", "--size-sort", obj).splitlines():
            parts = line.split(None, 3)
            if len(parts) == 4:
                rows.append((int(parts[1], 16), parts[2], parts[3]))
    return sorted(rows, reverse=True)


def linked_symbols(map_file, objs):
    """(bytes, name) of the driver's symbols in the image linked beside the
    map (its .elf), largest first: the objects' symbols that the linker
    kept, a weak one once."""
    ours = {name for _, _, name in symbol_sizes("arm-none-eabi-nm", objs)}
    elf = re.sub(r"\.map$", ".elf", map_file)
    rows = [(size, name) for size, _, name in symbol_sizes("arm-none-eabi-nm", [elf]) if name in ours]
    return sorted(set(rows), reverse=True)


MAP_ENTRY = re.compile(r"^ (\.(?:text|rodata)\S*)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S+)$")


def linked_contributions(map_file):
    """Bytes of code and constants that each archive member adds to the
    image, from the linker's map: {(archive, member): bytes}."""
    out = {}
    pending = None
    in_memory_map = False
    for line in open(map_file):
        line = line.rstrip("\n")
        if line.startswith("Linker script and memory map"):
            in_memory_map = True
            continue
        if not in_memory_map:
            continue
        if re.match(r"^ \.(text|rodata)\S*$", line):
            pending = line.strip()  # a long name: its address and size follow on the next line
            continue
        m = MAP_ENTRY.match(line)
        name = m.group(1) if m and m.group(1) else pending
        pending = None
        if not m or not name:
            continue
        archive = re.match(r"(.*/)?([^/(]+\.a)\(([^)]+)\)$", m.group(3))
        if archive:
            key = (archive.group(2), archive.group(3))
            out[key] = out.get(key, 0) + int(m.group(2), 16)
    return out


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
    """The function's name without its namespaces' prefixes, parameters or
    clone suffix (a clone is named after the function it copies)."""
    name = name.replace("(anonymous namespace)::", "").replace("{anonymous}::", "")
    name = re.sub(r"\(.*", "", name)
    return name.replace("bme680::internal::", "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--m4-objs", nargs="+", required=True)
    ap.add_argument("--m4-ci", nargs="+", required=True)
    ap.add_argument("--m4-map", required=True, help="map file of the footprint image")
    ap.add_argument("--armhf-o2", nargs="+", required=True)
    ap.add_argument("--armhf-os", nargs="+", required=True)
    ap.add_argument("--instructions", type=float, required=True)
    ap.add_argument("--armhf-instructions", type=float, required=True)
    # The same compensations written straight-line in plain arithmetic
    # (bench/readout_floor.cpp), measured by the same benchmark: what a
    # readout cannot go below while it computes them.
    ap.add_argument("--floor", type=float, required=True)
    ap.add_argument("--armhf-floor", type=float, required=True)
    ap.add_argument("--traffic", required=True, help="Markdown table printed by bme680-traffic-count")
    ap.add_argument("--out", required=True)
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()

    m4 = sections("arm-none-eabi-size", a.m4_objs)
    o2 = sections("arm-linux-gnueabihf-size", a.armhf_o2)
    os_ = sections("arm-linux-gnueabihf-size", a.armhf_os)
    defined = set()
    undefined = set()
    for obj in a.m4_objs:
        for line in run("arm-none-eabi-nm", obj).splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] == "U":
                undefined.add(parts[1])
            elif len(parts) == 3:
                defined.add(parts[2])
    undefined = sorted(undefined - defined)
    heap = [u for u in undefined if HEAP.search(u)]
    floats = [u for u in undefined if FLOAT.search(u)]
    fp_insns = sorted({m.group(1) for obj in a.m4_objs
                       for m in FP_INSN.finditer(run("arm-none-eabi-objdump", "-d", obj))})

    contributions = linked_contributions(a.m4_map)
    driver_linked = sum(v for (lib, _), v in contributions.items() if lib == "libbme680.a")
    helpers = sorted(((lib, member, v) for (lib, member), v in contributions.items() if lib != "libbme680.a"
                      and not lib.startswith("libbme680_")), key=lambda h: -h[2])
    linked = driver_linked + sum(h[2] for h in helpers)

    nodes, edges = {}, {}
    for ci in a.m4_ci:
        n, e = call_graph(ci)
        nodes.update(n)
        for k, v in e.items():
            edges.setdefault(k, set()).update(v)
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

    problems = []
    if linked > LINKED_BUDGET:
        problems.append(f"linked driver with helpers {linked} bytes exceeds {LINKED_BUDGET}")
    if worst > STACK_BUDGET:
        problems.append(f"deepest stack {worst} bytes exceeds {STACK_BUDGET}")
    if a.instructions > X86_BUDGET:
        problems.append(f"{a.instructions:.0f} x86-64 instructions per readout exceed {X86_BUDGET}")
    if a.armhf_instructions > ARMHF_BUDGET:
        problems.append(f"{a.armhf_instructions:.0f} armhf instructions per readout exceed {ARMHF_BUDGET}")
    if m4[".data"] or m4[".bss"]:
        problems.append(f"data {m4['.data']} / bss {m4['.bss']} bytes: the driver must hold no state")
    if heap:
        problems.append("heap references: " + ", ".join(heap))
    if any(lib == "libgcc.a" and "div" in member for lib, member, _ in helpers):
        problems.append("a division helper is linked: " + ", ".join(m for l, m, _ in helpers if l == "libgcc.a"))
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
        "Figures for the driver library (`bme680`, the units in `src/driver/`), written by",
        "`scripts/footprint.sh`, which builds the CMake target for the `cortex-m4` preset and for armhf,",
        "links the footprint image, counts instructions and bus traffic. `scripts/test.sh` runs it",
        "with `--check`, which fails above the budgets.",
        "",
        "## What a firmware pays (Cortex-M4, -Os, Thumb-2, linked)",
        "",
        "`firmware/footprint.c` is the smallest image that holds the whole driver: every public operation",
        "referenced, nothing else. Its linker map (`-Wl,--gc-sections`) gives the bytes of code and",
        "constants each archive member adds: the driver's own units and every library helper they pull in.",
        "",
        "| from | bytes |",
        "|---|---|",
        f"| the driver (`libbme680.a`) | {driver_linked} |",
    ]
    for lib, member, size in helpers:
        lines.append(f"| `{lib}({member})` | {size} |")
    lines += [
        f"| **linked, in all** | **{linked}** |",
        "",
        f"Budget (checked): {LINKED_BUDGET} bytes. Goal: {LINKED_GOAL} ({linked - LINKED_GOAL:+d}). Now: {linked}.",
        "",
        "## Sections of the driver's objects (bytes)",
        "",
        "| build | text | rodata | data | bss | text + rodata |",
        "|---|---|---|---|---|---|",
    ]
    for label, sec in (("Cortex-M4, -Os, Thumb-2, freestanding", m4), ("armhf, -O2", o2), ("armhf, -Os", os_)):
        lines.append(f"| {label} | {sec['.text']} | {sec['.rodata']} | {sec['.data']} | {sec['.bss']} | "
                     f"{sec['.text'] + sec['.rodata']} |")
    lines += [
        "",
        "No data or bss (checked): the driver keeps no state of its own. Unlinked objects carry",
        "functions that the linker drops when nothing uses them, so the linked figure above is the one",
        "that counts.",
        "",
        "Where the Cortex-M4 bytes go (largest symbols of the driver as linked in the footprint",
        "image: what the linker kept, each once):",
        "",
        "| bytes | symbol |",
        "|---|---|",
    ]
    for size, name in linked_symbols(a.m4_map, a.m4_objs)[:14]:
        lines.append(f"| {size} | `{short(name)}` |")
    lines += [
        "",
        "## Stack (bytes, Cortex-M4 -Os)",
        "",
        "Own frame from `-fstack-usage`, deepest chain summed along `-fcallgraph-info=su`, across the",
        "driver's units. Not included: the caller's bus and delay callbacks, and `memset` (newlib, a leaf",
        "that keeps its work in registers) where a chain ends in it.",
        "",
        "| operation | own frame | deepest chain | chain |",
        "|---|---|---|---|",
    ]
    for fn, own, depth, chain in stacks:
        lines.append(f"| `{fn}` | {own} | {depth} | {chain} |")
    lines += [
        "",
        f"Budget (checked): {STACK_BUDGET} bytes. Now: {worst}.",
        "",
        "## Dependencies of the Cortex-M4 objects",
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
        f"**{a.instructions:.0f} instructions per readout.** Budget (checked): {X86_BUDGET}. "
        f"Goal: {X86_GOAL} ({a.instructions - X86_GOAL:+.0f}). "
        f"Floor: {a.floor:.0f} (measured; {a.instructions / a.floor:.2f}x).",
        "",
        "## Instructions per readout (armhf, armhf preset, -O2, under qemu-arm)",
        "",
        "`qemu-arm -singlestep -d nochain,exec` logs every instruction executed; the same program with",
        "200 readouts and with none, the difference divided by 200 (the loop's few instructions included).",
        "",
        f"**{a.armhf_instructions:.0f} instructions per readout.** Budget (checked): {ARMHF_BUDGET}. "
        f"Goal: {ARMHF_GOAL} ({a.armhf_instructions - ARMHF_GOAL:+.0f}). "
        f"Floor: {a.armhf_floor:.0f} (measured; {a.armhf_instructions / a.armhf_floor:.2f}x).",
        "",
        "The floors are `bench/readout_floor.cpp`: the same burst read, then the compensations written",
        "straight-line in plain 32-bit arithmetic, with no handling of inputs outside the sensor's domain",
        "(its two runtime divisions as cheap as the machine allows, as in the driver); it checks that it",
        "computes the driver's sample. Measured the same way, with `--toggle-collect` on `floor_readout`",
        "and the same two qemu-arm runs. armhf has no divide instruction: its two divisions (by the",
        "pressure's scale term, and the gas's 64-by-32-bit one) each go through one Newton reciprocal of",
        "the divisor instead of the library's five-instructions-a-bit division. The speed builds inline the",
        "compensations into the readout (`src/driver/compensate.hpp`: one load of the calibration, no",
        "calls) and take what the block's widths give (a 20-bit temperature reading needs no bound, nor",
        "does the `fine_temp` it leaves, before the humidity); the -Os build calls the public temperature and pressure",
        "operations, so each stays one copy, and holds the humidity and gas steps, which only the",
        "readout needs in a firmware.",
        "",
        "## What remains and why",
        "",
        f"- **Readout, x86-64** ({a.instructions:.0f} against the goal {X86_GOAL} and the floor "
        f"{a.floor:.0f}): the goal is the floor, and the",
        "  difference is behaviour the floor leaves out: the record's four pointer checks and the",
        "  sample's (about 13 instructions), the page test and the read bit of the bus's layout, the",
        "  bus status kept in the record, the poll loop, the bound on `fine_temp` before the pressure's",
        "  square, the guarded scale division (a quotient of 2^19 or more, or a zero scale, gives 0), the",
        "  humidity's 64-bit steps with their two early ends (a square of 2^50 or more, a sum of 0 or",
        "  less), the 16-bit saturation of the temperature and the pressure's clamp at 0. Each keeps a",
        "  result defined for every input outside the sensor's domain, where the 32-bit steps would",
        "  wrap; dropping them would change those results.",
        f"- **Readout, armhf** ({a.armhf_instructions:.0f} against {ARMHF_GOAL} and the floor "
        f"{a.armhf_floor:.0f}): the same steps as on x86-64,",
        "  and every 64-bit step costs a multiply-long and a sign-corrected shift pair on a 32-bit core.",
        f"- **Linked, Cortex-M4** ({linked} B against {LINKED_GOAL} B): about 1,500 B are the compensations",
        "  (pressure, humidity, temperature, gas, heater), the 64-by-32-bit division they",
        "  share and the two gas tables of the public interface; the 64-bit steps are most of the",
        "  pressure's and humidity's bytes. The rest is register access, page selection, start-up,",
        "  settings and the mode's bounded waits, each already table-driven or shared. Not taken: a",
        "  bit-serial 64-by-32 division (fewer bytes, but a loop of 32 steps where the long division",
        "  takes two digits), the settings read in one burst instead of a read per register (the tests",
        "  pin that traffic), and 32-bit steps outside the sensor's domain (different results there).",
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
    print(f"footprint: linked {linked} B (budget {LINKED_BUDGET}), deepest stack {worst} B "
          f"(budget {STACK_BUDGET}), {a.instructions:.0f} x86-64 and {a.armhf_instructions:.0f} armhf "
          f"instructions per readout")
    if problems:
        for p in problems:
            print("footprint: " + p, file=sys.stderr)
        return 1 if a.check else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
