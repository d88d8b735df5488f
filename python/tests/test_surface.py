"""The module's surface as a user meets it: every wrong type or value of
every argument refused at the boundary with an error that names it; the
sensor's repr, copies, corrections and errors; frozen, hashable
measurements; file failures with their errno; warnings at the caller's line;
a docstring on every public member."""

import copy
import dataclasses
import datetime
import inspect
import math
import os
import pathlib
import pickle
import pydoc
import subprocess
import sys
import warnings

import pytest

import bme680
from interpreter import PYTHON

T0 = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
UTC = datetime.timezone.utc


@pytest.fixture(scope="module")
def sensor():
    with bme680.Sensor.simulated() as s:
        yield s


def measurement(**kw):
    return bme680.Measurement(**{"time": T0, **kw})


S = bme680.Settings
M = measurement
I2C = bme680.Sensor.i2c
SPI = bme680.Sensor.spi
SIM = bme680.Sensor.simulated

# (what is called, the error, what its message must say: the argument and the value)
WRONG = [
    *[(lambda f=f, v=v: S(**{f: v}), TypeError, f"{f} is {v!r}")
      for f in ("temperature_oversampling", "pressure_oversampling", "humidity_oversampling", "filter",
                "heater_target_c", "heater_ms")
      for v in (None, 2.0, "2", True, [2])],
    *[(lambda f=f, v=v: S(**{f: v}), ValueError, f"{f} is {v!r}")
      for f, v in (("temperature_oversampling", -1), ("pressure_oversampling", 3), ("humidity_oversampling", 2**40),
                   ("filter", 2), ("heater_target_c", -1), ("heater_target_c", 1001), ("heater_ms", 70000))],
    *[(lambda v=v: S(gas=v), TypeError, f"gas is {v!r}") for v in (None, 2.5, 1, "yes")],
    *[(lambda v=v: S(ambient_c=v), TypeError, f"ambient_c is {v!r}") for v in ("2", None, True)],
    *[(lambda v=v: S(ambient_c=v), ValueError, f"ambient_c is {v!r}")
      for v in (math.nan, math.inf, 100, -41, 85.5, -40.5)],
    *[(lambda v=v: M(time=v), TypeError, f"time is {v!r}") for v in (None, "2026-01-01T00:00:00Z", 1.5e9)],
    (lambda: M(time=datetime.datetime(2026, 1, 1)), ValueError, "naive"),
    *[(lambda y=y: M(time=datetime.datetime(y, 1, 1, tzinfo=UTC)), ValueError, f"time is {y:04d}-01-01")
      for y in (1, 1969, 2262, 9999)],
    *[(lambda f=f, v=v: M(**{f: v}), TypeError, f"{f} is {v!r}")
      for f in ("temperature_c", "pressure_hpa", "humidity_pct", "gas_ohm", "altitude_m", "air_quality_index",
                "air_quality_static_index", "voc_equivalent_ppm", "co2_equivalent_ppm")
      for v in ("2", True, b"2")],
    *[(lambda f=f, v=v: M(**{f: v}), ValueError, f"{f} is {v!r}")
      for f, v in (("temperature_c", math.nan), ("pressure_hpa", -1.0), ("humidity_pct", 100.5), ("gas_ohm", 1e300),
                   ("gas_ohm", math.inf), ("air_quality_index", 501), ("co2_equivalent_ppm", -1))],
    *[(lambda f=f, v=v: M(**{f: v}), TypeError, f"{f} is {v!r}")
      for f in ("gas_valid", "heat_stable") for v in (None, 1, "True")],
    *[(lambda f=f, v=v: M(**{f: v}), TypeError, f"{f} is {v!r}")
      for f in ("heater_target_c", "heater_ms", "air_quality_confidence") for v in (1.5, True, "3")],
    (lambda: M(air_quality_confidence=4), ValueError, "air_quality_confidence is 4"),
    (lambda: M(air_quality_status=3), TypeError, "air_quality_status is 3"),
    (lambda: M(air_quality_status="fine"), ValueError, "air_quality_status is 'fine'"),
    *[(lambda v=v: I2C(bus=v), TypeError, f"bus is {v!r}") for v in (None, True, 1.5, [1])],
    (lambda: I2C(bus=-1), ValueError, "bus is -1"),
    *[(lambda v=v: I2C(address=v), TypeError, f"address is {v!r}") for v in (None, True, 118.0)],
    (lambda: I2C(address=2**40), ValueError, f"address is {2**40}"),
    *[(lambda v=v: I2C(address=v), ValueError, f"address is {v}, not 8 to 119") for v in (7, 0x78)],
    *[(lambda v=v: SPI(path=v), TypeError, f"path is {v!r}") for v in (None, 3)],
    *[(lambda v=v: SPI(mode=v), TypeError, f"mode is {v!r}") for v in (None, True, "0", 0.0)],
    (lambda: SPI(mode=1), ValueError, "mode is 1"),
    *[(lambda v=v: SPI(speed_hz=v), TypeError, f"speed_hz is {v!r}") for v in (None, True, 1e6)],
    *[(lambda v=v: SPI(speed_hz=v), ValueError, f"speed_hz is {v}, not 1000 to 10000000")
      for v in (10, 999, 10_000_001)],
    *[(lambda v=v: SIM(real_time=v), TypeError, f"real_time is {v!r}") for v in (1, "yes", None)],
    (lambda: SIM(fault=3), TypeError, "fault is 3"),
    (lambda: SIM(fault="smoke"), ValueError, "fault is 'smoke'"),
    *[(lambda v=v: SIM(temp_offset_c=v), TypeError, f"temp_offset_c is {v!r}") for v in ("1", True, None)],
    (lambda: SIM(temp_offset_c=25), ValueError, "temp_offset_c is 25"),
    (lambda: SIM(sea_level_hpa="1013"), TypeError, "sea_level_hpa is '1013'"),
    (lambda: SIM(sea_level_hpa=100), ValueError, "sea_level_hpa is 100"),
    # An int beyond any float: out of range, not an OverflowError that names nothing.
    *[(lambda call=call: call(10**400), ValueError, f"{f} is 1000") for f, call in (
        ("ambient_c", lambda v: S(ambient_c=v)), ("temperature_c", lambda v: M(temperature_c=v)),
        ("temp_offset_c", lambda v: SIM(temp_offset_c=v)), ("sea_level_hpa", lambda v: SIM(sea_level_hpa=v)))],
    # A NUL cuts a C string short: the message would name another value.
    (lambda: I2C(address="0x76\0x77"), ValueError, "address is '0x76\\x00x77'"),
    # Text no C string holds (a lone surrogate, as os.fsdecode makes of a stray byte).
    (lambda: I2C(address="0x7\udcff"), ValueError, "address is '0x7\\udcff'"),
    (lambda: SIM(fault="bus\udcff"), ValueError, "fault is 'bus\\udcff'"),
]

ON_SENSOR = [
    (lambda s: s.measure({"heater_ms": 10}), TypeError, "settings is {'heater_ms': 10}"),
    (lambda s: next(s.samples(interval=-1)), ValueError, "interval is -1"),
    (lambda s: next(s.samples(interval="1")), TypeError, "interval is '1'"),
    (lambda s: next(s.samples(interval=math.nan)), ValueError, "interval is nan"),
    (lambda s: next(s.samples(count=-1)), ValueError, "count is -1"),
    (lambda s: next(s.samples(count=1.5)), TypeError, "count is 1.5"),
    (lambda s: next(s.samples(count=True)), TypeError, "count is True"),
    (lambda s: next(s.samples(clock=None)), TypeError, "clock is None"),
    (lambda s: next(s.samples(sleep="1")), TypeError, "sleep is '1'"),
    (lambda s: setattr(s, "temp_offset_c", "2"), TypeError, "temp_offset_c is '2'"),
    (lambda s: setattr(s, "sea_level_hpa", 2000), ValueError, "sea_level_hpa is 2000"),
    (lambda s: bme680.AirQuality(None), TypeError, "sensor is None"),
    (lambda s: bme680.AirQuality(s, settings={}), TypeError, "settings is {}"),
    # An estimate of the gas reading, for settings that take none.
    (lambda s: bme680.AirQuality(s, settings=S(gas=False)), ValueError, "settings have gas=False"),
    (lambda s: bme680.AirQuality(s, state=3), TypeError, "state is 3"),
    (lambda s: bme680.AirQuality(s, window_days=0.5), ValueError, "window_days is 0.5"),
    (lambda s: bme680.AirQuality(s, window_days="4"), TypeError, "window_days is '4'"),
    (lambda s: bme680.AirQuality(s, window_days=True), TypeError, "window_days is True"),
    (lambda s: bme680.AirQuality(s).update({"time": T0}), TypeError, "measurement is {'time'"),
]


def check_refused(call, error, says):
    with pytest.raises(error) as e:
        call()
    text = str(e.value)
    assert says in text, text
    assert "pybind" not in text and "incompatible function arguments" not in text and "C++" not in text


@pytest.mark.parametrize("call, error, says", WRONG, ids=[w[2] for w in WRONG])
def test_every_wrong_argument_is_refused_by_name(call, error, says):
    check_refused(call, error, says)


@pytest.mark.parametrize("call, error, says", ON_SENSOR, ids=[w[2] for w in ON_SENSOR])
def test_every_wrong_argument_on_a_sensor_is_refused_by_name(sensor, call, error, says):
    check_refused(lambda: call(sensor), error, says)


# Just beyond each end of a settings range, the whole refusal as the user reads it.
EDGES = [
    (lambda: S(heater_target_c=1001), "heater_target_c is 1001, not 0 to 1000"),
    (lambda: S(ambient_c=85.5), "ambient_c is 85.5, not -40 to 85"),
    (lambda: S(ambient_c=-40.5), "ambient_c is -40.5, not -40 to 85"),
    (lambda: SPI(speed_hz=10_000_001), "speed_hz is 10000001, not 1000 to 10000000"),
    (lambda: SPI(speed_hz=999), "speed_hz is 999, not 1000 to 10000000"),
]


@pytest.mark.parametrize("call, says", EDGES, ids=[e[1] for e in EDGES])
def test_settings_ranges_end_where_they_say(call, says):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == says


def test_what_is_accepted_is_normalised():
    s = bme680.Settings(ambient_c=21)
    assert type(s.ambient_c) is float and s == bme680.Settings(ambient_c=21.0)
    assert [S(ambient_c=v).ambient_c for v in (-40, 85)] == [-40.0, 85.0]  # the heater computation's range
    m = measurement(temperature_c=21, gas_ohm=30000)
    assert type(m.temperature_c) is float and type(m.gas_ohm) is float
    # The last second every format renders: 2261 (2038 where time_t has 32 bits).
    last = bme680._LATEST - datetime.timedelta(seconds=1)
    assert last.year in (2038, 2261)
    assert measurement(time=last).as_dict()["time"] == last.strftime("%Y-%m-%dT%H:%M:%S.000Z")
    with pytest.raises(ValueError, match="not from 1970 to before"):
        measurement(time=bme680._LATEST)
    assert measurement(time=datetime.datetime(1970, 1, 1, tzinfo=UTC)).as_dict()["time"] == "1970-01-01T00:00:00.000Z"
    # A path-like wherever a path is.
    with pytest.raises(bme680.NoDeviceError, match="/dev/i2c-99"):
        bme680.Sensor.i2c(bus=pathlib.Path("/dev/i2c-99"))
    with pytest.raises(bme680.NoDeviceError, match="/dev/spidev9.9"):
        bme680.Sensor.spi(pathlib.Path("/dev/spidev9.9"))


def test_measurements_are_frozen_hashable_values(sensor):
    m = sensor.measure()
    with pytest.raises(dataclasses.FrozenInstanceError):
        m.temperature_c = 0.0
    assert hash(m) == hash(dataclasses.replace(m)) and len({m, dataclasses.replace(m), dataclasses.replace(m, humidity_pct=50.0)}) == 2
    assert pickle.loads(pickle.dumps(m)) == m


def test_a_sensor_says_where_it_is_and_is_not_copied():
    s = bme680.Sensor.simulated()
    assert repr(s) == "<bme680.Sensor simulated sensor address=0x76 open>"
    for attempt in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError, match="bme680.Sensor"):
            attempt(s)
    assert not s.closed, "a refused copy did not close the original"
    s.close()
    assert repr(s) == "<bme680.Sensor simulated sensor address=0x76 closed>"
    with pytest.raises(bme680.ClosedError) as e:
        s.measure()
    assert isinstance(e.value, bme680.Error) and isinstance(e.value, ValueError)
    with pytest.raises(TypeError, match="Sensor.i2c"):
        bme680.Sensor("simulated")


def test_an_estimate_is_not_copied_either(sensor):
    # A copy would share the one estimate and its state file with the original.
    aq = bme680.AirQuality(sensor)
    for attempt in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError, match="bme680.AirQuality"):
            attempt(aq)


# A Linux path is bytes: a folder named in Latin-1 comes as bytes, or as the
# str that os.fsdecode makes of them, and is a path like any other.
NOT_UTF8 = b"caf\xe9"


@pytest.mark.parametrize("form", [bytes, os.fsdecode, lambda b: pathlib.Path(os.fsdecode(b))],
                         ids=["bytes", "fsdecode", "Path"])
def test_a_path_that_is_not_utf8_is_a_path(sensor, tmp_path, form):
    for open_it in (lambda p: I2C(bus=p), SPI):
        with pytest.raises(bme680.NoDeviceError) as e:
            open_it(form(b"/dev/" + NOT_UTF8))
        assert e.value.errno == 2 and "/dev/caf\\xe9" in str(e.value), str(e.value)
    folder = os.fsencode(tmp_path) + b"/" + NOT_UTF8
    os.mkdir(folder)
    with pytest.warns(RuntimeWarning, match="caf.xe9/room.state does not exist yet"):
        aq = bme680.AirQuality(sensor, state=form(folder + b"/room.state"))
    warmed_up(aq)
    aq.save()
    assert os.listdir(folder) == [b"room.state"]
    with pytest.warns(RuntimeWarning, match=r"caf.xe9/room.state is ignored: it is \d+ days old"):
        bme680.AirQuality(sensor, state=form(folder + b"/room.state"))  # read back (its times are 2026's)


def test_corrections_match_the_tool():
    tool = os.environ.get("BME680_TOOL")
    if not tool:
        pytest.skip("BME680_TOOL not set")
    import json
    expected = json.loads(subprocess.run([tool, "read", "--simulate", "--temp-offset", "2", "--sea-level", "1013.25",
                                          "--format", "json"], capture_output=True, text=True, check=True).stdout)
    with bme680.Sensor.simulated(temp_offset_c=2, sea_level_hpa=1013.25) as s:
        got = bme680.AirQuality(s).update(s.measure()).as_dict()
        s.temp_offset_c, s.sea_level_hpa = 0, None
        plain = s.measure()
    assert list(got) == list(expected)
    assert {k: v for k, v in got.items() if k != "time"} == {k: v for k, v in expected.items() if k != "time"}
    assert (plain.temperature_c, plain.altitude_m, "altitude_m" in plain.as_dict()) == (26.67, None, False)


def warmed_up(aq):
    m = None
    for minute in range(10):
        m = aq.update(measurement(time=T0 + datetime.timedelta(minutes=minute), temperature_c=22, humidity_pct=45,
                                  gas_ohm=30000, gas_valid=True, heat_stable=True))
    return m


def test_a_failed_save_is_an_os_error_with_its_errno(sensor, tmp_path):
    with pytest.warns(RuntimeWarning):
        aq = bme680.AirQuality(sensor, state=tmp_path / "gone" / "room.state")
    warmed_up(aq)
    with pytest.raises(OSError) as e:
        aq.save()
    assert e.value.errno == 2 and "room.state" in str(e.value)
    # A disk that is full, as far as this process may write (a file size
    # limit): the write fails, with its errno.
    code = f"""
import datetime, resource, signal, warnings, bme680
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (8, 8))
warnings.simplefilter("ignore")
T0 = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
aq = bme680.AirQuality(bme680.Sensor.simulated(), state={str(tmp_path / "full.state")!r})
for minute in range(10):
    aq.update(bme680.Measurement(time=T0 + datetime.timedelta(minutes=minute), temperature_c=22, humidity_pct=45,
                                 gas_ohm=30000, gas_valid=True, heat_stable=True))
try:
    aq.save()
except OSError as e:
    print(e.errno)
"""
    r = subprocess.run([*PYTHON, "-c", code], capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert r.stdout.split() == ["27"], r.stdout + r.stderr  # EFBIG


def test_warnings_come_through_warnings_at_the_callers_line(sensor, tmp_path, capfd):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        aq = bme680.AirQuality(sensor, state=tmp_path / "new.state")
        last = warmed_up(aq)
        aq.update(dataclasses.replace(last, time=T0))  # earlier than the last
        aq.update(dataclasses.replace(last, time=T0 + datetime.timedelta(seconds=1)))  # told once
    assert [(w.category, w.filename) for w in caught] == [(RuntimeWarning, __file__)] * 2
    assert "does not exist yet" in str(caught[0].message) and "out of order" in str(caught[1].message)
    assert "bme680: warning" not in capfd.readouterr().err


PUBLIC = [bme680.Sensor, bme680.Settings, bme680.Measurement, bme680.AirQuality, bme680.Error, bme680.BusError,
          bme680.NoDeviceError, bme680.WrongChipError, bme680.NoNewDataError, bme680.PermissionError,
          bme680.ClosedError, bme680.MeasurementDict, bme680.SensorInfo]


@pytest.mark.parametrize("cls", PUBLIC, ids=[c.__name__ for c in PUBLIC])
def test_every_public_member_has_a_docstring_that_help_shows(cls):
    assert set(bme680.__all__) >= {c.__name__ for c in PUBLIC}
    assert cls.__doc__ and cls.__doc__.strip()
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    fields = {f.name for f in dataclasses.fields(cls)} if dataclasses.is_dataclass(cls) else set()
    for name, member in vars(cls).items():
        if name.startswith("_") or name in fields or not (inspect.isfunction(member) or
                                                          isinstance(member, (property, classmethod, staticmethod))):
            continue
        doc = inspect.getdoc(getattr(cls, name))
        assert doc, f"{cls.__name__}.{name} has no docstring"
        assert name in text and doc.splitlines()[0] in text, f"help({cls.__name__}) does not show {name}"
    for name in fields:
        assert name in cls.__doc__, f"{cls.__name__}'s docstring does not say what {name} is"
