#!/usr/bin/python3
"""The shipped alert rules over a matrix of intervals: Prometheus scraping
and evaluating every 15 s, 30 s, 1 m and 2 m, `bme680 serve` sampling every
1 s, 10 s and 60 s. For each, a healthy station fires nothing, and each
fault fires its own alert, for its own sensor, within the time the rules
file states (its `for:` after the condition begins, plus a scrape and two
evaluations), not before its `for:`, and no other alert. Every alert keeps
the target's own labels (a label from service discovery that Alertmanager
routes on). A restart (its counters from zero), a sensor removed or renamed
by a reload (its series stale) raise nothing, and a sensor removed while it
is down has its alert resolved. A condition that dips below its threshold
for one scrape now and then still fires, stays firing through the dips, and
resolves once it has ended.

The series are what Prometheus stores from the service: each scrape sees the
last sample that had finished by then (a sample stamped when its measurement
starts, finished 0.3 s later), a sample that fails leaves the last good
sample's time in place and counts an error, a sensor that is down has no
figures (its series go stale) and is retried after a back-off of 1, 2, 4 s
... up to 60 s, and a service that does not answer leaves `up` at 0 and
every other series stale.

Usage: rule_matrix.py PROMTOOL RULES_FILE
Writes one promtool test file per evaluation interval into a scratch folder
and runs them all."""

import math
import os
import subprocess
import sys
import tempfile

import yaml

SCRAPE = [15, 30, 60, 120]
EVALUATION = [15, 30, 60, 120]
SAMPLING = [1, 10, 60]
MEASURE = 0.3  # seconds from a sample's stamp to its end
FAULT = 40 * 60  # healthy for 40 minutes first: every window and `for:` filled
# With a label of the target's (from service discovery), which Alertmanager routes on.
JOB = {"job": "bme680", "instance": "pi:9680", "site": "north"}
SENSORS = ("kitchen", "hall")  # the fault is kitchen's; hall stays healthy
STEP = 5  # seconds: the grid the scrapes fall on
OUTAGE = 20 * 60  # a sensor down comes back after this
RELOAD = 2  # seconds a reload leaves the service unanswered
RESTART = 30  # and a restart
QUIET = ("restart", "removed", "renamed")  # at FAULT; nothing may fire
NOISY_END = FAULT + 3600  # a noisy condition ends here
NOISE_EVERY = 7 * 60  # the noisy condition's value dips for one scrape this often
SMOOTHING = 10 * 60  # the figure alerts' conditions take the figures over this long


class Sensor:
    """What one sensor's series hold at each scrape, from its attempts."""

    def __init__(self, interval, fail, end, start=0.0, errors=0):
        """fail(n, t): whether attempt n at time t fails. The service starts
        at `start`, and its error counter at `errors` (a restart: 0)."""
        self.attempts = []  # (time the result is visible, ok, stamp)
        self.errors = errors
        t, n, back_off = start + 0.37 * interval, 0, 0
        while t <= end:
            ok = not fail(n, t)
            self.attempts.append((t + MEASURE, ok, t))
            if ok:
                back_off = 0
                t += interval
            else:  # retried after 1, 2, 4 ... 60 s, whatever the interval
                back_off = 1 if back_off == 0 else min(2 * back_off, 60)
                t += back_off
            n += 1

    def at(self, t):
        """(up, stamp of the last good sample or None, good samples, errors) at time t."""
        up, stamp, good, errors = None, None, 0, self.errors
        for visible, ok, s in self.attempts:
            if visible > t:
                break
            up = ok
            if ok:
                stamp, good = s, good + 1
            else:
                errors += 1
        return up, stamp, good, errors


def sensor_for(fault, sampling, end):
    """The attempts of a sensor with this fault (or none) from FAULT on."""
    if fault == "removed_while_down":  # down for 15 minutes before it is removed
        return Sensor(sampling, lambda n, t: t >= FAULT - 900, FAULT, errors=12)
    if fault == "sensor_down":  # down for 20 minutes, then back
        return Sensor(sampling, lambda n, t: FAULT <= t < FAULT + OUTAGE, end)
    if fault == "errors":  # every other attempt fails, the retry succeeds
        return Sensor(sampling, lambda n, t: t >= FAULT and n % 2 == 1, end)
    # the sampling stalls: no attempt after FAULT
    return Sensor(sampling, lambda n, t: False, FAULT if fault == "no_samples" else end)


def series_text(name, labels, values):
    inner = ",".join(f'{k}="{v}"' for k, v in labels.items())
    return {"series": f"{name}{{{inner}}}", "values": " ".join(values)}


def number(x):
    return ("%.3f" % x).rstrip("0").rstrip(".")


def lives(fault, sampling, end):
    """(sensors, outages): each sensor's (from, until, Sensor) spans, and the
    spans when the service does not answer. A restart or a reload at FAULT
    starts every sensor afresh, its counters from zero; a reload that renames
    or removes kitchen ends its series."""
    forever = math.inf
    if fault in (None, *ALERT_OF) and fault != "removed_while_down":
        sensors = {name: [(0, forever, sensor_for(fault if name == "kitchen" else None, sampling, end))]
                   for name in SENSORS}
        return sensors, [(FAULT, forever)] if fault == "service_down" else []
    gap = RESTART if fault == "restart" else RELOAD
    again = FAULT + gap

    def healthy(start, stop, errors=0):
        return Sensor(sampling, lambda n, t: False, stop, start=start, errors=errors)

    kitchen = sensor_for(fault, sampling, end) if fault == "removed_while_down" else healthy(0, FAULT, errors=40)
    sensors = {"kitchen": [(0, FAULT, kitchen)],
               "hall": [(0, FAULT, healthy(0, FAULT)), (again, forever, healthy(again, end))]}
    if fault == "restart":
        sensors["kitchen"].append((again, forever, healthy(again, end)))
    elif fault == "renamed":
        sensors["cuisine"] = [(again, forever, healthy(again, end))]
    return sensors, [(FAULT, again)]


def station(scrape, sampling, fault, end):
    """Input series of one scenario: fault is None (healthy) or a fault's name.
    The scrapes fall between the evaluations (0.7 of a scrape interval after
    them), as on a real server, on a grid of STEP seconds."""
    steps = int(end // STEP) + 1
    rows = {}  # (name, labels tuple) -> values, one a STEP
    sensors, outages = lives(fault, sampling, end)
    before = set()
    for t in range(round(0.7 * scrape / STEP) * STEP, end + 1, scrape):
        now = {}  # what this scrape stores
        down = any(a <= t < b for a, b in outages)
        now[("up", tuple(JOB.items()))] = "0" if down else "1"
        # The first scrape after each NOISE_EVERY mark sees the noisy value's dip.
        dip = (t - FAULT) // NOISE_EVERY != (t - scrape - FAULT) // NOISE_EVERY
        if not down:
            now[("bme680_sample_interval_seconds", tuple(JOB.items()))] = number(sampling)
            for name, life in sensors.items():
                for begin, until, sensor in life:
                    if begin <= t < until:
                        now.update(scraped(name, sensor, fault if name == "kitchen" else None, t, dip))
        for key in before - now.keys():  # gone since the last scrape
            now[key] = "stale"
        for key, v in now.items():
            rows.setdefault(key, ["_"] * steps)[t // STEP] = v
        before = {key for key, v in now.items() if v != "stale"}
    return [series_text(name, dict(labels), values) for (name, labels), values in rows.items()]


def scraped(name, sensor, fault, t, dip=False):
    """The series of one sensor that a scrape at time t stores."""
    labels = {**JOB, "sensor": name}
    up, stamp, good, errors = sensor.at(t)
    out = {}

    def put(metric, v, **more):
        out[(metric, tuple({**labels, **more}.items()))] = v

    if up is None:
        return out  # not sampled yet: the service has no line for it
    put("bme680_up", "1" if up else "0")
    put("bme680_samples_total", str(good))
    put("bme680_errors_total", str(errors), kind="io")
    put("bme680_errors_total", "0", kind="no_data")
    if stamp is not None:
        put("bme680_last_sample_timestamp_seconds", number(stamp))
    if not up:
        return out  # a sensor that is down has no figures
    figures = {"bme680_temperature_celsius": 21.5, "bme680_dew_point_celsius": 10.2,
               "bme680_humidity_ratio": 0.48, "bme680_air_quality_index": 95}
    if fault == "air_quality_high" and t >= FAULT:
        figures["bme680_air_quality_index"] = 260
    if fault == "condensing" and t >= FAULT:
        figures.update({"bme680_dew_point_celsius": 21.0, "bme680_humidity_ratio": 0.96})
    if fault == "air_quality_noisy" and FAULT <= t < NOISY_END:
        figures["bme680_air_quality_index"] = 190 if dip else 260
    if fault == "condensing_noisy" and FAULT <= t < NOISY_END:
        figures.update({"bme680_dew_point_celsius": 19.9 if dip else 21.0, "bme680_humidity_ratio": 0.93 if dip else 0.96})
    for metric, v in figures.items():
        put(metric, number(v))
    put("bme680_air_quality_status", "0", status="warming_up")
    return out


def alert_onset(fault, sampling, kitchen):
    """(earliest, latest) seconds from FAULT to when the fault's condition holds."""
    overdue = max(3 * sampling, 60)
    if fault in ("sensor_down", "no_samples"):
        last_good = max(s for v, ok, s in kitchen.attempts if ok and s < FAULT)
        return (last_good + overdue - FAULT,) * 2
    if fault == "errors":
        # The sixth failure; increase() extrapolates to the window's ends, by
        # up to a scrape in 15 minutes, so the fifth can be enough.
        failures = [v for v, ok, s in kitchen.attempts if not ok]
        return failures[4] - FAULT, failures[5] - FAULT
    return 0, SMOOTHING  # a figure: taken over SMOOTHING at the most


ALERT_OF = {"service_down": "BME680ServiceDown", "sensor_down": "BME680SensorDown",
            "no_samples": "BME680NoSamples", "errors": "BME680Errors",
            "air_quality_high": "BME680AirQualityHigh", "condensing": "BME680Condensing",
            "air_quality_noisy": "BME680AirQualityHigh", "condensing_noisy": "BME680Condensing",
            "removed_while_down": "BME680SensorDown"}
NOISY = ("air_quality_noisy", "condensing_noisy")  # at one sampling interval: the figures do not depend on it


def duration(text):
    units = {"s": 1, "m": 60, "h": 3600}
    return int(text[:-1]) * units[text[-1]]


def expected(rule, fault):
    labels = {**JOB} if fault == "service_down" else {**JOB, "sensor": "kitchen"}
    annotations = {}
    for key, template in rule.get("annotations", {}).items():
        text = template
        for name, v in labels.items():
            text = text.replace("{{ $labels.%s }}" % name, v)
        annotations[key] = text
    return {"exp_labels": {**labels, **rule.get("labels", {})}, "exp_annotations": annotations}


def grid(t, evaluation, up=True):
    return (math.ceil(t / evaluation) if up else math.floor(t / evaluation)) * evaluation


def fmt(seconds):
    return f"{int(seconds)}s"


def main():
    promtool, rules_path = sys.argv[1], os.path.abspath(sys.argv[2])
    with open(rules_path) as f:
        rules = {r["alert"]: r for g in yaml.safe_load(f)["groups"] for r in g["rules"] if "alert" in r}
    assert set(ALERT_OF.values()) == set(rules), sorted(rules)
    cases = 0
    with tempfile.TemporaryDirectory() as folder:
        files = []
        for evaluation in EVALUATION:
            tests = []
            for scrape in SCRAPE:
                for sampling in SAMPLING:
                    for fault in [None, *ALERT_OF, *QUIET]:
                        if fault in NOISY and sampling != 10:
                            continue
                        if fault is None:  # two healthy hours
                            end = 2 * 3600
                            checks = [(t, None) for t in range(0, end + 1, 600)]
                        elif fault in QUIET:  # nothing, every 2 minutes from before to 40 minutes after
                            end = FAULT + 40 * 60
                            checks = [(t, None) for t in range(FAULT - 600, end + 1, 120)]
                        elif fault == "removed_while_down":  # firing, then resolved with its series
                            gone = grid(FAULT + scrape + 2 * evaluation, evaluation)
                            end = gone + 30 * 60
                            checks = [(grid(FAULT - 1, evaluation, up=False), fault)]
                            checks += [(t, None) for t in range(gone, end + 1, 120)]
                        else:
                            kitchen = sensor_for(fault, sampling, 4 * 3600)
                            alert = ALERT_OF[fault]
                            hold = duration(rules[alert].get("for", "0s"))
                            earliest, latest = alert_onset(fault, sampling, kitchen)
                            deadline = grid(FAULT + latest + hold + scrape + 2 * evaluation, evaluation)
                            not_yet = grid(FAULT + earliest + hold - 1, evaluation, up=False)
                            end = deadline + evaluation
                            checks = [(t, None) for t in range(0, FAULT, 600)]
                            checks.append((grid(FAULT - 1, evaluation, up=False), None))
                            if not_yet >= FAULT:
                                checks.append((not_yet, None))
                            checks.append((deadline, fault))
                            if fault == "sensor_down":
                                # Back: resolved, and its outage's failures
                                # are no errors alert afterwards.
                                back = FAULT + OUTAGE + 60 + scrape + 2 * evaluation
                                checks += [(grid(back + t, evaluation), None) for t in (0, 300, 600, 900, 1200)]
                                end = checks[-1][0] + evaluation
                            if fault in NOISY:
                                # Firing through every dip, every 2 minutes
                                # (not a moment resolved), and resolved once
                                # the condition has ended.
                                checks += [(t, fault) for t in range(deadline, NOISY_END - SMOOTHING, 120)]
                                keep = duration(rules[alert].get("keep_firing_for", "0s"))
                                resolved = grid(NOISY_END + SMOOTHING + keep + scrape + 2 * evaluation, evaluation)
                                checks += [(resolved, None), (resolved + 600, None)]
                                end = resolved + 600 + evaluation
                            # Between the checks, every 2 minutes: no other
                            # alert fires, not even for a moment.
                            checks += [(t, "others") for t in range(grid(FAULT, evaluation), end, max(120, evaluation))]
                        series = station(scrape, sampling, fault, end)
                        alert_tests = []
                        for t, firing in checks:
                            for name, rule in rules.items():
                                if firing == "others" and name == ALERT_OF[fault]:
                                    continue  # its own: firing or not yet
                                entry = {"eval_time": fmt(t), "alertname": name}
                                if firing not in (None, "others") and ALERT_OF[firing] == name:
                                    entry["exp_alerts"] = [expected(rule, firing)]
                                alert_tests.append(entry)
                        tests.append({"name": f"scrape {scrape}s, evaluation {evaluation}s, sampling {sampling}s, "
                                              f"{fault or 'healthy'}",
                                      "interval": fmt(STEP), "input_series": series,
                                      "alert_rule_test": alert_tests})
                        cases += 1
            path = os.path.join(folder, f"matrix-{evaluation}s.test.yml")
            with open(path, "w") as f:
                yaml.safe_dump({"rule_files": [rules_path], "evaluation_interval": fmt(evaluation),
                                "tests": tests}, f, sort_keys=False, width=1 << 20)
            files.append(path)
        result = subprocess.run([promtool, "test", "rules", *files], capture_output=True, text=True)
        out = result.stdout + result.stderr
        if result.returncode:
            failed = sorted({line.strip() for line in out.splitlines() if line.strip().startswith("name: ")})
            print(out[-20000:])
            print("failed:", *failed, sep="\n  ")
        print(out.count("SUCCESS"), "of", len(files), "files passed")
        print(f"rule matrix: {cases} scenarios ({len(SCRAPE)} scrape x {len(EVALUATION)} evaluation x "
              f"{len(SAMPLING)} sampling intervals x healthy, {len(ALERT_OF)} faults and {len(QUIET)} quiet "
              "changes; the noisy figures at one sampling interval):",
              "ok" if result.returncode == 0 else "FAILED")
        return result.returncode


if __name__ == "__main__":
    sys.exit(main())
