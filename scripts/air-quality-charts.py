#!/usr/bin/python3
"""Draws the air-quality scenes as SVG charts for docs/air-quality.md: each
scene made by the scene writer, replayed through `bme680 read --replay`, and
drawn as the gas resistance over time above the index with its bands, the
index coloured by its status, and the static index dashed.
Usage: air-quality-charts.py SCENE_WRITER TOOL OUT_DIR"""

import csv
import datetime
import io
import math
import os
import subprocess
import sys

SCENES = {
    "voc-event": "A VOC event after six clean hours",
    "humidity-step": "Humidity from 40 to 70 %RH in clean air",
    "drift-30-days": "Thirty days of drift in clean air",
    "never-clean": "A room never clean, aired two hours a night",
    "never-clean-aired-start": "The same room, its first six hours clean",
    "office": "An office: weekdays 08:00 to 18:00, its burn-in ending on a Wednesday",
    "aired-every-3-days": "A room at a third of clean air, aired half an hour every three days",
}
BANDS = [(0, 150, "#e8f5e9", "clean"), (150, 200, "#fff8e1", "moderate"), (200, 300, "#ffe0b2", "high"),
         (300, 500, "#ffcdd2", "very high")]
STATUS_COLOURS = {"warming_up": "#9e9e9e", "burn_in": "#8e24aa", "learning": "#f9a825", "ready": "#2e7d32"}
W, H = 900, 440
LEFT, RIGHT = 70, 20
TOP_PANEL = (40, 180)     # y from, y to: resistance
BOTTOM_PANEL = (220, 400)  # index


def replay(writer, tool, scene):
    log = subprocess.run([writer, scene], capture_output=True, text=True, check=True, timeout=120).stdout
    path = f"/tmp/bme680-scene-{os.getpid()}.jsonl"
    with open(path, "w") as f:
        f.write(log)
    try:
        out = subprocess.run([tool, "read", "--replay", path, "--format", "csv"], capture_output=True, text=True,
                             check=True, timeout=300).stdout
    finally:
        os.remove(path)
    rows = list(csv.DictReader(io.StringIO(out)))
    t0 = parse(rows[0]["time"])
    return [((parse(r["time"]) - t0) / 3600.0, float(r["gas_ohm"]), float(r["air_quality_index"]),
             r["air_quality_status"], float(r["air_quality_static_index"]) if r["air_quality_static_index"] else None)
            for r in rows]


def parse(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()


def polyline(points, colour, width=1.5, dash=None):
    d = " ".join(f"{x:.1f},{y:.1f}" for x, y in points)
    dashes = f' stroke-dasharray="{dash}"' if dash else ""
    return f'<polyline fill="none" stroke="{colour}" stroke-width="{width}"{dashes} points="{d}"/>'


def chart(title, rows):
    hours = rows[-1][0]
    days = hours > 72
    span = hours / 24 if days else hours
    x = lambda h: LEFT + (W - LEFT - RIGHT) * (h / hours)  # noqa: E731
    lo = math.log10(min(r[1] for r in rows) / 1.2)
    hi = math.log10(max(r[1] for r in rows) * 1.2)
    y_gas = lambda ohm: TOP_PANEL[1] - (TOP_PANEL[1] - TOP_PANEL[0]) * (math.log10(ohm) - lo) / (hi - lo)  # noqa: E731
    y_index = lambda i: BOTTOM_PANEL[1] - (BOTTOM_PANEL[1] - BOTTOM_PANEL[0]) * i / 500  # noqa: E731
    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" font-family="sans-serif" font-size="12">',
           f'<rect width="{W}" height="{H}" fill="white"/>',
           f'<text x="{LEFT}" y="22" font-size="15" font-weight="bold">{title}</text>']
    for a, b, colour, name in BANDS:
        svg.append(f'<rect x="{LEFT}" y="{y_index(b):.1f}" width="{W - LEFT - RIGHT}" '
                   f'height="{y_index(a) - y_index(b):.1f}" fill="{colour}"/>')
        svg.append(f'<text x="{W - RIGHT - 4}" y="{y_index(b) + 13:.1f}" text-anchor="end" fill="#555">{name}</text>')
    for top, bottom in (TOP_PANEL, BOTTOM_PANEL):
        svg.append(f'<rect x="{LEFT}" y="{top}" width="{W - LEFT - RIGHT}" height="{bottom - top}" fill="none" '
                   'stroke="#999"/>')
    for i in (0, 100, 200, 300, 400, 500):
        svg.append(f'<text x="{LEFT - 6}" y="{y_index(i) + 4:.1f}" text-anchor="end">{i}</text>')
    for e in range(math.ceil(lo * 4), math.floor(hi * 4) + 1):
        ohm = 10 ** (e / 4)
        svg.append(f'<text x="{LEFT - 6}" y="{y_gas(ohm) + 4:.1f}" text-anchor="end">{ohm / 1000:.0f} k</text>')
    step = 5 if days else (1 if hours <= 12 else 2)
    for k in range(0, int(span) + 1, step):
        h = k * 24 if days else k
        svg.append(f'<text x="{x(h):.1f}" y="{BOTTOM_PANEL[1] + 16}" text-anchor="middle">{k}</text>')
    svg.append(f'<text x="{(LEFT + W - RIGHT) / 2}" y="{H - 8}" text-anchor="middle">'
               f'{"days" if days else "hours"}</text>')
    svg.append(f'<text x="{LEFT + 4}" y="{TOP_PANEL[0] + 14}" fill="#1565c0">gas resistance (Ω, log scale)</text>')
    svg.append(f'<text x="{LEFT + 4}" y="{BOTTOM_PANEL[0] + 14}">air-quality index, coloured by status: '
               '<tspan fill="#9e9e9e">warming up</tspan>, <tspan fill="#8e24aa">burn-in</tspan>, '
               '<tspan fill="#f9a825">learning</tspan>, <tspan fill="#2e7d32">ready</tspan>; '
               '<tspan fill="#555">static index dashed</tspan></text>')
    every = max(1, len(rows) // 3000)  # a point a pixel or so is plenty
    kept = rows[::every]
    svg.append(polyline([(x(r[0]), y_gas(r[1])) for r in kept], "#1565c0"))
    static = [(x(r[0]), y_index(r[4])) for r in kept if r[4] is not None]
    if static:
        svg.append(polyline(static, "#555", 1, "4 3"))
    run, colour = [], None
    for r in kept:
        c = STATUS_COLOURS[r[3]]
        if c != colour and run:
            svg.append(polyline(run + [(x(r[0]), y_index(r[2]))], colour, 2))
            run = []
        colour = c
        run.append((x(r[0]), y_index(r[2])))
    if run:
        svg.append(polyline(run, colour, 2))
    svg.append("</svg>")
    return "\n".join(svg) + "\n"


def main():
    writer, tool, out_dir = sys.argv[1:4]
    for scene, title in SCENES.items():
        rows = replay(writer, tool, scene)
        path = os.path.join(out_dir, f"air-quality-{scene}.svg")
        with open(path, "w") as f:
            f.write(chart(title, rows))
        shown = [r[2] for r in rows if r[3] != "warming_up"]
        print(f"{path}: {len(rows)} samples, index after the warm-up {min(shown):.0f} to {max(shown):.0f}, "
              f"last status {rows[-1][3]}")


main()
