"""The bme680 module on the simulated sensor: figures, settings, every
exception, the fixed-period generator on a simulated clock, the keys of the
tool's JSON, and the GIL released during the wait."""

import copy
import datetime
import json
import os
import pickle
import shlex
import signal
import subprocess
import sys
import threading
import time

import pytest

import bme680
from interpreter import EMULATED, PYTHON


def test_simulated_figures():
    with bme680.Sensor.simulated() as sensor:
        m = sensor.measure()
        assert m.temperature_c == 26.67
        assert m.pressure_hpa == 1011.79
        assert m.pressure_pa == 101179
        assert m.humidity_pct == 49.637
        assert m.gas_ohm == 24527
        assert m.gas_valid and m.heat_stable
        assert m.dew_point_c == pytest.approx(15.27, abs=0.01)
        assert m.time.tzinfo == datetime.timezone.utc
        assert abs((datetime.datetime.now(datetime.timezone.utc) - m.time).total_seconds()) < 5
        info = sensor.info()
        assert info["chip_id"] == 0x61 and info["address"] == 0x76
        assert info["calibration"]["temp_c1"] == 26136


def test_skipped_quantities_are_none():
    with bme680.Sensor.simulated() as sensor:
        m = sensor.measure(bme680.Settings(humidity_oversampling=0, gas=False))
        assert m.humidity_pct is None and m.dew_point_c is None and m.gas_ohm is None
        assert m.temperature_c == 26.67


@pytest.mark.parametrize("kwargs, says", [
    ({"temperature_oversampling": 3}, "temperature_oversampling is 3"),
    ({"filter": 2}, "filter is 2"),
    ({"heater_ms": 70000}, "heater_ms is 70000"),
    ({"heater_target_c": -1}, "heater_target_c is -1"),
    ({"ambient_c": 100}, "ambient_c is 100"),
])
def test_settings_errors_name_the_value(kwargs, says):
    with pytest.raises(ValueError, match=says):
        bme680.Settings(**kwargs)


def test_settings_defaults_are_the_tools():
    s = bme680.Settings()
    assert (s.temperature_oversampling, s.pressure_oversampling, s.humidity_oversampling, s.filter, s.gas,
            s.heater_target_c, s.heater_ms, s.ambient_c) == (2, 4, 1, 3, True, 320, 150, 25)
    with pytest.raises(TypeError):
        bme680.Settings(2)  # keyword arguments only


def test_every_exception_class():
    with pytest.raises(bme680.WrongChipError) as wrong:
        bme680.Sensor.simulated(fault="wrong-chip")
    assert wrong.value.chip_id == 0x55 and isinstance(wrong.value, bme680.Error)
    with bme680.Sensor.simulated(fault="no-data") as sensor:
        with pytest.raises(bme680.NoNewDataError, match="no new data"):
            sensor.measure()
    with bme680.Sensor.simulated(fault="bus") as sensor:
        with pytest.raises(bme680.BusError) as bus:
            sensor.measure()
        assert isinstance(bus.value, OSError) and bus.value.errno != 0
    with pytest.raises(bme680.NoDeviceError, match="/dev/i2c-99"):
        bme680.Sensor.i2c(bus=99)
    with pytest.raises(ValueError, match="ambiguous"):
        bme680.Sensor.i2c(bus=1, address="076")
    with pytest.raises(ValueError, match="mode is 1"):
        bme680.Sensor.spi("/dev/spidev0.0", mode=1)
    sensor = bme680.Sensor.simulated()
    sensor.close()
    with pytest.raises(ValueError, match="closed"):
        sensor.measure()



# multiprocessing hands a worker's exception to the parent pickled: each must
# come back the same, or a Pool waits for ever for a result it cannot read.
ERRORS = [bme680.Error("e"), bme680.NoDeviceError(2, "no device"), bme680.WrongChipError("not a BME680", 0x55),
          bme680.BusError(5, "i/o"), bme680.NoNewDataError("no new data"), bme680.PermissionError(13, "denied"),
          bme680.ClosedError("closed")]


@pytest.mark.parametrize("error", ERRORS, ids=[type(e).__name__ for e in ERRORS])
def test_every_exception_survives_pickle_and_copy(error):
    for back in (pickle.loads(pickle.dumps(error)), copy.copy(error)):
        assert type(back) is type(error) and str(back) == str(error) and back.args == error.args
        assert [getattr(back, a, None) for a in ("errno", "chip_id")] == [getattr(error, a, None)
                                                                         for a in ("errno", "chip_id")]


def test_a_pool_worker_s_sensor_error_reaches_the_parent(tmp_path):
    code = """
import multiprocessing, bme680
def read(_):
    return bme680.Sensor.simulated(fault="wrong-chip").measure()
if __name__ == "__main__":
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        try:
            pool.apply(read, (0,))
        except bme680.WrongChipError as e:
            print(hex(e.chip_id))
"""
    if EMULATED:  # spawn starts sys.executable, an ARM program: through the emulator
        wrapper = tmp_path / "python"
        wrapper.write_text(f"#!/bin/sh\nexec {' '.join(shlex.quote(w) for w in PYTHON)} \"$@\"\n")
        wrapper.chmod(0o755)
        code = code.replace("if __name__", f"multiprocessing.set_executable({str(wrapper)!r})\nif __name__", 1)
    script = tmp_path / "pool.py"  # spawn's workers import the parent's main module from its file
    script.write_text(code)
    r = subprocess.run([*PYTHON, str(script)], capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert (r.returncode, r.stdout.split()) == (0, ["0x55"]), r.stderr

@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to make a device node and drop privileges")
def test_permission_is_a_permission_error(tmp_path):
    node = tmp_path / "i2c-7"
    os.mknod(node, 0o600 | 0o020000, os.makedev(1, 3))
    os.chmod(tmp_path, 0o755)
    code = ("import bme680\ntry:\n    bme680.Sensor.i2c(bus='%s')\nexcept PermissionError as e:\n"
            "    print(type(e).__name__, isinstance(e, bme680.Error), e.errno)\n" % node)
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *PYTHON, "-c", code],
                       capture_output=True, text=True, env=dict(os.environ))
    assert r.stdout.split() == ["PermissionError", "True", "13"], r.stderr


def test_fixed_period_on_a_simulated_clock():
    now = [0.0]
    starts = []

    def sleep(s):
        now[0] += s

    with bme680.Sensor.simulated() as sensor:
        def clock():
            return now[0]
        for m in sensor.samples(interval=10.0, count=4, clock=clock, sleep=sleep):
            starts.append(now[0])
            now[0] += 0.167  # what a measurement takes
        assert starts == [0.0, 10.0, 20.0, 30.0]
        starts.clear()
        now[0] = 0.0
        for _ in sensor.samples(interval=1.0, count=3, clock=clock, sleep=sleep):
            starts.append(now[0])
            now[0] += 1.5  # longer than the period: followed at once
        assert starts == [0.0, 1.5, 3.0]


def test_as_dict_has_the_tools_json_keys():
    tool = os.environ.get("BME680_TOOL")
    if not tool:
        pytest.skip("BME680_TOOL not set")
    line = subprocess.run([tool, "read", "--simulate", "--format", "json"], capture_output=True, text=True,
                          check=True).stdout
    expected = json.loads(line)
    with bme680.Sensor.simulated() as sensor:
        m = bme680.AirQuality(sensor).update(sensor.measure())
        got = m.as_dict()
    assert list(got) == list(expected)
    assert {k: v for k, v in got.items() if k != "time"} == {k: v for k, v in expected.items() if k != "time"}


def test_the_wait_releases_the_gil():
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    with bme680.Sensor.simulated(real_time=True) as sensor:
        t = threading.Thread(target=count)
        t.start()
        started = time.monotonic()
        sensor.measure(bme680.Settings(heater_ms=300))
        ended = time.monotonic()
        stop.set()
        t.join()
    during = [x for x in ticks if started < x < ended]
    assert ended - started >= 0.3
    assert len(during) >= 10, "another thread ran while the sensor waited"


def test_ctrl_c_during_the_wait_raises_keyboard_interrupt_promptly():
    code = """
import os, signal, threading, time, bme680
s = bme680.Sensor.simulated(real_time=True)
threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
t = time.monotonic()
try:
    s.measure(bme680.Settings(heater_ms=4000))
    print("finished")
except KeyboardInterrupt:
    print("interrupted", round(time.monotonic() - t, 2))
"""
    r = subprocess.run([*PYTHON, "-c", code], capture_output=True, text=True, timeout=30,
                       env=dict(os.environ))
    word, *took = r.stdout.split()
    assert word == "interrupted", r.stdout + r.stderr
    assert float(took[0]) < 1.0


# A subinterpreter (mod_wsgi runs each application in one): the native part
# cannot start there, so importing it first there is an ImportError that
# says what to do, never a hang; imported by the main interpreter first, it
# works there too. The child's timeout fails a hang.
SUBINTERPRETER = """
import _xxsubinterpreters as interpreters
sub = interpreters.create()
use = "import bme680; print(bme680.Sensor.simulated().measure().temperature_c, flush=True)"
try:
    interpreters.run_string(sub, use)
except interpreters.RunFailedError as e:
    print("refused:", e)
import bme680
print(bme680.Sensor.simulated().measure().temperature_c, flush=True)
interpreters.run_string(sub, use)
"""


def test_a_subinterpreter_is_refused_with_the_reason_or_works_after_the_main_one():
    pytest.importorskip("_xxsubinterpreters")
    r = subprocess.run([*PYTHON, "-c", SUBINTERPRETER], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    refused, *rest = r.stdout.splitlines()
    assert refused.startswith("refused: <class 'ImportError'>") and "main interpreter" in refused, refused
    assert rest == ["26.67", "26.67"]


def test_help_reads_well():
    assert "BME680" in bme680.__doc__
    for name in ("Sensor", "Settings", "Measurement", "AirQuality", "Error", "BusError"):
        assert getattr(bme680, name).__doc__
    assert bme680.Sensor.samples.__doc__ and bme680.Sensor.measure.__doc__


def test_air_quality_sets_the_measurements_estimate_and_keeps_no_state_before_a_baseline(tmp_path):
    state = tmp_path / "room.state"
    with bme680.Sensor.simulated() as sensor:
        with pytest.warns(RuntimeWarning, match="does not exist yet"):
            aq = bme680.AirQuality(sensor, state=str(state))
        m = sensor.measure()
        assert m.air_quality_index is None
        m = aq.update(m)
        assert m.air_quality_index == 100
        assert (m.air_quality_status, aq.status, aq.band) == ("warming_up", "warming_up", "clean")
        assert m.as_dict()["air_quality_index"] == 100
        # Without gas there is nothing to take in: the last estimate stands.
        assert aq.update(sensor.measure(bme680.Settings(gas=False))).air_quality_index == 100
        aq.save()
    assert not state.exists(), "nothing to keep during the warm-up"
    with bme680.Sensor.simulated() as sensor:
        with pytest.raises(ValueError, match="no state file"):
            bme680.AirQuality(sensor).save()


def test_air_quality_goes_on_from_a_state_the_tool_learned(tmp_path):
    tool = os.environ.get("BME680_TOOL")
    if not tool:
        pytest.skip("BME680_TOOL not set")
    # Three days of the simulated room, ending now, replayed into a state
    # file: past the burn-in and confirmed by clean air.
    log = tmp_path / "room.jsonl"
    now = time.time()
    with open(log, "w") as f:
        for i in range(3 * 1440, 0, -1):
            t = datetime.datetime.fromtimestamp(now - 60 * i, datetime.timezone.utc)
            f.write(json.dumps({"time": t.strftime("%Y-%m-%dT%H:%M:%S.000Z"), "temperature_c": 26.67,
                                "pressure_hpa": 1011.79, "humidity_pct": 49.637, "gas_ohm": 24527}) + "\n")
    state = tmp_path / "room.state"
    subprocess.run([tool, "read", "--replay", str(log), "--state", str(state)], capture_output=True, check=True,
                   timeout=60)
    learned = state.read_text()
    with bme680.Sensor.simulated() as sensor:
        aq = bme680.AirQuality(sensor, state=state, window_days=28)  # a path-like
        m = aq.update(sensor.measure())
        assert m.air_quality_index == 100
        assert (aq.status, aq.confidence, aq.static_index, aq.window_days) == ("ready", 2, 100, 28)
        assert 20000 < aq.baseline_ohm < 30000
        assert (m.air_quality_confidence, m.voc_equivalent_ppm, m.co2_equivalent_ppm) == (2, 0.5, 400)
        assert m.as_dict()["air_quality_static_index"] == 100 and m.as_dict()["co2_equivalent_ppm"] == 400
        aq.save()
    assert state.read_text() != learned and "window_s 2419200\n" in state.read_text()
    # Learned with another heater: not this baseline.
    with bme680.Sensor.simulated() as sensor, pytest.warns(RuntimeWarning, match="learned with heater 320:150"):
        bme680.AirQuality(sensor, settings=bme680.Settings(heater_target_c=300), state=str(state))
    state.write_bytes(b"\x00garbage")
    with bme680.Sensor.simulated() as sensor, pytest.warns(RuntimeWarning, match="not an air-quality state file"):
        aq = bme680.AirQuality(sensor, state=str(state))
        aq.update(sensor.measure())
        assert aq.status == "warming_up"
