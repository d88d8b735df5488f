#!/usr/bin/python3
"""`bme680 read --replay` on scenes: the estimate through the tool end to end,
its state file across runs, and logs that are wrong.
Arguments: the command that runs the scene writer, "--", then the command
that runs the tool."""

import ctypes
import ctypes.util
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

split = sys.argv.index("--")
SCENE = sys.argv[1:split]
TOOL = sys.argv[split + 1:]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def tool(*args, env=None):
    return subprocess.run([*TOOL, *args], capture_output=True, text=True, timeout=300,
                          env=None if env is None else {**os.environ, **env})


def json_ms(row):
    """A log line's time in Unix milliseconds."""
    import datetime
    t = json.loads(row)["time"]
    return int(datetime.datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp() * 1000)


def watch_renames(folder):
    """The names renamed into folder from now on (inotify), read by the function returned."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    in_moved_to = 0x80
    if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), in_moved_to) < 0:
        raise OSError(ctypes.get_errno(), "inotify")

    def renamed():
        names = []
        try:
            while True:
                data = os.read(fd, 1 << 20)
                at = 0
                while at < len(data):
                    _, _, _, size = struct.unpack_from("iIII", data, at)
                    names.append(data[at + 16:at + 16 + size].rstrip(b"\0").decode())
                    at += 16 + size
        except BlockingIOError:
            pass
        os.close(fd)
        return names
    return renamed


def replay_json(path, *args):
    r = tool("read", "--replay", path, "--format", "json", *args)
    return r, [json.loads(line) for line in r.stdout.splitlines()]


with tempfile.TemporaryDirectory() as d:
    log = os.path.join(d, "voc.jsonl")
    with open(log, "w") as f:
        subprocess.run([*SCENE, "voc-event"], stdout=f, check=True, timeout=60)
    with open(log) as f:
        lines = f.read().splitlines()
    state = os.path.join(d, "room.state")

    # The whole scene: warm-up, then a new chip's burn-in; the event in the high bands at once.
    r, out = replay_json(log, "--state", state)
    check(r.returncode == 0 and len(out) == len(lines), f"every logged sample replayed (exit {r.returncode})")
    check(out[0]["time"] == json.loads(lines[0])["time"] and out[-1]["time"] == json.loads(lines[-1])["time"],
          "at the log's own times")
    statuses = [o["air_quality_status"] for o in out]
    check(statuses[0] == "warming_up" and set(statuses[10:]) == {"burn_in"}, "warming_up, then burn_in")
    check(statuses.index("burn_in") == 10, f"five minutes of warm-up at 30 s ({statuses.index('burn_in')} samples)")
    check([o["air_quality_confidence"] for o in out[9:11]] == [0, 1]
          and all(o["air_quality_static_index"] is None and o["voc_equivalent_ppm"] is None
                  and o["co2_equivalent_ppm"] is None for o in out),
          "confidence 0 then 1; no static index and no estimates during the burn-in")
    onset = next(i for i, line in enumerate(lines) if json.loads(line)["time"].startswith("2026-01-01T06:00:30"))
    check(max(o["air_quality_index"] for o in out[onset:onset + 5]) > 300, "the event is very high within a few samples")
    check(all(abs(o["air_quality_index"] - 100) <= 12 for o in out[-60:]), "clean air again after it")
    check("does not exist yet" in r.stderr, "a missing state file is told")
    with open(state) as f:
        saved = f.read()
    check(saved.startswith("bme680-air-quality 4\n") and "heater 320:150" in saved and "window_s 345600" in saved,
          "the state file is written, with the window")
    check("last_ms 1767261600000" in saved, "it records the log's last time")

    # The CSV the replay printed replays to the same estimate.
    csv = os.path.join(d, "voc.csv")
    with open(csv, "w") as f:
        f.write(tool("read", "--replay", log, "--format", "csv").stdout)
    _, again = replay_json(csv)
    check(len(again) == len(out) and max(abs(a["air_quality_index"] - b["air_quality_index"])
                                         for a, b in zip(again, out)) <= 2, "a CSV log replays alike")

    # A log the tool wrote replays to its own figures, at the precision it
    # printed them, and so does the replay of that replay.
    printed = os.path.join(d, "printed.jsonl")
    with open(printed, "w") as f:
        f.write("".join(json.dumps(o) + "\n" for o in out))
    _, twice = replay_json(printed)
    keys = ("temperature_c", "pressure_hpa", "humidity_pct", "gas_ohm", "dew_point_c")
    moved = [(i, k, a[k], b[k]) for i, (a, b) in enumerate(zip(out, twice)) for k in keys if a[k] != b[k]]
    check(len(twice) == len(out) and not moved, f"a printed log replays to its own figures ({moved[:3]})")
    # A scene written in physical figures reads back as near as the readings
    # reach: every hundredth of a degree; the pressure to the nearest reading,
    # which is within a pascal except where the cubic term steps (every
    # 2.56 hPa, by up to about 9 Pa); the humidity to the nearest reading,
    # whose steps are 0.004 to 0.008 %RH.
    scene = [json.loads(line) for line in lines]
    worst = {k: max(abs(a[k] - b[k]) for a, b in zip(out, scene)) for k in ("temperature_c", "pressure_hpa",
                                                                           "humidity_pct")}
    check(worst["temperature_c"] < 0.005 and worst["pressure_hpa"] < 0.05 and worst["humidity_pct"] < 0.0045,
          f"the scene reads back as near as the readings reach ({worst})")

    # A restart with the saved state skips learning: the first half, then the rest.
    first, rest = os.path.join(d, "first.jsonl"), os.path.join(d, "rest.jsonl")
    half = len(lines) // 2
    with open(first, "w") as f:
        f.write("\n".join(lines[:half]) + "\n")
    with open(rest, "w") as f:
        f.write("\n".join(lines[half:]) + "\n")
    os.remove(state)
    tool("read", "--replay", first, "--state", state)
    r, out = replay_json(rest, "--state", state)
    check(r.stderr == "" and out[0]["air_quality_status"] == "burn_in" and out[0]["air_quality_confidence"] == 1,
          f"restored at once, the burn-in going on ({r.stderr.strip()})")
    check(tool("air-quality", "reset", "--state", state).returncode == 0 and not os.path.exists(state),
          "air-quality reset forgets it")
    check(tool("air-quality", "reset", "--state", state).returncode == 0, "forgetting nothing is no failure")

    # --state without a file: $XDG_STATE_HOME/bme680/default.state, the
    # folder made; `air-quality reset --state` forgets that one.
    xdg = {"XDG_STATE_HOME": os.path.join(d, "xdg")}
    r = tool("read", "--replay", first, "--state", env=xdg)
    default_state = os.path.join(d, "xdg", "bme680", "default.state")
    check(r.returncode == 0 and os.path.isfile(default_state), f"--state alone keeps the default ({r.stderr.strip()})")
    check(tool("air-quality", "reset", "--state", env=xdg).returncode == 0 and not os.path.exists(default_state),
          "air-quality reset --state forgets the default")
    r = tool("serve", "--help", env={"STATE_DIRECTORY": "/var/lib/bme680"})
    check("/var/lib/bme680/{sensor}.state" in r.stdout, "the service's default is its state directory")
    check("--no-estimates" in r.stdout, "the service takes --no-estimates too")

    # A corrupt state file: a warning, and learning from scratch.
    with open(state, "wb") as f:
        f.write(b"\x00\xffgarbage\n")
    r, out = replay_json(rest, "--state", state)
    check(r.returncode == 0 and "is ignored: it is not an air-quality state file" in r.stderr,
          f"a corrupt state is ignored with a warning ({r.stderr.strip()})")
    check(out[0]["air_quality_status"] == "warming_up", "and learning starts again")

    # A state that cannot be written is a failure at the end, named.
    r = tool("read", "--replay", first, "--state", os.path.join(d, "no-such-folder", "s"))
    check(r.returncode == 74 and "no-such-folder" in r.stderr, f"an unwritable state: exit 74 ({r.stderr.strip()})")

    # Logs that are wrong.
    bad = os.path.join(d, "bad.jsonl")
    with open(bad, "w") as f:
        f.write(lines[0] + "\n" + lines[1] + "\n{\"time\":\"yesterday\"}\n")
    r = tool("read", "--replay", bad)
    check(r.returncode == 65 and "bad.jsonl: 1 bad line skipped (3); line 3: the time 'yesterday' is not RFC 3339"
          in r.stderr and len(r.stdout.splitlines()) == 2, f"a bad line: exit 65, named ({r.stderr.strip()})")
    with open(bad, "w") as f:
        f.write("temperature,humidity\n1,2\n")
    r = tool("read", "--replay", bad)
    check(r.returncode == 65 and "line 1" in r.stderr, f"not a log: exit 65 ({r.stderr.strip()})")
    r = tool("read", "--replay", os.path.join(d, "missing.jsonl"))
    check(r.returncode == 66 and "missing.jsonl" in r.stderr, f"a missing log: exit 66 ({r.stderr.strip()})")
    r = tool("read", "--replay", log, "--simulate")
    check(r.returncode == 64, "--replay with a sensor is refused")
    r = tool("read", "--simulate", "--no-gas", "--state", state)
    check(r.returncode == 64 and "--no-gas" in r.stderr, "--state without gas is refused")

    # Hostile lines: a value no sensor logs is refused with its line number,
    # a date that does not exist too, and a line of any length is not read
    # whole; a resistance no gas range reports is an invalid gas reading.
    def line(**fields):
        return json.dumps({"time": "2026-01-01T00:00:00.000Z", "temperature_c": 22.0, "pressure_hpa": 1013.25,
                           "humidity_pct": 45.0, "gas_ohm": 50000, **fields})

    for fields, says in (({"temperature_c": 1e300}, "temperature_c 1e+300 is outside the sensor's -40 to 85 degC"),
                         ({"humidity_pct": 1000}, "humidity_pct 1000 is outside the sensor's 0 to 100 %RH"),
                         ({"pressure_hpa": 5}, "pressure_hpa 5 is outside the sensor's 300 to 1100 hPa"),
                         ({"time": "0000-01-01T00:00:00Z"}, "is not RFC 3339"),
                         ({"time": "2026-02-31T00:00:00Z"}, "is not RFC 3339"),
                         ({"time": "2262-06-01T00:00:00Z"}, "is not RFC 3339"),
                         ({"note": "x" * 200000}, "line 2: longer than 65536 bytes")):
        with open(bad, "w") as f:
            f.write(line() + "\n" + line(**fields) + "\n")
        r = tool("read", "--replay", bad)
        check(r.returncode == 65 and says in r.stderr and len(r.stdout.splitlines()) == 1,
              f"refused, named: {says} ({r.stderr.strip()[-120:]})")
    with open(bad, "w") as f:
        f.write("".join(line(gas_ohm=ohm) + "\n" for ohm in (0, -1, 1, 150, 1e12, 400, 2e7)))
    r, out = replay_json(bad)
    check(r.returncode == 0 and all(o["gas_ohm"] is None and o["gas_valid"] is False for o in out),
          f"impossible resistances replay as invalid gas ({[o['gas_ohm'] for o in out]})")
    check(r.stderr.count("warning") == 1 and "7 resistances lie beyond what the simulated sensor reproduces" in r.stderr
          and "the first: 0 ohm at line 1" in r.stderr, f"with one warning that counts them ({r.stderr.strip()})")

    # A torn line in the middle of a log: skipped, the rest replayed, the
    # count and the line at the end with exit 65.
    with open(bad, "w") as f:
        f.write("\n".join(lines[:100] + [lines[100][:37]] + lines[101:200] + ["{\"time\":1}"] + lines[200:210]) + "\n")
    r, out = replay_json(bad)
    check(r.returncode == 65 and len(out) == 209 and out[-1]["time"] == json.loads(lines[209])["time"]
          and "bad.jsonl: 2 bad lines skipped (101, 201); line 101: not a JSON object" in r.stderr,
          f"torn lines are skipped and counted, the rest replayed ({r.stderr.strip()})")

    # Scenes of rooms the estimate must stay honest in.
    def scene(name):
        path = os.path.join(d, name + ".jsonl")
        with open(path, "w") as f:
            subprocess.run([*SCENE, name], stdout=f, check=True, timeout=60)
        return path

    for name in ("never-clean", "never-clean-aired-start"):
        r, out = replay_json(scene(name))
        if name == "never-clean":
            # --no-estimates leaves the VOC and CO2 equivalents out, the rest as it was.
            r2, without = replay_json(scene(name), "--no-estimates")
            check(r2.returncode == 0 and all(o["voc_equivalent_ppm"] is None and o["co2_equivalent_ppm"] is None
                                             for o in without)
                  and [o["air_quality_index"] for o in without] == [o["air_quality_index"] for o in out]
                  and any(o["voc_equivalent_ppm"] is not None for o in out),
                  "--no-estimates leaves the estimates out of read's output, the indices as they were")
            r2 = tool("read", "--replay", scene(name), "--format", "influx", "--no-estimates")
            check(r2.returncode == 0 and "voc_equivalent" not in r2.stdout and "co2_equivalent" not in r2.stdout,
                  "and out of the InfluxDB lines")
        day_7 = [o for o in out if o["time"] >= "2026-01-07T05:00"]
        dirty = min(o["air_quality_index"] for o in day_7 if o["time"][11:13] >= "05")
        check(r.returncode == 0 and dirty >= 200, f"{name}: the dirty hours of day 7 read high ({dirty})")
        # The dirty air converts to more than 5,000 ppm CO2, beyond what
        # breathing explains: the CO2 equivalent is left out, the VOC one given.
        check(out[-1]["air_quality_status"] == "ready" and out[-1]["air_quality_confidence"] == 3
              and out[-1]["voc_equivalent_ppm"] > 1 and out[-1]["co2_equivalent_ppm"] is None,
              f"{name}: confirmed by the nightly airing, with the VOC estimate ({out[-1]})")

    # Clean air learned for three days, then the hostile lines, then more clean air.
    clean = scene("drift-30-days")
    with open(clean) as f:
        drift_lines = f.read().splitlines()
    clean_lines, later_lines = drift_lines[:3 * 288], drift_lines[3 * 288:3 * 288 + 100]
    base_state, hostile_state = os.path.join(d, "base.state"), os.path.join(d, "hostile.state")

    def reference_of(state_path):
        with open(state_path) as f:
            return float(next(line.split()[1] for line in f if line.startswith("reference ")))

    def replay_lines(rows, *args):
        path = os.path.join(d, "rows.jsonl")
        with open(path, "w") as f:
            f.write("".join(row + "\n" for row in rows))
        return replay_json(path, *args)

    replay_lines(clean_lines, "--state", base_state)
    wrong = []
    for i, ohm in enumerate((0, -1, 1, 1e12, 150, 0, -1, 1, 1e12, 150)):
        row = json.loads(clean_lines[600 + i])
        row["gas_ohm"] = ohm
        wrong.append(json.dumps(row))
    r, out = replay_lines(clean_lines[:600] + wrong + clean_lines[610:], "--state", hostile_state)
    moved = abs(math.exp(reference_of(hostile_state) - reference_of(base_state)) - 1)
    check(r.returncode == 0 and moved < 0.005 and all(o["gas_ohm"] is None for o in out[600:610]),
          f"ten impossible resistances move the reference by less than 0.5 % ({moved:.4%})")

    # 0 %RH with the gas unchanged: no compensation rather than a false alarm.
    last_ms = json.loads(clean_lines[-1])["time"]
    r, out = replay_lines(clean_lines + [json.dumps({**json.loads(clean_lines[-1]), "humidity_pct": 0,
                                                      "time": last_ms.replace(":00.000Z", ":30.000Z")})])
    check(r.returncode == 0 and out[-1]["air_quality_index"] <= 150,
          f"0 %RH with unchanged gas stays in the clean band ({out[-1]['air_quality_index']})")

    # Every line twice: the duplicates neither restart the warm-up nor count.
    r, once = replay_lines(lines[:40])
    r2, twice = replay_lines([row for row in lines[:40] for _ in (0, 1)])
    check(r2.returncode == 0 and [o["air_quality_status"] for o in twice[::2]] == [o["air_quality_status"] for o in once]
          and [o["air_quality_index"] for o in twice[1::2]] == [o["air_quality_index"] for o in once],
          "duplicate timestamps do not restart the warm-up")
    check("out of order" not in r2.stderr, f"and are left out quietly ({r2.stderr.strip()})")

    # --aq-window: kept in the state file, bounded, and changing it keeps what was learned.
    r, _ = replay_lines(later_lines, "--state", base_state, "--aq-window", "28d")
    with open(base_state) as f:
        kept = f.read()
    check(r.returncode == 0 and r.stderr == "" and "window_s 2419200" in kept and "clean_days 0" not in kept,
          f"--aq-window 28d is kept, and so is what was learned ({r.stderr.strip()})")
    r, _ = replay_lines([row.replace("2026-01-04", "2026-01-05") for row in later_lines], "--state", base_state)
    with open(base_state) as f:
        check("window_s 2419200" in f.read(), "the next run keeps the state's window")
    for bad_window in ("12h", "91d", "soon", "-4d"):
        r = tool("read", "--replay", clean, "--aq-window", bad_window)
        check(r.returncode == 64 and "--aq-window" in r.stderr, f"--aq-window {bad_window} is refused ({r.stderr.strip()})")
    r = tool("read", "--simulate", "--no-gas", "--aq-window", "4d")
    check(r.returncode == 64 and "--no-gas" in r.stderr, "--aq-window without gas is refused")

    # Clock faults. A state file from the future (a board without a clock
    # before it is set, a clock set back) keeps what it learned: a warm-up,
    # then the confidence and the static index of the run without the fault.
    def shifted_state(src, dst, offset_ms):
        with open(src) as f:
            rows = f.read().splitlines()
        for i, row in enumerate(rows):
            key, _, value = row.partition(" ")
            if key in ("last_ms", "first_seen_ms", "block_start_ms", "last_clean_ms") and value != "none":
                rows[i] = f"{key} {int(value) + offset_ms}"
        with open(dst, "w") as f:
            f.write("\n".join(rows) + "\n")

    five_days, after_five = drift_lines[:5 * 288], drift_lines[5 * 288:5 * 288 + 60]
    learned_state, ok_state, future_state = (os.path.join(d, n) for n in ("learned.state", "ok.state", "future.state"))
    replay_lines(five_days, "--state", learned_state)
    shifted_state(learned_state, ok_state, 0)
    _, straight = replay_lines(after_five, "--state", ok_state)
    for label, offset_ms in (("10 minutes", 600000), ("an hour", 3600000), ("a day", 86400000)):
        shifted_state(learned_state, future_state, offset_ms)
        r, out = replay_lines(after_five, "--state", future_state)
        check(r.returncode == 0 and "later than now" in r.stderr and "kept what it learned" in r.stderr
              and out[0]["air_quality_status"] == "warming_up"
              and all(o["air_quality_confidence"] == s["air_quality_confidence"] == 3
                      and abs(o["air_quality_static_index"] - s["air_quality_static_index"]) <= 2
                      and abs(o["air_quality_index"] - s["air_quality_index"]) <= 2
                      for o, s in zip(out[1:], straight[1:])),
              f"a state {label} in the future resumes with its confidence and static index ({r.stderr.strip()})")
        with open(future_state) as f:
            check(f"last_ms {json_ms(after_five[-1])}" in f.read(), f"and is saved at the log's time ({label})")

    # A state written under a wrong clock, read under the right one: a board
    # without a real-time clock boots at 1970 or at its image's build date
    # half a year back, restores its state from the future and saves it an
    # hour later with those times; then NTP sets the clock and the service
    # starts again. The file looks decades or months old, but is not: kept,
    # a warm-up, then on as the run without the fault.
    def moved(row, ms):
        import datetime
        t = datetime.datetime.fromtimestamp((json_ms(row) + ms) / 1000, datetime.timezone.utc)
        return json.dumps({**json.loads(row), "time": t.strftime("%Y-%m-%dT%H:%M:%S.000Z")})

    wrong_state = os.path.join(d, "wrong-clock.state")
    for label, offset_ms in (("1970", 3600000 - json_ms(five_days[-1])), ("its build date", -182 * 86400000)):
        shifted_state(learned_state, wrong_state, 0)
        r, _ = replay_lines([moved(row, offset_ms) for row in after_five[:12]], "--state", wrong_state)
        check(r.returncode == 0 and "later than now" in r.stderr, f"booted at {label}: the state is from the future")
        r, out = replay_lines(after_five, "--state", wrong_state)
        check(r.returncode == 0 and "learning from scratch" not in r.stderr and "kept what it learned" in r.stderr
              and out[0]["air_quality_status"] == "warming_up"
              and all(o["air_quality_confidence"] == s["air_quality_confidence"] == 3
                      and abs(o["air_quality_static_index"] - s["air_quality_static_index"]) <= 2
                      and abs(o["air_quality_index"] - s["air_quality_index"]) <= 2
                      for o, s in zip(out[1:], straight[1:])),
              f"a state written at {label} and read once NTP set the clock keeps what it learned "
              f"({r.stderr.strip()})")

    # The whole of it in one run: a board without a real-time clock boots at
    # 1970 after a power cut, restores its state from the future, and an
    # hour later NTP sets the clock. The jump is believed after an hour (the
    # samples meanwhile carry the estimate as warming up), a warm-up, then on
    # as the run without the fault; the state it leaves is of the right
    # clock, its burn-in's start back where it was.
    shifted_state(learned_state, wrong_state, 0)
    booted = [moved(row, 3600000 - json_ms(after_five[0])) for row in after_five[:12]]
    r, out = replay_lines(booted + after_five[12:], "--state", wrong_state)
    on = out[12 + 12 + 2:]
    with open(wrong_state) as f:
        kept = dict(line.split(" ", 1) for line in f.read().splitlines()[1:])
    with open(learned_state) as f:
        first_seen = int(next(line.split()[1] for line in f if line.startswith("first_seen_ms ")))
    check(r.returncode == 0 and all(o["air_quality_status"] == "warming_up" for o in out[12:24])
          and all(o["air_quality_confidence"] == 3 and abs(o["air_quality_index"] - s["air_quality_index"]) <= 2
                  for o, s in zip(on, straight[12 + 12 + 2:]))
          and kept["clock_behind_ms"] == "0" and kept["last_ms"] == str(json_ms(after_five[-1]))
          and abs(int(kept["first_seen_ms"]) - first_seen) <= 2 * 3600000,
          f"booted at 1970, NTP an hour later: an hour and a warm-up, then on; the state of the right clock "
          f"({[o['air_quality_status'] for o in out[10:28]]}, {kept['clock_behind_ms']}, {kept['first_seen_ms']})")

    # Inside one run, a clock set back by two days: a warm-up, then on with
    # what was learned (the confidence and static index kept).
    r, out = replay_lines(five_days + [moved(row, -2 * 86400000) for row in after_five])
    back = out[len(five_days):]
    check(r.returncode == 0 and "a clock set back?" in r.stderr and back[0]["air_quality_status"] == "warming_up"
          and all(o["air_quality_confidence"] == 3 and o["air_quality_static_index"] is not None for o in back[1:]),
          f"a clock set back by two days costs a warm-up ({r.stderr.strip()[:160]})")

    # Ten samples a year ahead in a room whose air changed for good: held
    # back, the adaptation as without them (it froze for good before).
    changed = open(scene("room-changed")).read().splitlines()
    at = 5 * 288
    ahead = [row.replace('"time":"2026-', '"time":"2027-') for row in changed[at:at + 10]]
    _, plain = replay_lines(changed)
    r, faulty = replay_lines(changed[:at] + ahead + changed[at:])
    faulty = faulty[:at] + faulty[at + 10:]
    last_days = slice(-5 * 288, None)
    mean = lambda rows: sum(o["air_quality_index"] for o in rows) / len(rows)  # noqa: E731
    check(r.returncode == 0 and "more than a day after the one before" in r.stderr
          and abs(mean(faulty[last_days]) - mean(plain[last_days])) <= 0.1 * mean(plain[last_days])
          and mean(plain[last_days]) < 150,
          f"ten samples a year ahead leave the adaptation within 10 % ({mean(faulty[last_days]):.1f} against "
          f"{mean(plain[last_days]):.1f}; {r.stderr.strip()})")

    # Stale stamps among the right ones: a sample stamped two hours (or a
    # year) early once an hour, as a buffer that resends an old one does.
    # Each is a step back that the next sample undoes: the room whose air
    # changed for good is followed as without them (every such line used to
    # move what was learned back and forth, restart the period and a warm-up,
    # and the reference never fell: 260 against 134).
    for label, early_ms in (("two hours", 2 * 3600000), ("a year", 365 * 86400000)):
        stale, inserted = [], set()
        for i, row in enumerate(changed):
            stale.append(row)
            if i % 12 == 6 and i > 12:
                inserted.add(len(stale))
                stale.append(moved(row, -early_ms))
        r, faulty = replay_lines(stale)
        faulty = [o for i, o in enumerate(faulty) if i not in inserted]
        told = r.stderr.count("a clock set back?")
        check(r.returncode == 0 and len(faulty) == len(plain) and told == 1
              and abs(mean(faulty[last_days]) - mean(plain[last_days])) <= 0.1 * mean(plain[last_days])
              and not any(o["air_quality_status"] == "warming_up" for o in faulty[-5 * 288:]),
              f"a stale sample every hour, {label} early: the adaptation as without them, told once "
              f"({mean(faulty[last_days]):.1f} against {mean(plain[last_days]):.1f}, told {told} times)")

    # Readings no room gives, among four days of clean air: one 85 degC line
    # (49 %RH: 175 g/m3 of water), one of 10^7 ohm, five of 85 degC; each
    # moves the index by at most 5, and not beyond an hour (12 samples).
    base_rows = drift_lines[:4 * 288]
    os.remove(base_state)
    os.remove(hostile_state)
    _, base_out = replay_lines(base_rows, "--state", base_state)
    at = 3 * 288
    hot = lambda row: json.dumps({**json.loads(row), "temperature_c": 85.0, "humidity_pct": 49.0})  # noqa: E731
    high = lambda row: json.dumps({**json.loads(row), "gas_ohm": 1e7})  # noqa: E731
    for label, rows in (("one 85 degC line", base_rows[:at] + [hot(base_rows[at])] + base_rows[at + 1:]),
                        ("one 10^7 ohm line", base_rows[:at] + [high(base_rows[at])] + base_rows[at + 1:]),
                        ("five 85 degC lines", base_rows[:at] + [hot(row) for row in base_rows[at:at + 5]]
                         + base_rows[at + 5:])):
        r, out = replay_lines(rows, "--state", hostile_state)
        told = "no room gives" in r.stderr if "degC" in label else "resistance" not in r.stderr
        moved = [abs(a["air_quality_index"] - b["air_quality_index"]) for a, b in zip(out[at:], base_out[at:])]
        shift = abs(math.exp(reference_of(hostile_state) - reference_of(base_state)) - 1)
        check(r.returncode == 0 and told and len(out) == len(base_out) and max(moved) <= 5 and max(moved[12:]) <= 1
              and shift < 0.005,
              f"{label} moves a clean room by at most 5, after an hour by a rounding at most (at most "
              f"{max(moved)}, after an hour {max(moved[12:])}), the reference by less than 0.5 % ({shift:.4%})")
        os.remove(hostile_state)

    # A gas reading stuck for six hours at twice the clean air's resistance
    # while the temperature and humidity go on: held out, so that the day
    # after reads as without it (it used to lift both references: the
    # dynamic index read 170 to 200 in clean air for days, the static 197
    # for good).
    stuck_ohm = json.loads(base_rows[at])["gas_ohm"] * 2
    stuck = [json.dumps({**json.loads(row), "gas_ohm": stuck_ohm}) if at <= i < at + 72 else row
             for i, row in enumerate(base_rows)]
    r, out = replay_lines(stuck)
    moved = [abs(a[k] - b[k]) for a, b in zip(out[at + 72:], base_out[at + 72:])
             for k in ("air_quality_index", "air_quality_static_index")]
    check(r.returncode == 0 and "stuck" in r.stderr and len(out) == len(base_out) and max(moved) <= 2,
          f"a gas reading stuck for six hours is held out: the day after as without it (at most {max(moved)}; "
          f"{r.stderr.strip()})")

    # A shower in clean air: 45 minutes at 24 degC and the sensor's limit of
    # 100 %RH (saturated air, as a bathroom's is), the resistance falling
    # with the water as the room's layer does. Compensated at saturation it
    # stays clean (it read 187, moderate, when 100 %RH was taken as no
    # humidity at all).
    def water(t_c, rh):
        return 216.7 * rh / 100 * 6.112 * math.exp(17.62 * t_c / (243.12 + t_c)) / (273.15 + t_c)

    shower = []
    for i, row in enumerate(base_rows):
        o = json.loads(row)
        if at + 144 <= i < at + 153:
            wet = water(24.0, 100.0)
            o["gas_ohm"] = round(o["gas_ohm"] * math.exp(-0.05 * (wet - water(o["temperature_c"], o["humidity_pct"]))))
            o["temperature_c"], o["humidity_pct"] = 24.0 + 0.01 * (i % 2), 100.0
        shower.append(json.dumps(o))
    r, out = replay_lines(shower)
    during = [o["air_quality_index"] for o in out[at + 144:at + 155]]
    check(r.returncode == 0 and max(during) <= 150 and all(o["humidity_pct"] == 100 for o in out[at + 144:at + 153]),
          f"a shower at 100 %RH in clean air stays clean ({during})")

    # The static reference: fixed by evidence of clean air, raised by
    # cleaner air confirmed later. In an office whose burn-in ends on a
    # weekday, and a room aired half an hour every three days, the static
    # index of the last week (the last three days) is within 20 of what a
    # perfect reference gives, wherever the air held steady for half an hour
    # (in a change, the indices show the median of three readings, a
    # reading late).
    for name, days in (("office", 7), ("aired-every-3-days", 3)):
        path = scene(name)
        with open(path) as f:
            pollution = [json.loads(row)["pollution"] for row in f]
        r, out = replay_json(path)
        per_day = 86400000 // (json_ms(json.dumps(out[1])) - json_ms(json.dumps(out[0])))
        half_hour = per_day // 48
        worst = max(abs(out[i]["air_quality_static_index"] - (100 - 100 * math.log2(pollution[i])))
                    for i in range(len(out) - days * per_day, len(out))
                    if abs(math.log(pollution[i] / pollution[i - half_hour])) < 0.01)
        check(r.returncode == 0 and worst <= 20, f"{name}: the static index within 20 of a perfect one ({worst:.1f})")

    # A 60-day replay with --state writes the state once, at the end, not
    # every 5 minutes of the log's time (17,280 renames).
    sixty = scene("clean-60-days")
    folder = os.path.join(d, "sixty")
    os.mkdir(folder)
    renames = watch_renames(folder)
    r = tool("read", "--replay", sixty, "--state", os.path.join(folder, "s.state"))
    written = renames()
    check(r.returncode == 0 and written == ["s.state"], f"a 60-day replay renames its state once ({len(written)})")

print(f"replay: {len(failures)} failed")
sys.exit(1 if failures else 0)
