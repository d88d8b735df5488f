"""The BME680 environmental sensor: temperature, pressure, humidity and the
resistance of its heated gas-sensing layer, over Linux I2C or SPI, or a
simulated sensor that needs no hardware.

    import bme680
    with bme680.Sensor.i2c(bus=1) as sensor:
        m = sensor.measure()
        print(m.temperature_c, m.humidity_pct, m.pressure_hpa, m.gas_ohm)

A Sensor may be shared by threads: its operations take turns, and close()
ends a measurement that is waiting. ``await sensor.ameasure()`` and
``async for m in sensor.asamples(10)`` measure without blocking an asyncio
event loop.

Measurement and Settings are values: made with keywords, compared, copied,
pickled. Errors are bme680.Error: NoDeviceError (an OSError with the errno of
the failed open), WrongChipError (with the byte read), BusError (an OSError
with its errno), NoNewDataError, and PermissionError (also the built-in one)
when the bus device may not be opened.

bme680.AirQuality(sensor, state=PATH) turns the gas readings into an index
(100 is this sensor's clean air, higher is worse) with a status that says how
far to trust it, and keeps its learned baseline in the state file.
"""

from __future__ import annotations

import asyncio
import dataclasses
import datetime
import time as _time
import warnings
from typing import AsyncIterator, Callable, Dict, Iterator, Optional, Tuple, TypedDict, Union

from . import _bme680
from ._errors import BusError, Error, NoDeviceError, NoNewDataError, PermissionError, WrongChipError

__all__ = ["Sensor", "Settings", "Measurement", "MeasurementDict", "SensorInfo", "AirQuality", "Error",
           "NoDeviceError", "WrongChipError", "BusError", "NoNewDataError", "PermissionError"]
__version__: str = _bme680.version


@dataclasses.dataclass(frozen=True, kw_only=True)
class Settings:
    """Measurement settings, with the tool's defaults.

    Oversampling ratios are 0 (skip), 1, 2, 4, 8 or 16; the IIR filter
    coefficient is 0, 1, 3, 7, 15, 31, 63 or 127; the heater heats the gas
    sensor to heater_target_c for heater_ms; ambient_c is the room
    temperature the heater computation assumes (-40 to 85). A value outside
    these raises ValueError naming it. A heater target outside 200 to 400 °C
    (from 0 to 1000) or a time above 4032 ms (up to 65535) is what the sensor
    cannot do: it is accepted with a UserWarning and runs at the nearest it
    can."""

    temperature_oversampling: int = 2
    pressure_oversampling: int = 4
    humidity_oversampling: int = 1
    filter: int = 3
    gas: bool = True
    heater_target_c: int = 320
    heater_ms: int = 150
    ambient_c: float = 25.0

    def __post_init__(self) -> None:
        _bme680.check_settings(self._fields())
        if self.gas:
            for text in _bme680.heater_warnings(self.heater_target_c, self.heater_ms):
                warnings.warn(text, UserWarning, stacklevel=3)

    def _fields(self) -> Tuple[int, int, int, int, bool, int, int, float]:
        return (self.temperature_oversampling, self.pressure_oversampling, self.humidity_oversampling, self.filter,
                self.gas, self.heater_target_c, self.heater_ms, float(self.ambient_c))


class MeasurementDict(TypedDict):
    """Measurement.as_dict(): the keys and types of `bme680 read --format json`."""

    time: str
    temperature_c: Optional[float]
    pressure_hpa: Optional[float]
    humidity_pct: Optional[float]
    gas_ohm: Optional[int]
    gas_valid: bool
    heat_stable: bool
    dew_point_c: Optional[float]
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


def _utc(seconds: float) -> datetime.datetime:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


@dataclasses.dataclass(kw_only=True)
class Measurement:
    """One measurement.

    temperature_c (°C), pressure_hpa (and pressure_pa), humidity_pct (%RH)
    and dew_point_c (°C) are None when their quantity was skipped; gas_ohm is
    None unless the gas reading is valid and the heater reached its target;
    time is when the measurement started, an aware datetime. heater_target_c
    and heater_ms are the heater as the sensor ran it (None without gas, or
    when unknown). air_quality_index, air_quality_status and
    air_quality_confidence are None until an AirQuality took the measurement;
    air_quality_static_index until the sensor's burn-in is over, and the
    estimates voc_equivalent_ppm and co2_equivalent_ppm until the confidence
    is 2 or more. Made with keywords, a measurement
    from a log can be fed to AirQuality."""

    time: datetime.datetime
    temperature_c: Optional[float] = None
    pressure_hpa: Optional[float] = None
    humidity_pct: Optional[float] = None
    gas_ohm: Optional[float] = None
    gas_valid: bool = False
    heat_stable: bool = False
    heater_target_c: Optional[int] = None
    heater_ms: Optional[int] = None
    air_quality_index: Optional[float] = None
    air_quality_static_index: Optional[float] = None
    air_quality_confidence: Optional[int] = None
    voc_equivalent_ppm: Optional[float] = None
    co2_equivalent_ppm: Optional[float] = None
    air_quality_status: Optional[str] = None

    @property
    def pressure_pa(self) -> Optional[float]:
        return None if self.pressure_hpa is None else float(round(self.pressure_hpa * 100.0))

    @property
    def dew_point_c(self) -> Optional[float]:
        if self.temperature_c is None or self.humidity_pct is None:
            return None
        return float(_bme680.dew_point_c(self.temperature_c, self.humidity_pct))

    def _fields(self) -> Dict[str, object]:
        fields = dataclasses.asdict(self)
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


class Sensor:
    """A BME680 on a Linux I2C or SPI bus, or the simulated one.

    Make one with Sensor.i2c(), Sensor.spi() or Sensor.simulated(); use it as
    a context manager, or call close(), to let go of the bus. Threads may
    share it: its operations take turns, and close() ends a measurement that
    is waiting (that measure() raises ValueError, as any call on a closed
    sensor does)."""

    def __init__(self, native: _bme680.Sensor) -> None:
        self._native = native

    @classmethod
    def i2c(cls, bus: Union[int, str] = 1, address: Union[int, str] = "auto") -> "Sensor":
        """The sensor on I2C bus `bus` (1 or "/dev/i2c-1") at `address` (0x76, 0x77 or "auto": 0x76, then 0x77,
        each identified before anything is written)."""
        return cls(_bme680.Sensor.i2c(bus, address))

    @classmethod
    def spi(cls, path: str = "/dev/spidev0.0", mode: int = 0, speed_hz: int = 1_000_000) -> "Sensor":
        """The sensor on the SPI device `path`, in SPI mode 0 or 3, clocked at `speed_hz`."""
        return cls(_bme680.Sensor.spi(path, mode, speed_hz))

    @classmethod
    def simulated(cls, real_time: bool = False, fault: str = "none") -> "Sensor":
        """The simulated sensor (26.67 °C, 1011.79 hPa, 49.637 %RH, 24527 Ω). With real_time, its measurements
        take as long as a real one's; `fault` (no-data, wrong-chip, bus) makes it fail, for tests."""
        return cls(_bme680.Sensor.simulated(real_time, fault))

    def measure(self, settings: Optional[Settings] = None) -> Measurement:
        """One forced-mode measurement with `settings` (when None: Settings() with the heater's ambient temperature
        following the last measured one); the wait releases the GIL, and Ctrl-C during it raises
        KeyboardInterrupt at once."""
        return Measurement._from_native(self._native.measure(None if settings is None else settings._fields()))

    def samples(self, interval: float = 10.0, count: Optional[int] = None, settings: Optional[Settings] = None, *,
                clock: Callable[[], float] = _time.monotonic,
                sleep: Callable[[float], None] = _time.sleep) -> Iterator[Measurement]:
        """Yields measurements at a fixed period: each one starts `interval` seconds after the previous start,
        without drift; one that took longer is followed at once. `count` None yields until the caller stops.
        `clock` and `sleep` can be replaced (tests use a simulated clock)."""
        _check_period(interval, count)
        start = clock()
        n = 0
        while count is None or n < count:
            if n > 0:
                start = max(start + interval, clock())
                wait = start - clock()
                if wait > 0:
                    sleep(wait)
            yield self.measure(settings)
            n += 1

    async def ameasure(self, settings: Optional[Settings] = None) -> Measurement:
        """measure() on a worker thread: the event loop goes on during the wait. Cancelling the awaiting task
        returns at once; the measurement under way finishes on its thread and is dropped."""
        return await asyncio.get_running_loop().run_in_executor(None, self.measure, settings)

    async def asamples(self, interval: float = 10.0, count: Optional[int] = None,
                       settings: Optional[Settings] = None) -> AsyncIterator[Measurement]:
        """samples() for asyncio: the same fixed period, each measurement awaited with ameasure()."""
        _check_period(interval, count)
        loop = asyncio.get_running_loop()
        start = loop.time()
        n = 0
        while count is None or n < count:
            if n > 0:
                start = max(start + interval, loop.time())
                await asyncio.sleep(max(0.0, start - loop.time()))
            yield await self.ameasure(settings)
            n += 1

    def info(self) -> SensorInfo:
        """Identification, bus, address and calibration: chip_id (int), bus (str), address (int, None on SPI)
        and calibration (a dict of coefficient names to ints)."""
        result: SensorInfo = self._native.info()
        return result

    @property
    def closed(self) -> bool:
        return bool(self._native.closed)

    def close(self) -> None:
        """Lets go of the bus; a measurement waiting in another thread ends with ValueError. Closing twice is
        harmless."""
        self._native.close()

    def __enter__(self) -> "Sensor":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<bme680.Sensor {'closed' if self.closed else 'open'}>"


def _check_period(interval: float, count: Optional[int]) -> None:
    if not interval >= 0:
        raise ValueError(f"interval is {interval!r}, not 0 or more seconds")
    if count is not None and count < 0:
        raise ValueError(f"count is {count!r}, not 0 or more")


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

    With state=PATH the baseline is restored from that file when it was
    learned by this sensor with the same heater settings (else a
    RuntimeWarning says why not), and save() keeps it there. window_days
    (1 to 90; default the state's own, else 4) is how fast the reference
    follows air that stays below it; it is kept in the state file."""

    def __init__(self, sensor: Sensor, *, settings: Optional[Settings] = None, state: Optional[str] = None,
                 window_days: Optional[float] = None) -> None:
        self._native, warning = _bme680.AirQuality.open(sensor._native,
                                                        None if settings is None else settings._fields(), state,
                                                        window_days)
        if warning:
            warnings.warn(warning, RuntimeWarning, stacklevel=2)

    def update(self, measurement: Measurement) -> Optional[float]:
        """Takes in a measurement (its time, gas, temperature and humidity), sets its air_quality_index and
        air_quality_status, and returns the index; None before the first valid gas reading. A measurement
        that is not later than the last one taken changes nothing."""
        heater = (measurement.heater_target_c, measurement.heater_ms)
        if heater != (None, None) and heater != tuple(self._native.heater):
            raise ValueError(f"the measurement's heater ran at {heater[0]} °C for {heater[1]} ms; this estimate "
                             f"is for {self._native.heater[0]} °C for {self._native.heater[1]} ms")
        estimate = self._native.update(measurement._fields())
        for key, value in estimate.items():
            setattr(measurement, key, value)
        return measurement.air_quality_index

    @property
    def index(self) -> Optional[float]:
        return self._native.index

    @property
    def status(self) -> Optional[str]:
        return self._native.status

    @property
    def band(self) -> Optional[str]:
        return self._native.band

    @property
    def baseline_ohm(self) -> Optional[float]:
        return self._native.baseline_ohm

    @property
    def confidence(self) -> Optional[int]:
        return self._native.confidence

    @property
    def static_index(self) -> Optional[float]:
        return self._native.static_index

    @property
    def voc_equivalent_ppm(self) -> Optional[float]:
        return self._native.voc_equivalent_ppm

    @property
    def co2_equivalent_ppm(self) -> Optional[float]:
        return self._native.co2_equivalent_ppm

    @property
    def window_days(self) -> float:
        return self._native.window_days

    def save(self) -> None:
        """Writes the baseline to the state file, atomically; an OSError names the failure. Nothing is written
        before the baseline forms (after the warm-up)."""
        self._native.save()
