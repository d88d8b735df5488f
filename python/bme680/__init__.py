"""The BME680 environmental sensor: temperature, pressure, humidity and the
resistance of its heated gas-sensing layer, over Linux I2C or SPI, or a
simulated sensor that needs no hardware.

    import bme680
    with bme680.Sensor.i2c(bus=1) as sensor:
        m = sensor.measure()
        print(m.temperature_c, m.humidity_pct, m.pressure_hpa, m.gas_ohm)

A Sensor may be shared by threads: its operations take turns, and close()
ends a measurement that is waiting, without waiting itself (it may be called
from a signal handler). ``await sensor.ameasure()`` and ``async for m in
sensor.asamples(10)`` measure on the sensor's own worker thread without
blocking an asyncio event loop or borrowing its executor.

Measurement and Settings are frozen values: made with keywords, checked,
compared, hashed, copied, pickled. Errors are bme680.Error: NoDeviceError (an
OSError with the errno of the failed open), WrongChipError (with the byte
read), BusError (an OSError with its errno), NoNewDataError, PermissionError
(also the built-in one) when the bus device may not be opened, and
ClosedError (also a ValueError) for a closed sensor.

bme680.AirQuality(sensor, state=PATH) turns the gas readings into an index
(100 is this sensor's clean air, higher is worse) with a status that says how
far to trust it, and keeps its learned baseline in the state file.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import dataclasses
import datetime
import math
import numbers
import operator
import os
import threading
import time as _time
import warnings
import weakref
from typing import (Any, AsyncIterator, Callable, Dict, Iterator, NoReturn, NotRequired, Optional, SupportsIndex, Tuple,
                    TypedDict, Union)

from . import _bme680
from ._errors import BusError, ClosedError, Error, NoDeviceError, NoNewDataError, PermissionError, WrongChipError

__all__ = ["Sensor", "Settings", "Measurement", "MeasurementDict", "SensorInfo", "AirQuality", "Error",
           "NoDeviceError", "WrongChipError", "BusError", "NoNewDataError", "PermissionError", "ClosedError"]
__version__: str = _bme680.version

_PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


# Checks of the values given to the module, in Python's terms: a TypeError
# or ValueError that names the argument and the value.

def _type_error(name: str, value: object, wanted: str) -> NoReturn:
    raise TypeError(f"{name} is {value!r} ({type(value).__name__}), not {wanted}")


def _index(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, SupportsIndex):
        _type_error(name, value, "an int")
    return operator.index(value)


def _int(name: str, value: object, low: int, high: int) -> int:
    """An int (or anything with __index__), never a bool, from low to high."""
    number = _index(name, value)
    if not low <= number <= high:
        raise ValueError(f"{name} is {number}, not {low} to {high}")
    return number


def _choice(name: str, value: object, choices: Tuple[int, ...]) -> int:
    number = _index(name, value)
    if number not in choices:
        raise ValueError(f"{name} is {number}, not one of {', '.join(map(str, choices))}")
    return number


def _real(name: str, value: object, low: float, high: float) -> float:
    """A finite int or float, never a bool, from low to high."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        _type_error(name, value, "a number")
    try:
        number = float(value)
    except OverflowError:  # an int beyond any float
        number = math.inf
    if not low <= number <= high:
        raise ValueError(f"{name} is {value!r}, not {low:g} to {high:g}")
    return number


def _bool(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        _type_error(name, value, "True or False")
    return value


def _str(name: str, value: object) -> str:
    if not isinstance(value, str):
        _type_error(name, value, "a str")
    return value


def _path(name: str, value: object) -> bytes:
    """A path as str, bytes or os.PathLike, as the file system takes it: bytes (a name that is not UTF-8 is
    a name still)."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        _type_error(name, value, "a path (str or os.PathLike)")
    path = os.fsencode(value)
    if not path or b"\0" in path:
        raise ValueError(f"{name} is {value!r}, not a path")
    return path


def _optional(check: Callable[..., Any], name: str, value: object, *limits: Any) -> Any:
    return None if value is None else check(name, value, *limits)


@dataclasses.dataclass(frozen=True, kw_only=True)
class Settings:
    """Measurement settings, with the tool's defaults.

    Oversampling ratios (temperature_oversampling, pressure_oversampling,
    humidity_oversampling) are 0 (skip), 1, 2, 4, 8 or 16; the IIR filter
    coefficient (filter) is 0, 1, 3, 7, 15, 31, 63 or 127; gas (True or False)
    runs the heater, which heats the gas sensor to heater_target_c for
    heater_ms; ambient_c is the room temperature the heater computation
    assumes (-40 to 85). A value of the wrong type raises TypeError, one
    outside these ValueError, each naming it. A heater target outside 200 to
    400 °C (from 0 to 1000) or a time above 4032 ms (up to 65535) is what the
    sensor cannot do: it is accepted with a UserWarning and runs at the
    nearest it can."""

    temperature_oversampling: int = 2
    pressure_oversampling: int = 4
    humidity_oversampling: int = 1
    filter: int = 3
    gas: bool = True
    heater_target_c: int = 320
    heater_ms: int = 150
    ambient_c: float = 25.0

    def __post_init__(self) -> None:
        checked = {
            "temperature_oversampling": _choice("temperature_oversampling", self.temperature_oversampling,
                                                _bme680.oversampling_ratios),
            "pressure_oversampling": _choice("pressure_oversampling", self.pressure_oversampling,
                                             _bme680.oversampling_ratios),
            "humidity_oversampling": _choice("humidity_oversampling", self.humidity_oversampling,
                                             _bme680.oversampling_ratios),
            "filter": _choice("filter", self.filter, _bme680.filter_coefficients),
            "gas": _bool("gas", self.gas),
            "heater_target_c": _int("heater_target_c", self.heater_target_c, 0, 1000),
            "heater_ms": _int("heater_ms", self.heater_ms, 0, 65535),
            "ambient_c": _real("ambient_c", self.ambient_c, -40, 85),
        }
        for key, value in checked.items():
            object.__setattr__(self, key, value)
        _bme680.check_settings(self._fields())
        if self.gas:
            for text in _bme680.heater_warnings(self.heater_target_c, self.heater_ms):
                warnings.warn(text, UserWarning, stacklevel=3)

    def _fields(self) -> Tuple[int, int, int, int, bool, int, int, float]:
        return (self.temperature_oversampling, self.pressure_oversampling, self.humidity_oversampling, self.filter,
                self.gas, self.heater_target_c, self.heater_ms, self.ambient_c)


class MeasurementDict(TypedDict):
    """Measurement.as_dict(): the keys and types of `bme680 read --format json` (altitude_m only with a
    sea-level pressure, as `read --sea-level` gives it)."""

    time: str
    temperature_c: Optional[float]
    pressure_hpa: Optional[float]
    humidity_pct: Optional[float]
    gas_ohm: Optional[int]
    gas_valid: bool
    heat_stable: bool
    dew_point_c: Optional[float]
    altitude_m: NotRequired[float]
    air_quality_index: Optional[int]
    air_quality_static_index: Optional[int]
    air_quality_confidence: Optional[int]
    voc_equivalent_ppm: Optional[float]
    co2_equivalent_ppm: Optional[int]
    air_quality_status: Optional[str]


class SensorInfo(TypedDict):
    """Sensor.info(): identification, bus, address (None on SPI) and calibration."""

    chip_id: int
    bus: str
    address: Optional[int]
    calibration: Dict[str, int]


_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def _utc(seconds: float) -> datetime.datetime:
    # Not fromtimestamp(): a 32-bit time_t (armhf) ends in 2038.
    return _EPOCH + datetime.timedelta(seconds=seconds)


# The end of the times every format renders: 2262 (the clock's nanoseconds),
# or 2038-01-19 where time_t has 32 bits.
_LATEST = _utc(_bme680.latest_time)

# A hand-made measurement's fields and what each may hold: the sensor's
# quantities with room to spare, within what every format renders.
_MEASUREMENT_RANGES: Dict[str, Tuple[float, float]] = {
    "temperature_c": (-273.15, 1000.0),
    "pressure_hpa": (0.0, 10000.0),
    "humidity_pct": (0.0, 100.0),
    "gas_ohm": (0.0, 1e12),
    "altitude_m": (-1e5, 1e5),
    "air_quality_index": (0.0, 500.0),
    "air_quality_static_index": (0.0, 500.0),
    "voc_equivalent_ppm": (0.0, 1e9),
    "co2_equivalent_ppm": (0.0, 1e9),
}


@dataclasses.dataclass(frozen=True, kw_only=True)
class Measurement:
    """One measurement, a frozen value (hashable; AirQuality.update returns an updated copy).

    temperature_c (°C), pressure_hpa (and pressure_pa), humidity_pct (%RH)
    and dew_point_c (°C) are None when their quantity was skipped; gas_ohm is
    None unless the gas reading is valid (gas_valid) and the heater reached
    its target (heat_stable); time is when the measurement started, an aware
    datetime from 1970 to 2261 (to 2038-01-19 where time_t has 32 bits). altitude_m is there when the sensor has a
    sea_level_hpa. heater_target_c and heater_ms are the heater as the sensor
    ran it (None without gas, or when unknown). air_quality_index,
    air_quality_status and air_quality_confidence are None until an
    AirQuality took the measurement; air_quality_static_index until the
    sensor's burn-in is over, and the estimates voc_equivalent_ppm and
    co2_equivalent_ppm until the confidence is 2 or more. Made with keywords,
    a measurement from a log can be fed to AirQuality; a field of the wrong
    type is a TypeError, one out of range a ValueError, each naming it."""

    time: datetime.datetime
    temperature_c: Optional[float] = None
    pressure_hpa: Optional[float] = None
    humidity_pct: Optional[float] = None
    gas_ohm: Optional[float] = None
    gas_valid: bool = False
    heat_stable: bool = False
    altitude_m: Optional[float] = None
    heater_target_c: Optional[int] = None
    heater_ms: Optional[int] = None
    air_quality_index: Optional[float] = None
    air_quality_static_index: Optional[float] = None
    air_quality_confidence: Optional[int] = None
    voc_equivalent_ppm: Optional[float] = None
    co2_equivalent_ppm: Optional[float] = None
    air_quality_status: Optional[str] = None

    def __post_init__(self) -> None:
        if not isinstance(self.time, datetime.datetime):
            _type_error("time", self.time, "a datetime")
        if self.time.utcoffset() is None:
            raise ValueError(f"time is {self.time!r}, a naive datetime: give it a tzinfo (datetime.timezone.utc)")
        if not _EPOCH <= self.time < _LATEST:
            raise ValueError(f"time is {self.time.isoformat()}, not from 1970 to before {_LATEST.isoformat()}")
        for key, (low, high) in _MEASUREMENT_RANGES.items():
            object.__setattr__(self, key, _optional(_real, key, getattr(self, key), low, high))
        _bool("gas_valid", self.gas_valid)
        _bool("heat_stable", self.heat_stable)
        object.__setattr__(self, "heater_target_c", _optional(_int, "heater_target_c", self.heater_target_c, 0, 1000))
        object.__setattr__(self, "heater_ms", _optional(_int, "heater_ms", self.heater_ms, 0, 65535))
        object.__setattr__(self, "air_quality_confidence",
                           _optional(_int, "air_quality_confidence", self.air_quality_confidence, 0, 3))
        if self.air_quality_status is not None:
            if _str("air_quality_status", self.air_quality_status) not in _bme680.statuses:
                raise ValueError(f"air_quality_status is {self.air_quality_status!r}, not one of "
                                 f"{', '.join(_bme680.statuses)}")

    @property
    def pressure_pa(self) -> Optional[float]:
        """pressure_hpa in Pa, whole; None when pressure was skipped."""
        return None if self.pressure_hpa is None else float(round(self.pressure_hpa * 100.0))

    @property
    def dew_point_c(self) -> Optional[float]:
        """The dew point in °C from temperature_c and humidity_pct (Magnus form); None without either."""
        if self.temperature_c is None or self.humidity_pct is None:
            return None
        return float(_bme680.dew_point_c(self.temperature_c, self.humidity_pct))

    def _fields(self) -> Dict[str, object]:
        fields = {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}
        fields["time"] = self.time.timestamp()
        return fields

    def as_dict(self) -> MeasurementDict:
        """The measurement with the keys and rounding of `bme680 read --format json`:
        time as RFC 3339 text, gas_ohm and air_quality_index as int, the others
        as float (or bool), absent ones None."""
        result: MeasurementDict = _bme680.as_dict(self._fields(), self.air_quality_status)
        return result

    @classmethod
    def _from_native(cls, fields: Dict[str, object]) -> "Measurement":
        seconds = fields.pop("time")
        assert isinstance(seconds, float)
        return cls(time=_utc(seconds), **fields)  # type: ignore[arg-type]


# The simulated sensor's faults, for tests.
_FAULTS = ("none", "no-data", "wrong-chip", "bus")

# Every Sensor, so that a forked child starts its workers afresh (the
# parent's threads are not in the child).
_sensors: "weakref.WeakSet[Sensor]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for sensor in list(_sensors):
        sensor._worker = None
        sensor._worker_lock = threading.Lock()
        sensor._pauses.clear()  # the parent's loops


os.register_at_fork(after_in_child=_after_fork_in_child)


class Sensor:
    """A BME680 on a Linux I2C or SPI bus, or the simulated one.

    Make one with Sensor.i2c(), Sensor.spi() or Sensor.simulated(); use it as
    a context manager (``with`` or ``async with``), or call close(), to let
    go of the bus. Threads may share it: its operations take turns, and
    close() ends a measurement that is waiting (that measure() raises
    ClosedError, as any call on a closed sensor does). close(), closed and
    repr() never wait, so a signal handler may use them; measure() called
    from a signal handler that interrupted a measurement on the same thread
    raises RuntimeError rather than wait for itself. A Sensor is a handle on
    a device: it is not copied or pickled (TypeError).

    temp_offset_c is what the board's own heat adds to the sensor's
    temperature (-20 to 20 °C; subtracted, and the humidity follows), and
    sea_level_hpa (300 to 1200, or None) adds altitude_m to measurements, as
    the tool's --temp-offset and --sea-level do; both can be changed."""

    def __init__(self, native: _bme680.Sensor, *, temp_offset_c: float = 0.0,
                 sea_level_hpa: Optional[float] = None) -> None:
        if not isinstance(native, _bme680.Sensor):
            raise TypeError("make a Sensor with Sensor.i2c(), Sensor.spi() or Sensor.simulated()")
        self._native = native
        self._worker: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._worker_lock = threading.Lock()
        self._pauses: "set[Tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]]" = set()
        self._temp_offset_c = 0.0
        self._sea_level_hpa: Optional[float] = None
        self.temp_offset_c = temp_offset_c
        self.sea_level_hpa = sea_level_hpa
        _sensors.add(self)

    @classmethod
    def i2c(cls, bus: Union[int, _PathLike] = 1, address: Union[int, str] = "auto", *, temp_offset_c: float = 0.0,
            sea_level_hpa: Optional[float] = None) -> "Sensor":
        """The sensor on I2C bus `bus` (1, "/dev/i2c-1" or a path-like) at `address` (0x76, 0x77 or "auto":
        0x76, then 0x77, each identified before anything is written). Ctrl-C while it opens raises
        KeyboardInterrupt."""
        if isinstance(bus, bool) or not isinstance(bus, (int, str, bytes, os.PathLike)):
            _type_error("bus", bus, "a bus number or a path")
        where = str(_int("bus", bus, 0, 2**20)).encode() if isinstance(bus, int) else _path("bus", bus)
        if isinstance(address, str):
            if "\0" in address or not address.isascii():  # no address is other text
                raise ValueError(f"address is {address!r}, not an I2C address (0x76, 0x77) or \"auto\"")
            text = address
        elif isinstance(address, bool) or not isinstance(address, SupportsIndex):
            _type_error("address", address, "an I2C address (0x76, 0x77) or \"auto\"")
        else:
            text = str(_int("address", address, 0x08, 0x77))  # the 7-bit addresses a device may have
        return cls(_bme680.Sensor.i2c(where, text), temp_offset_c=temp_offset_c, sea_level_hpa=sea_level_hpa)

    @classmethod
    def spi(cls, path: _PathLike = "/dev/spidev0.0", mode: int = 0, speed_hz: int = 1_000_000, *,
            temp_offset_c: float = 0.0, sea_level_hpa: Optional[float] = None) -> "Sensor":
        """The sensor on the SPI device `path` (str or path-like), in SPI mode 0 or 3, clocked at `speed_hz`
        (1000 to 10000000)."""
        return cls(_bme680.Sensor.spi(_path("path", path), _choice("mode", mode, (0, 3)),
                                      _int("speed_hz", speed_hz, 1000, 10_000_000)),
                   temp_offset_c=temp_offset_c, sea_level_hpa=sea_level_hpa)

    @classmethod
    def simulated(cls, real_time: bool = False, fault: str = "none", *, temp_offset_c: float = 0.0,
                  sea_level_hpa: Optional[float] = None) -> "Sensor":
        """The simulated sensor (26.67 °C, 1011.79 hPa, 49.637 %RH, 24527 Ω). With real_time, its measurements
        take as long as a real one's; `fault` (no-data, wrong-chip, bus) makes it fail, for tests."""
        if _str("fault", fault) not in _FAULTS:
            raise ValueError(f"fault is {fault!r}, not {', '.join(_FAULTS[:-1])} or {_FAULTS[-1]}")
        return cls(_bme680.Sensor.simulated(_bool("real_time", real_time), fault),
                   temp_offset_c=temp_offset_c, sea_level_hpa=sea_level_hpa)

    @property
    def temp_offset_c(self) -> float:
        """°C the board adds to the sensor's temperature (-20 to 20), subtracted from each measurement."""
        return self._temp_offset_c

    @temp_offset_c.setter
    def temp_offset_c(self, value: float) -> None:
        self._temp_offset_c = _real("temp_offset_c", value, -20, 20)

    @property
    def sea_level_hpa(self) -> Optional[float]:
        """The sea-level pressure in hPa (300 to 1200) that altitude_m is computed from; None: no altitude."""
        return self._sea_level_hpa

    @sea_level_hpa.setter
    def sea_level_hpa(self, value: Optional[float]) -> None:
        self._sea_level_hpa = _optional(_real, "sea_level_hpa", value, 300, 1200)

    def _measure(self, settings: Optional[Settings], abort: Optional[_bme680.Abort]) -> Optional[Measurement]:
        if settings is not None and not isinstance(settings, Settings):
            _type_error("settings", settings, "a bme680.Settings or None")
        fields = self._native.measure(None if settings is None else settings._fields(), self._temp_offset_c,
                                      self._sea_level_hpa, abort)
        return None if fields is None else Measurement._from_native(fields)

    def measure(self, settings: Optional[Settings] = None) -> Measurement:
        """One forced-mode measurement with `settings` (when None: Settings() with the heater's ambient temperature
        following the last measured one); the wait releases the GIL, and Ctrl-C during it, or while another
        thread's measurement is awaited, raises KeyboardInterrupt within 20 ms."""
        m = self._measure(settings, None)
        assert m is not None
        return m

    def samples(self, interval: float = 10.0, count: Optional[int] = None, settings: Optional[Settings] = None, *,
                clock: Callable[[], float] = _time.monotonic,
                sleep: Callable[[float], None] = _time.sleep) -> Iterator[Measurement]:
        """Yields measurements at a fixed period: each one starts `interval` seconds after the previous start,
        without drift; one that took longer is followed at once. `count` None yields until the caller stops.
        close() ends the wait between two measurements (the next one raises ClosedError), as Ctrl-C does.
        `clock` and `sleep` can be replaced (tests use a simulated clock)."""
        interval, count = _check_period(interval, count, settings)
        if not callable(clock):
            _type_error("clock", clock, "a function that gives seconds")
        if not callable(sleep):
            _type_error("sleep", sleep, "a function that waits the seconds given")
        start = clock()
        n = 0
        while count is None or n < count:
            if n > 0:
                start = max(start + interval, clock())
                wait = start - clock()
                if wait > 0:
                    if sleep is _time.sleep:
                        self._native.pause(wait)  # close() ends it, as Ctrl-C does
                    else:
                        sleep(wait)
            yield self.measure(settings)
            n += 1

    def _executor(self) -> concurrent.futures.ThreadPoolExecutor:
        with self._worker_lock:
            if self.closed:
                raise ClosedError("the sensor is closed")
            if self._worker is None:
                self._worker = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="bme680")
            return self._worker

    async def ameasure(self, settings: Optional[Settings] = None) -> Measurement:
        """measure() on the sensor's own worker thread (not the event loop's executor): the loop goes on during
        the wait. Cancelling the awaiting task ends the measurement within 20 ms (or drops it unstarted), so
        the next call does not wait behind it."""
        if settings is not None and not isinstance(settings, Settings):
            _type_error("settings", settings, "a bme680.Settings or None")
        abort = _bme680.Abort()
        future = self._executor().submit(self._measure, settings, abort)
        try:
            m = await asyncio.wrap_future(future)
        except asyncio.CancelledError:
            abort.set()
            raise
        assert m is not None
        return m

    async def asamples(self, interval: float = 10.0, count: Optional[int] = None,
                       settings: Optional[Settings] = None) -> AsyncIterator[Measurement]:
        """samples() for asyncio: the same fixed period, each measurement awaited with ameasure(); close(), from
        any thread or a signal handler, ends the wait between two measurements too."""
        interval, count = _check_period(interval, count, settings)
        loop = asyncio.get_running_loop()
        start = loop.time()
        n = 0
        while count is None or n < count:
            if n > 0:
                start = max(start + interval, loop.time())
                await self._pause(loop, max(0.0, start - loop.time()))
            yield await self.ameasure(settings)
            n += 1

    async def _pause(self, loop: asyncio.AbstractEventLoop, seconds: float) -> None:
        # The wait between async samples, which close() (from any thread or a
        # signal handler) ends through the loop's own thread-safe wake-up.
        woken: "asyncio.Future[None]" = loop.create_future()
        waiter = (loop, woken)
        self._pauses.add(waiter)
        try:
            if not self.closed:
                await asyncio.wait([woken], timeout=seconds)
        finally:
            self._pauses.discard(waiter)
            woken.cancel()

    def info(self) -> SensorInfo:
        """Identification, bus, address and calibration: chip_id (int), bus (str), address (int, None on SPI)
        and calibration (a dict of coefficient names to ints)."""
        result: SensorInfo = self._native.info()
        return result

    @property
    def closed(self) -> bool:
        """True once close() was called (or the with block ended); never waits."""
        return bool(self._native.closed)

    def close(self) -> None:
        """Lets go of the bus; a measurement waiting in another thread (or the one a signal handler interrupted)
        ends with ClosedError, and so does a samples() or asamples() waiting for its next measurement. Never
        waits, so a signal handler may call it. Closing twice is harmless."""
        self._native.close()
        for loop, woken in list(self._pauses):
            try:
                loop.call_soon_threadsafe(_wake, woken)
            except RuntimeError:  # its loop is closed: nothing waits there
                pass

    def __enter__(self) -> "Sensor":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
        if self._worker is not None:
            self._worker.shutdown(wait=False, cancel_futures=True)

    async def __aenter__(self) -> "Sensor":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.__exit__()

    def __repr__(self) -> str:
        native = self._native
        where = native.bus_name if native.address is None else f"{native.bus_name} address=0x{native.address:02x}"
        return f"<bme680.Sensor {where} {'closed' if native.closed else 'open'}>"

    def __copy__(self) -> NoReturn:
        raise TypeError("a bme680.Sensor is a handle on a device and cannot be copied: share the one Sensor")

    def __deepcopy__(self, memo: object) -> NoReturn:
        self.__copy__()

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        raise TypeError("a bme680.Sensor is a handle on a device and cannot be pickled: open one in each process")


def _wake(woken: "asyncio.Future[None]") -> None:
    if not woken.done():
        woken.set_result(None)


def _check_period(interval: object, count: object, settings: object) -> Tuple[float, Optional[int]]:
    if settings is not None and not isinstance(settings, Settings):
        _type_error("settings", settings, "a bme680.Settings or None")
    seconds = _real("interval", interval, 0, math.inf)
    if seconds != seconds:
        raise ValueError(f"interval is {interval!r}, not 0 or more seconds")
    return seconds, _optional(_int, "count", count, 0, 2**63)


class AirQuality:
    """Air quality from the gas reading of one sensor.

    An index from 0 to 500: 100 is this sensor's typical clean air, learned
    from its own readings, higher is worse. status says how far to trust it:
    "warming_up" (the heater's first minutes), "burn_in" (a new chip's first
    48 hours), "learning" (the clean-air reference not yet confirmed),
    "ready" (confirmed: confidence 2 or 3). confidence counts the evidence,
    0 to 3; static_index compares with the reference fixed when the burn-in
    ended; voc_equivalent_ppm and co2_equivalent_ppm are estimates from the
    resistance ratio, present from confidence 2 on, not measurements of any
    gas. The estimate is for one heater setting
    (`settings`, default Settings()): a measurement taken with another is
    refused with ValueError, as its resistance is another's.

    With state=PATH (str or path-like) the baseline is restored from that
    file when it was learned by this sensor with the same heater settings
    (else a RuntimeWarning says why not), and save() keeps it there.
    window_days (1 to 90; default the state's own, else 4) is how fast the
    reference follows air that stays below it; it is kept in the state
    file."""

    def __init__(self, sensor: Sensor, *, settings: Optional[Settings] = None, state: Optional[_PathLike] = None,
                 window_days: Optional[float] = None) -> None:
        if not isinstance(sensor, Sensor):
            _type_error("sensor", sensor, "a bme680.Sensor")
        if settings is not None and not isinstance(settings, Settings):
            _type_error("settings", settings, "a bme680.Settings or None")
        if settings is not None and not settings.gas:
            raise ValueError("settings have gas=False: the estimate is made from the gas reading (give settings "
                             "with gas=True, the heater's settings the measurements use)")
        self._native, told = _bme680.AirQuality.open(sensor._native,
                                                     None if settings is None else settings._fields(),
                                                     _optional(_path, "state", state),
                                                     _optional(_real, "window_days", window_days, 1, 90))
        for text in told:
            warnings.warn(text, RuntimeWarning, stacklevel=2)

    def update(self, measurement: Measurement) -> Measurement:
        """Takes in a measurement (its time, gas, temperature and humidity) and returns it with its
        air_quality_index, air_quality_status and the other estimates set (a Measurement is frozen:
        ``m = aq.update(m)``); the index stays None before the first valid gas reading. A measurement that is
        not later than the last one taken changes nothing; one earlier warns once (RuntimeWarning)."""
        if not isinstance(measurement, Measurement):
            _type_error("measurement", measurement, "a bme680.Measurement")
        heater = (measurement.heater_target_c, measurement.heater_ms)
        if heater != (None, None) and heater != tuple(self._native.heater):
            raise ValueError(f"the measurement's heater ran at {heater[0]} °C for {heater[1]} ms; this estimate "
                             f"is for {self._native.heater[0]} °C for {self._native.heater[1]} ms")
        estimate, told = self._native.update(measurement._fields())
        for text in told:
            warnings.warn(text, RuntimeWarning, stacklevel=2)
        return dataclasses.replace(measurement, **estimate)

    @property
    def index(self) -> Optional[float]:
        """The last index, 0 to 500 (100: this sensor's clean air); None before the first gas reading."""
        return self._native.index

    @property
    def status(self) -> Optional[str]:
        """How far to trust the index: warming_up, burn_in, learning or ready."""
        return self._native.status

    @property
    def band(self) -> Optional[str]:
        """The index in words (clean, ...), as the tool and the service name it."""
        return self._native.band

    @property
    def baseline_ohm(self) -> Optional[float]:
        """The clean-air reference resistance in Ω; None before it forms."""
        return self._native.baseline_ohm

    @property
    def confidence(self) -> Optional[int]:
        """The evidence behind the reference, 0 to 3."""
        return self._native.confidence

    @property
    def static_index(self) -> Optional[float]:
        """The index against the reference fixed at the end of the burn-in; None before."""
        return self._native.static_index

    @property
    def voc_equivalent_ppm(self) -> Optional[float]:
        """An estimate from the resistance ratio (not a measured gas), from confidence 2 on."""
        return self._native.voc_equivalent_ppm

    @property
    def co2_equivalent_ppm(self) -> Optional[float]:
        """An estimate from the resistance ratio (not a measured gas), from confidence 2 on."""
        return self._native.co2_equivalent_ppm

    @property
    def window_days(self) -> float:
        """How fast the reference follows air that stays below it, in days."""
        return self._native.window_days

    def __copy__(self) -> NoReturn:
        raise TypeError("a bme680.AirQuality is one sensor's estimate, with its state file, and cannot be copied: "
                        "share the one AirQuality, or open another from the saved state")

    def __deepcopy__(self, memo: object) -> NoReturn:
        self.__copy__()

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        raise TypeError("a bme680.AirQuality is one sensor's estimate and cannot be pickled: save() it and open "
                        "an AirQuality from its state file in the other process")

    def save(self) -> None:
        """Writes the baseline to the state file, atomically; an OSError (with its errno) names the failure.
        Nothing is written before the baseline forms (after the warm-up)."""
        self._native.save()
